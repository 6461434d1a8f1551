#pragma once
// What the core needs from the windowing side, as small interfaces: the GTK shell implements them
// on its main thread, tests implement them with fakes. Nothing here includes GTK.
#include <string_view>

#include "core/base/json.hpp"
#include "core/store/models.hpp"
#include "core/base/result.hpp"

namespace quibrelle {

// Sends an event to every app window. Delivery is best effort: a window that cannot take the event
// misses it and the sender carries on.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// The window operations the core asks for. The application core adds the rest of them.
class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Sends "low-balance-alert-data" with the payload, then un-minimises, centres, shows and focuses
  // the low-balance window. A missing window is no error (nothing is shown); a failure to show or
  // focus it is the error text.
  virtual Status show_low_balance_alert_window(const LowBalanceAlertPayload& payload) = 0;
};

}  // namespace quibrelle
