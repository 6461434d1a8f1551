/*
 * Describes the windows in one constant table and hands it out whole, in creation order, or one
 * row by label. Both functions return views into static storage, so nothing is copied or freed.
 */
#include "shell/window_table.hpp"

#include <array>

namespace quibrelle::shell {
namespace {

// Values are positional, in the field order of WindowSpec. The widget starts at 210 by 180, may
// shrink to 146 by 86 and grow to 320 by 340, and sits at x 20, y 100.
constexpr std::array<WindowSpec, 6> kWindows = {{
    {"widget", "windows/widget.html", "Quibrelle · 摘要", {210, 180}, {146, 86}, WindowSize{320, 340},
     Placement::Fixed, 20, 100, true, false, false, true},
    {"main", "windows/index.html", "Quibrelle", {390, 720}, {340, 520}, std::nullopt, Placement::SystemDefault, 0,
     0, false, true, true, false},
    {"update", "windows/update.html", "Quibrelle · 更新提醒", {520, 290}, {480, 290}, WindowSize{560, 520},
     Placement::Centered, 0, 0, false, false, true, true},
    {"security-notice", "windows/security-notice.html", "Quibrelle · 数据安全提示", {400, 300}, {400, 300},
     WindowSize{400, 600}, Placement::Centered, 0, 0, false, false, true, true},
    {"force-reminder", "windows/force-reminder.html", "Quibrelle · 强制提醒", {420, 260}, {420, 260},
     WindowSize{420, 560}, Placement::Centered, 0, 0, false, false, true, true},
    {"low-balance-alert", "windows/low-balance-alert.html", "Quibrelle · 低余额提醒", {360, 172}, {360, 172},
     WindowSize{360, 420}, Placement::Centered, 0, 0, false, false, true, true},
}};

}  // namespace

std::span<const WindowSpec> window_table() { return kWindows; }

const WindowSpec* find_window_spec(std::string_view label) {
  for (const auto& spec : kWindows) {
    if (spec.label == label) return &spec;
  }
  return nullptr;
}

}  // namespace quibrelle::shell
