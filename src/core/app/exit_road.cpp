#include "core/app/exit_road.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace quibrelle::app {
namespace {

// Written by the signal handler, read by the watching thread. Set once and never closed: the
// handler may run at any moment until the process ends.
int wake_read_fd = -1;
int wake_write_fd = -1;

extern "C" void on_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a wake-up; dropping this one loses nothing.
  (void)!::write(wake_write_fd, &byte, 1);
  errno = saved;
}

}  // namespace

void ProcessExit::exit(int status) { end_process_now(status); }

void end_process_now(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

Status watch_exit_signals(std::function<void()> on_signal) {
  if (wake_write_fd >= 0) return fail("exit signals are already watched");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // The handler must never block, even when nobody reads.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  wake_read_fd = fds[0];
  wake_write_fd = fds[1];
  std::thread([on_signal = std::move(on_signal)] {
    for (;;) {
      char byte = 0;
      ssize_t got = ::read(wake_read_fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      on_signal();
    }
  }).detach();
  struct sigaction action{};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (::sigaction(signal, &action, nullptr) != 0) return fail(std::string("sigaction: ") + std::strerror(errno));
  }
  return {};
}

Status end_on_exit_signals(std::shared_ptr<const commands::CommandEnv> env) {
  return watch_exit_signals([env = std::move(env)] { commands::request_app_exit(*env); });
}

}  // namespace quibrelle::app
