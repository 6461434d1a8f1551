/*
 * Decides what a calling window may do, from its label, the command name and whether the
 * application serves the page. `command_allowed` sorts the label into a kind, then sends shell
 * commands through the grant table and the program's own commands through a rule per kind. The
 * table of implemented commands is a second, separate question that `command_allowed` does not
 * ask. URL and file path checks stand beside this and look at arguments, not at the caller.
 */
#include "core/app/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quibrelle::permissions {
namespace {

struct Group {
  std::string_view plugin;
  // A view of a list stored elsewhere. The lists live as long as `kGrant` because its entries are
  // initialised in place; a Group copied from a temporary one would be left pointing at nothing.
  std::initializer_list<std::string_view> commands;
};

// The capability `default`, group by group ("app|shell_version" is the query of the shell's own version).
const Group kGrant[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "write_text_file"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
      "set", "values"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows", "hide",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable",
      "is_minimized", "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "set_max_size", "set_min_size",
      "set_size", "start_dragging", "theme", "title"}},
};

// What the pages actually call; the shell carries out these and refuses the rest.
constexpr std::string_view kImplemented[] = {
    "plugin:window|start_dragging", "plugin:window|minimize",    "plugin:window|set_size",
    "plugin:window|set_min_size",   "plugin:window|set_max_size", "plugin:event|listen",
    "plugin:event|unlisten",        "plugin:dialog|message",     "plugin:dialog|open",
    "plugin:dialog|save",           "plugin:fs|read_text_file",  "plugin:fs|write_text_file",
    "plugin:opener|open_url",       "plugin:app|version",
};

// The prefix is compared as it stands, so it must be given in lower case. The cast keeps bytes
// above 127 from reaching `tolower` as negative values, which is undefined.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

WindowKind window_kind(std::string_view label) {
  // A label that is neither an interface window nor a console falls through to Other, which is
  // refused everything.
  if (is_app_window(label)) return WindowKind::App;
  if (is_console_label(label)) return WindowKind::Console;
  return WindowKind::Other;
}

bool is_app_window(std::string_view label) { return is_app_window_label(label); }

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

bool plugin_command_granted(std::string_view command) {
  if (!is_plugin_command(command)) return false;
  // Skips the 7 characters of "plugin:". For "plugin:window|minimize" the rest is
  // "window|minimize", the bar is at 6, and the lookup is for "minimize" in the group "window".
  // Without a bar there is no command to look up, so the answer is no.
  std::string_view rest = command.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin = rest.substr(0, bar);
  std::string_view name = rest.substr(bar + 1);
  for (const auto& group : kGrant) {
    if (group.plugin != plugin) continue;
    // The first group with the plugin's name settles the answer, so each plugin needs all its
    // commands in a single group.
    return std::find(group.commands.begin(), group.commands.end(), name) != group.commands.end();
  }
  return false;
}

bool plugin_command_implemented(std::string_view command) {
  // Compares the full name, prefix included and case-sensitive, unlike the grant lookup, which
  // splits it.
  return std::find(std::begin(kImplemented), std::end(kImplemented), command) != std::end(kImplemented);
}

// `served_by_app` matters for shell commands alone: an interface window showing a foreign page
// loses those but still passes for the program's own commands. A console window is refused each
// shell command, granted or not.
bool command_allowed(std::string_view label, std::string_view command, bool served_by_app) {
  WindowKind kind = window_kind(label);
  if (is_plugin_command(command)) {
    return kind == WindowKind::App && served_by_app && plugin_command_granted(command);
  }
  switch (kind) {
    case WindowKind::App: return true;
    case WindowKind::Console: return command == kConsoleCommand;
    case WindowKind::Other: return false;
  }
  return false;
}

bool opener_url_allowed(std::string_view url) {
  // The scheme is matched without regard to case, as a URL parser would lower-case it.
  if (starts_with_ci(url, "mailto:") || starts_with_ci(url, "tel:")) return true;
  if (starts_with_ci(url, "https://")) return url.size() > 8;
  if (starts_with_ci(url, "http://")) return url.size() > 7;
  return false;
}

// Works on the text of the path, so a file about to be created by a save gets a key too.
// "/data/x/../out.json" becomes "/data/out.json"; a relative path is completed from the current
// directory at the time of the call. An empty result means failure.
std::string FileScope::key(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return {};
  return p.lexically_normal().string();
}

void FileScope::allow(const std::string& path) {
  std::string k = key(path);
  // A path without a key is not recorded, so it stays refused.
  if (k.empty()) return;
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(k));
}

bool FileScope::allows(const std::string& path) const {
  if (path.empty()) return false;
  std::string k = key(path);
  if (k.empty()) return false;
  // The key is computed before locking, which keeps the lock to the set lookup itself.
  std::lock_guard lock(mutex_);
  return paths_.contains(k);
}

}  // namespace quibrelle::permissions
