#include "platform/data_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "build_config.hpp"

namespace quibrelle::platform {
namespace {

Result<std::filesystem::path> data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return fail("无法确定应用数据目录：未设置 HOME");
  return std::filesystem::path(home) / ".local" / "share";
}

// mkdir -p with 0700 for every folder it creates, as the XDG rules ask for a data home that did
// not exist; folders that exist keep their mode.
Status make_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("无法创建应用数据目录 " + current.string() + "：" + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("应用数据目录不是文件夹：" + dir.string());
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  auto home = data_home();
  if (!home) return fail(home.error());
  auto dir = *home / std::string(build::kIdentifier);
  if (auto made = make_dirs(dir); !made) return fail(made.error());
  return dir;
}

}  // namespace quibrelle::platform
