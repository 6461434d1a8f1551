#pragma once
// Events bound for the pages, held back on the main thread for a moment so that the many events of
// a refresh cycle (several per station) reach each page in a few scripts instead of one each: every
// script is a task of the page, and a task that changes the page's data is a render and a paint.
// Held events leave together when the moment is over, or earlier, before any other work posted to
// the main thread runs (see set_before_posted_work), so they keep their order with it: a command's
// reply never overtakes an event that was sent before it.
#include <glib.h>

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "shell/bridge_script.hpp"

namespace quibrelle::shell {

class EventBatch {
 public:
  using Send = std::function<void(std::span<const PageEvent> events)>;
  // Main thread only, as every member.
  EventBatch(std::chrono::milliseconds hold, Send send);
  ~EventBatch();
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;

  // Holds `event` until the batch leaves.
  void hold(PageEvent event);
  // Sends what is held, if anything, now.
  void flush();

 private:
  static gboolean on_timeout(gpointer data);

  std::chrono::milliseconds hold_;
  Send send_;
  std::vector<PageEvent> held_;
  guint source_ = 0;
};

}  // namespace quibrelle::shell
