#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "build_config.hpp"

namespace quibrelle::platform {
namespace fs = std::filesystem;
namespace {

constexpr char kShowRequest[] = "show\n";
constexpr char kAck[] = "ok\n";

std::string sys_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) return fail("单实例套接字路径过长: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// The peer must be this user: the runtime folder is private, this is the second line of defence.
bool peer_is_same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

bool read_line(int fd, std::string& out, int timeout_ms) {
  char buf[16];
  while (out.find('\n') == std::string::npos && out.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out.find('\n') != std::string::npos;
}

// Asks the running instance to show its main window; the instance may still be binding its socket
// right after it took the lock, so a refused connection is retried for a short while.
Status hand_over(const fs::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  std::string last_error = "无法连接正在运行的实例";
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool sent = ::write(fd, kShowRequest, sizeof(kShowRequest) - 1) == static_cast<ssize_t>(sizeof(kShowRequest) - 1);
      std::string reply;
      bool acked = sent && read_line(fd, reply, 5000) && reply == kAck;
      ::close(fd);
      if (acked) return {};
      last_error = "正在运行的实例没有应答";
    } else {
      last_error = sys_error("connect " + socket_path.string());
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return fail(last_error);
}

}  // namespace

fs::path SingleInstance::default_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  fs::path dir = fs::temp_directory_path() / ("quibrelle-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& runtime_dir) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  const std::string name(build::kIdentifier);
  fs::path lock_path = runtime_dir / (name + ".lock");
  self->socket_path_ = runtime_dir / (name + ".sock");

  struct stat st{};
  if (::lstat(runtime_dir.c_str(), &st) != 0) {
    if (::mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sys_error("mkdir " + runtime_dir.string()));
  } else if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return fail("运行目录不属于当前用户: " + runtime_dir.string());
  }

  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return fail(sys_error("open " + lock_path.string()));
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(sys_error("flock " + lock_path.string()));
    ::close(self->lock_fd_);
    self->lock_fd_ = -1;
    self->role_ = Role::Secondary;
    if (auto handed = hand_over(self->socket_path_); !handed) return fail(handed.error());
    return self;
  }
  self->role_ = Role::Primary;
  return self;
}

Status SingleInstance::listen(std::function<void()> on_second_launch) {
  if (role_ != Role::Primary) return fail("not the primary instance");
  auto addr = socket_address(socket_path_);
  if (!addr) return fail(addr.error());
  // The lock is ours, so a socket file left here belongs to an instance that is gone.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(sys_error("socket"));
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old_mask);
  if (bound != 0 || ::listen(listen_fd_, 4) != 0) return fail(sys_error("bind " + socket_path_.string()));

  listener_ = std::thread([this, handler = std::move(on_second_launch)] {
    while (!stopping_.load()) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::string request;
      bool valid = peer_is_same_user(fd) && read_line(fd, request, 2000) && request == kShowRequest;
      if (valid) {
        if (handler) handler();
        (void)!::write(fd, kAck, sizeof(kAck) - 1);
      }
      ::close(fd);
    }
  });
  return {};
}

SingleInstance::~SingleInstance() {
  stopping_.store(true);
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (listener_.joinable()) listener_.join();
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace quibrelle::platform
