#include "shell/shell.hpp"
#include "shell/tooltips.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <utility>

#include "build_config.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"

namespace quibrelle::shell {

namespace {
constexpr const char* kHeldCentred = "quibrelle-held-centred";

void move_to_centre(GtkWindow* window, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}
}  // namespace

void center_window(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  move_to_centre(window, width, height);
  g_object_set_data(G_OBJECT(window), kHeldCentred, GINT_TO_POINTER(1));
}

void resize_window(GtkWindow* window, int width, int height) {
  gtk_window_resize(window, width, height);
  // A centred window that its page sizes to fit stays centred until the person moves it.
  if (g_object_get_data(G_OBJECT(window), kHeldCentred) != nullptr) move_to_centre(window, width, height);
}

void release_centre(GtkWindow* window) { g_object_set_data(G_OBJECT(window), kHeldCentred, nullptr); }

// What a view's bridge handler knows about its window; fixed when the handler is registered.
struct Shell::Endpoint : std::enable_shared_from_this<Shell::Endpoint> {
  Shell* shell = nullptr;
  std::string label;
  std::string token;
  // The events the page listens to (main thread only); emptied when the view loads a new page.
  std::set<std::string> listened;
};

namespace {

std::string random_token() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 8; ++i) {
    auto word = device();
    for (int j = 0; j < 4; ++j) {
      token += kHex[(word >> (j * 8)) & 0xf];
      token += kHex[(word >> (j * 8 + 4)) & 0xf];
    }
  }
  return token;
}

// A call's answer waiting for its reply script to run in the page.
struct PendingAnswer {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::string answer;
};

// Hands a reply text back to the page; the page's promise settles with it.
void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // App windows show the app's own pages and nothing else.
      if (uri != nullptr && is_app_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* make_transparent_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  // Pages draw their own frame and drag strip; the window draws nothing of its own.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, visual);
  }
  // Each repaint starts from a cleared (fully transparent) area; otherwise the translucent parts of a
  // page would be drawn over what was there before and build up. Without a compositing manager the
  // X server ignores the alpha, so translucent panels would show grey and transparent parts black:
  // there the page is drawn over opaque white, which makes the panels opaque and keeps their text's
  // contrast.
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer) -> gboolean {
                     const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(widget));
                     cairo_save(cr);
                     cairo_set_source_rgba(cr, 1, 1, 1, composited ? 0 : 1);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_paint(cr);
                     cairo_restore(cr);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(gtk_widget_queue_draw),
                          window, G_CONNECT_SWAPPED);
  // Windows are never destroyed while the program runs; closing one only hides it.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  return window;
}

// Tells a window's own page, by the event "window-moved" ({x, y} in physical pixels), whenever the
// window's position changes (a drag, or a move the core made); the widget snaps after a drag.
struct MoveWatch {
  WebKitWebView* view;
  bool known = false;
  int x = 0;
  int y = 0;
};

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* watch = static_cast<MoveWatch*>(data);
  if (watch->known && watch->x == event->x && watch->y == event->y) return FALSE;
  bool first = !watch->known;
  watch->known = true;
  watch->x = event->x;
  watch->y = event->y;
  if (first) return FALSE;
  int scale = gtk_widget_get_scale_factor(widget);
  auto script = event_script("window-moved", Json{{"x", event->x * scale}, {"y", event->y * scale}});
  webkit_web_view_evaluate_javascript(watch->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return FALSE;
}

void watch_moves(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure), new MoveWatch{view},
                        +[](gpointer data, GClosure*) { delete static_cast<MoveWatch*>(data); }, GConnectFlags(0));
}

void clear_view_background(WebKitWebView* view) {
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
}

}  // namespace

Shell::Shell(Dispatcher& dispatcher, ShellOptions options) : dispatcher_(dispatcher), options_(std::move(options)) {
  auto data = (options_.data_dir / "webkit").string();
  auto cache = (options_.data_dir / "webkit" / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(context_);
  // One settings object for every view. Test builds send page console messages to stdout, where a
  // failing GUI test shows them.
  settings_ = webkit_settings_new_with_settings("enable-write-console-messages-to-stdout",
                                                options_.report_dom_loaded ? TRUE : FALSE, nullptr);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  set_before_posted_work([this] { events_.flush(); });
}

Shell::~Shell() {
  set_before_posted_work({});
  for (auto& entry : windows_) {
    if (entry.window != nullptr) gtk_widget_destroy(entry.window);
  }
  if (settings_ != nullptr) g_object_unref(settings_);
  if (context_ != nullptr) g_object_unref(context_);
}

WebKitUserContentManager* Shell::create_bridged_content_manager(std::string label) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->shell = this;
  endpoint->label = std::move(label);
  endpoint->token = random_token();

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto script_text = bridge_script(endpoint->token, options_.report_dom_loaded);
  if constexpr (build::kTesting) {
    // Test builds point the pages' vendor requests at a loopback fake named by the test.
    if (const char* vendor = std::getenv("QUIBRELLE_TEST_VENDOR_BASE_URL"); vendor != nullptr && *vendor != '\0') {
      script_text += "Object.defineProperty(window, '__QUIBRELLE_TEST_VENDOR_BASE_URL__', { value: " +
                     Json(std::string(vendor)).dump(-1, ' ', true, Json::error_handler_t::replace) + " });\n";
    }
    // Test builds time when a page first shows something: once an element matching the selector in
    // QUIBRELLE_TEST_REPORT_SHOWN is in its DOM, "quibrelle: shown <label>" goes to stderr.
    if (const char* shown = std::getenv("QUIBRELLE_TEST_REPORT_SHOWN");
        options_.report_dom_loaded && shown != nullptr && *shown != '\0') {
      script_text += "(() => {\n  const selector = " +
                     Json(std::string(shown)).dump(-1, ' ', true, Json::error_handler_t::replace) + ";\n" + R"JS(
  const observer = new MutationObserver(() => check());
  const check = () => {
    if (!document.querySelector(selector)) return false;
    observer.disconnect();
    const loaded = window.webkit.messageHandlers.quibrelleLoaded;
    if (loaded) loaded.postMessage('shown');
    return true;
  };
  document.addEventListener('DOMContentLoaded', () => {
    if (!check()) {
      observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true, characterData: true });
    }
  }, { once: true });
})();
)JS";
    }
  }
  WebKitUserScript* script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_bridge_message), endpoint.get());
  if (options_.report_dom_loaded) {
    webkit_user_content_manager_register_script_message_handler(manager, kLoadedHandler);
    std::string loaded = std::string("script-message-received::") + kLoadedHandler;
    g_signal_connect(manager, loaded.c_str(), G_CALLBACK(on_loaded_message), endpoint.get());
  }
  endpoints_.push_back(std::move(endpoint));
  return manager;
}

WebKitUserContentManager* Shell::create_console_content_manager(std::string label, const std::string& script) {
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->shell = this;
  endpoint->label = std::move(label);
  endpoint->token = random_token();

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  auto script_text = bridge_script(endpoint->token, false) + script;
  WebKitUserScript* user_script =
      webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeHandler, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_bridge_message), endpoint.get());
  console_endpoints_[manager] = std::move(endpoint);
  return manager;
}

void Shell::release_console_endpoint(WebKitUserContentManager* manager) {
  auto it = console_endpoints_.find(manager);
  if (it == console_endpoints_.end()) return;
  g_signal_handlers_disconnect_matched(manager, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, it->second.get());
  console_endpoints_.erase(it);
}

void Shell::dispatch_as(const std::string& label, const std::string& command, Json args) {
  dispatcher_.dispatch(command, std::move(args), CallContext{label}, [](Result<Json>) {});
}

WebKitWebView* Shell::create_related_view(WebKitUserContentManager* manager) {
  GObject* object = nullptr;
  if (first_view_ == nullptr) {
    object = static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings_,
                                                "user-content-manager", manager, "is-controlled-by-automation",
                                                options_.automation, nullptr));
  } else {
    // Related to the first view: the same web process, but this view's own content manager.
    object = static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first_view_, "settings",
                                                settings_, "user-content-manager", manager,
                                                "is-controlled-by-automation", options_.automation, nullptr));
  }
  auto* view = WEBKIT_WEB_VIEW(object);
  if (first_view_ == nullptr) first_view_ = view;
  keep_tooltips_with_their_controls(view);
  return view;
}

void Shell::create_windows() {
  // A visible window's page starts loading as soon as its view exists (the web process starts with
  // it); the hidden ones follow once the first visible page has loaded, so the widget does not share
  // the web process with five other pages while it starts.
  for (const auto& spec : window_table()) {
    create_window(spec);
    if (spec.visible) load_page(windows_.back());
  }
  WebKitWebView* first_visible = nullptr;
  for (const auto& entry : windows_) {
    if (entry.spec->visible) {
      first_visible = entry.view;
      break;
    }
  }
  if (first_visible == nullptr) {
    load_hidden_pages();
    return;
  }
  g_signal_connect(first_visible, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event,
                                                                    gpointer data) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     g_signal_handlers_disconnect_matched(view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
                     static_cast<Shell*>(data)->load_hidden_pages();
                   }),
                   this);
}

void Shell::load_page(const AppWindow& entry) {
  auto url = page_url(entry.spec->page);
  webkit_web_view_load_uri(entry.view, url.c_str());
}

void Shell::load_hidden_pages() {
  for (const auto& entry : windows_) {
    if (!entry.spec->visible) load_page(entry);
  }
}

void Shell::create_window(const WindowSpec& spec) {
  std::string title(spec.title);
  GtkWidget* window = make_transparent_window(title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), spec.skip_taskbar);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NORMAL);

  WebKitUserContentManager* manager = create_bridged_content_manager(std::string(spec.label));
  WebKitWebView* view = create_related_view(manager);
  g_object_unref(manager);
  clear_view_background(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  watch_moves(window, view);

  GdkGeometry geometry{};
  int hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = spec.min_size.width;
  geometry.min_height = spec.min_size.height;
  if (spec.max_size) {
    geometry.max_width = spec.max_size->width;
    geometry.max_height = spec.max_size->height;
    hints |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_default_size(GTK_WINDOW(window), spec.size.width, spec.size.height);
  if (spec.resizable) {
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  } else {
    // A window the user cannot resize has exactly one size: equal minimum and maximum tell GTK and
    // the window manager so. (The pages later change it through the shell within the limits above.)
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = spec.size.width;
    fixed.min_height = fixed.max_height = spec.size.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &fixed,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  switch (spec.placement) {
    case Placement::Fixed:
      gtk_window_move(GTK_WINDOW(window), spec.x, spec.y);
      break;
    case Placement::Centered:
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
      break;
    case Placement::SystemDefault:
      break;
  }

  gtk_widget_realize(window);
  if (spec.visible) {
    gtk_widget_show(GTK_WIDGET(view));
    gtk_window_present(GTK_WINDOW(window));
  } else {
    // A hidden window's view stays hidden until the window is shown: a hidden view keeps no
    // compositing surface, which saves several MiB per window that is rarely shown.
    g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget* shown, gpointer) {
                       gtk_widget_show(gtk_bin_get_child(GTK_BIN(shown)));
                     }),
                     nullptr);
  }

  if (options_.report_dom_loaded) {
    g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer label) {
                       std::fprintf(stderr, "quibrelle: mapped %s\n", static_cast<const char*>(label));
                       std::fflush(stderr);
                     }),
                     // The table's labels are string literals, so the view's data ends with a NUL.
                     const_cast<char*>(spec.label.data()));
  }
  if (Endpoint* endpoint = endpoint_of(spec.label); endpoint != nullptr) {
    // A new page in the view registers its own listeners; the old page's are gone with it.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_COMMITTED) static_cast<Endpoint*>(data)->listened.clear();
                     }),
                     endpoint);
  }
  windows_.push_back({&spec, window, view});
}

Shell::Endpoint* Shell::endpoint_of(std::string_view label) const {
  for (const auto& endpoint : endpoints_) {
    if (endpoint->label == label) return endpoint.get();
  }
  return nullptr;
}

GtkWindow* Shell::window(std::string_view label) const {
  for (const auto& entry : windows_) {
    if (entry.spec->label == label) return GTK_WINDOW(entry.window);
  }
  return nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) const {
  for (const auto& entry : windows_) {
    if (entry.spec->label == label) return entry.view;
  }
  return nullptr;
}

void Shell::emit(std::string_view event, const Json& payload) {
  // The JSON text is written on the calling thread (a refresh's), off the main thread.
  PageEvent sent = page_event(event, payload);
  // A notice window's show sends its data event on the main thread right before it maps the
  // window: the script goes to the web process first, so the page has the data when it appears.
  if (on_main_thread()) {
    events_.flush();
    send_events(std::span(&sent, 1));
  } else {
    (void)post_to_main_held([this, sent = std::move(sent)]() mutable { events_.hold(std::move(sent)); });
  }
}

void Shell::send_events(std::span<const PageEvent> events) {
  if (options_.report_dom_loaded) {
    for (const auto& event : events) std::fprintf(stderr, "quibrelle: event-sent %s\n", event.name.c_str());
    std::fflush(stderr);
  }
  std::vector<const PageEvent*> listened;
  for (const auto& entry : windows_) {
    // A page that does not listen to an event is spared it (most windows listen to none of the
    // refresh's events, which come several times per station and cycle).
    const Endpoint* endpoint = endpoint_of(entry.spec->label);
    listened.clear();
    for (const auto& event : events) {
      if (endpoint != nullptr && !endpoint->listened.contains(event.name)) continue;
      listened.push_back(&event);
      if (options_.report_dom_loaded) {
        std::fprintf(stderr, "quibrelle: event-to %s %s\n", std::string(entry.spec->label).c_str(), event.name.c_str());
      }
    }
    if (listened.empty()) continue;
    if (options_.report_dom_loaded) std::fflush(stderr);
    auto script = events_script(listened);
    webkit_web_view_evaluate_javascript(entry.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    count_bytes_to_pages(script.size());
  }
}

gboolean Shell::on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer data) {
  auto* endpoint = static_cast<Endpoint*>(data);
  JSCContext* context = jsc_value_get_context(message);
  if (!jsc_value_is_string(message)) {
    answer(reply, context, error_reply_text("invalid bridge message"));
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  auto parsed = parse_json(text != nullptr ? text : "");
  g_free(text);
  const Json* cmd = nullptr;
  const Json* args = nullptr;
  std::string call;
  if (parsed && parsed->is_object()) {
    auto token = parsed->find("token");
    if (token == parsed->end() || !token->is_string() || token->get<std::string>() != endpoint->token) {
      answer(reply, context, error_reply_text("bridge refused the call"));
      return TRUE;
    }
    for (const char* key : {"listen", "unlisten"}) {
      auto it = parsed->find(key);
      if (it == parsed->end() || !it->is_string()) continue;
      if (key[0] == 'l') {
        endpoint->listened.insert(it->get<std::string>());
      } else {
        endpoint->listened.erase(it->get<std::string>());
      }
      answer(reply, context, "{\"ok\":null}");
      return TRUE;
    }
    if (auto it = parsed->find("cmd"); it != parsed->end() && it->is_string()) cmd = &*it;
    if (auto it = parsed->find("args"); it != parsed->end()) args = &*it;
    if (auto it = parsed->find("call"); it != parsed->end() && it->is_string() && it->get_ref<const std::string&>().size() <= 64) {
      call = it->get<std::string>();
    }
  }
  if (cmd == nullptr) {
    answer(reply, context, error_reply_text("invalid bridge message"));
    return TRUE;
  }

  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // The call keeps its endpoint: a console may close while its call is under way.
  endpoint->shell->dispatcher_.dispatch_text(
      cmd->get<std::string>(), args != nullptr ? *args : Json::object(), CallContext{endpoint->label},
      [reply, context, endpoint = endpoint->shared_from_this(), call = std::move(call)](Result<std::string> result) {
        // Written here, off the main thread. Consoles never get a script: their one command
        // answers null.
        auto delivery = result ? reply_delivery(*result, call) : ReplyDelivery{error_reply_text(result.error()), {}};
        post_to_main([reply, context, endpoint, delivery = std::move(delivery)]() mutable {
          if (!delivery.script.empty()) {
            // The view the message came from; the page's invoke waits for the script's call.
            WebKitWebView* view = endpoint->shell->web_view(endpoint->label);
            if (view != nullptr) {
              // The message is answered once the script has run (or failed), so by the time the
              // page reads the answer its reply has arrived or never will: the call settles either way.
              auto* pending = new PendingAnswer{reply, context, std::move(delivery.answer)};
              webkit_web_view_evaluate_javascript(view, delivery.script.data(),
                                                  static_cast<gssize>(delivery.script.size()), nullptr, nullptr,
                                                  nullptr, &Shell::on_reply_script_done, pending);
              endpoint->shell->count_bytes_to_pages(delivery.script.size());
              return;
            }
            delivery.answer = error_reply_text("reply too large for this window");
          }
          answer(reply, context, delivery.answer);
          endpoint->shell->count_bytes_to_pages(delivery.answer.size());
          webkit_script_message_reply_unref(reply);
          g_object_unref(context);
        });
      });
  return TRUE;
}

void Shell::on_reply_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingAnswer> pending(static_cast<PendingAnswer*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    g_error_free(error);
    pending->answer = error_reply_text("回复未能送达页面");
  }
  answer(pending->reply, pending->context, pending->answer);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
}

void Shell::on_loaded_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* endpoint = static_cast<Endpoint*>(data);
  bool shown = false;
  if (JSCValue* message = webkit_javascript_result_get_js_value(result); jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    shown = text != nullptr && std::string_view(text) == "shown";
    g_free(text);
  }
  std::fprintf(stderr, "quibrelle: %s %s\n", shown ? "shown" : "dom-content-loaded", endpoint->label.c_str());
  std::fflush(stderr);
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Quibrelle");
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(std::string(build::kVersion).c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

// A driver asking for a new browsing context gets a plain window in the same web process, without
// the bridge: only the six app views can reach the core.
WebKitWebView* Shell::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  WebKitWebView* view = shell->create_related_view(manager);
  g_object_unref(manager);
  // The driver opens one such context when its session starts; it stays off screen so it never
  // covers the app's own windows.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "WebDriver");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  return view;
}

}  // namespace quibrelle::shell
