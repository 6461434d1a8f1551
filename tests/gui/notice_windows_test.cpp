// The notice windows and the widget's edge in the real app: a notice window shown through the core
// has its data event before it is mapped and is centred, the Dock state goes with the last main or
// notice window while the widget stays, and snap_to_edge moves the real widget window.
// (One monitor: GTK sees a single monitor on every multi-screen set-up this machine can stage, so
// choosing among monitors is tested headless.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "core/store/models.hpp"
#include "fakes/fake_newapi.hpp"
#include "gui_session.hpp"

// Last: Xlib defines `Status` as a macro.
#include <X11/Xlib.h>
#undef Status

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;

const fs::path kLogDir = fs::path(QUIBRELLE_GUI_OUT_DIR) / "notice-windows";
const std::string kUpdateTitle = "Quibrelle · 更新提醒";
const std::string kLowBalanceTitle = "Quibrelle · 低余额提醒";
const std::string kSecurityNoticeTitle = "Quibrelle · 数据安全提示";
constexpr int kScreenWidth = 1280, kScreenHeight = 800;  // the session's Xvfb screen

// Records every delivery of `event` in the page with the page's visibility at that moment.
const std::string kRecordEvent = R"JS(
  const event = arguments[0];
  window.__noticeSeen = window.__noticeSeen || {};
  window.__noticeSeen[event] = [];
  window.__QUIBRELLE__.listen(event, (payload) =>
      window.__noticeSeen[event].push({ payload, visibility: document.visibilityState }));
  return document.visibilityState;
)JS";

class NoticeWindowsGui : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::create_directories(kLogDir);
    fs::remove(kLogDir / "app.log");
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = kLogDir;
    session_ = std::make_unique<AppSession>(options);
  }
  static void TearDownTestSuite() { session_.reset(); }

  AppSession& app() { return *session_; }

  void open(const std::string& title) { ASSERT_TRUE(app().open_view(title)) << "no view titled " << title; }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return app().execute_async(kInvoke, Json::array({command, args}));
  }

  // The app's report lines ("quibrelle: ...") so far.
  static std::vector<std::string> reports() {
    std::ifstream log(kLogDir / "app.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("quibrelle: ")) lines.push_back(line.substr(11));
    }
    return lines;
  }

  // The activation policy the app reported last ("regular" or "accessory").
  static std::string policy() {
    std::string last;
    for (const auto& line : reports()) {
      if (line.starts_with("activation-policy ")) last = line.substr(18);
    }
    return last;
  }

  std::optional<X11Window> window(const std::string& title) { return find_x11_window(app().display(), title); }

  // The page of `title` saw `event` while its window was not on screen yet, with `check` holding for
  // the payload; and the window is now mapped in the middle of the screen.
  // `reports_before` is how many report lines there were before the window was asked for.
  void expect_data_before_mapping_and_centred(const std::string& title, const std::string& label,
                                              const std::string& event, std::size_t reports_before,
                                              const std::function<void(const Json&)>& check) {
    ASSERT_TRUE(await_mapped(app().display(), title)) << title << " was not mapped";
    // The shell sent the event to the pages before it mapped the window.
    auto lines = reports();
    ASSERT_GE(lines.size(), reports_before);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(reports_before));
    auto sent = std::find(lines.begin(), lines.end(), "event-sent " + event);
    auto mapped = std::find(lines.begin(), lines.end(), "mapped " + label);
    ASSERT_NE(mapped, lines.end()) << "no map of " << label << " reported";
    EXPECT_LT(sent - lines.begin(), mapped - lines.begin())
        << event << " was not sent before " << label << " was mapped";
    open(title);
    auto seen = app().wait_for("const s = window.__noticeSeen && window.__noticeSeen[" + Json(event).dump() +
                               "]; return s && s.length ? s : null;");
    ASSERT_TRUE(seen.is_array() && !seen.empty()) << event << " never reached " << title;
    EXPECT_EQ(seen[0]["visibility"], "hidden") << "the event arrived after " << title << " was shown";
    check(seen[0]["payload"]);

    // The page fits the window to its card after the first paint and the shell centres it again;
    // X may report the new size before the move, so this waits for the two to agree.
    std::optional<X11Window> placed;
    wait_until([&] {
      placed = window(title);
      return placed.has_value() && std::abs(placed->x - (kScreenWidth - placed->width) / 2) <= 1 &&
             std::abs(placed->y - (kScreenHeight - placed->height) / 2) <= 1;
    });
    ASSERT_TRUE(placed.has_value());
    EXPECT_NEAR(placed->x, (kScreenWidth - placed->width) / 2, 1) << title;
    EXPECT_NEAR(placed->y, (kScreenHeight - placed->height) / 2, 1) << title;
  }

  static std::unique_ptr<AppSession> session_;
};

std::unique_ptr<AppSession> NoticeWindowsGui::session_;

TEST_F(NoticeWindowsGui, UpdateWindowShownByItsCommandHasItsDataFirstAndIsCentred) {
  open(kUpdateTitle);
  ASSERT_EQ(app().execute(kRecordEvent, Json::array({"update-popup-data"})), "hidden");

  UpdateWindowPayload payload{"available", "0.3.24", "0.9.0", "0.3.0", {"line one"}, "https://example.com/dl",
                              std::nullopt, std::nullopt};
  // The main and widget pages check for updates once they load; with no vendor service here that
  // check fails at once and hides the update window. Both pages are loaded before the window is
  // shown, and a show that such a late check undid is asked for once more.
  open(kMainTitle);
  open(kWidgetTitle);
  std::size_t before = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    before = reports().size();
    ASSERT_EQ(invoke("show_update_window", {{"payload", to_json(payload)}}), Json({{"ok", nullptr}}));
    if (wait_until([&] { return window_mapped(app().display(), kUpdateTitle) &&
                                invoke("get_update_window_payload")["ok"] == to_json(payload); },
                   std::chrono::seconds(15))) {
      break;
    }
  }
  expect_data_before_mapping_and_centred(kUpdateTitle, "update", "update-popup-data", before, [&](const Json& got) {
    EXPECT_EQ(got, to_json(payload));
  });
  EXPECT_EQ(invoke("get_update_window_payload")["ok"], to_json(payload));
  EXPECT_EQ(policy(), "regular");

  // A link that is no https link never reaches the window.
  payload.primaryUpdateLink = "file:///etc/passwd";
  EXPECT_TRUE(invoke("show_update_window", {{"payload", to_json(payload)}}).contains("error"));

  ASSERT_EQ(invoke("hide_update_window"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(await_mapped(app().display(), kUpdateTitle, false));
}

TEST_F(NoticeWindowsGui, LowBalanceWindowShownByARefreshHasItsDataFirstAndIsCentred) {
  fakes::FakeNewApi site;
  fakes::NewApiAccount account;
  account.quota = 500000;  // $1 at the site's 500000 units per dollar
  site.add_account(account);

  open(kLowBalanceTitle);
  ASSERT_EQ(app().execute(kRecordEvent, Json::array({"low-balance-alert-data"})), "hidden");

  Station station;
  station.id = "low-one";
  station.name = "Low one";
  station.baseUrl = site.origin();
  station.stationType = "newapi";
  station.authMode = "manual";
  station.cookie = site.session_for("alice");
  station.newApiUser = "1";
  station.lowBalanceThreshold = 5;
  open(kWidgetTitle);
  auto data = invoke("get_app_data");
  ASSERT_TRUE(data.contains("ok")) << data.dump();
  Json settings = data["ok"]["settings"];
  settings["lowBalancePopupEnabled"] = true;
  auto saved = invoke("save_settings", {{"settings", settings}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  auto added = invoke("add_station", {{"station", to_json(station)}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const auto before = reports().size();
  auto refreshed = invoke("refresh_station", {{"id", "low-one"}});
  ASSERT_TRUE(refreshed.contains("ok")) << refreshed.dump();
  // The refresh's events go only to the pages that listen to them: the widget's (and the main
  // page's), never a notice page's, which listens to its own data event only.
  std::set<std::string> reached;
  const auto lines = reports();
  for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(before); line != lines.end(); ++line) {
    if (line->starts_with("event-to ") && line->ends_with(" snapshot-updated")) {
      reached.insert(line->substr(9, line->size() - 9 - std::string(" snapshot-updated").size()));
    }
  }
  EXPECT_TRUE(reached.contains("widget")) << "the widget did not get the refreshed snapshot";
  for (const char* notice : {"update", "force-reminder", "low-balance-alert", "security-notice"}) {
    EXPECT_FALSE(reached.contains(notice)) << "the " << notice << " page got the refresh's snapshot";
  }

  expect_data_before_mapping_and_centred(kLowBalanceTitle, "low-balance-alert", "low-balance-alert-data", before,
                                         [](const Json& got) {
    ASSERT_EQ(got["items"].size(), 1u);
    EXPECT_EQ(got["items"][0]["stationId"], "low-one");
    EXPECT_EQ(got["items"][0]["currentBalance"], 1.0);
    EXPECT_EQ(got["totalCount"], 1);
  });
  open(kWidgetTitle);
  EXPECT_EQ(invoke("get_low_balance_alert_payload")["ok"]["items"][0]["stationId"], "low-one");
  ASSERT_EQ(invoke("hide_low_balance_alert_window"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(await_mapped(app().display(), kLowBalanceTitle, false));
  EXPECT_TRUE(invoke("get_low_balance_alert_payload")["ok"].is_null());
}

TEST_F(NoticeWindowsGui, HidingTheLastMainOrNoticeWindowDropsTheDockStateWhileTheWidgetStays) {
  open(kWidgetTitle);
  // The data-security notice opens at start until it is acknowledged.
  ASSERT_TRUE(await_mapped(app().display(), kSecurityNoticeTitle));
  ASSERT_EQ(invoke("acknowledge_security_notice"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(await_mapped(app().display(), kSecurityNoticeTitle, false));
  EXPECT_EQ(invoke("get_app_data")["ok"]["securityNoticeAcknowledged"], true);

  UpdateWindowPayload payload{"available", "0.3.24", "0.9.1", "0.3.0", {}, "https://example.com/dl",
                              std::nullopt, std::nullopt};
  ASSERT_EQ(invoke("show_update_window", {{"payload", to_json(payload)}}), Json({{"ok", nullptr}}));
  ASSERT_EQ(invoke("show_main_window"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(await_mapped(app().display(), kUpdateTitle));
  ASSERT_TRUE(await_mapped(app().display(), kMainTitle));
  EXPECT_EQ(policy(), "regular");

  ASSERT_EQ(invoke("hide_update_window"), Json({{"ok", nullptr}}));
  ASSERT_TRUE(await_mapped(app().display(), kUpdateTitle, false));
  EXPECT_EQ(policy(), "regular") << "the main window is still shown";

  ASSERT_EQ(invoke("hide_main_window"), Json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_until([&] { return policy() == "accessory"; })) << policy();
  EXPECT_FALSE(window_mapped(app().display(), kMainTitle));
  EXPECT_TRUE(window_mapped(app().display(), kWidgetTitle));
}

// Moves a top-level window the way a user's drag would, behind the app's back.
void move_x11_window(const std::string& display_name, unsigned long id, int x, int y) {
  Display* display = XOpenDisplay(display_name.c_str());
  ASSERT_NE(display, nullptr);
  XMoveWindow(display, id, x, y);
  XSync(display, False);
  XCloseDisplay(display);
}

TEST_F(NoticeWindowsGui, SnapToEdgeMovesTheWidgetToBothEdgesVisibleAndRetracted) {
  open(kWidgetTitle);
  auto widget = window(kWidgetTitle);
  ASSERT_TRUE(widget.has_value());
  const int w = widget->width, h = widget->height;
  const int y = widget->y;
  ASSERT_GE(y, 0);
  ASSERT_LE(y + h, kScreenHeight);

  auto snap = [&](bool auto_hide, int expected_x) {
    ASSERT_EQ(invoke("snap_to_edge", {{"autoHide", auto_hide}}), Json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_until([&] {
      auto now = window(kWidgetTitle);
      return now && now->x == expected_x && now->y == y;
    })) << "autoHide " << auto_hide << ": expected x " << expected_x << " and y " << y;
  };

  // Left half of the screen.
  snap(false, 8);
  snap(true, -w + 22);
  snap(false, 8);

  // Dragged to the right half.
  move_x11_window(app().display(), widget->id, kScreenWidth - w - 200, y);
  ASSERT_TRUE(wait_until([&] {
    auto now = window(kWidgetTitle);
    return now && now->x == kScreenWidth - w - 200;
  }));
  snap(false, kScreenWidth - w - 8);
  snap(true, kScreenWidth - 22);
  snap(false, kScreenWidth - w - 8);
  app().screenshot(kLogDir / "widget-right-edge.png");
}

}  // namespace
}  // namespace quibrelle::gui
