#pragma once
// The window shell: one web context with one persistent data store, the six app windows of the
// window table, each with its own web view, and the bridge between their pages and the dispatcher.
//
// All six views share one web process (each is created related to the first) but each has its own
// user content manager, so each has its own message handler, which knows the label of the window
// it was registered for. That label, never anything the page says, is the caller the dispatcher
// checks permissions against. Everything here runs on the GTK main thread except emit().
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "core/app/dispatcher.hpp"
#include "core/state/host.hpp"
#include "core/base/json.hpp"
#include "shell/event_batch.hpp"
#include "shell/window_table.hpp"

namespace quibrelle::shell {

struct ShellOptions {
  std::filesystem::path data_dir;  // the web views' storage lives below it
  // Test builds: let WebKitWebDriver drive the views.
  bool automation = false;
  // Test builds: write "quibrelle: dom-content-loaded <label>" to stderr when a page's DOM is ready,
  // "quibrelle: event-sent <event>" when an event leaves for the pages, "quibrelle: event-to <label>
  // <event>" for each page it goes to (those that listen to it), "quibrelle: mapped <label>"
  // when an app window is mapped; "quibrelle: shown <label>" when the page first holds an element
  // matching QUIBRELLE_TEST_REPORT_SHOWN (a CSS selector) from the environment.
  bool report_dom_loaded = false;
};

// Centres the window on the primary monitor's work area (re-applied on every show, which
// GTK_WIN_POS_CENTER alone would not do for a window that was shown before). It stays centred
// through later `resize_window` calls until `release_centre` (the person moves it).
void center_window(GtkWindow* window);
void resize_window(GtkWindow* window, int width, int height);
void release_centre(GtkWindow* window);

class Shell : public EventSink {
 public:
  Shell(Dispatcher& dispatcher, ShellOptions options);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the six windows in table order and starts loading their pages (the visible ones first).
  // Only windows the table marks visible are mapped; the others are realized (they exist on the
  // display) but hidden.
  void create_windows();

  // Null for an unknown label.
  GtkWindow* window(std::string_view label) const;
  WebKitWebView* web_view(std::string_view label) const;
  WebKitWebContext* web_context() const { return context_; }

  // Sends an event to the pages of the six app windows (never to any other view). Safe to call
  // from any thread; delivery happens on the main thread in the order of the calls. On the main
  // thread the event leaves at once, ahead of anything that call does to the windows afterwards.
  // From another thread it is held for up to kEventHold with the events that follow it, and they
  // go to each page in one script, ahead of any other work posted to the main thread after them.
  void emit(std::string_view event, const Json& payload) override;
  static constexpr std::chrono::milliseconds kEventHold{100};

  // A user content manager whose bridge handler dispatches commands as the window `label`.
  // The manager is owned by the caller (a new reference).
  WebKitUserContentManager* create_bridged_content_manager(std::string label);

  // A station console's content manager: one message handler that dispatches as the console
  // window `label` (the dispatcher lets a console call only its one command) and one start-up
  // script, the bridge followed by `script`, for the top-level frame at document start. A new
  // reference, owned by the caller.
  WebKitUserContentManager* create_console_content_manager(std::string label, const std::string& script);
  // The console whose view holds `manager` is gone: its handler stops taking messages and its
  // endpoint is released (a call already under way keeps what it needs).
  void release_console_endpoint(WebKitUserContentManager* manager);
  std::size_t console_endpoint_count() const { return console_endpoints_.size(); }

  // Dispatches a command as the window `label`, dropping the reply.
  void dispatch_as(const std::string& label, const std::string& command, Json args);

  // A web view in the app views' web process with its own content manager (a floating reference).
  WebKitWebView* create_related_view(WebKitUserContentManager* manager);

  // Test builds: the bytes of every script and reply handed to the app pages so far (events
  // counted once per view they go to); zero in other builds.
  std::uint64_t bytes_to_pages() const { return bytes_to_pages_.load(); }

 private:
  void count_bytes_to_pages(std::size_t bytes) {
    if constexpr (build::kTesting) bytes_to_pages_ += bytes;
  }

  struct Endpoint;
  struct AppWindow {
    const WindowSpec* spec = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
  };

  void create_window(const WindowSpec& spec);
  // Hands `events` to each page that listens to any of them, in one script per page.
  void send_events(std::span<const PageEvent> events);
  Endpoint* endpoint_of(std::string_view label) const;
  void load_page(const AppWindow& entry);
  void load_hidden_pages();
  static gboolean on_bridge_message(WebKitUserContentManager* manager, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_loaded_message(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data);
  // A large reply's script has run in the page (or failed): the call's message is answered now.
  static void on_reply_script_done(GObject* source, GAsyncResult* result, gpointer data);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session, gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer data);

  Dispatcher& dispatcher_;
  ShellOptions options_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;
  WebKitWebView* first_view_ = nullptr;
  std::vector<AppWindow> windows_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  std::map<WebKitUserContentManager*, std::shared_ptr<Endpoint>> console_endpoints_;
  std::atomic<std::uint64_t> bytes_to_pages_{0};
  EventBatch events_{kEventHold, [this](std::span<const PageEvent> events) { send_events(events); }};
};

}  // namespace quibrelle::shell
