// The console confirmation as the shell runs it, without a display: once the main loop takes no
// more work (the program is ending), a confirmation asked for ends as cancelled instead of
// holding its command's thread for good.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtk/gtk.h>

#include "core/app/dispatcher.hpp"
#include "gui_session.hpp"
#include "shell/console_windows.hpp"
#include "shell/main_thread.hpp"
#include "shell/shell.hpp"

namespace quibrelle::shell {
namespace {

// Runs in a child process of its own: stopping the main thread's work cannot be undone.
void confirm_after_the_loop_stopped() {
  if (!gtk_init_check(nullptr, nullptr)) std::_Exit(3);
  mark_main_thread();  // this thread stands for the main thread; its loop never runs again
  stop_taking_work();
  const auto dir = std::filesystem::temp_directory_path() / ("quibrelle-confirm-" + std::to_string(::getpid()));
  Dispatcher dispatcher;
  ShellOptions options;
  options.data_dir = dir;
  Shell shell(dispatcher, options);
  ConsoleWindows windows(shell, dir, nullptr, std::make_shared<console::ConsoleRegistry>());
  const console::ConfirmDialog dialog{"Relay · 外部链接确认", "message", "使用浏览器打开", "取消"};
  auto answer = std::async(std::launch::async, [&] { return windows.confirm("console-relay", dialog); });
  // A bound that only turns a wait for good into a failure.
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::_Exit(2);
  auto result = answer.get();
  std::filesystem::remove_all(dir);
  std::_Exit(result && !*result ? 0 : 1);
}

TEST(ConsoleConfirmationDeathTest, EndsAsCancelledOnceTheMainLoopTakesNoMoreWork) {
  const gui::VirtualDisplay display(QUIBRELLE_GUI_OUT_DIR "/console-confirm-xvfb.log");
  ::setenv("DISPLAY", display.name().c_str(), 1);
  EXPECT_EXIT(confirm_after_the_loop_stopped(), ::testing::ExitedWithCode(0), "");
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace quibrelle::shell
