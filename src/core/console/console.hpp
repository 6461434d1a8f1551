#pragma once
// The station console: a window of its own on a station's own web site, already signed in, and the
// confirmation through which links that leave the site reach the system browser.
//
// `open_station_console` copies the station, makes sure it has usable credentials, gathers what the
// site's front end keeps after a sign-in, writes refreshed credentials back (only while the stored
// station is still the copy it started from), and opens the console window with the login script
// and the link guard as its one start-up script. `confirm_open_external_url` checks an address,
// asks the user in a native warning dialog and hands the address to the system's browser.
//
// The windows, the dialog and the browser sit behind ConsoleHost (GTK in the shell, a fake in
// tests), so both commands run without a display.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/net/data_request.hpp"
#include "core/refresh/refresh.hpp"
#include "core/state/app_state.hpp"
#include "core/store/models.hpp"

namespace quibrelle::console {

inline constexpr std::string_view kStationNotFound = "未找到中转站";
inline constexpr std::string_view kDeepseekNeedsLogin =
    "DeepSeek 快捷登录仅支持账号密码登录模式；当前手动凭证 / API Key 模式只能用于接口请求，不能直接登录网页控制台。";

// A cookie put into the console's cookie store before its first page loads: host-only on the
// origin, path "/", SameSite=Lax, no expiry, not secure (the cookie the New API login script sets).
// A page script cannot replace a cookie the site stored as HttpOnly; the cookie store can.
struct ConsoleCookie {
  std::string origin;
  std::string name;
  std::string value;
};

// Everything the shell needs to create one console window.
struct ConsoleWindowRequest {
  std::string label;   // "console-" + station id
  std::string title;
  std::string url;     // the start address, as the URL parser writes it
  std::string script;  // the one start-up script: login script, then guard
  std::string origin;  // the station's own origin: top-level navigations elsewhere are confirmed
  std::optional<ConsoleCookie> cookie;
};

struct ConfirmDialog {
  std::string title;
  std::string message;
  std::string ok_label;
  std::string cancel_label;
};

class ConsoleHost {
 public:
  virtual ~ConsoleHost() = default;
  // Closes the console window under the label, if one is open, and returns once it is gone.
  virtual void close_console(const std::string& label) = 0;
  // Creates the window (1280×860, at least 900×640, resizable, shown); returns once it exists. A
  // console still open under the label is replaced in the same main-thread step.
  virtual Status create_console(const ConsoleWindowRequest& request) = 0;
  // Shows a warning dialog attached to no window and blocks the calling thread (never the main
  // loop) until it is answered; true only for the OK button.
  virtual Result<bool> confirm(const std::string& label, const ConfirmDialog& dialog) = 0;
  // Hands the address to the system's default handler; the error is the system's text.
  virtual Status open_url(const std::string& url) = 0;
};

// What the core knows about open console windows: the station name each one shows in its
// confirmations, and which of them has a confirmation open. Safe to use from any thread.
class ConsoleRegistry {
 public:
  void set_station_name(const std::string& label, std::string name);
  std::optional<std::string> station_name(const std::string& label) const;
  // False when a confirmation of this window is still open.
  bool begin_confirmation(const std::string& label);
  void end_confirmation(const std::string& label);
  // The window under the label was closed for good: its name goes.
  void forget(const std::string& label);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> names_;
  std::set<std::string> pending_;
};

struct ConsoleEnv {
  std::shared_ptr<ConsoleHost> host;
  std::shared_ptr<ConsoleRegistry> registry = std::make_shared<ConsoleRegistry>();
  // Minimises the main window (posts the request; does not wait for it).
  std::function<Status()> minimize_main_window;
  std::shared_ptr<refresh::StationClient> client;
  refresh::PersistFn persist;
  // The DeepSeek platform's origin; empty: the DeepSeek provider's current one.
  std::function<std::string()> deepseek_platform_origin;
  StationRequestOptions request_options;
};

std::string console_label(std::string_view station_id);

// Closes an open console under the label, checks the address (plain http allowed) and creates the
// window. An address that fails the check leaves no window and returns the check's message.
Status open_console_webview(ConsoleHost& host, ConsoleWindowRequest request);

Status open_station_console(const ConsoleEnv& env, AppState& state, const std::string& id);

// A confirmation asked for by a window. A console window's confirmation names the station the core
// opened it for, never what its page says; an app window's names `station_name` as given.
struct ExternalLinkRequest {
  std::string label;
  bool from_console = false;
  std::string url;
  std::string station_name;
  std::string reason;
};

// "新标签页链接", "跨域跳转", "弹出新窗口", else "外部链接".
std::string reason_label(std::string_view reason);

Status confirm_open_external_url(const ConsoleEnv& env, const ExternalLinkRequest& request);

}  // namespace quibrelle::console
