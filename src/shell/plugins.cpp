#include "shell/plugins.hpp"

#include <gio/gio.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "build_config.hpp"
#include "shell/main_thread.hpp"

namespace quibrelle::shell {
namespace {

constexpr std::size_t kMaxTextFile = 16 * 1024 * 1024;

std::string text_or(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

Result<std::string> required_text(const Json& args, std::string_view command, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`");
  }
  return it->get<std::string>();
}

// A size given as {"width","height"} or as {"size": {...}}; null means "no limit".
Result<std::optional<std::pair<int, int>>> size_arg(const Json& args, std::string_view command) {
  const Json* source = &args;
  if (auto it = args.find("size"); it != args.end()) {
    if (it->is_null()) return std::optional<std::pair<int, int>>();
    source = &*it;
  }
  auto width = source->find("width");
  auto height = source->find("height");
  if (!source->is_object() || width == source->end() || height == source->end() || !width->is_number() ||
      !height->is_number()) {
    return fail("invalid args `size` for command `" + std::string(command) + "`");
  }
  double w = width->get<double>(), h = height->get<double>();
  if (!(w >= 0 && w <= 16384 && h >= 0 && h <= 16384)) {
    return fail("invalid args `size` for command `" + std::string(command) + "`");
  }
  return std::optional<std::pair<int, int>>(std::pair<int, int>(static_cast<int>(w), static_cast<int>(h)));
}

struct SizeLimits {
  std::optional<std::pair<int, int>> min, max;
};

class Plugins {
 public:
  Plugins(Shell& shell, std::shared_ptr<permissions::FileScope> scope) : shell_(shell), scope_(std::move(scope)) {}

  Result<Json> start_dragging(const CallContext& call) {
    return on_window(call, [](GtkWindow* window) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
    });
  }

  Result<Json> minimize(const CallContext& call) {
    return on_window(call, [](GtkWindow* window) { gtk_window_iconify(window); });
  }

  Result<Json> set_size(const Json& args, const CallContext& call) {
    auto size = size_arg(args, "plugin:window|set_size");
    if (!size) return fail(size.error());
    if (!*size) return fail("invalid args `size` for command `plugin:window|set_size`");
    auto [w, h] = **size;
    return on_window(call, [this, w, h, label = call.label](GtkWindow* window) {
      if (gtk_window_get_resizable(window)) {
        gtk_window_resize(window, w, h);
        return;
      }
      // A window the user cannot resize keeps exactly this size: the view asks for it and the
      // geometry hints tell the window manager that it is the only size.
      if (WebKitWebView* view = shell_.web_view(label)) gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
      GdkGeometry geometry{};
      geometry.min_width = geometry.max_width = w;
      geometry.min_height = geometry.max_height = h;
      gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                    static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      gtk_window_resize(window, w, h);
    });
  }

  Result<Json> set_limit(const Json& args, const CallContext& call, bool is_min) {
    auto size = size_arg(args, is_min ? "plugin:window|set_min_size" : "plugin:window|set_max_size");
    if (!size) return fail(size.error());
    return on_window(call, [this, limit = *size, is_min, label = call.label](GtkWindow* window) {
      SizeLimits& limits = limits_[label];
      (is_min ? limits.min : limits.max) = limit;
      if (!gtk_window_get_resizable(window)) return;  // its size is fixed by set_size
      GdkGeometry geometry{};
      int hints = 0;
      if (limits.min) {
        geometry.min_width = limits.min->first;
        geometry.min_height = limits.min->second;
        hints |= GDK_HINT_MIN_SIZE;
      }
      if (limits.max) {
        geometry.max_width = limits.max->first;
        geometry.max_height = limits.max->second;
        hints |= GDK_HINT_MAX_SIZE;
      }
      gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    });
  }

  Result<Json> message(const Json& args, const CallContext& call) {
    auto text = required_text(args, "plugin:dialog|message", "message");
    if (!text) return fail(text.error());
    std::string title = text_or(args, "title");
    std::string kind = text_or(args, "kind", "info");
    std::string ok_label = text_or(args, "okLabel", "确定");
    std::string cancel_label = text_or(args, "cancelLabel");
    return run_on_main([&]() -> Result<Json> {
      GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                                                                                    : GTK_MESSAGE_INFO;
      // The text is set as plain text (no markup): it may quote a station's reply.
      GtkWidget* dialog = gtk_message_dialog_new(shell_.window(call.label), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                 "%s", title.empty() ? text->c_str() : title.c_str());
      if (!title.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text->c_str());
      if (!cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), ok_label.c_str(), GTK_RESPONSE_OK);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return Json(response == GTK_RESPONSE_OK);
    });
  }

  Result<Json> file_dialog(const Json& args, const CallContext& call, bool save) {
    std::string title = text_or(args, "title", save ? "保存文件" : "打开文件");
    std::string default_path = text_or(args, "defaultPath");
    Json filters = args.contains("filters") && args["filters"].is_array() ? args["filters"] : Json::array();
    return run_on_main([&]() -> Result<Json> {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), shell_.window(call.label), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
          "取消", GTK_RESPONSE_CANCEL, save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!default_path.empty()) gtk_file_chooser_set_current_name(chooser, default_path.c_str());
      }
      for (const auto& filter : filters) {
        if (!filter.is_object()) continue;
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, text_or(filter, "name", "文件").c_str());
        if (auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array()) {
          for (const auto& e : *ext) {
            if (e.is_string()) gtk_file_filter_add_pattern(f, ("*." + e.get<std::string>()).c_str());
          }
        }
        gtk_file_chooser_add_filter(chooser, f);
      }
      Json result = nullptr;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(chooser)) {
          scope_->allow(path);
          result = path;
          g_free(path);
        }
      }
      gtk_widget_destroy(dialog);
      return result;
    });
  }

  Result<Json> read_text_file(const Json& args) {
    auto path = required_text(args, "plugin:fs|read_text_file", "path");
    if (!path) return fail(path.error());
    if (!scope_->allows(*path)) return fail("forbidden path: " + *path);
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("failed to open file " + *path);
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
      text.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (text.size() > kMaxTextFile) return fail("file too large: " + *path);
    }
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
      return fail("file is not UTF-8 text: " + *path);
    }
    return Json(text);
  }

  Result<Json> write_text_file(const Json& args) {
    auto path = required_text(args, "plugin:fs|write_text_file", "path");
    if (!path) return fail(path.error());
    std::string contents = text_or(args, "contents", text_or(args, "data"));
    if (!scope_->allows(*path)) return fail("forbidden path: " + *path);
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out) return fail("failed to open file " + *path);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) return fail("failed to write file " + *path);
    return Json(nullptr);
  }

  Result<Json> open_url(const Json& args) {
    auto url = required_text(args, "plugin:opener|open_url", "url");
    if (!url) return fail(url.error());
    if (!permissions::opener_url_allowed(*url)) return fail("not allowed to open url " + *url);
    return run_on_main([&]() -> Result<Json> {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "failed to open url";
        if (error != nullptr) g_error_free(error);
        return fail(message);
      }
      return Json(nullptr);
    });
  }

 private:
  template <class Op>
  Result<Json> on_window(const CallContext& call, Op op) {
    return run_on_main([&]() -> Result<Json> {
      GtkWindow* window = shell_.window(call.label);
      if (window == nullptr) return fail("window not found: " + call.label);
      op(window);
      return Json(nullptr);
    });
  }

  Shell& shell_;
  std::shared_ptr<permissions::FileScope> scope_;
  std::map<std::string, SizeLimits> limits_;  // touched only on the main thread
};

}  // namespace

void register_plugin_commands(Dispatcher& dispatcher, Shell& shell,
                              std::shared_ptr<permissions::FileScope> file_scope) {
  auto plugins = std::make_shared<Plugins>(shell, std::move(file_scope));
  using Fn = std::function<Result<Json>(Plugins&, const Json&, const CallContext&)>;
  const std::pair<const char*, Fn> table[] = {
      {"plugin:window|start_dragging", [](Plugins& p, const Json&, const CallContext& c) { return p.start_dragging(c); }},
      {"plugin:window|minimize", [](Plugins& p, const Json&, const CallContext& c) { return p.minimize(c); }},
      {"plugin:window|set_size", [](Plugins& p, const Json& a, const CallContext& c) { return p.set_size(a, c); }},
      {"plugin:window|set_min_size",
       [](Plugins& p, const Json& a, const CallContext& c) { return p.set_limit(a, c, true); }},
      {"plugin:window|set_max_size",
       [](Plugins& p, const Json& a, const CallContext& c) { return p.set_limit(a, c, false); }},
      {"plugin:dialog|message", [](Plugins& p, const Json& a, const CallContext& c) { return p.message(a, c); }},
      {"plugin:dialog|open", [](Plugins& p, const Json& a, const CallContext& c) { return p.file_dialog(a, c, false); }},
      {"plugin:dialog|save", [](Plugins& p, const Json& a, const CallContext& c) { return p.file_dialog(a, c, true); }},
      {"plugin:fs|read_text_file", [](Plugins& p, const Json& a, const CallContext&) { return p.read_text_file(a); }},
      {"plugin:fs|write_text_file", [](Plugins& p, const Json& a, const CallContext&) { return p.write_text_file(a); }},
      {"plugin:opener|open_url", [](Plugins& p, const Json& a, const CallContext&) { return p.open_url(a); }},
      {"plugin:app|version",
       [](Plugins&, const Json&, const CallContext&) -> Result<Json> { return Json(std::string(build::kVersion)); }},
      // Listening is the bridge's own business in the page; the calls are accepted and do nothing.
      {"plugin:event|listen", [](Plugins&, const Json&, const CallContext&) -> Result<Json> { return Json(nullptr); }},
      {"plugin:event|unlisten",
       [](Plugins&, const Json&, const CallContext&) -> Result<Json> { return Json(nullptr); }},
  };
  for (const auto& [name, fn] : table) {
    std::string command = name;
    dispatcher.add(command, [plugins, fn, command](const Json& args, const CallContext& call) -> Result<Json> {
      // Shell commands are for the six app windows only, whatever the dispatcher's own check says.
      if (!permissions::command_allowed(call.label, command, true)) {
        return fail("command " + command + " not allowed for window " + call.label);
      }
      return fn(*plugins, args, call);
    });
  }
}

}  // namespace quibrelle::shell
