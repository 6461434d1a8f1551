/*
 * The first held event starts one timer, later ones join it, and flush() cancels it and sends them
 * all in one call.
 */
#include "shell/event_batch.hpp"

#include <utility>

namespace quibrelle::shell {

EventBatch::EventBatch(std::chrono::milliseconds hold, Send send) : hold_(hold), send_(std::move(send)) {}

EventBatch::~EventBatch() {
  // The timer holds a raw pointer to this batch.
  if (source_ != 0) g_source_remove(source_);
}

void EventBatch::hold(PageEvent event) {
  held_.push_back(std::move(event));
  if (source_ == 0) source_ = g_timeout_add(static_cast<guint>(hold_.count()), &EventBatch::on_timeout, this);
}

void EventBatch::flush() {
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
  if (held_.empty()) return;
  // Taken out first: sending may run a nested main loop that holds more.
  auto events = std::exchange(held_, {});
  send_(events);
}

gboolean EventBatch::on_timeout(gpointer data) {
  auto* batch = static_cast<EventBatch*>(data);
  // Cleared first, since returning G_SOURCE_REMOVE ends this source and flush() must not remove it
  // too.
  batch->source_ = 0;
  batch->flush();
  return G_SOURCE_REMOVE;
}

}  // namespace quibrelle::shell
