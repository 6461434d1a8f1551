#pragma once
// The GTK main thread owns every window and web view. Other threads hand work to it here; closures
// posted from one thread run in the order they were posted.
#include <functional>
#include <future>
#include <type_traits>

#include "core/app/windowing.hpp"

namespace quibrelle::shell {

// Records the calling thread as the main thread; called once by main() before GTK starts.
void mark_main_thread();

// Called just before the main loop stops: from then on nothing more is posted.
void stop_taking_work();

// Queues `task` for the main loop (also when called on the main thread, so it never runs
// re-entrantly). False, with the task dropped, once the main loop has stopped taking work.
bool post_to_main(std::function<void()> task);

// Work that holds back some of its effects to do them in one go later (the shell's events, sent to
// the pages in batches) lets them out here: `flush` runs on the main thread before each closure of
// post_to_main, so everything posted still takes effect in the order it was posted. Set once.
void set_before_posted_work(std::function<void()> flush);
// Like post_to_main, without that flush first: for the held-back work itself.
bool post_to_main_held(std::function<void()> task);

// True on the thread that runs the GTK main loop.
bool on_main_thread();

// The main thread as the core's window work sees it.
class GtkMainThread final : public windowing::MainThread {
 public:
  bool is_current() override { return on_main_thread(); }
  Status post(std::function<void()> work) override;
};

// Runs `task` on the main thread and waits for its result. On the main thread it simply runs, so
// main-thread code may call it without deadlocking.
template <class F>
auto run_on_main(F&& task) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return task();
  // Only the posted closure owns the promise: a closure dropped unrun (the loop has stopped) breaks
  // it, and the wait ends with std::future_error instead of lasting forever.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post_to_main([promise = std::move(promise), task = std::forward<F>(task)]() mutable {
    if constexpr (std::is_void_v<R>) {
      task();
      promise->set_value();
    } else {
      promise->set_value(task());
    }
  });
  return future.get();
}

}  // namespace quibrelle::shell
