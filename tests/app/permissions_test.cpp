// Who may call what: the own commands, the shell commands, the URL opener's scope, the file scope.
#include <gtest/gtest.h>

#include "core/app/commands.hpp"
#include "core/app/permissions.hpp"

namespace quibrelle::permissions {
namespace {

// Feeds tables of calls, URLs and paths to the permission functions and compares the decisions.
// command_allowed decides from the window label, the command name and the served_by_app flag
// together, while opener_url_allowed looks at the URL alone. FileScope is the part with state: it
// refuses a path until allow has been given that path.
struct Call {
  const char* label;
  const char* command;
  bool served_by_app;
  bool allowed;
};

TEST(Permissions, DecidesByTheCallingWindow) {
  // Labels match exactly, so "Main" is refused, and "console-" needs something after the hyphen. A
  // console gets its one command without served_by_app, but the dialog call is refused under both
  // values of the flag. A plugin name without the "|" part is refused as well.
  const Call cases[] = {
      {"main", "get_app_data", true, true},
      {"widget", "show_main_window", true, true},
      {"low-balance-alert", "request_app_exit", true, true},
      {"console-abc", "get_app_data", false, false},
      {"console-abc", "confirm_open_external_url", false, true},
      {"console-", "confirm_open_external_url", false, false},
      {"Main", "get_app_data", true, false},
      {"", "get_app_data", true, false},
      {"other", "confirm_open_external_url", true, false},
      {"main", "plugin:window|minimize", true, true},
      {"main", "plugin:window|start_dragging", true, true},
      {"main", "plugin:window|show", true, false},
      {"main", "plugin:window|set_focus", true, false},
      {"main", "plugin:window|set_position", true, false},
      {"main", "plugin:window|set_always_on_top", true, false},
      {"main", "plugin:autostart|enable", true, false},
      {"main", "plugin:opener|open_path", true, false},
      {"main", "plugin:app|app_hide", true, false},
      {"main", "plugin:dialog|message", false, false},
      {"console-abc", "plugin:dialog|message", false, false},
      {"console-abc", "plugin:dialog|message", true, false},
      {"update", "plugin:fs|read_text_file", true, true},
      {"main", "plugin:fs|remove", true, false},
      {"main", "plugin:window", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_allowed(c.label, c.command, c.served_by_app), c.allowed) << c.label << " " << c.command;
  }
}

TEST(Permissions, EveryOwnCommandIsOpenToTheSixWindowsAndOnlyOneToConsoles) {
  for (auto name : commands::kCommandNames) {
    for (auto label : kAppWindows) EXPECT_TRUE(command_allowed(label, name, true)) << name;
    // The expected value is the comparison itself: true for one name and false for the others, so
    // a new command is covered without touching this test.
    EXPECT_EQ(command_allowed("console-s1", name, false), name == "confirm_open_external_url") << name;
  }
}

TEST(Permissions, OnlyTheCallsThePagesMakeAreCarriedOut) {
  EXPECT_TRUE(plugin_command_implemented("plugin:dialog|open"));
  EXPECT_TRUE(plugin_command_implemented("plugin:app|version"));
  EXPECT_TRUE(plugin_command_granted("plugin:menu|popup"));
  // Granted and implemented are separate questions: the menu popup passes the first and fails the
  // second.
  EXPECT_FALSE(plugin_command_implemented("plugin:menu|popup"));
  EXPECT_FALSE(plugin_command_implemented("plugin:fs|read_dir"));
}

TEST(Permissions, OpenerScope) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/x", true}, {"HTTPS://example.com", true}, {"http://127.0.0.1:8/", true},
      {"mailto:a@b.c", true},          {"tel:+123", true},            {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},  {"https:", false},             {"ftp://x", false},
      {"", false},                     {"quibrelle://app/x", false},  {"https://", false},
  };
  for (auto [url, allowed] : cases) EXPECT_EQ(opener_url_allowed(url), allowed) << url;
}

TEST(Permissions, FileScopeHoldsOnlyPickedPaths) {
  FileScope scope;
  EXPECT_FALSE(scope.allows("/tmp/export.json"));
  // The ".." is resolved, so this allows "/tmp/export.json"; the path asked about is reduced the
  // same way, which is why the "/./" form matches.
  scope.allow("/tmp/dir/../export.json");
  EXPECT_TRUE(scope.allows("/tmp/export.json"));
  EXPECT_TRUE(scope.allows("/tmp/./export.json"));
  // Whole paths are compared: neither a longer name with the same beginning nor the parent
  // directory is let in.
  EXPECT_FALSE(scope.allows("/tmp/export.json.bak"));
  EXPECT_FALSE(scope.allows("/tmp"));
  EXPECT_FALSE(scope.allows(""));
}

}  // namespace
}  // namespace quibrelle::permissions
