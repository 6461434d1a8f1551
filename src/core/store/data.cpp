#include "core/store/data.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/base/json.hpp"
#include "core/store/data_rules.hpp"
#include "core/store/key_storage.hpp"
#include "core/store/secure_storage.hpp"

namespace quibrelle {
namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> system_error(std::string_view op, const fs::path& path, int err = errno) {
  return fail(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Status write_all(int fd, std::string_view bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("write", path);
    }
    if (n == 0) return fail("write " + path.string() + ": wrote nothing");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status close_checked(Fd& fd, const fs::path& path) {
  if (::close(fd.release()) != 0 && errno != EINTR) return system_error("close", path);
  return {};
}

// Saves of the same process never overlap: they would race on the backups and the final rename.
std::mutex& save_mutex() {
  static std::mutex mutex;
  return mutex;
}

fs::path directory_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// A sibling name that no file holds yet: the stamp alone, then "-2", "-3", ...
template <class Try>
Result<fs::path> keep_aside(const fs::path& path, const std::string& base_suffix, Try&& attempt) {
  for (int n = 1; n <= 1000; ++n) {
    const std::string suffix = n == 1 ? base_suffix : base_suffix + "-" + std::to_string(n);
    const fs::path target = path_with_suffix(path, suffix);
    auto done = attempt(target);
    if (!done) return fail(done.error());
    if (*done) return target;
  }
  return fail("no free name for " + path_with_suffix(path, base_suffix).string());
}

// A copy of a main file whose credentials could not be decrypted. Kept only once per content:
// a start that meets the same file again does not pile up copies.
void keep_undecryptable_copy(const fs::path& path, FileOps& ops) {
  auto original = ops.read_file(path);
  if (!original) return;
  const std::string prefix = path_with_suffix(path, "undecryptable-").filename().string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory_of(path), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    auto kept = ops.read_file(entry.path());
    if (kept && *kept == *original) return;
  }
  (void)keep_aside(path, "undecryptable-" + local_file_stamp(now_ts()), [&](const fs::path& target) -> Result<bool> {
    if (ops.exists(target)) return false;
    if (auto copied = ops.copy_new(path, target); !copied) return fail(copied.error());
    return true;
  });
  (void)ops.sync_dir(directory_of(path));
}

// Temporary siblings of saves that never finished (the process was killed): full encrypted copies
// of a document that nobody will rename into place any more. Loading happens once, at start,
// before any save, so none of them belongs to a save under way.
void remove_abandoned_temporaries(const fs::path& path, FileOps& ops) {
  const std::string data_prefix = path_with_suffix(path, "tmp-").filename().string();
  const std::string salt_prefix = path_with_suffix(kSaltFileName, "tmp-").filename().string();
  for (const fs::path& entry : ops.list_dir(directory_of(path))) {
    const std::string name = entry.filename().string();
    if (name.starts_with(data_prefix) || name.starts_with(salt_prefix)) (void)ops.remove(entry);
  }
}

PersistenceNotice error_notice(std::string message) { return PersistenceNotice{"error", std::move(message)}; }

}  // namespace

// ---- FileOps, system implementation ---------------------------------------------------------

Status FileOps::create_private_dir(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return system_error("create directory", current);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return system_error("create directory", dir);
  if (!S_ISDIR(st.st_mode)) return system_error("create directory", dir, ENOTDIR);
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::chmod(dir.c_str(), 0700);
  return {};
}

Status FileOps::write_new_file(const fs::path& path, std::span<const std::string_view> pieces) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return system_error("open", path);
  for (std::string_view bytes : pieces) {
    if (auto written = write_all(fd.get(), bytes, path); !written) return written;
  }
  if (::fdatasync(fd.get()) != 0) return system_error("sync", path);
  return close_checked(fd, path);
}

Status FileOps::rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return system_error("rename " + from.string() + " to", to);
  return {};
}

Result<bool> FileOps::rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    return system_error("rename " + from.string() + " to", to);
  }
  // File systems without the no-replace flag: link, then drop the old name.
  auto linked = link_new(from, to);
  if (!linked || !*linked) return linked;
  if (::unlink(from.c_str()) != 0) return system_error("remove", from);
  return true;
}

Result<bool> FileOps::link_new(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return true;
  if (errno == EEXIST) return false;
  return system_error("link " + from.string() + " to", to);
}

Status FileOps::copy_new(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return system_error("open", from);
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) return system_error("open", to);
  // A file system that shares extents (a reflink) copies without copying; elsewhere the kernel
  // copies without the bytes passing through this process, and where it cannot, they are read and
  // written.
  if (::ioctl(out.get(), FICLONE, in.get()) == 0) {
    if (::fdatasync(out.get()) != 0) return system_error("sync", to);
    return close_checked(out, to);
  }
  bool in_kernel = true;
  std::vector<char> buffer;
  for (bool first = true;; first = false) {
    if (in_kernel) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (!first || (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)) {
        return system_error("copy " + from.string() + " to", to);
      }
      in_kernel = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("read", from);
    }
    if (n == 0) break;
    if (auto written = write_all(out.get(), {buffer.data(), static_cast<std::size_t>(n)}, to); !written) return written;
  }
  if (::fdatasync(out.get()) != 0) return system_error("sync", to);
  return close_checked(out, to);
}

Status FileOps::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error("remove", path);
  return {};
}

Status FileOps::make_private(const fs::path& path) {
  // A symbolic link is left alone: narrowing it would narrow the file it points to.
  if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP) {
    return system_error("chmod", path);
  }
  return {};
}

Status FileOps::sync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return system_error("open", dir);
  // Some file systems cannot sync a directory at all; the rename itself has been made.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return system_error("sync", dir);
  return {};
}

bool FileOps::is_plain_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FileOps::exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<fs::path> FileOps::list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) out.push_back(entry.path());
  return out;
}

Result<std::string> FileOps::read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error("open", path);
  struct stat st {};
  std::string out;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

FileOps& system_file_ops() {
  static FileOps ops;
  return ops;
}

// ---- Names, clock, history --------------------------------------------------------------------

fs::path path_with_suffix(const fs::path& path, std::string_view suffix) {
  std::string name = path.has_filename() ? path.filename().string() : std::string(kDataFileName);
  name += '.';
  name.append(suffix);
  return path.parent_path() / name;
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing is near impossible; fall back to the OS source directly.
    Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || ::read(fd.get(), b, sizeof b) != static_cast<ssize_t>(sizeof b)) std::abort();
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xF];
  }
  return out;
}

void trim_balance_history(BalanceHistory& history, std::int64_t cutoff, std::size_t max_per_station) {
  (void)history.remove_if([&](const BalanceHistoryPoint& p) { return p.fetchedAt < cutoff; });
  // Each station's oldest points beyond its last `max_per_station` go; the others keep their order.
  std::unordered_map<std::string_view, std::size_t> excess;
  for (const auto& p : history) ++excess[p.stationId];
  bool any_over = false;
  for (auto& [station, count] : excess) {
    count = count > max_per_station ? count - max_per_station : 0;
    any_over = any_over || count > 0;
  }
  if (!any_over) return;
  // The counts are keyed by views into the history, which dropping points may move: count by
  // owned names while dropping.
  std::unordered_map<std::string, std::size_t> left;
  for (const auto& [station, count] : excess) {
    if (count > 0) left.emplace(std::string(station), count);
  }
  (void)history.remove_if([&](const BalanceHistoryPoint& p) {
    auto found = left.find(p.stationId);
    if (found == left.end() || found->second == 0) return false;
    --found->second;
    return true;
  });
}

void append_balance_history_point(BalanceHistory& history, BalanceHistoryPoint point, std::int64_t cutoff,
                                  std::size_t max_per_station) {
  const std::string station = point.stationId;
  history.push_back(std::move(point));
  // This runs under the data lock on every merge: it reads only the blocks that hold points past
  // the cut-off and the station's oldest points, never the whole history.
  (void)history.drop_older_than(cutoff);
  const std::size_t count = history.count_of(station);
  if (count <= max_per_station) return;
  // The station's oldest points go; the others keep their order.
  (void)history.drop_oldest_of(station, count - max_per_station);
}

AppData normalize_loaded_data(AppData data) {
  // The same Unicode white space the import and the commands trim.
  auto blank = [](std::string_view s) { return trim_white_space(s).empty(); };
  for (auto& station : data.stations) {
    if (station.stationType.empty()) station.stationType = "newapi";
    if (station.authMode.empty()) station.authMode = blank(station.loginUsername) ? "manual" : "login";
  }
  auto& concurrency = data.settings.refreshConcurrency;
  concurrency = std::clamp<std::uint64_t>(concurrency, 1, 10);
  const std::int64_t now = now_ts();
  const std::int64_t cutoff = now < INT64_MIN + kHistoryRetentionSec ? INT64_MIN : now - kHistoryRetentionSec;
  trim_balance_history(data.balanceHistory, cutoff, kHistoryPointsPerStation);

  auto& read = data.readForceReminderUpdatedAts;
  std::erase_if(read, blank);
  read.erase(std::unique(read.begin(), read.end()), read.end());
  if (read.size() > kReadRemindersKept) read.erase(read.begin(), read.end() - kReadRemindersKept);
  return data;
}

// ---- Reading ----------------------------------------------------------------------------------

std::expected<AppData, DataFileError> parse_data_file(const fs::path& path, FileOps& ops) {
  auto text = ops.read_file(path);
  if (!text) return std::unexpected(DataFileError{DataFileError::Kind::Read, text.error()});
  // Text that is not UTF-8 counts as damaged, not unreadable: it is kept aside and the backups
  // are tried, rather than left in place for the next save to overwrite.
  auto parsed = from_json_text<AppData>(*text);
  if (!parsed) return std::unexpected(DataFileError{DataFileError::Kind::Parse, "解析配置文件失败: " + parsed.error()});
  if (auto decrypted = decrypt_data(parsed->stations, directory_of(path)); !decrypted) {
    return std::unexpected(DataFileError{DataFileError::Kind::Decrypt, decrypted.error().user_message()});
  }
  return normalize_loaded_data(std::move(*parsed));
}

Result<LoadedData> load_data(const fs::path& path, FileOps& ops) {
  remove_abandoned_temporaries(path, ops);
  if (!ops.exists(path)) return LoadedData{};
  auto parsed = parse_data_file(path, ops);
  if (parsed) return LoadedData{std::move(*parsed), std::nullopt, false};

  const DataFileError& error = parsed.error();
  switch (error.kind) {
    case DataFileError::Kind::Read:
      return LoadedData{AppData{}, error_notice("读取本地数据失败，请重启应用后重试。"), false};

    case DataFileError::Kind::Parse: {
      std::string kept = "未知路径";
      if (ops.exists(path)) {
        auto moved = keep_aside(path, "corrupt-" + local_file_stamp(now_ts()),
                                [&](const fs::path& target) { return ops.rename_no_replace(path, target); });
        if (!moved) return fail("保留损坏配置文件失败: " + moved.error() + "；原始原因: " + error.message);
        // It holds the encrypted credentials like the main file, whatever mode the main file had.
        (void)ops.make_private(*moved);
        (void)ops.sync_dir(directory_of(path));
        kept = moved->string();
      }
      // Newest backup first; an older one is tried when a newer one cannot be read.
      std::vector<std::pair<fs::path, std::string>> backup_errors;
      for (const char* suffix : {"bak1", "bak2", "bak3"}) {
        const fs::path backup = path_with_suffix(path, suffix);
        if (!ops.exists(backup)) continue;
        auto restored = parse_data_file(backup, ops);
        if (restored) {
          return LoadedData{std::move(*restored),
                            PersistenceNotice{"warning", "主配置文件读取失败，已保留为 `" + kept + "`，并从备份 `" +
                                                             backup.string() + "` 恢复。"},
                            true};
        }
        backup_errors.emplace_back(backup, restored.error().message);
      }
      if (backup_errors.empty()) {
        return LoadedData{AppData{},
                          error_notice("主配置文件读取失败，且没有可用备份。原文件已保留为 `" + kept + "`。错误：" +
                                       error.message),
                          false};
      }
      // One backup: its message as it stands; several: each named by its path.
      std::string joined;
      if (backup_errors.size() == 1) {
        joined = backup_errors.front().second;
      } else {
        for (const auto& [backup, message] : backup_errors) {
          if (!joined.empty()) joined += "；";
          joined += backup.string() + ": " + message;
        }
      }
      return LoadedData{AppData{},
                        error_notice("主配置文件和备份均读取失败。主文件已保留为 `" + kept + "`。主文件错误：" +
                                     error.message + "；备份错误：" + joined),
                        false};
    }

    case DataFileError::Kind::Decrypt: {
      keep_undecryptable_copy(path, ops);
      AppData data;
      auto text = ops.read_file(path);
      if (text) {
        if (auto raw = from_json_text<AppData>(*text)) {
          for (auto& station : raw->stations) {
            station.cookie.clear();
            station.newApiUser.clear();
            station.loginUsername.clear();
            station.loginPassword.clear();
            station.enabled = false;
          }
          raw->snapshots.clear();
          data = normalize_loaded_data(std::move(*raw));
        }
      }
      return LoadedData{std::move(data),
                        error_notice(error.message +
                                     " 已自动停用所有中转站；可在设置中“配置文件转移”导入备份恢复，或删除站点后重新登录。"
                                     "原文件未被修改。"),
                        false};
    }
  }
  return LoadedData{};
}

// ---- Writing ----------------------------------------------------------------------------------

Status persist_data(const fs::path& path, const AppData& data, FileOps& ops) {
  std::lock_guard lock(save_mutex());
  const fs::path dir = directory_of(path);
  if (auto made = ops.create_private_dir(dir); !made) return made;

  // Everything after the stations is written out on a helper thread while this one derives the
  // key (the slow part of a save) and encrypts the credentials.
  // The buffer is kept across saves (they run one at a time): a large document then costs no fresh
  // memory, whose page faults would take longer than writing the text.
  static std::vector<std::string> rest;
  std::thread writer;
  try {
    writer = std::thread([&] { file_json_rest(data, rest); });
  } catch (const std::system_error&) {
    file_json_rest(data, rest);  // no thread to spare: write it out here
  }
  std::vector<Station> stations = data.stations;
  auto encrypted = encrypt_data(stations, dir);
  if (writer.joinable()) writer.join();
  if (!encrypted) return fail("加密配置文件失败: " + encrypted.error());
  const std::string head = file_json_head(stations);

  const fs::path temp = path_with_suffix(path, "tmp-" + random_uuid_v4());
  const fs::path new_bak1 = path_with_suffix(path, "tmp-" + random_uuid_v4());
  auto fail_and_clean = [&](std::string message) -> Status {
    (void)ops.remove(temp);
    (void)ops.remove(new_bak1);
    return fail(std::move(message));
  };
  std::vector<std::string_view> pieces{head};
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  if (auto written = ops.write_new_file(temp, pieces); !written) return fail_and_clean(written.error());

  // The next .bak1 is the main file as it is now, kept under a temporary name until the new file
  // is in place: a second name of the same file where the main file is a file of its own, a copy
  // where it is a symbolic link (the backup must not share the file elsewhere) or linking fails.
  bool keeps_previous = false;
  if (ops.exists(path)) {
    if (ops.is_plain_file(path)) {
      auto linked = ops.link_new(path, new_bak1);
      keeps_previous = linked && *linked;
    }
    if (!keeps_previous) {
      if (auto copied = ops.copy_new(path, new_bak1); !copied) return fail_and_clean(copied.error());
      keeps_previous = true;
    }
  }

  // Nothing else has been touched yet: a failure leaves the main file and every backup as they were.
  if (auto renamed = ops.rename_replace(temp, path); !renamed) return fail_and_clean(renamed.error());
  // The new document is in place: from here on the save has succeeded, and undoing the change in
  // memory would only part it from the file. The backups rotate now; a step that fails stops the
  // rotation where it is and is worth a line, as is a directory sync that fails (a crash before the
  // directory reaches the disk may still bring the previous file back).
  if (keeps_previous) {
    const fs::path bak1 = path_with_suffix(path, "bak1");
    const fs::path bak2 = path_with_suffix(path, "bak2");
    const fs::path bak3 = path_with_suffix(path, "bak3");
    // Each rename replaces the older name in one step, whatever it held (a dangling link too).
    Status rotated;
    if (ops.exists(bak2)) rotated = ops.rename_replace(bak2, bak3);
    if (rotated && ops.exists(bak1)) rotated = ops.rename_replace(bak1, bak2);
    // A linked backup is the former main file itself, which may have had a wider mode.
    if (rotated) (void)ops.make_private(new_bak1);
    if (rotated) rotated = ops.rename_replace(new_bak1, bak1);
    if (!rotated) {
      (void)ops.remove(new_bak1);
      std::fprintf(stderr, "数据文件已保存，但轮换备份失败: %s\n", rotated.error().c_str());
    }
  }
  if (auto synced = ops.sync_dir(dir); !synced) {
    std::fprintf(stderr, "数据文件已保存，但同步数据目录失败: %s\n", synced.error().c_str());
  }
  return {};
}

}  // namespace quibrelle
