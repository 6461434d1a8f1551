// The desktop as a person at an X11 desktop meets it: a window manager (openbox) started by the test,
// no compositing manager, the real pointer moved and clicked by xdotool, and what the X server shows
// read back from the screen.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "core/store/models.hpp"
#include "fakes/fake_newapi.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
const fs::path kShots = kOut / "screenshots" / "desktop";

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// One pixel of a PNG; none when the file cannot be read or the point lies outside it.
std::optional<Rgb> pixel_at(const fs::path& png, int x, int y) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return std::nullopt;
  std::optional<Rgb> found;
  if (x >= 0 && y >= 0 && x < gdk_pixbuf_get_width(image) && y < gdk_pixbuf_get_height(image)) {
    const guchar* row = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image);
    const guchar* p = row + x * gdk_pixbuf_get_n_channels(image);
    found = Rgb{p[0], p[1], p[2]};
  }
  g_object_unref(image);
  return found;
}

// A part of the screen as a PNG of its own, for people to look at.
void crop(AppSession& app, const fs::path& whole, const X11Window& window, const std::string& name) {
  auto geometry = std::to_string(window.width) + "x" + std::to_string(window.height) + "+" +
                  std::to_string(std::max(0, window.x)) + "+" + std::to_string(std::max(0, window.y));
  run_tool(app.display(), {"convert", whole.string(), "-crop", geometry, "+repage", (kShots / name).string()});
}

// Runs in the page: a point (viewport coordinates) on the widget's panel itself, where no text,
// tile or button lies; null before the panel is laid out.
const std::string kBarePanelPoint = R"JS(
  const panel = document.querySelector('[data-drag-region]');
  if (!panel) return null;
  // Only the panel's own background shows there: no button, no text, no tile's background.
  const bare = (element) => {
    if (!element || !panel.contains(element) || element.closest('button, svg')) return false;
    for (let node = element; node; node = node === panel ? null : node.parentElement) {
      if ([...node.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim())) return false;
      const style = getComputedStyle(node);
      if (node !== panel && (style.backgroundColor !== 'rgba(0, 0, 0, 0)' || style.backgroundImage !== 'none')) return false;
    }
    return true;
  };
  const box = panel.getBoundingClientRect();
  for (let y = Math.ceil(box.bottom) - 8; y > box.top + 8; y -= 2) {
    for (let x = Math.ceil(box.left) + 24; x < box.right - 24; x += 2) {
      if (bare(document.elementFromPoint(x, y))) return { x, y, view: panel.dataset.view };
    }
  }
  return null;
)JS";

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(kShots); }

  void start(bool window_manager) {
    fakes::NewApiAccount account;
    account.quota = 6'172'839.5;
    account.request_count = 4321;
    site_.add_account(account);
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.window_manager = window_manager;
    // Each test's own output folder: the app's standard error is read back.
    log_dir_ = kOut / ("desktop-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(log_dir_);
    fs::create_directories(log_dir_);
    options.log_dir = log_dir_;
    app_ = std::make_unique<AppSession>(options);
    ASSERT_TRUE(app_->open_view(kWidgetTitle));
  }

  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return app_->execute_async(kInvoke, Json::array({command, args}));
  }

  void add_station(const std::string& name) {
    Station station;
    station.name = name;
    station.baseUrl = site_.origin();
    station.stationType = "newapi";
    station.authMode = "login";
    station.loginUsername = "alice";
    station.loginPassword = "alice-password";
    auto added = invoke("add_station", {{"station", to_json(station)}});
    ASSERT_TRUE(added.contains("ok")) << added.dump();
    std::string id = added["ok"]["stations"].back()["id"];
    ASSERT_TRUE(invoke("refresh_station", {{"id", id}}).contains("ok"));
  }

  // The screen position of a point of the window titled `title`, given in its page's viewport.
  std::optional<std::pair<int, int>> on_screen(const std::string& title, const Json& point) {
    auto window = find_x11_window(app_->display(), title);
    if (!window || !point.is_object()) return std::nullopt;
    return std::pair{window->x + point["x"].get<int>(), window->y + point["y"].get<int>()};
  }

  int xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return run_tool(app_->display(), args);
  }
  int move_pointer(int x, int y) { return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)}); }

  fakes::FakeNewApi site_;
  fs::path log_dir_;
  std::unique_ptr<AppSession> app_;
};

// A build whose vendor service is the unset default says so on the settings page in neutral words,
// and nothing about it reaches standard error.
TEST_F(Desktop, WithoutAVendorServiceTheSettingsPageSaysSoQuietly) {
  start(false);
  ASSERT_TRUE(invoke("show_main_window").contains("ok"));
  ASSERT_TRUE(await_mapped(app_->display(), kMainTitle));
  ASSERT_TRUE(app_->open_view(kMainTitle));
  ASSERT_EQ(app_->wait_for("return !!document.querySelector('button[title=\"设置\"]');"), true);
  app_->execute("document.querySelector('button[title=\"设置\"]').click();");
  EXPECT_EQ(app_->wait_for("return document.querySelector('.update-status')?.textContent === '未配置更新服务';"), true)
      << app_->execute("return document.querySelector('.update-status')?.textContent;");
  app_->execute("document.querySelector('.update-status').scrollIntoView({ block: 'center' });");
  screenshot_page_at_rest(*app_, kShots / "main-settings-no-vendor-service.png");
  std::ifstream in(log_dir_ / "app.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto text : {"更新", "vendor", "/public/version"}) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
}

// Under a window manager a press on the widget's panel starts no move by itself: a double-click
// reaches the page and switches between the summary and the capsule, while a press held and moved
// past the drag threshold still moves the window.
TEST_F(Desktop, WidgetDoubleClickSwitchesViewsAndAHeldDragMovesIt) {
  start(true);
  add_station("甲站");
  ASSERT_TRUE(app_->open_view(kWidgetTitle));
  ASSERT_TRUE(await_mapped(app_->display(), kWidgetTitle));

  auto double_click_panel = [&](const std::string& from, const std::string& to) {
    Json point = app_->wait_for(kBarePanelPoint);
    ASSERT_TRUE(point.is_object());
    ASSERT_EQ(point["view"], from);
    // The window may still be settling at its edge after a resize: aim once it stands still.
    std::optional<X11Window> window;
    ASSERT_TRUE(wait_until([&] {
      auto before = find_x11_window(app_->display(), kWidgetTitle);
      if (!x11_round_trip(app_->display(), kWidgetTitle)) return false;
      window = find_x11_window(app_->display(), kWidgetTitle);
      return before && window && before->x == window->x && before->y == window->y;
    }));
    auto at = on_screen(kWidgetTitle, point);
    ASSERT_TRUE(at);
    ASSERT_EQ(move_pointer(at->first, at->second), 0);
    ASSERT_TRUE(double_click(app_->display()));
    EXPECT_EQ(app_->wait_for("return document.querySelector('[data-drag-region]')?.dataset.view === " +
                             Json(to).dump() + ";"),
              true)
        << "a double-click on the " << from << " shows the " << to;
  };
  double_click_panel("summary", "capsule");
  screenshot_page_at_rest(*app_, kShots / "widget-capsule-after-double-click.png");
  double_click_panel("capsule", "summary");
  screenshot_page_at_rest(*app_, kShots / "widget-summary-after-double-click.png");

  // A held press moved well past the threshold moves the window with the pointer.
  Json point = app_->wait_for(kBarePanelPoint);
  auto before = find_x11_window(app_->display(), kWidgetTitle);
  auto at = on_screen(kWidgetTitle, point);
  ASSERT_TRUE(before && at);
  ASSERT_EQ(move_pointer(at->first, at->second), 0);
  ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
  for (int step = 1; step <= 12; ++step) ASSERT_EQ(move_pointer(at->first, at->second + step * 12), 0);
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  EXPECT_TRUE(wait_until([&] {
    auto now = find_x11_window(app_->display(), kWidgetTitle);
    return now && now->y >= before->y + 100;
  })) << "the window followed the pointer down from y " << before->y;
}

// Without a compositing manager the X server shows a window's colours as they are, alpha ignored:
// the widget's translucent panel must then be drawn opaque, not as a grey sheet.
TEST_F(Desktop, WithoutACompositorTheWidgetPanelIsOpaque) {
  start(true);
  add_station("甲站");
  ASSERT_TRUE(app_->open_view(kWidgetTitle));
  ASSERT_TRUE(await_mapped(app_->display(), kWidgetTitle));
  Json point = app_->wait_for(kBarePanelPoint);
  ASSERT_TRUE(point.is_object());
  screenshot_page_at_rest(*app_, kShots / "widget-page-no-compositor.png");
  const fs::path whole = kShots / "screen-no-compositor.png";
  std::optional<Rgb> colour;
  // The panel is on screen once its point shows anything but the empty screen's black.
  ASSERT_TRUE(wait_until([&] {
    auto at = on_screen(kWidgetTitle, point);
    if (!at) return false;
    app_->screenshot(whole);
    colour = pixel_at(whole, at->first, at->second);
    return colour && colour->r + colour->g + colour->b > 30;
  }));
  if (auto window = find_x11_window(app_->display(), kWidgetTitle)) crop(*app_, whole, *window, "widget-no-compositor.png");
  EXPECT_GE(colour->r, 235);
  EXPECT_GE(colour->g, 235);
  EXPECT_GE(colour->b, 235);
}

// Runs in the page: resolves once no finite animation runs any more (entrance animations over).
const std::string kSettled = R"JS(
  const done = arguments[arguments.length - 1];
  void document.body.getBoundingClientRect();
  const settle = () => {
    const moving = document.getAnimations().some((a) =>
      a.playState === 'running' && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
    if (moving) setTimeout(settle, 50);
    else requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
  };
  settle();
)JS";

// Runs in the page: the centre of the element `arguments[0]` (viewport coordinates), or null.
const std::string kCentreOf = R"JS(
  const element = document.querySelector(arguments[0]);
  if (!element) return null;
  const box = element.getBoundingClientRect();
  return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
)JS";

// Once the entrance animations are over, the states of the main page show: a hovered card lifts, a
// dragged card fades to 60 % with its preview centred on the pointer, and a disabled save button
// shows at 40 %.
TEST_F(Desktop, CardAndButtonStatesShowOnceTheEntranceIsOver) {
  start(false);
  add_station("甲站");
  add_station("乙站");
  ASSERT_TRUE(invoke("show_main_window").contains("ok"));
  ASSERT_TRUE(await_mapped(app_->display(), kMainTitle));
  ASSERT_TRUE(app_->open_view(kMainTitle));
  ASSERT_EQ(app_->wait_for("return document.querySelectorAll('article.station-card').length === 2;"), true);
  app_->execute_async(kSettled);
  const Json first = "article.station-card:nth-child(1)";
  const Json second = "article.station-card:nth-child(2)";
  const std::string style_of = "getComputedStyle(document.querySelector(";

  // Hovered: the card lifts by 3 px and grows.
  auto card = on_screen(kMainTitle, app_->execute(kCentreOf, Json::array({second})));
  ASSERT_TRUE(card);
  ASSERT_EQ(move_pointer(card->first, card->second), 0);
  EXPECT_EQ(app_->wait_for("const t = new DOMMatrix(" + style_of + second.dump() +
                           ")).transform); return t.f < -2.5 && t.a > 1.005;"),
            true)
      << app_->execute("return " + style_of + second.dump() + ")).transform;");
  screenshot_page_at_rest(*app_, kShots / "main-card-hovered.png");

  // Dragged: a press on the first card moved past 8 px starts a drag.
  const auto dragged = on_screen(kMainTitle, app_->execute(kCentreOf, Json::array({first})));
  ASSERT_TRUE(dragged);
  int card_x = 0, card_y = 0;
  if (dragged) std::tie(card_x, card_y) = *dragged;
  ASSERT_EQ(move_pointer(card_x, card_y), 0);
  ASSERT_EQ(xdotool({"mousedown", "1"}), 0);
  const int to_x = card_x + 24, to_y = card_y + 36;
  ASSERT_EQ(move_pointer(card_x + 6, card_y + 6), 0);
  ASSERT_EQ(move_pointer(to_x, to_y), 0);
  EXPECT_EQ(app_->wait_for("return " + style_of + first.dump() + ")).opacity === '0.6';"), true)
      << app_->execute("return " + style_of + first.dump() + ")).opacity;");
  auto window = find_x11_window(app_->display(), kMainTitle);
  ASSERT_TRUE(window);
  const int pointer_x = to_x - window->x, pointer_y = to_y - window->y;
  // The preview's frame (the card floats gently inside it) is centred on the pointer.
  const std::string preview_centre = R"JS(
    const preview = document.querySelector('.station-drag-preview');
    if (!preview) return null;
    const box = preview.parentElement.getBoundingClientRect();
    return { x: box.left + box.width / 2, y: box.top + box.height / 2 };
  )JS";
  ASSERT_TRUE(app_->wait_for(preview_centre).is_object());
  EXPECT_EQ(app_->wait_for("const c = (() => {" + preview_centre + "})(); return !!c && Math.abs(c.x - " +
                           std::to_string(pointer_x) + ") <= 2 && Math.abs(c.y - " + std::to_string(pointer_y) +
                           ") <= 2;"),
            true)
      << "pointer at " << pointer_x << "," << pointer_y << ", preview centre " << app_->execute(preview_centre);
  screenshot_page_at_rest(*app_, kShots / "main-card-dragged.png");
  ASSERT_EQ(move_pointer(card_x, card_y), 0);
  ASSERT_EQ(xdotool({"mouseup", "1"}), 0);
  ASSERT_EQ(app_->wait_for("return !document.querySelector('.station-drag-preview');"), true);

  // Disabled: the editor's save button for an empty form.
  app_->execute("document.querySelector('.add-station').click();");
  ASSERT_EQ(app_->wait_for("return !!document.querySelector('.save-station');"), true);
  app_->execute_async(kSettled);
  EXPECT_EQ(app_->execute("return document.querySelector('.save-station').disabled;"), true);
  EXPECT_EQ(app_->wait_for("return " + style_of + "'.save-station')).opacity === '0.4';"), true)
      << app_->execute("return " + style_of + "'.save-station')).opacity;");
  screenshot_page_at_rest(*app_, kShots / "main-editor-save-disabled.png");
}

// Small override-redirect windows that are viewable, with room for a line of text: the tooltips on
// screen (GTK keeps a 1 x 1 override-redirect window of its own mapped).
std::size_t tooltips_shown(const std::string& display) {
  std::size_t n = 0;
  for (const auto& w : x11_windows(display)) {
    if (w.mapped && w.override_redirect && w.width >= 10 && w.height >= 10 && w.height < 80) ++n;
  }
  return n;
}

// A tooltip goes with the control that owns it: the station detail's "编辑" tooltip, shown under a
// pointer that then stands still, leaves the screen once the view changes to the overview.
TEST_F(Desktop, ATooltipLeavesWithItsControl) {
  start(true);
  add_station("甲站");
  ASSERT_TRUE(invoke("show_main_window").contains("ok"));
  ASSERT_TRUE(await_mapped(app_->display(), kMainTitle));
  ASSERT_TRUE(app_->open_view(kMainTitle));
  ASSERT_EQ(app_->wait_for("const c = document.querySelector('.station-grid [data-station-id]'); if (c) c.click();"
                           "return !!document.querySelector('.edit-station');"),
            true);
  // Aimed once the entrance animations are over (a button caught mid-animation is elsewhere), and
  // again before each nudge, so a window or a layout that moved meanwhile is followed.
  auto aim = [&]() -> std::optional<std::pair<int, int>> {
    if (app_->execute_async(kSettled) != true) return std::nullopt;
    return on_screen(kMainTitle, app_->execute(kCentreOf, Json::array({".edit-station"})));
  };
  auto at = aim();
  ASSERT_TRUE(at);
  ASSERT_EQ(move_pointer(at->first - 3, at->second - 3), 0);
  ASSERT_EQ(move_pointer(at->first, at->second), 0);
  // Hovered as a hand does: where the engine had not found the control yet when the pointer came
  // to rest (a busy machine), the pointer moves by a pixel now and then until the tooltip shows.
  auto rested = std::chrono::steady_clock::now();
  int nudge = 0;
  ASSERT_TRUE(wait_until([&] {
    if (tooltips_shown(app_->display()) > 0) return true;
    if (std::chrono::steady_clock::now() - rested > std::chrono::seconds(3)) {
      if (auto again = aim()) at = again;
      move_pointer(at->first, at->second + (++nudge % 2));
      rested = std::chrono::steady_clock::now();
    }
    return false;
  })) << "no tooltip over 编辑";
  // The view changes under the still pointer.
  app_->execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === '总览')?.click();");
  ASSERT_EQ(app_->wait_for("return !document.querySelector('.edit-station');"), true);
  EXPECT_TRUE(wait_until([&] { return tooltips_shown(app_->display()) == 0; }))
      << "the tooltip of 编辑 stays after the view changed";

  screenshot_page_at_rest(*app_, kShots / "main-overview-after-tooltip.png");
}

}  // namespace
}  // namespace quibrelle::gui
