/*
 * Turns launch at login on and off by writing or removing one desktop entry; the file's presence
 * is the whole state. The constructor only works out paths, and enable builds the full text
 * through entry_text before it touches the disk. System errors come back as text with the path
 * concerned.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "build_config.hpp"

namespace quibrelle::platform {
namespace fs = std::filesystem;
namespace {

// Reads errno when called, so it must run before any cleanup call that could change it.
std::string errno_text(std::string_view what, const fs::path& path) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// A quoted argument of the Exec key: the desktop-entry rules escape '"', '`', '$' and '\' inside
// quotes, the string rules then double every backslash, and '%' starts a field code.
std::string exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    // The second pass also doubles the backslashes added by the first: a$b%c becomes a\\$b%%c, and
    // one backslash in the path ends up as four.
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path config_home, fs::path executable)
    : entry_(config_home / "autostart" / (std::string(build::kIdentifier) + ".desktop")),
      executable_(std::move(executable)) {}

XdgAutostart XdgAutostart::for_current_user() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    config = fs::path(home ? home : "/") / ".config";
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A failed link lookup leaves the path empty, which entry_text refuses later; is_enabled and
  // disable still work without it.
  return XdgAutostart(config, ec ? fs::path() : exe);
}

Result<std::string> XdgAutostart::entry_text(const fs::path& executable) {
  const std::string path = executable.string();
  if (path.empty() || !executable.is_absolute()) return fail("无法确定程序路径，不能设置开机启动");
  for (char c : path) {
    // A newline would end the Exec line and start another key. The cast keeps UTF-8 bytes,
    // negative where char is signed, from being taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("程序路径含有控制字符，不能设置开机启动");
  }
  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=Quibrelle\n";
  text += "Exec=" + exec_argument(path) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  bool present = fs::exists(entry_, ec);
  // A missing file is no error here, just false.
  if (ec) return fail(ec.message());
  return present;
}

Status XdgAutostart::enable() {
  auto text = entry_text(executable_);
  if (!text) return fail(text.error());
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return fail("创建目录 " + entry_.parent_path().string() + " 失败: " + ec.message());
  // Written beside the entry and renamed over it, so a half-written entry never starts anything.
  fs::path temp = entry_;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text("写入", temp));
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string error = errno_text("写入", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return fail(error);
    }
    // A write may take only part of the text, so the loop goes on with the remainder.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so the final name is not given to content still waiting to reach
  // the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string error = errno_text("写入", temp);
    ::unlink(temp.c_str());
    return fail(error);
  }
  if (::rename(temp.c_str(), entry_.c_str()) != 0) {
    std::string error = errno_text("写入", entry_);
    ::unlink(temp.c_str());
    return fail(error);
  }
  return {};
}

Status XdgAutostart::disable() {
  // An entry that is already gone counts as disabled, so repeated calls succeed.
  if (::unlink(entry_.c_str()) != 0 && errno != ENOENT) return fail(errno_text("删除", entry_));
  return {};
}

}  // namespace quibrelle::platform
