// Station console windows in the real app: opened from the main page onto a loopback New API site,
// signed in by the login script, kept on the site by the guard and the native navigation check, and
// fenced off from the app. The console view lives in a web context that the WebDriver session cannot
// drive, so its fake site's pages drive themselves and report back; the app's test hooks answer the
// confirmation dialog and record what would have been opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "core/store/models.hpp"
#include "fakes/fake_console_site.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_server.hpp"
#include "gui_session.hpp"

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

int count_windows(const std::string& display, const std::string& title) {
  auto windows = x11_windows(display);
  return static_cast<int>(std::count_if(windows.begin(), windows.end(), [&](const X11Window& w) { return w.title == title; }));
}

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

  // Waits until the hooks log holds `count` lines; returns them.
  std::vector<Json> wait_log(std::size_t count) {
    EXPECT_TRUE(wait_until([&] { return log_lines(hook_log).size() >= count; })) << "log: " << log_lines(hook_log).size();
    return log_lines(hook_log);
  }

  fakes::FakeNewApi newapi;
  fakes::FakeServer elsewhere;
  // After their servers: destroyed first, so no page waits on a stopped server.
  fakes::ConsoleSite site{newapi.server(), {"/login", "/console", "/same-origin-page"}};
  fakes::ConsoleSite other{elsewhere, {"/elsewhere", "/landing"}};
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

  // The console runs in a web process of its own.
  auto names = descendant_names(session->driver_pid());
  EXPECT_GE(std::count(names.begin(), names.end(), "WebKitWebProces"), 2);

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
  const Case cases[] = {
      {{{"kind", "click"}, {"href", elsewhere.origin() + "/elsewhere?a=1"}}, "跨域跳转", elsewhere.origin() + "/elsewhere?a=1"},
      {{{"kind", "click"}, {"href", "/same-origin-page"}, {"target", "_blank"}}, "新标签页链接", origin + "/same-origin-page"},
      {{{"kind", "location"}, {"url", elsewhere.origin() + "/elsewhere?b=2"}}, "跨域跳转", elsewhere.origin() + "/elsewhere?b=2"},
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
  // (The native check stops a scripted change once its load has started, so the foreign site may
  // have seen the request; no page of it ever showed in the console.)
  EXPECT_FALSE(other.wait_for_report([](const Json& r) { return r.value("href", "").find("/elsewhere") != std::string::npos; },
                                     0, 0ms)
                   .has_value())
      << "nothing foreign loaded inside the console";
  EXPECT_EQ(newapi.server().count("/same-origin-page"), 1u);

  // The stopped change left the page where it was, and that page goes on working: its form post to
  // another origin goes through inside the console.
  const std::size_t reports = site.reports().size();
  site.act(page, {{"kind", "form"}, {"action", elsewhere.origin() + "/landing?after=stop"}});
  page_at(other, elsewhere.origin() + "/landing?after=stop");
  EXPECT_EQ(elsewhere.requests_to("/landing").back().method, "POST");
  EXPECT_EQ(site.reports().size(), reports) << "the station's page was not loaded again";

  // Opening the same station's console again replaces the window.
  const std::size_t logins = newapi.server().count("/login");
  ASSERT_EQ(invoke("open_station_console", {{"id", id}}), Json({{"ok", nullptr}}));
  ASSERT_TRUE(wait_until([&] { return newapi.server().count("/login") > logins; }));
  EXPECT_TRUE(wait_until([&] { return count_windows(session->display(), title) == 1; }));
  EXPECT_TRUE(window_mapped(session->display(), title));
}

}  // namespace
}  // namespace quibrelle::gui
