/*
 * Turns the low-balance payload into JSON and passes it to the window manager's shared notice
 * path.
 */
#include "shell/window_host.hpp"

namespace quibrelle::shell {

Status AppWindowHost::show_low_balance_alert_window(const LowBalanceAlertPayload& payload) {
  return windows_->show_notice_window(windowing::kLowBalanceAlert, "low-balance-alert-data", to_json(payload));
}

}  // namespace quibrelle::shell
