/*
 * Loads the salt from a directory and, when there is none, makes it there through FileOps.
 * Creation follows a fixed order: random bytes, private directory, temporary file, link to the
 * final name, removal of the temporary name, directory sync. A lost race at the link step leads
 * back to read_salt_from_disk.
 */
#include "core/store/key_storage.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/store/data.hpp"

namespace quibrelle {

Result<std::optional<Salt>> read_salt_from_disk(const std::filesystem::path& dir) {
  const auto path = dir / kSaltFileName;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<Salt>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("读取盐文件失败: " + path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("读取盐文件失败: " + path.string() + ": " + std::strerror(errno));
  if (bytes.size() != Salt{}.size()) {
    return fail("盐文件 `" + path.string() + "` 已损坏（期望 16 字节，实际 " + std::to_string(bytes.size()) +
                " 字节），无法继续使用。");
  }
  Salt salt{};
  std::memcpy(salt.data(), bytes.data(), salt.size());
  return std::optional<Salt>(salt);
}

Result<Salt> read_or_create_salt(const std::filesystem::path& dir) {
  auto existing = read_salt_from_disk(dir);
  if (!existing) return fail(existing.error());
  if (existing->has_value()) return **existing;

  Salt salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return fail("保存盐文件失败: random source failed");
  FileOps& ops = system_file_ops();
  if (auto made = ops.create_private_dir(dir); !made) return fail("创建盐目录失败: " + made.error());

  const auto path = dir / kSaltFileName;
  // A fresh UUID in each temporary name keeps two saves running at once from writing to the same
  // sibling.
  const auto temp = path_with_suffix(path, "tmp-" + random_uuid_v4());
  const std::string_view bytes[] = {{reinterpret_cast<const char*>(salt.data()), salt.size()}};
  if (auto written = ops.write_new_file(temp, bytes); !written) {
    (void)ops.remove(temp);
    return fail("保存盐文件失败: " + written.error());
  }
  // The result has two layers: an error means the link failed, while false means the name was
  // already taken.
  auto linked = ops.link_new(temp, path);
  (void)ops.remove(temp);
  if (!linked) return fail("保存盐文件失败: " + linked.error());
  if (!*linked) {
    // Another save created the salt first; use that one.
    auto other = read_salt_from_disk(dir);
    if (!other) return fail(other.error());
    if (other->has_value()) return **other;
    return fail("保存盐文件失败: " + path.string() + " vanished");
  }
  // Runs before the return, so a caller gets no new salt to encrypt with unless this sync
  // succeeded.
  if (auto synced = ops.sync_dir(dir); !synced) return fail("保存盐文件失败: " + synced.error());
  return salt;
}

}  // namespace quibrelle
