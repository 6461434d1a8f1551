/*
 * Boxes each closure on the heap and queues it as a GLib source that runs once and is then freed.
 * Both public post functions share this path and differ only in whether held-back work goes first.
 * The thread id and the stop flag are atomic because other threads read them.
 */
#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <functional>
#include <thread>

namespace quibrelle::shell {
namespace {
std::atomic<std::thread::id> main_thread_id{};
std::atomic<bool> taking_work{true};
// Set on the main thread before the main loop runs; read only there.
std::function<void()> before_posted_work;

bool post(std::function<void()> task, bool flush_first) {
  if (!taking_work.load()) return false;
  auto* boxed = flush_first ? new std::function<void()>([task = std::move(task)] {
    // Looked up when the task runs, not when it is posted, so a callback cleared in between is
    // skipped.
    if (before_posted_work) before_posted_work();
    task();
  })
                            : new std::function<void()>(std::move(task));
  // Idle sources of one priority run first-in first-out, which keeps posted work in order.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  // True means queued, not run: the loop may end before this closure's turn.
  return true;
}
}  // namespace

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

void stop_taking_work() { taking_work = false; }

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id.load(); }

void set_before_posted_work(std::function<void()> flush) { before_posted_work = std::move(flush); }

bool post_to_main(std::function<void()> task) { return post(std::move(task), true); }

bool post_to_main_held(std::function<void()> task) { return post(std::move(task), false); }

Status GtkMainThread::post(std::function<void()> work) {
  if (!post_to_main(std::move(work))) return fail("主线程已停止，无法处理窗口请求");
  return {};
}

}  // namespace quibrelle::shell
