#pragma once
// The application's activation policy. There is no Dock here: GTK already keeps hidden windows off
// the task bar, so the policy is kept as a state that the window manager sets and tests can read.
namespace quibrelle::platform {

enum class ActivationPolicy { Regular = 0, Accessory = 1 };

// Regular (an icon while a main or notice window is shown) when true, accessory when false.
void set_dock_visible(bool visible);
ActivationPolicy activation_policy();

}  // namespace quibrelle::platform
