// The real app started under Xvfb by WebKitWebDriver: what the window system sees, what the pages
// get through the bridge, and what the content security policy and the navigation rule refuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include "core/store/device_id.hpp"
#include "core/store/models.hpp"
#include "fakes/fake_server.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

class AppStartup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = QUIBRELLE_GUI_OUT_DIR;
    std::filesystem::remove(options.log_dir / "app.log");
    session_ = std::make_unique<AppSession>(options);
  }
  static void TearDownTestSuite() { session_.reset(); }

  AppSession& app() { return *session_; }

  void open(const std::string& title) {
    ASSERT_TRUE(app().open_view(title)) << "no view titled " << title;
  }

  static std::unique_ptr<AppSession> session_;
};

std::unique_ptr<AppSession> AppStartup::session_;

TEST_F(AppStartup, EveryAppWindowHasItsOwnViewOnItsPage) {
  std::multiset<std::string> expected = {
      "quibrelle://app/windows/widget.html",          "quibrelle://app/windows/index.html",
      "quibrelle://app/windows/update.html",          "quibrelle://app/windows/security-notice.html",
      "quibrelle://app/windows/force-reminder.html", "quibrelle://app/windows/low-balance-alert.html"};
  // The hidden windows' pages load after the widget's, so the list may take a moment to fill.
  std::multiset<std::string> urls;
  wait_until([&] {
    urls.clear();
    for (const auto& handle : app().window_handles()) {
      try {
        app().switch_to(handle);
        auto url = app().url();
        // The driver also opens a blank browsing context of its own when the session starts.
        if (url.starts_with("quibrelle:")) urls.insert(url);
      } catch (const WebDriverError&) {
        return false;  // a view still being set up: ask again
      }
    }
    return urls == expected;
  });
  EXPECT_EQ(urls, expected);

  // All of them (and the driver's own context) live in one web process.
  auto names = descendant_names(app().driver_pid());
  EXPECT_EQ(std::count(names.begin(), names.end(), "quibrelle"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "WebKitWebProces"), 1);
}

TEST_F(AppStartup, WidgetGetsTheMachineIdFromTheCoreSizesItselfAndSnapsAndNoOtherAppWindowIsMapped) {
  open(kWidgetTitle);
  auto reply = app().execute_async(kInvoke, Json::array({"get_machine_uuid", Json::object()}));
  auto expected = vendor_machine_id();
  ASSERT_TRUE(expected.has_value()) << expected.error();
  EXPECT_EQ(reply, Json({{"ok", *expected}}));

  // The page sizes its window to the empty summary view (210 x 175) and snaps it to the nearer side
  // edge: it starts at x 20, left of the screen's centre, so the left edge with the 8 px margin.
  std::optional<X11Window> widget;
  bool placed = wait_until([&] {
    widget = find_x11_window(app().display(), kWidgetTitle);
    return widget && widget->mapped && widget->x == 8 && widget->width == 210 && widget->height == 175;
  });
  ASSERT_TRUE(widget.has_value());
  EXPECT_TRUE(placed) << widget->x << "," << widget->y << " " << widget->width << "x" << widget->height;
  EXPECT_EQ(widget->y, 100);

  auto main = await_x11_window(app().display(), kMainTitle);
  ASSERT_TRUE(main.has_value()) << "the main window exists on the display";
  EXPECT_FALSE(main->mapped);
  for (auto title : {"Quibrelle · 更新提醒", "Quibrelle · 强制提醒", "Quibrelle · 低余额提醒"}) {
    auto notice = await_x11_window(app().display(), title);
    ASSERT_TRUE(notice.has_value()) << title;
    EXPECT_FALSE(notice->mapped) << title;
  }

  // Two animation frames: the page has been painted into the window by then.
  app().execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  app().screenshot(std::filesystem::path(QUIBRELLE_GUI_OUT_DIR) / "startup.png");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(QUIBRELLE_GUI_OUT_DIR) / "startup.png"));
}

// This build's vendor address is the unset default: no service is configured, so nothing is asked
// and nothing is reported, and the data-security notice opens as it does when no update is due.
TEST_F(AppStartup, TheUnsetVendorServiceGivesTheSecurityNoticeAndNoFailureLine) {
  ASSERT_TRUE(wait_until([&] { return window_mapped(app().display(), "Quibrelle · 数据安全提示"); }));
  std::ifstream in(std::filesystem::path(QUIBRELLE_GUI_OUT_DIR) / "app.log");
  const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(log.find("启动时检查强制更新失败"), std::string::npos) << log;
  EXPECT_EQ(log.find(".invalid"), std::string::npos) << log;
}

TEST_F(AppStartup, PagesRunInASecureContextWithWebCrypto) {
  open(kWidgetTitle);
  EXPECT_EQ(app().execute("return window.isSecureContext && typeof crypto.subtle.digest === 'function';"), true);
}

TEST_F(AppStartup, BridgeRefusesUnknownCommandsAndMessagesWithoutTheViewsToken) {
  open(kWidgetTitle);
  auto unknown = app().execute_async(kInvoke, Json::array({"Get_machine_uuid", Json::object()}));
  EXPECT_EQ(unknown, Json({{"error", "command Get_machine_uuid not found"}}));

  // A frame of another origin could post to the handler directly; it does not know the token.
  auto forged = app().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.webkit.messageHandlers.quibrelle
      .postMessage(JSON.stringify({ cmd: 'get_machine_uuid', args: {} }))
      .then((text) => done(JSON.parse(text)), (error) => done({ thrown: String(error) }));
  )JS");
  EXPECT_EQ(forged, Json({{"error", "bridge refused the call"}}));
}

TEST_F(AppStartup, PolicyBlocksInlineScriptAndUnlistedOrigins) {
  open("Quibrelle · 更新提醒");
  auto inline_ran = app().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    setTimeout(() => done(window.__inlineRan === true), 100);
  )JS");
  EXPECT_EQ(inline_ran, false);

  // 127.0.0.2 is loopback but not in the policy (test builds allow only 127.0.0.1).
  auto blocked = app().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.effectiveDirective; });
    // The violation is reported in a task of its own, which may come after the refusal.
    document.addEventListener('securitypolicyviolation', () => done({ violation }));
    fetch('http://127.0.0.2:9/').then(
      () => done({ fetched: true }),
      () => { if (violation) done({ violation }); });
  )JS");
  EXPECT_EQ(blocked, Json({{"violation", "connect-src"}}));
}

TEST_F(AppStartup, EventsReachTheListenersOfEveryAppPage) {
  // The widget and a notice page follow "settings-updated"; the notice page unlistens before the save,
  // which the main page makes.
  for (const auto& [title, keep] : {std::pair{kWidgetTitle, true}, std::pair{std::string("Quibrelle · 低余额提醒"), false}}) {
    open(title);
    app().wait_for("return !!window.__QUIBRELLE__;");
    app().execute(R"JS(
      window.__seen = [];
      const unlisten = window.__QUIBRELLE__.listen('settings-updated', (payload) => window.__seen.push(payload));
      if (!arguments[0]) unlisten();
      return null;
    )JS", Json::array({keep}));
  }
  ASSERT_TRUE(app().open_url("quibrelle://app/windows/index.html"));
  Json settings = to_json(AppSettings{});
  settings["opacity"] = 0.6;
  auto saved = app().execute_async(kInvoke, Json::array({"save_settings", {{"settings", settings}}}));
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();

  open(kWidgetTitle);
  auto seen = app().wait_for("return window.__seen.length ? window.__seen : null;");
  ASSERT_TRUE(seen.is_array()) << seen.dump();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].at("opacity"), 0.6);
  open("Quibrelle · 低余额提醒");
  // The save's reply came after the event was queued to every page, so nothing more is on its way.
  EXPECT_EQ(app().execute("return window.__seen.length;"), 0);
}

TEST_F(AppStartup, AppViewsDoNotNavigateAwayFromTheAppScheme) {
  fakes::FakeServer elsewhere;
  elsewhere.otherwise([](const fakes::RecordedRequest&) {
    // No keep-alive: the server stops at once at the end of the test.
    return fakes::Reply::text("<html><title>elsewhere</title></html>")
        .with_header("Access-Control-Allow-Origin", "*")
        .with_header("Connection", "close");
  });
  open("Quibrelle · 强制提醒");
  // The page can reach the server (test builds allow loopback fetches), so a navigation there would arrive.
  auto fetched = app().execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    fetch(arguments[0] + '/reachable').then((r) => done(r.status), (e) => done(String(e)));
  )JS", Json::array({elsewhere.origin()}));
  ASSERT_EQ(fetched, 200);

  app().execute("setTimeout(() => { window.location.href = arguments[0] + '/elsewhere'; }, 0); return null;",
                Json::array({elsewhere.origin()}));
  // The navigation's policy question reaches the main thread before these calls do.
  for (int i = 0; i < 3; ++i) {
    auto reply = app().execute_async(kInvoke, Json::array({"get_machine_uuid", Json::object()}));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  }
  EXPECT_EQ(app().url(), "quibrelle://app/windows/force-reminder.html");
  EXPECT_EQ(app().execute("return location.href;"), "quibrelle://app/windows/force-reminder.html");
  EXPECT_EQ(elsewhere.count("/elsewhere"), 0U);
}

}  // namespace
}  // namespace quibrelle::gui
