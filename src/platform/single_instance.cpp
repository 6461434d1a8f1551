#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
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

// Asks the running instance to show its main window. The instance may still be binding its socket
// right after it took the lock, or binding it again after it was removed, so a refused or missing
// socket is retried until `wait` has passed; the reply must come within the same time.
Status hand_over(const fs::path& socket_path, std::chrono::milliseconds wait) {
  auto addr = socket_address(socket_path);
  if (!addr) return fail(addr.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  };
  std::string last_error = "无法连接正在运行的实例";
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sys_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      bool sent = ::write(fd, kShowRequest, sizeof(kShowRequest) - 1) == static_cast<ssize_t>(sizeof(kShowRequest) - 1);
      std::string reply;
      bool acked = sent && read_line(fd, reply, left_ms()) && reply == kAck;
      ::close(fd);
      if (acked) return {};
      // Connected but unanswered: the instance is stuck; asking again would not help.
      return fail("正在运行的实例没有应答");
    }
    last_error = sys_error("connect " + socket_path.string());
    ::close(fd);
    if (left_ms() <= 0) return fail(last_error);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, left_ms())));
  }
}

}  // namespace

fs::path SingleInstance::default_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  fs::path dir = fs::temp_directory_path() / ("quibrelle-" + std::to_string(::getuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& runtime_dir,
                                                                std::chrono::milliseconds hand_over_wait) {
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
    if (auto handed = hand_over(self->socket_path_, hand_over_wait); !handed) self->hand_over_error_ = handed.error();
    return self;
  }
  self->role_ = Role::Primary;
  return self;
}

Status SingleInstance::bind_socket() {
  auto addr = socket_address(socket_path_);
  if (!addr) return fail(addr.error());
  // The lock is ours, so whatever sits at the socket's path belongs to no running instance.
  ::unlink(socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sys_error("socket"));
  mode_t old_mask = ::umask(0077);
  int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old_mask);
  struct stat st{};
  if (bound != 0 || ::listen(fd, 16) != 0 || ::lstat(socket_path_.c_str(), &st) != 0) {
    auto error = sys_error("bind " + socket_path_.string());
    ::close(fd);
    return fail(error);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = fd;
  socket_inode_ = st.st_ino;
  return {};
}

bool SingleInstance::socket_file_is_ours() const {
  struct stat st{};
  return ::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == socket_inode_;
}

Status SingleInstance::listen(std::function<void()> on_second_launch) {
  if (role_ != Role::Primary) return fail("not the primary instance");
  if (listener_.joinable()) return fail("already listening");
  if (auto bound = bind_socket(); !bound) return bound;
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) return fail(sys_error("pipe"));
  listener_ = std::thread([this, handler = std::move(on_second_launch)] { serve(handler); });
  return {};
}

void SingleInstance::serve(const std::function<void()>& on_second_launch) {
  // How often the socket file is checked, and the pause after an accept the system refused for
  // want of resources (the connection stays queued, so the socket stays readable).
  constexpr int kCheckMs = 500;
  constexpr auto kBackOff = std::chrono::milliseconds(100);
  for (;;) {
    if (!socket_file_is_ours()) (void)bind_socket();  // tried again at the next check when it fails
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, kCheckMs);
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(kBackOff);
    if (ready <= 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // EMFILE, ENFILE, ENOBUFS, ENOMEM: wait for resources; ECONNABORTED, EINTR, EAGAIN: nothing
      // to take. Any other error leaves the socket unusable: bind a new one.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) {
        socket_inode_ = 0;
      } else if (errno != ECONNABORTED && errno != EINTR && errno != EAGAIN) {
        ++failed_accepts_;
        std::this_thread::sleep_for(kBackOff);
      }
      continue;
    }
    std::string request;
    bool valid = peer_is_same_user(fd) && read_line(fd, request, 2000) && request == kShowRequest;
    if (valid) {
      if (on_second_launch) on_second_launch();
      (void)!::write(fd, kAck, sizeof(kAck) - 1);
    }
    ::close(fd);
  }
}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    (void)!::write(stop_fds_[1], "x", 1);
    listener_.join();
  }
  for (int fd : stop_fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (listen_fd_ >= 0) {
    if (socket_file_is_ours()) ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace quibrelle::platform
