#pragma once
// Only one instance runs. The first holds a lock file and listens on a Unix socket, both in the
// user's runtime folder; a later launch finds the lock taken, asks the first over the socket to
// bring its main window forward, and ends, whether or not the first one answered.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/base/result.hpp"

namespace quibrelle::platform {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // How long a second launch tries to reach the running instance.
  static constexpr std::chrono::milliseconds kHandOverWait{10000};

  // $XDG_RUNTIME_DIR when set to an absolute path, else a private folder under /tmp.
  static std::filesystem::path default_runtime_dir();

  // Takes the lock in `runtime_dir`. When another instance holds it, hands the launch to that
  // instance within `hand_over_wait` and reports Secondary; the caller then exits with status 0,
  // also when the hand-over failed (hand_over_error() says why): two instances would overwrite
  // each other's saves. An error means the lock itself could not be used.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir,
                                                         std::chrono::milliseconds hand_over_wait = kHandOverWait);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Secondary only: why the running instance could not be asked.
  const std::optional<std::string>& hand_over_error() const { return hand_over_error_; }

  // Primary only: calls `on_second_launch` (on a thread of its own) for every later launch. The
  // listener outlives failed accepts and binds its socket again when the socket file is removed
  // or replaced.
  Status listen(std::function<void()> on_second_launch);
  // Accepts the system refused so far (for want of descriptors or memory); the listener went on.
  int failed_accepts() const { return failed_accepts_.load(); }

 private:
  SingleInstance() = default;
  Status bind_socket();
  bool socket_file_is_ours() const;
  void serve(const std::function<void()>& on_second_launch);

  Role role_ = Role::Secondary;
  std::optional<std::string> hand_over_error_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  ino_t socket_inode_ = 0;
  int stop_fds_[2] = {-1, -1};
  std::filesystem::path socket_path_;
  std::atomic<int> failed_accepts_{0};
  std::thread listener_;
};

}  // namespace quibrelle::platform
