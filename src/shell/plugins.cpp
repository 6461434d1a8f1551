#include "shell/plugins.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <map>
#include <system_error>

#include "shell/main_thread.hpp"
#include "shell/window_table.hpp"

namespace quibrelle::shell {
namespace {

using shell_commands::FileDialog;
using shell_commands::MessageDialog;

template <class Op>
Status on_window(Shell& shell, const std::string& label, Op op) {
  return run_on_main([&]() -> Status {
    GtkWindow* window = shell.window(label);
    if (window == nullptr) return fail("window not found: " + label);
    op(window);
    return {};
  });
}

bool user_resizable(const std::string& label) {
  const WindowSpec* spec = find_window_spec(label);
  return spec != nullptr && spec->resizable;
}

// A press on a page's drag region becomes a window move only once the pointer has travelled past
// the desktop's drag threshold with the button still held. Until then the window manager is not
// involved, so a click and a double-click on the region reach the page.
struct PendingMove {
  bool armed = false;
  int x = 0, y = 0;  // where the pointer was when the page asked, in root coordinates
};
constexpr const char* kPendingMove = "quibrelle-pending-move";

gboolean on_drag_motion(GtkWidget* view, GdkEventMotion* event, gpointer data) {
  auto* pending = static_cast<PendingMove*>(data);
  if (!pending->armed) return FALSE;
  if ((event->state & GDK_BUTTON1_MASK) == 0) {
    pending->armed = false;
    return FALSE;
  }
  const int x = static_cast<int>(event->x_root);
  const int y = static_cast<int>(event->y_root);
  if (!gtk_drag_check_threshold(view, pending->x, pending->y, x, y)) return FALSE;
  pending->armed = false;
  auto* window = GTK_WINDOW(gtk_widget_get_toplevel(view));
  release_centre(window);
  gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, event->time);
  return FALSE;
}

gboolean on_drag_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<PendingMove*>(data)->armed = false;
  return FALSE;
}

void arm_move(GtkWindow* window) {
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(window));
  if (view == nullptr || !gtk_widget_get_realized(view)) return;
  auto* pending = static_cast<PendingMove*>(g_object_get_data(G_OBJECT(view), kPendingMove));
  if (pending == nullptr) {
    pending = new PendingMove{};
    g_object_set_data_full(G_OBJECT(view), kPendingMove, pending, [](gpointer p) { delete static_cast<PendingMove*>(p); });
    gtk_widget_add_events(view, GDK_POINTER_MOTION_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_drag_motion), pending);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_drag_release), pending);
  }
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkModifierType state{};
  gdk_device_get_state(pointer, gtk_widget_get_window(view), nullptr, &state);
  // The page asks on a press; a button already released by now was a click.
  if ((state & GDK_BUTTON1_MASK) == 0) {
    pending->armed = false;
    return;
  }
  gdk_device_get_position(pointer, nullptr, &pending->x, &pending->y);
  pending->armed = true;
}

class GtkOwnWindow : public shell_commands::OwnWindow {
 public:
  explicit GtkOwnWindow(Shell& shell) : shell_(shell) {}

  Status start_dragging(const std::string& label) override {
    return on_window(shell_, label, [](GtkWindow* window) { arm_move(window); });
  }

  Status minimize(const std::string& label) override {
    return on_window(shell_, label, [](GtkWindow* window) { gtk_window_iconify(window); });
  }

  Status set_size(const std::string& label, int w, int h) override {
    return on_window(shell_, label, [this, w, h, &label](GtkWindow* window) {
      if (user_resizable(label)) {
        resize_window(window, w, h);
        return;
      }
      // A window the user cannot resize keeps exactly this size: GTK may size it, and geometry
      // hints with equal minimum and maximum tell the window manager that it is the only size.
      if (WebKitWebView* view = shell_.web_view(label)) gtk_widget_set_size_request(GTK_WIDGET(view), -1, -1);
      gtk_window_set_resizable(window, TRUE);
      GdkGeometry geometry{};
      geometry.min_width = geometry.max_width = w;
      geometry.min_height = geometry.max_height = h;
      gtk_window_set_geometry_hints(window, nullptr, &geometry,
                                    static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      resize_window(window, w, h);
    });
  }

  Status set_min_size(const std::string& label, std::optional<std::pair<int, int>> size) override {
    return set_limit(label, size, true);
  }
  Status set_max_size(const std::string& label, std::optional<std::pair<int, int>> size) override {
    return set_limit(label, size, false);
  }

 private:
  struct Limits {
    std::optional<std::pair<int, int>> min, max;
  };

  Status set_limit(const std::string& label, std::optional<std::pair<int, int>> size, bool is_min) {
    return on_window(shell_, label, [this, &label, size, is_min](GtkWindow* window) {
      Limits& limits = limits_[label];
      (is_min ? limits.min : limits.max) = size;
      if (!user_resizable(label)) return;  // its size is fixed by set_size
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

  Shell& shell_;
  std::map<std::string, Limits> limits_;  // touched only on the main thread
};

class GtkDialogs : public shell_commands::Dialogs {
 public:
  explicit GtkDialogs(Shell& shell) : shell_(shell) {}

  Result<bool> message(const std::string& label, const MessageDialog& d) override {
    return run_on_main([&]() -> Result<bool> {
      GtkMessageType type = d.kind == "error"     ? GTK_MESSAGE_ERROR
                            : d.kind == "warning" ? GTK_MESSAGE_WARNING
                                                  : GTK_MESSAGE_INFO;
      // Plain text, never markup: the message may quote a station's reply.
      const std::string& primary = d.title.empty() ? d.message : d.title;
      GtkWidget* dialog = gtk_message_dialog_new(shell_.window(label), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                                 "%s", primary.c_str());
      if (!d.title.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
      if (!d.cancel_label.empty()) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
      // The window manager shows the dialog's own title; without one the box would be untitled.
      const char* fallback = d.kind == "error" ? "错误" : d.kind == "warning" ? "警告" : "提示";
      gtk_window_set_title(GTK_WINDOW(dialog), d.title.empty() ? fallback : d.title.c_str());
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      int response = gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
      return response == GTK_RESPONSE_OK;
    });
  }

  Result<std::optional<std::string>> open(const std::string& label, const FileDialog& d) override {
    return choose(label, d, false);
  }
  Result<std::optional<std::string>> save(const std::string& label, const FileDialog& d) override {
    return choose(label, d, true);
  }

 private:
  Result<std::optional<std::string>> choose(const std::string& label, const FileDialog& d, bool save) {
    return run_on_main([&]() -> Result<std::optional<std::string>> {
      std::string title = d.title.empty() ? (save ? "保存文件" : "打开文件") : d.title;
      GtkWidget* dialog = gtk_file_chooser_dialog_new(
          title.c_str(), shell_.window(label), save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
          "取消", GTK_RESPONSE_CANCEL, save ? "保存" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_current_folder(chooser, start_folder().c_str());
      if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (!d.default_path.empty()) gtk_file_chooser_set_current_name(chooser, d.default_path.c_str());
      }
      for (const auto& filter : d.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.empty() ? "文件" : filter.name.c_str());
        for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);
      }
      std::optional<std::string> result;
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        if (char* path = gtk_file_chooser_get_filename(chooser)) {
          result = path;
          g_free(path);
          last_folder_ = std::filesystem::path(*result).parent_path().string();
        }
      }
      gtk_widget_destroy(dialog);
      return result;
    });
  }

  // Where a file dialog opens: the folder of the last file chosen, else the user's documents
  // folder, else the home folder; never the program's working directory.
  std::string start_folder() const {
    std::error_code ec;
    if (!last_folder_.empty() && std::filesystem::is_directory(last_folder_, ec)) return last_folder_;
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    if (documents != nullptr && std::filesystem::is_directory(documents, ec)) return documents;
    return g_get_home_dir();
  }

  Shell& shell_;
  std::string last_folder_;  // touched only on the main thread
};

// Links go to the desktop's handler through GIO; the text is never put into a command line.
class GioOpener : public shell_commands::Opener {
 public:
  Status open_url(const std::string& url) override {
    return run_on_main([&]() -> Status {
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "failed to open url";
        if (error != nullptr) g_error_free(error);
        return fail(message);
      }
      return {};
    });
  }
};

}  // namespace

shell_commands::ShellServices gtk_shell_services(Shell& shell) {
  shell_commands::ShellServices services;
  services.dialogs = std::make_shared<GtkDialogs>(shell);
  services.opener = std::make_shared<GioOpener>();
  services.windows = std::make_shared<GtkOwnWindow>(shell);
  return services;
}

}  // namespace quibrelle::shell
