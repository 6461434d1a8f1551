#include "shell/console_windows.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>

#include "build_config.hpp"
#include "core/net/http_client.hpp"
#include "core/store/url.hpp"
#include "shell/console_extension/console_messages.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray.hpp"

namespace quibrelle::shell {

ConsoleTestHooks ConsoleTestHooks::from_environment() {
  ConsoleTestHooks hooks;
  if (const char* log = std::getenv("QUIBRELLE_TEST_CONSOLE_LOG")) hooks.log = log;
  if (const char* answer = std::getenv("QUIBRELLE_TEST_CONSOLE_ANSWER")) hooks.answer = answer;
  return hooks;
}

// One console window; lives on the main thread until its window is destroyed.
struct ConsoleWindows::Console {
  using Clock = std::chrono::steady_clock;
  // How long after a form post or a pop-up to another origin the page may move on to another one.
  static constexpr std::chrono::milliseconds kLeaveWindow{1000};

  ConsoleWindows* owner = nullptr;
  std::string label;
  std::string origin;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;  // the view's
  // An address the console loads itself (its start page, a pop-up taken in): followed wherever.
  std::string own_load;
  // Scripted navigations to another origin decided until then go through: set by a form post or a
  // pop-up to another origin, and ended by the next page the main frame shows (it belongs to the
  // page that posted or opened).
  Clock::time_point may_leave_until{};
  // Closed to make room for a new console under the same label: its name stays registered.
  bool replaced = false;
  // Addresses judged to be asked about that the web process has not held back yet (a frame's
  // document, or one loaded where the verdict did not reach), newest last: a page's own document
  // that still arrives from one of them is not shown, and asked about.
  std::deque<std::string> unheld;

  void forget_unheld(const std::string& url) { std::erase(unheld, url); }

  void ask(const std::string& url, const char* reason) const {
    owner->shell_.dispatch_as(label, "confirm_open_external_url",
                              Json{{"url", url}, {"stationName", ""}, {"reason", reason}});
  }

  // A pop-up opens inside the console itself, and lets the page that opened it move on to another
  // origin for a moment.
  void take_in(const std::string& url) {
    if (http::origin_of(url) != origin) may_leave_until = Clock::now() + kLeaveWindow;
    own_load = url;
    webkit_web_view_load_uri(view, url.c_str());
  }

  void judge(WebKitPolicyDecision* decision, const std::string& url, bool must_ask);
};

namespace {

constexpr std::size_t kUnheldKept = 64;

// The console a view shows, while its window is open.
constexpr char kConsoleKey[] = "quibrelle-console";

ConsoleWindows::Console* console_of(WebKitWebView* view) {
  return static_cast<ConsoleWindows::Console*>(g_object_get_data(G_OBJECT(view), kConsoleKey));
}

bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

bool may_leave(WebKitNavigationType type) {
  return type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED || type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED ||
         type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_RELOAD;
}

struct PendingVerdict {
  WebKitPolicyDecision* decision;  // references of their own
  WebKitWebView* view;
  std::string url;
  bool must_ask;
};

void on_verdict_recorded(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingVerdict> pending(static_cast<PendingVerdict*>(data));
  GError* error = nullptr;
  if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
    g_object_unref(reply);
  }
  const bool recorded = error == nullptr;
  g_clear_error(&error);
  if (recorded || !pending->must_ask) {
    // The page's own document is held back where its request would leave; a frame's loads.
    webkit_policy_decision_use(pending->decision);
  } else {
    // Without the web process's word the navigation cannot be told from a frame's: it stays here.
    webkit_policy_decision_ignore(pending->decision);
    if (auto* console = console_of(pending->view)) {
      console->forget_unheld(pending->url);
      console->ask(pending->url, "cross_origin");
    }
  }
  g_object_unref(pending->decision);
  g_object_unref(pending->view);
}

gboolean decide_console_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
  auto* console = static_cast<ConsoleWindows::Console*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    const std::string answered = uri != nullptr ? uri : "";
    if (std::find(console->unheld.begin(), console->unheld.end(), answered) == console->unheld.end()) return FALSE;
    console->forget_unheld(answered);
    webkit_policy_decision_ignore(decision);
    console->ask(answered, "cross_origin");
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri != nullptr ? uri : "";
  const WebKitNavigationType how = webkit_navigation_action_get_navigation_type(action);
  const auto now = ConsoleWindows::Console::Clock::now();
  const bool elsewhere = is_web_address(target) && http::origin_of(target) != console->origin;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A console opens no windows of its own.
    webkit_policy_decision_ignore(decision);
    if (!is_web_address(target)) return TRUE;
    if (how != WEBKIT_NAVIGATION_TYPE_OTHER) {
      // A link (or a form) that asks for a new window goes to the browser after confirmation.
      console->ask(target, "target_blank");
      return TRUE;
    }
    console->take_in(target);
    return TRUE;
  }
  // A redirect is the server's answer to a navigation that was let through: followed as it is.
  if (webkit_navigation_action_is_redirect(action)) return FALSE;
  const bool own = !console->own_load.empty() && target == console->own_load;
  if (own) console->own_load.clear();
  if (!elsewhere) return FALSE;
  if (how == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED) {
    console->may_leave_until = now + ConsoleWindows::Console::kLeaveWindow;
  }
  const bool must_ask = !own && !may_leave(how) && now > console->may_leave_until;
  console->forget_unheld(target);
  if (must_ask) {
    console->unheld.push_back(target);
    if (console->unheld.size() > kUnheldKept) console->unheld.pop_front();
  }
  console->judge(decision, target, must_ask);
  return TRUE;
}

// The web process held back a document of the page that must be asked about.
gboolean on_console_message(WebKitWebView* view, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), console_messages::kAsk) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  auto* console = console_of(view);
  if (console != nullptr && parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    const std::string held = g_variant_get_string(parameters, nullptr);
    console->forget_unheld(held);
    console->ask(held, "cross_origin");
  }
  return TRUE;
}

// The held-back load failed: the page stays as it was, without an error page.
gboolean on_console_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError*, gpointer) {
  return g_str_has_prefix(uri != nullptr ? uri : "", console_messages::kHeldAddress) ? TRUE : FALSE;
}

// A script's pop-up (the page's own window.open) asks the engine for a new view: the console
// creates none and shows the address itself.
GtkWidget* on_console_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && is_web_address(uri)) static_cast<ConsoleWindows::Console*>(data)->take_in(uri);
  return nullptr;
}

void on_console_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ConsoleWindows::Console*>(data)->may_leave_until = {};
}

}  // namespace

// A navigation to another origin goes on once the view's web process holds the verdict on it:
// which frame it is for shows only there, where its request is about to leave.
void ConsoleWindows::Console::judge(WebKitPolicyDecision* decision, const std::string& url, bool must_ask) {
  auto* pending = new PendingVerdict{WEBKIT_POLICY_DECISION(g_object_ref(decision)),
                                     WEBKIT_WEB_VIEW(g_object_ref(view)), url, must_ask};
  webkit_web_view_send_message_to_page(
      view,
      webkit_user_message_new(console_messages::kJudge, g_variant_new("(sb)", url.c_str(), must_ask ? TRUE : FALSE)),
      nullptr, on_verdict_recorded, pending);
}

ConsoleWindows::ConsoleWindows(Shell& shell, std::filesystem::path data_dir,
                               std::shared_ptr<shell_commands::Opener> opener,
                               std::shared_ptr<console::ConsoleRegistry> registry, ConsoleTestHooks hooks)
    : shell_(shell),
      data_dir_(std::move(data_dir)),
      opener_(std::move(opener)),
      registry_(std::move(registry)),
      hooks_(std::move(hooks)) {}

ConsoleWindows::~ConsoleWindows() {
  for (auto& [label, console] : consoles_) {
    g_signal_handlers_disconnect_matched(console->window, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, console.get());
    gtk_widget_destroy(console->window);
  }
  if (settings_ != nullptr) g_object_unref(settings_);
  if (context_ != nullptr) g_object_unref(context_);
}

WebKitWebContext* ConsoleWindows::context() {
  if (context_ != nullptr) return context_;
  const auto folder = data_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  const std::string data = folder.string();
  const std::string cache = (folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The consoles' web processes tell a page's own navigation from a frame's (console_extension/).
  const std::string extensions = (resource_dir() / "console-extension").string();
  webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
  const std::string cookies = (folder / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // Scripts may open pop-ups without a click (a payment page opens its window once its own request
  // answered): each one is a new-window request, which loads inside the console.
  settings_ = webkit_settings_new_with_settings("enable-write-console-messages-to-stdout",
                                                build::kTesting ? TRUE : FALSE,
                                                "javascript-can-open-windows-automatically", TRUE, nullptr);
  return context_;
}

void ConsoleWindows::close_console(const std::string& label) {
  run_on_main([&] {
    auto it = consoles_.find(label);
    if (it == consoles_.end()) return;
    // Closed to be opened again: the name registered for the new one stays.
    it->second->replaced = true;
    // Destroying the window runs its "destroy" handler, which forgets the console.
    gtk_widget_destroy(it->second->window);
  });
}

void ConsoleWindows::closed(Console* console) {
  auto it = consoles_.find(console->label);
  const bool current = it != consoles_.end() && it->second.get() == console;
  g_signal_handlers_disconnect_matched(console->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, console);
  g_object_set_data(G_OBJECT(console->view), kConsoleKey, nullptr);
  shell_.release_console_endpoint(console->manager);
  if (current && !console->replaced) registry_->forget(console->label);
  if constexpr (build::kTesting) {
    if (current && !console->replaced && hooks_.active()) {
      record(Json{{"closed", console->label},
                  {"endpoints", shell_.console_endpoint_count()},
                  {"names", registry_->size()}});
    }
  }
  // Last: the console itself goes with its entry.
  if (current) consoles_.erase(it);
}

namespace {

struct PendingLoad {
  WebKitWebView* view;  // a reference of its own
  std::string url;
};

void load_when_cookie_set(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<PendingLoad*>(data);
  webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
  // A console closed meanwhile loads nothing.
  if (gtk_widget_get_parent(GTK_WIDGET(pending->view)) != nullptr) {
    webkit_web_view_load_uri(pending->view, pending->url.c_str());
  }
  g_object_unref(pending->view);
  delete pending;
}

}  // namespace

Status ConsoleWindows::create_console(const console::ConsoleWindowRequest& request) {
  return run_on_main([&]() -> Status {
    // A console still open under the label (another opening overlapped this one) is replaced here,
    // in the same main-thread step that creates the new one.
    if (auto open = consoles_.find(request.label); open != consoles_.end()) {
      open->second->replaced = true;
      gtk_widget_destroy(open->second->window);
    }
    WebKitWebContext* web_context = context();

    auto console = std::make_unique<Console>();
    console->owner = this;
    console->label = request.label;
    console->origin = request.origin;

    WebKitUserContentManager* manager = shell_.create_console_content_manager(request.label, request.script);
    console->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "settings",
                                                 settings_, "user-content-manager", manager, nullptr));
    console->manager = manager;
    g_object_unref(manager);

    console->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(console->window);
    gtk_window_set_title(window, request.title.c_str());
    gtk_window_set_default_size(window, 1280, 860);
    GdkGeometry geometry{};
    geometry.min_width = 900;
    geometry.min_height = 640;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(console->view));

    g_signal_connect(console->view, "decide-policy", G_CALLBACK(decide_console_policy), console.get());
    g_signal_connect(console->view, "user-message-received", G_CALLBACK(on_console_message), nullptr);
    g_signal_connect(console->view, "load-failed", G_CALLBACK(on_console_load_failed), nullptr);
    g_object_set_data(G_OBJECT(console->view), kConsoleKey, console.get());
    g_signal_connect(console->view, "load-changed", G_CALLBACK(on_console_load_changed), console.get());
    g_signal_connect(console->view, "create", G_CALLBACK(on_console_create), console.get());
    g_signal_connect(console->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* closing = static_cast<Console*>(data);
                       closing->owner->closed(closing);
                     }),
                     console.get());

    gtk_widget_show_all(console->window);
    gtk_window_present(window);

    if (request.cookie) {
      // The session goes into the cookie store before the first request, where a page script could
      // not put it over a cookie the site stored as HttpOnly.
      const auto& c = *request.cookie;
      auto host_url = parse_url(c.origin);
      std::string host = host_url && host_url->host ? *host_url->host : std::string();
      SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), host.c_str(), "/", -1);
      soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_LAX);
      auto* pending = new PendingLoad{WEBKIT_WEB_VIEW(g_object_ref(console->view)), request.url};
      webkit_cookie_manager_add_cookie(webkit_web_context_get_cookie_manager(web_context), cookie, nullptr,
                                       load_when_cookie_set, pending);
      soup_cookie_free(cookie);
    } else {
      webkit_web_view_load_uri(console->view, request.url.c_str());
    }
    consoles_[request.label] = std::move(console);
    return {};
  });
}

namespace {

// The answer to one confirmation. Whoever holds it last without having answered (a dialog
// destroyed unanswered, or work the main loop never ran because it stopped) answers cancel.
class PendingAnswer {
 public:
  explicit PendingAnswer(std::promise<bool> promise) : promise_(std::move(promise)) {}
  ~PendingAnswer() { answer(false); }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  void answer(bool ok) {
    if (answered_) return;
    answered_ = true;
    promise_.set_value(ok);
  }

 private:
  std::promise<bool> promise_;
  bool answered_ = false;
};

}  // namespace

Result<bool> ConsoleWindows::confirm(const std::string& label, const console::ConfirmDialog& d) {
  // The dialog runs without blocking the main loop; only the command's own thread waits for it.
  if (on_main_thread()) return fail("a confirmation cannot wait on the main thread");
  std::promise<bool> promise;
  auto answer = promise.get_future();
  // Only the posted work and then the dialog hold the pending answer, so it ends as cancel when the
  // main loop stops taking work before showing the dialog (the program is ending).
  auto pending = std::make_shared<PendingAnswer>(std::move(promise));
  post_to_main([this, label, d, pending = std::move(pending)] {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, static_cast<GtkDialogFlags>(0), GTK_MESSAGE_WARNING,
                                               GTK_BUTTONS_NONE, "%s", d.title.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", d.message.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.c_str(), GTK_RESPONSE_OK);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* shown, int response, gpointer data) {
          (*static_cast<std::shared_ptr<PendingAnswer>*>(data))->answer(response == GTK_RESPONSE_OK);
          gtk_widget_destroy(GTK_WIDGET(shown));
        }),
        // A dialog destroyed unanswered (the program ends) counts as cancel.
        new std::shared_ptr<PendingAnswer>(pending),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PendingAnswer>*>(data); },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);
    if constexpr (build::kTesting) {
      if (hooks_.active()) record(Json{{"dialog", label}, {"title", d.title}, {"message", d.message}});
      if (!hooks_.answer.empty()) {
        const int response = hooks_.answer == "ok" ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL;
        g_object_ref(dialog);
        post_to_main([dialog, response] {
          gtk_dialog_response(GTK_DIALOG(dialog), response);
          g_object_unref(dialog);
        });
      }
    }
  });
  return answer.get();
}

Status ConsoleWindows::open_url(const std::string& url) {
  if constexpr (build::kTesting) {
    if (hooks_.active()) {
      record(Json{{"open", url}});
      return {};
    }
  }
  if (!opener_) return fail("no opener");
  return opener_->open_url(url);
}

void ConsoleWindows::record(const Json& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(hooks_.log, std::ios::app);
  out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

}  // namespace quibrelle::shell
