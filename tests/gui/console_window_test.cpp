// Station console windows in the real app: opened from the main page onto a loopback New API site,
// signed in by the login script, kept on the site by the guard and the native navigation check, and
// fenced off from the app. The console view lives in a web context that the WebDriver session cannot
// drive, so its fake site's pages drive themselves and report back; the app's test hooks answer the
// confirmation dialog and record what would have been opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "core/store/models.hpp"
#include "fakes/fake_console_site.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/fake_sub2api.hpp"
#include "gui_session.hpp"

// Last: Xlib defines `Status` as a macro.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;

std::vector<Json> log_lines(const fs::path& path) {
  std::vector<Json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto parsed = Json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(parsed);
  }
  return lines;
}

// Asks the window titled `title` to close, as a window manager's close button does.
bool close_window(const std::string& display, const std::string& title) {
  auto window = find_x11_window(display, title);
  if (!window) return false;
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window->id;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window->id, False, NoEventMask, &event);
  XSync(x, False);
  XCloseDisplay(x);
  return true;
}

int count_windows(const std::string& display, const std::string& title) {
  auto windows = x11_windows(display);
  return static_cast<int>(std::count_if(windows.begin(), windows.end(), [&](const X11Window& w) { return w.title == title; }));
}

// The requests to iconify a window that clients send to the root window (ICCCM WM_CHANGE_STATE with
// IconicState), as a window manager receives them. The test's display has no window manager, so
// such a request is what minimising a window amounts to there.
class IconifyRequests {
 public:
  explicit IconifyRequests(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    change_state_ = XInternAtom(display_, "WM_CHANGE_STATE", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~IconifyRequests() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  IconifyRequests(const IconifyRequests&) = delete;
  IconifyRequests& operator=(const IconifyRequests&) = delete;

  // Waits until a client asked to iconify a window titled `title`.
  bool wait_for(const std::string& display, const std::string& title) {
    if (display_ == nullptr) return false;
    return wait_until([&] {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.message_type == change_state_ &&
            event.xclient.data.l[0] == IconicState) {
          asked_.insert(event.xclient.window);
        }
      }
      auto windows = x11_windows(display);
      return std::any_of(windows.begin(), windows.end(),
                         [&](const X11Window& w) { return w.title == title && asked_.contains(w.id); });
    });
  }

 private:
  Display* display_;
  Atom change_state_ = 0;
  std::set<unsigned long> asked_;
};

class ConsoleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::NewApiAccount alice;
    alice.id = 1;
    newapi.add_account(alice);
    fs::remove(hook_log);
    ::setenv("QUIBRELLE_TEST_CONSOLE_LOG", hook_log.c_str(), 1);
    ::setenv("QUIBRELLE_TEST_CONSOLE_ANSWER", "ok", 1);
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = kOut;
    options.env = deepseek.app_environment();
    session = std::make_unique<AppSession>(options);
    ::unsetenv("QUIBRELLE_TEST_CONSOLE_LOG");
    ::unsetenv("QUIBRELLE_TEST_CONSOLE_ANSWER");
    ASSERT_TRUE(wait_until([&] {
      try {
        return session->switch_to_title(kMainTitle);
      } catch (const WebDriverError&) {
        return false;
      }
    }));
    session->wait_for("return !!window.__QUIBRELLE__;");
  }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return session->execute_async(kInvoke, Json::array({command, args}));
  }

  // The first report of a page at `href` from the `from`-th report on.
  Json page_at(fakes::ConsoleSite& on, const std::string& href, std::size_t from = 0) {
    auto report = on.wait_for_report([&](const Json& r) { return r.value("href", "") == href; }, from);
    EXPECT_TRUE(report.has_value()) << "no page at " << href;
    return report.value_or(Json::object());
  }

  // A New API station of the fake site named `name`; its id.
  std::string add_relay(const std::string& name) {
    Station station;
    station.name = name;
    station.baseUrl = newapi.origin();
    station.authMode = "manual";
    station.cookie = newapi.session_for("alice");
    station.newApiUser = "1";
    station.enabled = false;
    auto added = invoke("add_station", {{"station", to_json(station)}});
    EXPECT_TRUE(added.contains("ok")) << added.dump();
    return added.value("/ok/stations"_json_pointer, Json::array()).back().value("id", "");
  }

  // Waits until the hooks log holds `count` lines; returns them.
  std::vector<Json> wait_log(std::size_t count) {
    EXPECT_TRUE(wait_until([&] { return log_lines(hook_log).size() >= count; })) << "log: " << log_lines(hook_log).size();
    return log_lines(hook_log);
  }

  fakes::FakeNewApi newapi;
  fakes::FakeSub2Api sub2api;
  fakes::FakeDeepseek deepseek;
  fakes::FakeServer elsewhere;
  // After their servers: destroyed first, so no page waits on a stopped server.
  fakes::ConsoleSite site{newapi.server(), {"/login", "/console", "/same-origin-page"}};
  fakes::ConsoleSite other{elsewhere, {"/elsewhere", "/landing"}};
  fakes::ConsoleSite dashboard{sub2api.server(), {"/login", "/dashboard"}};
  fakes::ConsoleSite platform{deepseek.platform, {"/usage"}};  // its own sign-in page leads there
  fs::path hook_log = kOut / "console-hooks.log";
  std::unique_ptr<AppSession> session;
};

TEST_F(ConsoleWindowTest, OpensSignedInGuardsLinksAndStaysFencedOff) {
  const std::string origin = newapi.origin();
  Station station;
  station.name = "Relay";
  station.baseUrl = origin;
  station.authMode = "manual";
  station.cookie = newapi.session_for("alice");
  station.newApiUser = "1";
  station.enabled = false;
  auto added = invoke("add_station", {{"station", to_json(station)}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["stations"][0]["id"];
  const std::string title = "Relay · 控制台";

  const auto app_processes = descendant_pids(session->driver_pid(), "WebKitWebProces");
  ASSERT_FALSE(app_processes.empty());
  ASSERT_EQ(invoke("open_station_console", {{"id", id}}), Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return window_mapped(session->display(), title); })) << "console-" << id;

  // The login script signed the site in and sent it to its console page.
  Json console = page_at(site, origin + "/console");
  EXPECT_NE(console["cookie"].get<std::string>().find(station.cookie), std::string::npos) << console.dump();
  EXPECT_EQ(console["local"]["new-api-user"], "1");
  EXPECT_EQ(Json::parse(console["local"]["user"].get<std::string>())["username"], "alice");
  EXPECT_EQ(console["local"]["system_name"], "New API");
  EXPECT_EQ(console["local"]["quota_display_type"], "USD");
  auto console_requests = newapi.server().requests_to("/console");
  ASSERT_FALSE(console_requests.empty());
  EXPECT_NE(console_requests.back().header("cookie").find(station.cookie), std::string::npos);
  session->screenshot(kOut / "console-open.png");

  // The console runs in a web process of its own, started for it beside the app views' ones.
  auto processes = descendant_pids(session->driver_pid(), "WebKitWebProces");
  EXPECT_TRUE(std::any_of(processes.begin(), processes.end(), [&](pid_t pid) {
    return std::find(app_processes.begin(), app_processes.end(), pid) == app_processes.end();
  }));

  // It may call only its one command, and app events never reach it.
  ASSERT_TRUE(invoke("reorder_stations", {{"stationIds", Json::array()}}).contains("ok"));
  std::string page = console["page"];
  std::size_t seen = site.reports().size();
  site.act(page, {{"kind", "invoke"}, {"cmd", "get_app_data"}});
  auto refused = site.wait_for_report([&](const Json& r) { return r.contains("invoked"); }, seen);
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE((*refused)["invoked"].value("error", "").find("not allowed"), std::string::npos) << refused->dump();
  EXPECT_EQ((*refused)["events"], Json::array()) << "no app event reached the console";

  // A same-origin link stays inside (and the login script brings the page back to the console).
  seen = site.reports().size();
  site.act(page, {{"kind", "click"}, {"href", "/same-origin-page"}});
  ASSERT_TRUE(wait_until([&] { return newapi.server().count("/same-origin-page") == 1; }));
  console = page_at(site, origin + "/console", seen);
  page = console["page"];
  EXPECT_TRUE(log_lines(hook_log).empty());

  // A form post to another origin goes through inside the console.
  site.act(page, {{"kind", "form"}, {"action", elsewhere.origin() + "/landing"}});
  Json landed = page_at(other, elsewhere.origin() + "/landing");
  EXPECT_EQ(elsewhere.requests_to("/landing").at(0).method, "POST");
  EXPECT_EQ(elsewhere.requests_to("/landing").at(0).body, "field=value");
  EXPECT_TRUE(landed["bridge"].get<bool>());
  EXPECT_TRUE(log_lines(hook_log).empty());
  session->screenshot(kOut / "console-form-post.png");

  // From the other site, a link back to the station is followed inside the console.
  std::size_t before = site.reports().size();
  other.act(landed["page"], {{"kind", "click"}, {"href", origin + "/console"}});
  page = page_at(site, origin + "/console", before)["page"];

  // A foreign link, a target=_blank link and a scripted location change each reach the
  // confirmation and the opener; the console stays where it is.
  struct Case {
    Json step;
    std::string reason;
    std::string opened;
  };
  // The foreign site as another site, not only another origin (localhost against 127.0.0.1): where
  // the engine moves a page to a web process of its own for another site, nothing may reach it either.
  const std::string foreign = "http://localhost:" + std::to_string(elsewhere.port());
  const Case cases[] = {
      {{{"kind", "click"}, {"href", foreign + "/elsewhere?a=1"}}, "跨域跳转", foreign + "/elsewhere?a=1"},
      {{{"kind", "click"}, {"href", "/same-origin-page"}, {"target", "_blank"}}, "新标签页链接", origin + "/same-origin-page"},
      {{{"kind", "location"}, {"url", foreign + "/elsewhere?b=2"}}, "跨域跳转", foreign + "/elsewhere?b=2"},
      {{{"kind", "assign"}, {"url", foreign + "/elsewhere?c=3"}}, "跨域跳转", foreign + "/elsewhere?c=3"},
  };
  std::size_t lines = 0;
  for (const auto& c : cases) {
    site.act(page, c.step);
    auto log = wait_log(lines + 2);
    ASSERT_GE(log.size(), lines + 2) << c.step.dump();
    EXPECT_EQ(log[lines]["dialog"], "console-" + id);
    EXPECT_EQ(log[lines]["title"], "Relay · 外部链接确认");
    EXPECT_EQ(log[lines]["message"], "来源：Relay\n类型：" + c.reason + "\n目标：" + c.opened + "\n\n是否使用系统浏览器打开此链接？");
    EXPECT_EQ(log[lines + 1], Json({{"open", c.opened}}));
    lines += 2;
  }
  EXPECT_FALSE(other.wait_for_report([](const Json& r) { return r.value("href", "").find("/elsewhere") != std::string::npos; },
                                     0, 0ms)
                   .has_value())
      << "nothing foreign loaded inside the console";
  EXPECT_EQ(newapi.server().count("/same-origin-page"), 1u);

  // The change asked about left the page where it was, and that page goes on working: its form post to
  // another origin goes through inside the console.
  const std::size_t reports = site.reports().size();
  site.act(page, {{"kind", "form"}, {"action", elsewhere.origin() + "/landing?after=stop"}});
  page_at(other, elsewhere.origin() + "/landing?after=stop");
  EXPECT_EQ(elsewhere.requests_to("/landing").back().method, "POST");
  EXPECT_EQ(site.reports().size(), reports) << "the station's page was not loaded again";
  // The foreign site never received the addresses the person was asked about (the post above went
  // to it after them): a navigation that must be asked about sends no request, neither before the
  // answer nor after it, since an agreed address opens in the system browser.
  EXPECT_EQ(elsewhere.count("/elsewhere"), 0u);

  // Opening the same station's console again replaces the window.
  const std::size_t logins = newapi.server().count("/login");
  ASSERT_EQ(invoke("open_station_console", {{"id", id}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return newapi.server().count("/login") > logins; }));
  EXPECT_TRUE(wait_until([&] { return count_windows(session->display(), title) == 1; }));
  EXPECT_TRUE(window_mapped(session->display(), title));
}

// Sub2API (signed in afresh from its account) and DeepSeek (its platform token) consoles open
// signed in the way their sites keep a session, and each opening minimises the main window.
TEST_F(ConsoleWindowTest, Sub2ApiAndDeepseekConsolesOpenSignedInAndMinimiseTheMainWindow) {
  sub2api.add_account(fakes::Sub2ApiAccount{});
  fakes::FakeDeepseekAccount carol;
  carol.email = "carol@example.com";
  carol.password = "carol-password";
  carol.platform_token = "ds-platform-token-0123";
  deepseek.add_account(carol);

  auto add = [&](Station station) {
    station.enabled = false;
    auto added = invoke("add_station", {{"station", to_json(station)}});
    EXPECT_TRUE(added.contains("ok")) << added.dump();
    return added.value("/ok/stations"_json_pointer, Json::array()).back().value("id", "");
  };
  Station relay;
  relay.name = "Dash";
  relay.baseUrl = sub2api.origin();
  relay.stationType = "sub2api";
  relay.authMode = "login";
  relay.loginUsername = "bob@example.com";
  relay.loginPassword = "bob-password";
  const std::string relay_id = add(relay);
  Station platform_station;
  platform_station.name = "Deep";
  platform_station.baseUrl = "https://platform.example.invalid";
  platform_station.stationType = "deepseek";
  platform_station.authMode = "login";
  platform_station.loginUsername = carol.email;
  platform_station.loginPassword = carol.password;
  platform_station.cookie = "Bearer " + carol.platform_token;
  const std::string platform_id = add(platform_station);
  ASSERT_FALSE(relay_id.empty());
  ASSERT_FALSE(platform_id.empty());

  struct Case {
    std::string id;
    std::string title;
    std::function<void()> check;
  };
  const Case cases[] = {
      {relay_id, "Dash · 仪表盘",
       [&] {
         Json page = page_at(dashboard, sub2api.origin() + "/dashboard");
         const std::string token = page["local"].value("auth_token", "");
         EXPECT_FALSE(token.empty()) << page.dump();
         EXPECT_EQ(Json::parse(page["local"].value("auth_user", "{}")).value("email", ""), "bob@example.com");
         EXPECT_FALSE(page["local"].value("refresh_token", "").empty());
         EXPECT_NE(page["local"].value("token_expires_at", "").find_first_of("0123456789"), std::string::npos);
         EXPECT_EQ(sub2api.server().count("/api/v1/auth/me"), 0u) << "a fresh login brings the user";
         // The fresh token was written back into the stored station.
         auto data = invoke("get_app_data");
         auto stations = data.value("/ok/stations"_json_pointer, Json::array());
         auto stored = std::find_if(stations.begin(), stations.end(), [&](const Json& s) { return s["id"] == relay_id; });
         ASSERT_NE(stored, stations.end());
         EXPECT_EQ((*stored)["cookie"], token);
       }},
      {platform_id, "Deep · DeepSeek",
       [&] {
         Json page = page_at(platform, deepseek.platform.origin() + "/usage");
         const std::string record = R"({"__version":"0","value":")" + carol.platform_token + R"("})";
         EXPECT_EQ(page["local"].value("userToken", ""), record) << page.dump();
         EXPECT_EQ(page["session"].value("userToken", ""), record);
         EXPECT_TRUE(page["bridge"].get<bool>());
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(invoke("show_main_window"), Json({{"ok", nullptr}}));
    ASSERT_TRUE(await_mapped(session->display(), kMainTitle));
    IconifyRequests iconify(session->display());
    ASSERT_EQ(invoke("open_station_console", {{"id", c.id}}), Json({{"ok", nullptr}})) << c.title;
    EXPECT_TRUE(wait_until([&] { return window_mapped(session->display(), c.title); })) << c.title;
    EXPECT_TRUE(iconify.wait_for(session->display(), kMainTitle)) << "the main window was minimised for " << c.title;
    c.check();
  }
}


// Where the station's own site sends the console, it follows, without a question: the server's
// redirects (also on the first load, also to another origin, also down a chain), a pop-up to
// another origin, and a script that moves on right after a form post to another origin. Frames
// of another site load unasked, also those that start loading while the page leaves.
TEST_F(ConsoleWindowTest, RedirectsPopUpsAndFormPostsLoadInsideAndFramesAreNotJudged) {
  const std::string origin = newapi.origin();
  const std::string away = elsewhere.origin();
  const std::string id = add_relay("Relay");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(invoke("open_station_console", {{"id", id}}), Json({{"ok", nullptr}}));
  std::string page = page_at(site, origin + "/console")["page"];

  // The page leaves for its own site while frames of another site start loading in it.
  std::size_t seen = site.reports().size();
  site.act(page, {{"kind", "location-with-frames"}, {"url", origin + "/same-origin-page"}, {"frame", away + "/elsewhere"}});
  page = page_at(site, origin + "/console", seen)["page"];
  EXPECT_EQ(newapi.server().count("/same-origin-page"), 1u);
  EXPECT_TRUE(log_lines(hook_log).empty()) << "a frame's navigation was judged as the page's";

  // A frame of another site that the page keeps loads there, unasked.
  site.act(page, {{"kind", "frame"}, {"url", away + "/elsewhere?frame=kept"}});
  EXPECT_FALSE(page_at(other, away + "/elsewhere?frame=kept").empty());
  EXPECT_TRUE(log_lines(hook_log).empty()) << "a frame's navigation was judged as the page's";

  // A pop-up to another origin opens inside the console; from there a link leads back.
  site.act(page, {{"kind", "open"}, {"url", away + "/elsewhere?popup=1"}});
  Json popup = page_at(other, away + "/elsewhere?popup=1");
  EXPECT_TRUE(popup["bridge"].get<bool>());
  seen = site.reports().size();
  other.act(popup["page"], {{"kind", "click"}, {"href", origin + "/console"}});
  page = page_at(site, origin + "/console", seen)["page"];

  // A form post to another origin, then at once a scripted change to another origin: followed.
  site.act(page, {{"kind", "form-then-location"}, {"action", away + "/landing?post=1"}, {"url", away + "/elsewhere?after=post"}});
  page_at(other, away + "/elsewhere?after=post");
  EXPECT_TRUE(log_lines(hook_log).empty()) << "no question was asked";
  session->screenshot(kOut / "console-popup-inside.png");

  // The station's start address redirected by its server, first to another origin, then down a
  // chain of three hops between the two origins.
  struct Case {
    std::function<void()> routes;
    std::string lands;
  };
  const Case cases[] = {
      {[&] { newapi.server().on("GET", "/login", fakes::Reply::redirect(away + "/landing?from=login", 301)); },
       away + "/landing?from=login"},
      {[&] {
         newapi.server().on("GET", "/login", fakes::Reply::redirect(away + "/hop1", 302));
         elsewhere.on("GET", "/hop1", fakes::Reply::redirect(origin + "/hop2", 307));
         newapi.server().on("GET", "/hop2", fakes::Reply::redirect(away + "/landing?hops=3", 303));
       },
       away + "/landing?hops=3"},
  };
  for (const auto& c : cases) {
    c.routes();
    const std::size_t before = other.reports().size();
    ASSERT_EQ(invoke("open_station_console", {{"id", id}}), Json({{"ok", nullptr}})) << c.lands;
    Json landed = page_at(other, c.lands, before);
    EXPECT_TRUE(landed["bridge"].get<bool>()) << c.lands;
    EXPECT_TRUE(log_lines(hook_log).empty()) << c.lands;
  }
  EXPECT_EQ(elsewhere.count("/hop1"), 1u);
  EXPECT_EQ(newapi.server().count("/hop2"), 1u);
  EXPECT_EQ(count_windows(session->display(), "Relay · 控制台"), 1);
}

// Two openings of one station's console at once leave one window; a console closed by the person
// takes its bridge endpoint and its registered name with it. (A Sub2API station with a stored token
// saves nothing when its console opens, so two openings run side by side all the way.)
TEST_F(ConsoleWindowTest, OverlappingOpensLeaveOneWindowAndClosingReleasesTheConsole) {
  sub2api.add_account(fakes::Sub2ApiAccount{});
  Station station;
  station.name = "Twice";
  station.baseUrl = sub2api.origin();
  station.stationType = "sub2api";
  station.authMode = "manual";
  station.cookie = sub2api.token_for("bob@example.com");
  station.enabled = false;
  auto added = invoke("add_station", {{"station", to_json(station)}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["stations"][0]["id"];
  const std::string title = "Twice · 仪表盘";
  const std::string both = R"JS(
    const done = arguments[arguments.length - 1];
    const open = () => window.__QUIBRELLE__.invoke("open_station_console", arguments[0]).then(
      (value) => ({ ok: value }), (error) => ({ error: String(error) }));
    Promise.all([open(), open()]).then(done);
  )JS";
  // The site answers both sign-in checks together, so both openings reach their window at once.
  sub2api.set_delay(std::chrono::milliseconds(300));
  for (int round = 0; round < 8; ++round) {
    auto replies = session->execute_async(both, Json::array({Json{{"id", id}}}));
    EXPECT_EQ(replies, Json::array({{{"ok", nullptr}}, {{"ok", nullptr}}})) << "round " << round;
    EXPECT_TRUE(wait_until([&] { return count_windows(session->display(), title) == 1; })) << "round " << round;
  }
  EXPECT_TRUE(log_lines(hook_log).empty()) << "a replaced console is not a closed one";
  sub2api.set_delay(std::chrono::milliseconds(0));

  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      ASSERT_EQ(invoke("open_station_console", {{"id", id}}), Json({{"ok", nullptr}})) << round;
    }
    ASSERT_TRUE(wait_until([&] { return window_mapped(session->display(), title); })) << round;
    ASSERT_TRUE(close_window(session->display(), title)) << round;
    ASSERT_TRUE(wait_until([&] { return log_lines(hook_log).size() == static_cast<std::size_t>(round + 1); }))
        << round;
  }
  const auto closed = log_lines(hook_log);
  ASSERT_EQ(closed.size(), static_cast<std::size_t>(kRounds));
  for (const auto& line : closed) {
    EXPECT_EQ(line, Json({{"closed", "console-" + id}, {"endpoints", 0}, {"names", 0}}));
  }
}

}  // namespace
}  // namespace quibrelle::gui
