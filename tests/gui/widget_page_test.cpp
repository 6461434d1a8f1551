// The widget and the low-balance alert as a person meets them: the real app against a loopback New
// API site, the pointer moved by xdotool, window positions read from the X server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/store/models.hpp"
#include "fakes/fake_newapi.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
const std::string kAlertTitle = "Quibrelle · 低余额提醒";

int move_pointer(const std::string& display, int x, int y) {
  return run_tool(display, {"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

// A screenshot of one window's area, cut from the whole screen.
void window_shot(AppSession& app, const std::string& title, const std::string& name) {
  auto whole = kOut / ("whole-" + name);
  app.screenshot(whole);
  auto window = find_x11_window(app.display(), title);
  ASSERT_TRUE(window.has_value()) << title;
  auto geometry = std::to_string(window->width) + "x" + std::to_string(window->height) + "+" +
                  std::to_string(std::max(0, window->x)) + "+" + std::to_string(std::max(0, window->y));
  ASSERT_EQ(run_tool(app.display(), {"convert", whole.string(), "-crop", geometry, "+repage", (kOut / name).string()}), 0);
  fs::remove(whole);
}

class WidgetPage : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::NewApiAccount account;
    account.quota = 6'172'839.5;  // $12.35 at 500,000 units per dollar
    account.request_count = 4321;
    site_.add_account(account);
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = kOut;
    app_ = std::make_unique<AppSession>(options);
    open(kWidgetTitle);
  }

  void open(const std::string& title) { ASSERT_TRUE(app_->open_view(title)) << title; }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return app_->execute_async(kInvoke, Json::array({command, args}));
  }

  // Adds a login-mode New API station for the fake site and refreshes it; gives its id.
  std::string add_refreshed_station(const std::string& name, double threshold) {
    Station station;
    station.name = name;
    station.baseUrl = site_.origin();
    station.stationType = "newapi";
    station.authMode = "login";
    station.loginUsername = "alice";
    station.loginPassword = "alice-password";
    station.lowBalanceThreshold = threshold;
    auto added = invoke("add_station", {{"station", to_json(station)}});
    EXPECT_TRUE(added.contains("ok")) << added.dump();
    if (!added.contains("ok")) return {};
    std::string id = added["ok"]["stations"].back()["id"];
    auto refreshed = invoke("refresh_station", {{"id", id}});
    EXPECT_TRUE(refreshed.contains("ok")) << refreshed.dump();
    return id;
  }

  std::optional<X11Window> widget() { return find_x11_window(app_->display(), kWidgetTitle); }

  fakes::FakeNewApi site_;
  std::unique_ptr<AppSession> app_;
};

TEST_F(WidgetPage, ShowsARefreshedStationAndSwitchesBetweenItsViews) {
  // The station takes the name the site reports for itself ("New API").
  add_refreshed_station("主力站点", 1);
  // The page reloads on the refresh's events and rolls its balance to the new figure.
  EXPECT_EQ(app_->wait_for(R"JS(
    const tile = document.querySelector('[data-tile="$"] .widget-odometer');
    return tile && tile.getAttribute('aria-label') === '$12.35' ? tile.getAttribute('aria-label') : null;
  )JS"),
            "$12.35");
  EXPECT_EQ(app_->execute("return document.querySelector('[data-requests]').textContent;"), "4,321");
  EXPECT_EQ(app_->execute("return document.querySelector('[data-station-count]').textContent;"), "1 个中转站");
  EXPECT_NE(app_->execute("return document.querySelector('[data-station-list]').textContent;").get<std::string>().find("New AP.."),
            std::string::npos);
  ASSERT_TRUE(wait_until([&] { return widget() && widget()->width == 210 && widget()->height == 175 && widget()->x == 8; }));
  // Let the entrance animations and the digit roll finish before the picture.
  app_->execute_async(R"JS(const done = arguments[0];
    const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
    Promise.all(document.getAnimations().map((a) => a.finished)).then(painted, painted);)JS");
  window_shot(*app_, kWidgetTitle, "widget-summary.png");

  app_->execute("document.querySelector('button[title=\"收起为胶囊\"]').click();");
  EXPECT_TRUE(wait_until([&] { return widget() && widget()->width == 148 && widget()->height == 88; }));
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-view]').dataset.view === 'capsule' ? 'capsule' : null;"),
            "capsule");
  EXPECT_EQ(app_->execute("return document.querySelectorAll('[data-slot=\"empty\"]').length;"), 3);
  app_->execute_async(R"JS(const done = arguments[0];
    const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
    Promise.all(document.getAnimations().map((a) => a.finished)).then(painted, painted);)JS");
  window_shot(*app_, kWidgetTitle, "widget-capsule.png");

  app_->execute("document.querySelector('button[title=\"展开悬浮窗\"]').click();");
  EXPECT_TRUE(wait_until([&] { return widget() && widget()->width == 210 && widget()->height == 175; }));
}

TEST_F(WidgetPage, WithAutoHideOnLeavingRetractsIntoTheEdgeAndComingBackBringsItOut) {
  ASSERT_TRUE(wait_until([&] { return widget() && widget()->x == 8 && widget()->width == 210; }));
  Json settings = to_json(AppSettings{});
  settings["widgetAutoHideEnabled"] = true;
  settings["autoLaunchEnabled"] = false;
  ASSERT_TRUE(invoke("save_settings", {{"settings", settings}}).contains("ok"));

  // The page has taken the setting from its event before the pointer moves.
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-auto-hide=\"on\"]') ? true : null;"), true);
  auto y = widget()->y;
  ASSERT_EQ(move_pointer(app_->display(), 60, y + 60), 0);
  // The page has seen the pointer over it (a busy engine may merge a quick in-and-out into one
  // move outside, which no person's pointer does) before it leaves.
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-drag-region]').matches(':hover') || null;"), true);
  ASSERT_EQ(move_pointer(app_->display(), 700, 500), 0);
  // Retracted: only the rightmost 22 pixels stay on the monitor.
  EXPECT_TRUE(wait_until([&] { return widget() && widget()->x == 22 - 210; })) << widget()->x;
  ASSERT_EQ(move_pointer(app_->display(), 10, y + 60), 0);
  EXPECT_TRUE(wait_until([&] { return widget() && widget()->x == 8; })) << widget()->x;
  // Switching auto-hide off keeps it out.
  settings["widgetAutoHideEnabled"] = false;
  ASSERT_TRUE(invoke("save_settings", {{"settings", settings}}).contains("ok"));
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-auto-hide=\"off\"]') ? true : null;"), true);
  ASSERT_EQ(move_pointer(app_->display(), 700, 500), 0);
  EXPECT_EQ(invoke("get_machine_uuid").contains("ok"), true);  // a round trip after the pointer left
  EXPECT_EQ(widget()->x, 8);
}

TEST_F(WidgetPage, ALowBalanceRefreshShowsTheAlertAndItOpensTheMainWindow) {
  Json settings = to_json(AppSettings{});
  settings["lowBalancePopupEnabled"] = true;
  settings["autoLaunchEnabled"] = false;
  ASSERT_TRUE(invoke("save_settings", {{"settings", settings}}).contains("ok"));
  add_refreshed_station("余额告急的站点", 20);  // renamed to the name the site reports, "New API"

  ASSERT_TRUE(wait_until([&] { return window_mapped(app_->display(), kAlertTitle); }));
  open(kAlertTitle);
  auto row = app_->wait_for(R"JS(
    const rows = document.querySelectorAll('[data-alert-row]');
    return rows.length === 1 ? rows[0].textContent : null;
  )JS");
  ASSERT_TRUE(row.is_string()) << row.dump() << " page: " << app_->execute("return document.body.innerText + ' @ ' + location.href;").dump();
  for (auto part : {"New API", "余额 ", "12.35", "阈值 ", "20.00", "低余额"}) {
    EXPECT_NE(row.get<std::string>().find(part), std::string::npos) << row.dump();
  }
  EXPECT_EQ(app_->execute("return document.querySelector('[data-notice-title]').textContent;"), "1 个站点余额不足");
  app_->execute_async(R"JS(const done = arguments[0];
    const painted = () => requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
    Promise.all(document.getAnimations().map((a) => a.finished)).then(painted, painted);)JS");
  window_shot(*app_, kAlertTitle, "low-balance-alert.png");

  app_->execute("[...document.querySelectorAll('button')].find((b) => b.textContent.includes('打开主界面')).click();");
  EXPECT_TRUE(wait_until([&] { return window_mapped(app_->display(), kMainTitle); }));
  EXPECT_TRUE(wait_until([&] { return !window_mapped(app_->display(), kAlertTitle); }));
}

}  // namespace
}  // namespace quibrelle::gui

namespace quibrelle::gui {
namespace {

// Clock ticks of CPU (user + system) used so far by `root` and every process below it.
long long cpu_ticks(pid_t root) {
  long long total = 0;
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, long long> ticks;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long long field = 0, ppid = 0, utime = 0, stime = 0;
    rest >> state >> ppid;
    for (int i = 5; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    pid_t pid = std::stoi(name);
    parents[pid] = static_cast<pid_t>(ppid);
    ticks[pid] = utime + stime;
  }
  for (const auto& [pid, used] : ticks) {
    for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0) {
      if (p == root) {
        total += used;
        break;
      }
    }
  }
  return total;
}

pid_t app_pid(pid_t driver) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (command != "quibrelle" || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == driver) return std::stoi(name);
  }
  return -1;
}

// Not a pass/fail check: prints what the shown widget costs while nothing changes, with twenty
// refreshed stations, between two refreshes. Goal: under 1% of one core.
TEST_F(WidgetPage, IdleCostWithTwentyStations) {
  auto login = invoke("login_newapi", {{"input", {{"baseUrl", site_.origin()}, {"username", "alice"}, {"password", "alice-password"}}}});
  ASSERT_TRUE(login.contains("ok")) << login.dump();
  Json settings = to_json(AppSettings{});
  settings["globalRefreshIntervalSec"] = 86400;
  settings["autoLaunchEnabled"] = false;
  ASSERT_TRUE(invoke("save_settings", {{"settings", settings}}).contains("ok"));
  for (int i = 0; i < 20; ++i) {
    Station station;
    station.name = "站点" + std::to_string(i + 1);
    station.baseUrl = site_.origin();
    station.stationType = "newapi";
    station.authMode = "manual";
    station.cookie = login["ok"]["cookie"];
    station.newApiUser = login["ok"]["newApiUser"];
    ASSERT_TRUE(invoke("add_station", {{"station", to_json(station)}}).contains("ok"));
  }
  ASSERT_TRUE(invoke("refresh_all").contains("ok"));
  EXPECT_EQ(app_->wait_for("return document.querySelector('[data-station-count]').textContent === '20 个中转站' || null;"), true);
  // The pointer rests away from the widget, as on a desktop where it is merely shown.
  ASSERT_EQ(move_pointer(app_->display(), 900, 600), 0);
  // Entrance animations of rows that arrived with the refresh end (a finished one that holds its
  // last frame stays listed, idle); none runs on while idle.
  const std::string running = "document.getAnimations().filter((a) => a.playState === 'running')";
  EXPECT_EQ(app_->wait_for("return " + running + ".length === 0 || null;"), true)
      << "animations still running: " << app_->execute("return " + running + ".map((a) => a.animationName).join(', ');");

  pid_t app = app_pid(app_->driver_pid());
  ASSERT_GT(app, 0);
  long long before = cpu_ticks(app);
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(60));  // the measurement window itself, not a wait for a condition
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long long used = cpu_ticks(app) - before;
  double percent = 100.0 * (static_cast<double>(used) / static_cast<double>(::sysconf(_SC_CLK_TCK))) / seconds;
  std::printf("widget idle: %.3f%% of one core over %.1f s (app and its web processes; goal under 1%%)\n", percent, seconds);
}

}  // namespace
}  // namespace quibrelle::gui
