#pragma once
// The windows as the refresh engine asks for them: the low-balance window is shown through the
// window manager, so it follows the Dock rule like every other notice window.
#include <memory>

#include "core/state/host.hpp"
#include "core/app/windowing.hpp"

namespace quibrelle::shell {

class AppWindowHost : public WindowHost {
 public:
  explicit AppWindowHost(std::shared_ptr<windowing::WindowManager> windows) : windows_(std::move(windows)) {}

  Status show_low_balance_alert_window(const LowBalanceAlertPayload& payload) override;

 private:
  std::shared_ptr<windowing::WindowManager> windows_;
};

}  // namespace quibrelle::shell
