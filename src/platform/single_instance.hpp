#pragma once
// Only one instance runs. The first holds a lock file and listens on a Unix socket, both in the
// user's runtime folder; a later launch finds the lock taken, asks the first over the socket to
// bring its main window forward, and ends.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "core/base/result.hpp"

namespace quibrelle::platform {

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // $XDG_RUNTIME_DIR when set to an absolute path, else a private folder under /tmp.
  static std::filesystem::path default_runtime_dir();

  // Takes the lock in `runtime_dir`. When another instance holds it, hands the launch to that
  // instance and reports Secondary (the caller then exits with status 0).
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }

  // Primary only: calls `on_second_launch` (on a thread of its own) for every later launch.
  Status listen(std::function<void()> on_second_launch);

 private:
  SingleInstance() = default;
  Role role_ = Role::Secondary;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

}  // namespace quibrelle::platform
