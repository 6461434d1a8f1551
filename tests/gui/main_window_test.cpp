// The main window as a person uses it, through the real pages and the real core against loopback
// New API, Sub2API and DeepSeek sites: adding one station of each kind in the editor, the cards
// filling in, the detail with both charts, editing, dragging a card onto another, refreshing all,
// searching, deleting; and afterwards the data file holds exactly that. The configuration export
// shown as QR frames, read from the window's picture by zbarimg (the drawing itself checked by a test
// decoder of the canvas's pixels). Every state is also written as a screenshot
// under the build folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include <openssl/evp.h>

#include "core/store/data.hpp"
#include "core/store/secure_storage.hpp"
#include "fakes/fake_deepseek.hpp"
#include "fakes/fake_newapi.hpp"
#include "fakes/fake_sub2api.hpp"
#include "fakes/fake_vendor.hpp"
#include "gui_session.hpp"
#include "qr_decoder.hpp"

// Last: Xlib defines `Status` as a macro.
#include <X11/Xlib.h>
#undef Status

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
using fakes::FakeDeepseek;
using fakes::FakeNewApi;
using fakes::FakeSub2Api;
using fakes::FakeVendor;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
const fs::path kShots = kOut / "screenshots" / "main-window";
constexpr const char* kDeepseekKey = "sk-gui-test-0123456789abcdef";
// Far wider than the donut's centre: its name there ends in an ellipsis.
constexpr const char* kLongModel = "claude-3-7-sonnet-20250219-extended-thinking-preview";

// Small page helpers, defined once per page load; every script below starts with them.
const std::string kHelpers = R"JS(
  window.__t = window.__t || {
    q: (selector) => document.querySelector(selector),
    all: (selector) => [...document.querySelectorAll(selector)],
    blur(selector) {
      document.querySelector(selector).dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
    },
    button(name, root = document) {
      return [...root.querySelectorAll('button')].find(
        (b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name);
    },
    press(name, root) {
      const button = window.__t.button(name, root);
      if (!button) throw new Error('no button ' + name);
      button.click();
    },
    cards: () => [...document.querySelectorAll('.station-grid [data-station-id]')].map((c) => c.dataset.stationId),
    card: (id) => document.querySelector('.station-grid [data-station-id="' + id + '"]'),
  };
)JS";

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kShots);
    fakes::NewApiAccount alice;
    alice.quota = 60'000'000;  // $120 at 500,000 units per dollar
    alice.used_quota = 5'000'000;
    alice.request_count = 1234;
    newapi_.add_account(alice);
    fakes::Sub2ApiAccount bob;
    bob.balance = 3.25;  // under the default threshold of 5: a low station
    bob.stats.total_requests = 88;
    bob.stats.total_tokens = 123456;
    bob.stats.total_cost = 4.5;
    bob.stats.total_actual_cost = 4.5;
    bob.models = {{kLongModel, 60, 90000, 3.0, 3.0}, {"gpt-4o", 20, 30000, 1.2, 1.2}, {"gemini-2.5-pro", 8, 3456, 0.3, 0.3}};
    sub2api_.add_account(bob);
    deepseek_.set_api_key(kDeepseekKey);
    deepseek_.set_balance_infos(Json::parse(R"([{"currency":"CNY","total_balance":"42.80"}])"));

    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = kOut;
    options.env = deepseek_.app_environment();
    options.env.push_back("QUIBRELLE_TEST_VENDOR_BASE_URL=" + vendor_.origin());
    app_ = std::make_unique<AppSession>(options);
  }

  AppSession& app() { return *app_; }

  // Switches to the view titled `title`, asking again while pages are still loading.
  bool switch_to(const std::string& title) {
    return wait_until([&] {
      try {
        return app().switch_to_title(title);
      } catch (const WebDriverError&) {
        return false;
      }
    });
  }

  Json js(const std::string& script, const Json& args = Json::array()) { return app().execute(kHelpers + script, args); }
  Json wait(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return app().wait_for(kHelpers + script, timeout);
  }
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return app().execute_async(kInvoke, Json::array({command, args}));
  }
  void shot(const std::string& name) { screenshot_page_at_rest(app(), kShots / (name + ".png")); }

  // Shows the main window through the core and switches to its page.
  void open_main() {
    ASSERT_TRUE(switch_to(kWidgetTitle));
    ASSERT_TRUE(wait_until([&] { return invoke("show_main_window").contains("ok"); }));
    ASSERT_TRUE(wait_until([&] { return window_mapped(app().display(), kMainTitle); }));
    ASSERT_TRUE(switch_to(kMainTitle));
  }

  // Keys pressed on the focused field: WebDriver key actions, one down and up per key.
  void keys_on(const std::string& selector, const std::vector<Json>& sequence) {
    js("__t.q(arguments[0]).focus();", Json::array({selector}));
    Json actions = Json::array();
    for (const auto& key : sequence) actions.push_back(key);
    app().perform_actions(Json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}));
  }
  void press_key(const std::string& selector, const std::string& key) {
    keys_on(selector, {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}});
  }
  // Selects the field's text and types `text` over it.
  void type_keys(const std::string& selector, const std::string& text) {
    const std::string control = "\uE009";
    std::vector<Json> sequence = {{{"type", "keyDown"}, {"value", control}}, {{"type", "keyDown"}, {"value", "a"}},
                                  {{"type", "keyUp"}, {"value", "a"}},      {{"type", "keyUp"}, {"value", control}}};
    for (char c : text) {
      sequence.push_back({{"type", "keyDown"}, {"value", std::string(1, c)}});
      sequence.push_back({{"type", "keyUp"}, {"value", std::string(1, c)}});
    }
    keys_on(selector, sequence);
  }

  // Opens the settings page from the header.
  void open_settings() {
    // The header is there once the page has rendered; the press is repeated while the page loads.
    ASSERT_EQ(wait(R"JS(
      if (__t.q('.settings-panel') && __t.q('.main-title').textContent === '偏好设置') return true;
      __t.button('设置')?.click();
      return false;
    )JS"), true);
  }

  // The page's AppData, from the core.
  Json app_data() {
    auto reply = invoke("get_app_data");
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
    return reply.value("ok", Json::object());
  }
  std::string station_id(const std::string& type) {
    auto data = app_data();
    for (const auto& station : data.at("stations")) {
      if (station.at("stationType") == type) return station.at("id");
    }
    return {};
  }
  bool wait_card_status(const std::string& id, const std::string& status) {
    return wait_until(
        [&] {
          return js("const c = __t.card(arguments[0]); return !!c && c.querySelector('.station-status').textContent === arguments[1];",
                    Json::array({id, status})) == true;
        },
        std::chrono::seconds(30));
  }
  bool wait_cards(const Json& ids) {
    return wait_until([&] { return js("return __t.cards();") == ids; });
  }

  // Opens the editor and types the address; the page recognises the kind of site once the field is
  // left. Gives the badge's final text.
  std::string relay_address_badge(const std::string& address) {
    js("__t.q('.add-station').click();");
    EXPECT_EQ(wait("return !!__t.q('.station-editor');"), true);
    app().type_into("input[name=baseUrl]", address);
    js("__t.blur('input[name=baseUrl]');");
    auto badge = wait(R"JS(
      const text = __t.q('.detection-badge')?.textContent;
      return ['NewAPI', 'Sub2API', '未知', '暂不支持'].includes(text) ? text : null;
    )JS");
    return badge.is_string() ? badge.get<std::string>() : badge.dump();
  }

  void save_editor() {
    js("__t.q('.save-station').click();");
    ASSERT_EQ(wait("return !__t.q('.station-editor');"), true) << js("return __t.q('.editor-error')?.textContent ?? null;");
  }

  FakeNewApi newapi_;
  FakeSub2Api sub2api_;
  FakeDeepseek deepseek_;
  FakeVendor vendor_;  // its manifest names the running version: no update at start
  std::unique_ptr<AppSession> app_;
};

TEST_F(MainWindow, APersonAddsViewsEditsReordersRefreshesAndDeletesStations) {
  open_main();

  // Empty state once the first load succeeded.
  ASSERT_EQ(wait("return !!__t.q('.empty-state');"), true);
  EXPECT_EQ(js("return __t.q('.empty-state h2').textContent;"), "还没有监控站点");
  shot("01-empty");

  // DeepSeek through the provider tab, with an API key.
  js("__t.q('.add-station').click();");
  ASSERT_EQ(wait("return !!__t.q('.station-editor');"), true);
  js("__t.press('服务商'); ");
  js("__t.press('API Key / Token');");
  ASSERT_EQ(wait("return !!__t.q('textarea[name=cookie]');"), true);
  app().type_into("textarea[name=cookie]", kDeepseekKey);
  EXPECT_EQ(js("return __t.q('.save-station').textContent;"), "保存并开始监控");
  shot("02-editor-deepseek");
  save_editor();
  auto deepseek_id = station_id("deepseek");
  ASSERT_FALSE(deepseek_id.empty());
  ASSERT_TRUE(wait_card_status(deepseek_id, "正常"));
  EXPECT_EQ(js("return __t.card(arguments[0]).querySelector('.station-balance').textContent;", Json::array({deepseek_id})),
            "¥42.80");

  // New API through the relay tab, with an account login.
  ASSERT_EQ(relay_address_badge(newapi_.origin()), "NewAPI");
  js("__t.press('账号密码');");
  app().type_into("input[name=loginUsername]", "alice");
  app().type_into("input[name=loginPassword]", "alice-password");
  EXPECT_EQ(js("return __t.q('.save-station').textContent;"), "登录并开始监控");
  shot("03-editor-newapi");
  save_editor();
  auto newapi_id = station_id("newapi");
  ASSERT_FALSE(newapi_id.empty());
  ASSERT_TRUE(wait_card_status(newapi_id, "正常"));

  // Sub2API through the relay tab, with a bearer token pasted by hand.
  auto token = sub2api_.token_for("bob@example.com");
  ASSERT_EQ(relay_address_badge(sub2api_.origin()), "Sub2API");
  js("__t.press('手动凭证');");
  app().type_into("textarea[name=cookie]", token);
  shot("04-editor-sub2api");
  save_editor();
  auto sub2api_id = station_id("sub2api");
  ASSERT_FALSE(sub2api_id.empty());
  ASSERT_TRUE(wait_card_status(sub2api_id, "正常"));
  EXPECT_EQ(js("return __t.card(arguments[0]).dataset.tone;", Json::array({sub2api_id})), "low");
  EXPECT_EQ(js("return __t.cards();"), Json::array({deepseek_id, newapi_id, sub2api_id}));

  // Refresh all from the header, a second later and with a changed balance, so that the trend has
  // two points apart: every site is asked again and the spinner stops.
  auto stamp = js("return Math.floor(Date.now() / 1000);").get<long>();
  ASSERT_TRUE(wait_until([&] { return js("return Math.floor(Date.now() / 1000);").get<long>() > stamp; }));
  sub2api_.update_account("bob@example.com", [](fakes::Sub2ApiAccount& bob) { bob.balance = 4.1; });
  auto sub2api_before = sub2api_.server().count("/api/v1/auth/me");
  auto newapi_before = newapi_.server().count("/api/user/self");
  js("__t.press('刷新全部');");
  ASSERT_TRUE(wait_until([&] {
    return sub2api_.server().count("/api/v1/auth/me") > sub2api_before && newapi_.server().count("/api/user/self") > newapi_before;
  }));
  ASSERT_EQ(wait("return !__t.q('.main-header .animate-spin-slow');"), true);

  // Mixed states and the search: six more stations for a while, one of them failing.
  for (int i = 0; i < 6; ++i) {
    Json station = {{"id", ""},           {"name", "临时站点 " + std::to_string(i)}, {"baseUrl", deepseek_.platform.origin()},
                    {"cookie", i == 0 ? "sk-wrong-key-000000000000" : kDeepseekKey}, {"newApiUser", ""},
                    {"authMode", "manual"}, {"loginUsername", ""}, {"loginPassword", ""}, {"stationType", "deepseek"},
                    {"enabled", true}, {"refreshIntervalSec", 180}, {"lowBalanceThreshold", 5}, {"changeThreshold", 2},
                    {"createdAt", 0}, {"updatedAt", 0}};
    ASSERT_TRUE(invoke("add_station", {{"station", station}}).contains("ok"));
  }
  auto extras = app_data().at("stations");
  std::vector<std::string> extra_ids;
  for (const auto& s : extras) {
    if (s.at("name").get<std::string>().starts_with("临时站点")) extra_ids.push_back(s.at("id"));
  }
  ASSERT_EQ(extra_ids.size(), 6u);
  ASSERT_TRUE(invoke("refresh_station", {{"id", extra_ids[0]}}).contains("ok"));
  ASSERT_TRUE(wait_card_status(extra_ids[0], "异常"));
  ASSERT_EQ(wait("return __t.cards().length === 9 && !!__t.q('.station-search');"), true);
  EXPECT_EQ(js("return __t.card(arguments[0]).dataset.tone;", Json::array({extra_ids[0]})), "failed");
  EXPECT_EQ(js("return __t.card(arguments[0]).querySelector('.station-status').textContent;", Json::array({extra_ids[1]})),
            "待刷新");
  // Corners: cards, summary tiles and error boxes 12 px, the figure tiles inside a card 8 px.
  EXPECT_EQ(js(R"JS(
    const radius = (element) => element ? getComputedStyle(element).borderTopLeftRadius : 'missing';
    const card = __t.card(arguments[0]);
    return [radius(card), radius(__t.q('.summary-card')), radius(card.querySelector('.station-error')),
            radius(card.querySelector('.station-figure'))];
  )JS", Json::array({extra_ids[0]})), Json::array({"12px", "12px", "12px", "8px"}));
  shot("05-overview-mixed");
  app().type_into(".station-search", "  不存在的站点  ");
  ASSERT_EQ(wait("return !!__t.q('.no-match');"), true);
  EXPECT_EQ(js("return __t.q('.no-match').textContent.includes('当前关键字：不存在的站点');"), true);
  shot("06-search-no-match");
  app().type_into(".station-search", "SUB2");
  EXPECT_TRUE(wait_cards(Json::array({sub2api_id}))) << "the type label matches in any case";
  for (const auto& id : extra_ids) ASSERT_TRUE(invoke("delete_station", {{"id", id}}).contains("ok"));
  ASSERT_EQ(wait("return __t.cards().length === 3 && !__t.q('.station-search');"), true);

  // The Sub2API station's detail, with its trend and model-share charts.
  js("__t.card(arguments[0]).click();", Json::array({sub2api_id}));
  ASSERT_EQ(wait("return !!__t.q('.station-detail .trend-line') && __t.all('.donut-ring').length === 3;"), true);
  auto stored = app_data();
  for (const auto& s : stored.at("stations")) {
    if (s.at("id") == sub2api_id) {
      EXPECT_EQ(js("return __t.q('.main-title').textContent;"), s.at("name"));
    }
  }
  EXPECT_EQ(js("return __t.all('.model-row').length;"), 3);
  EXPECT_EQ(js("return __t.all('.detail-info-card').map((c) => c.dataset.title);"),
            Json::array({"账户数据", "性能指标", "使用统计", "资源消耗", "今日表现"}));
  EXPECT_EQ(js("return __t.q('.detail-balance').textContent;"), "$4.10");
  shot("07-detail-sub2api");
  js("__t.q('.trend-card').scrollIntoView({ block: 'start' });");
  shot("07b-detail-charts");

  // The trend's tooltip at the first and at the last point stays inside its card.
  for (const char* edge : {"first", "last"}) {
    auto at = js(R"JS(
      const r = __t.q('.balance-trend').getBoundingClientRect();
      return { x: Math.round(arguments[0] === 'last' ? r.right - 2 : r.left + 2), y: Math.round(r.top + r.height / 2) };
    )JS", Json::array({edge}));
    app().perform_actions(Json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                        {"actions", Json::array({{{"type", "pointerMove"}, {"origin", "viewport"},
                                                                  {"x", at.at("x")}, {"y", at.at("y")}}})}}}));
    ASSERT_EQ(wait("return !!__t.q('.trend-tooltip');"), true) << edge;
    EXPECT_EQ(wait(R"JS(
      const tip = __t.q('.trend-tooltip').getBoundingClientRect();
      const card = __t.q('.trend-card').getBoundingClientRect();
      return tip.left >= card.left && tip.right <= card.right && tip.top >= card.top && tip.bottom <= card.bottom ||
             null;
    )JS", std::chrono::seconds(5)), true) << edge << ": " << js(R"JS(
      const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
      return { tooltip: box(__t.q('.trend-tooltip')), card: box(__t.q('.trend-card')) };
    )JS").dump();
    shot(std::string("07c-trend-tooltip-") + edge);
  }

  // Hovering the long model name: the donut's centre shows it cut with an ellipsis inside the hole.
  js("__t.q('.model-donut').scrollIntoView({ block: 'center' });");
  auto legend_row = js("return __t.all('.donut-legend-row').find((row) => row.textContent.includes(arguments[0]));",
                       Json::array({kLongModel}));
  app().perform_actions(Json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                      {"actions", Json::array({{{"type", "pointerMove"}, {"origin", legend_row},
                                                                {"x", 0}, {"y", 0}}})}}}));
  ASSERT_EQ(wait("return __t.q('.donut-label')?.textContent === " + Json(kLongModel).dump() + " || null;",
                 std::chrono::seconds(10)), true);
  auto centre = js(R"JS(
    const label = __t.q('.donut-label');
    const ring = __t.q('.model-donut svg').getBoundingClientRect();
    const r = label.getBoundingClientRect();
    const cx = ring.left + ring.width / 2, cy = ring.top + ring.height / 2;
    // The hole's radius: the ring's radius less half its stroke (size 100, stroke 15).
    const hole = (100 - 15) / 2 - 15 / 2;
    // Its line lies within the hole's chord at the line's height.
    const dy = (r.top + r.bottom) / 2 - cy;
    const half = Math.sqrt(Math.max(0, hole * hole - dy * dy));
    const inside = r.left >= cx - half - 0.5 && r.right <= cx + half + 0.5;
    return { text: label.textContent, inside, cut: label.scrollWidth > label.clientWidth,
             ellipsis: getComputedStyle(label).textOverflow };
  )JS");
  EXPECT_EQ(centre.at("text"), kLongModel);
  EXPECT_EQ(centre.at("inside"), true) << centre.dump();
  EXPECT_EQ(centre.at("cut"), true) << centre.dump();
  EXPECT_EQ(centre.at("ellipsis"), "ellipsis");
  shot("07d-donut-long-model");

  // Edit it from the detail: the threshold goes down, so the station is no longer low.
  js("__t.q('.edit-station').click();");
  ASSERT_EQ(wait("return __t.q('.station-editor h2')?.textContent === '编辑中转站';"), true);
  app().type_into("input[name=lowBalanceThreshold]", "1");
  shot("08-editor-edit");
  save_editor();
  ASSERT_EQ(wait("return __t.q('.station-detail [data-low]')?.dataset.low === 'false';"), true);
  js("__t.press('总览');");
  ASSERT_TRUE(wait_card_status(sub2api_id, "正常"));
  EXPECT_EQ(js("return __t.card(arguments[0]).dataset.tone;", Json::array({sub2api_id})), "normal");

  // Drag the first card onto the third with the mouse.
  auto from = js("return __t.card(arguments[0]);", Json::array({deepseek_id}));
  auto to = js("return __t.card(arguments[0]);", Json::array({sub2api_id}));
  app().perform_actions(Json::array({{{"type", "pointer"},
                                      {"id", "mouse"},
                                      {"parameters", {{"pointerType", "mouse"}}},
                                      {"actions",
                                       Json::array({{{"type", "pointerMove"}, {"origin", from}, {"x", 0}, {"y", 0}},
                                                    {{"type", "pointerDown"}, {"button", 0}},
                                                    {{"type", "pointerMove"}, {"origin", "pointer"}, {"x", 6}, {"y", 6}, {"duration", 50}},
                                                    {{"type", "pointerMove"}, {"origin", to}, {"x", 0}, {"y", 0}, {"duration", 200}},
                                                    {{"type", "pointerMove"}, {"origin", to}, {"x", 4}, {"y", 2}, {"duration", 50}},
                                                    {{"type", "pointerUp"}, {"button", 0}}})}}}));
  auto reordered = Json::array({newapi_id, sub2api_id, deepseek_id});
  ASSERT_TRUE(wait_cards(reordered)) << js("return __t.cards();").dump();
  ASSERT_TRUE(wait_until([&] {
    Json ids = Json::array();
    auto data = app_data();
    for (const auto& s : data.at("stations")) ids.push_back(s.at("id"));
    return ids == reordered;
  }));
  EXPECT_EQ(js("return !!__t.q('.station-detail');"), false) << "the drop opens no card";
  shot("09-overview-reordered");

  // Delete the New API station from its detail.
  js("__t.card(arguments[0]).click();", Json::array({newapi_id}));
  ASSERT_EQ(wait("return !!__t.q('.station-detail');"), true);
  js("__t.q('.delete-station').click();");
  ASSERT_EQ(wait("return !__t.q('.station-detail') && __t.cards().length === 2;"), true);
  shot("10-overview-after-delete");

  // The data file holds exactly the two stations, in the dragged order, with the edit.
  auto loaded = load_data(app().home().root() / "data" / "com.quibrelle.desktop" / "quibrelle.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& stations = loaded->app_data.stations;
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations[0].id, sub2api_id);
  EXPECT_EQ(stations[0].stationType, "sub2api");
  EXPECT_EQ(stations[0].authMode, "manual");
  EXPECT_EQ(stations[0].cookie, token);
  EXPECT_EQ(stations[0].lowBalanceThreshold, 1);
  EXPECT_EQ(stations[1].id, deepseek_id);
  EXPECT_EQ(stations[1].stationType, "deepseek");
  EXPECT_EQ(stations[1].name, "DeepSeek");
  EXPECT_EQ(stations[1].cookie, kDeepseekKey);
  for (const auto& snapshot : loaded->app_data.snapshots) EXPECT_NE(snapshot.stationId, newapi_id);
}


// The canvas of the QR export dialog as dark and light pixels, with any pixel of another colour
// counted, and the dialog's counter and session texts.
const std::string kReadQrCanvas = R"JS(
  const canvas = document.querySelector('.qr-export-dialog canvas');
  if (!canvas) return null;
  const { width, height } = canvas;
  const pixels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
  let bits = '';
  let other = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const rgba = [pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]].join();
    if (rgba === '15,23,42,255') bits += '1';
    else {
      bits += '0';
      if (rgba !== '255,255,255,255') other += 1;
    }
  }
  return { width, height, bits, other,
           counter: document.querySelector('.qr-progress-text').textContent,
           session: document.querySelector('.qr-session').textContent };
)JS";

// The texts of the QR symbols that zbarimg finds in a picture, byte for byte; none when it finds none.
std::vector<std::string> zbar_read(const fs::path& picture) {
  const std::string command = "zbarimg --quiet --raw -Sbinary -Sdisable -Sqrcode.enable '" + picture.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  if (out.empty()) return {};
  return {out};
}

// The symbol on a canvas read by kReadQrCanvas.
std::expected<qr::Symbol, std::string> decode_canvas(const Json& picture) {
  qr::Bitmap bitmap{picture.at("width"), picture.at("height"), {}};
  for (char bit : picture.at("bits").get<std::string>()) bitmap.dark.push_back(bit == '1');
  return qr::decode(bitmap);
}

// One transfer frame "QB1|session|index|total|dataLen|digest|chunk"; the chunk may hold "|".
struct TransferFrame {
  std::string session;
  int index = 0, total = 0;
  size_t data_len = 0;
  std::string digest, chunk;
};
std::optional<TransferFrame> split_frame(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i < 6; ++i) {
    auto bar = text.find('|', start);
    if (bar == std::string::npos) return std::nullopt;
    fields.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  if (fields[0] != "QB1") return std::nullopt;
  return TransferFrame{fields[1], std::stoi(fields[2]), std::stoi(fields[3]), std::stoul(fields[4]), fields[5], text.substr(start)};
}

// Characters of UTF-8 text. Every character of an export lies in the Basic Multilingual Plane, so
// this is also its length in the page's UTF-16 units.
size_t characters(std::string_view text) {
  return static_cast<size_t>(std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string hex(const unsigned char* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < count; ++i) out += {kDigits[bytes[i] >> 4], kDigits[bytes[i] & 15]};
  return out;
}

// The export file's plaintext: PBKDF2-HMAC-SHA256 (250,000 rounds) of the key over the salt, then
// AES-256-GCM with the tag at the end of the ciphertext. Empty when the tag does not verify.
std::optional<std::string> decrypt_export(const nlohmann::ordered_json& file, const std::string& key) {
  auto salt = base64_decode(file.at("salt").get<std::string>());
  auto iv = base64_decode(file.at("iv").get<std::string>());
  auto sealed = base64_decode(file.at("ciphertext").get<std::string>());
  if (!salt || !iv || !sealed || sealed->size() < 16) return std::nullopt;
  unsigned char aes_key[32];
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt->data()),
                    static_cast<int>(salt->size()), 250000, EVP_sha256(), sizeof aes_key, aes_key);
  std::string body = sealed->substr(0, sealed->size() - 16), tag = sealed->substr(sealed->size() - 16);
  std::string plain(body.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int out = 0, last = 0;
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv->size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aes_key, reinterpret_cast<const unsigned char*>(iv->data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out,
                              reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + out, &last) == 1;
  if (!ok) return std::nullopt;
  plain.resize(static_cast<size_t>(out + last));
  return plain;
}

TEST_F(MainWindow, TheQrDialogShowsFramesThatReadBackIntoTheEncryptedExport) {
  ASSERT_TRUE(switch_to(kWidgetTitle));
  // Three stations with long credentials and Chinese names: an export of several frames.
  for (int i = 0; i < 3; ++i) {
    Json station = {{"id", ""}, {"name", "二维码站点 " + std::to_string(i)}, {"baseUrl", deepseek_.platform.origin()},
                    {"cookie", std::string(kDeepseekKey) + std::string(200, static_cast<char>('a' + i))},
                    {"newApiUser", ""}, {"authMode", "manual"}, {"loginUsername", ""}, {"loginPassword", ""},
                    {"stationType", "deepseek"}, {"enabled", true}, {"refreshIntervalSec", 180},
                    {"lowBalanceThreshold", 5}, {"changeThreshold", 2}, {"createdAt", 0}, {"updatedAt", 0}};
    ASSERT_TRUE(invoke("add_station", {{"station", station}}).contains("ok"));
  }
  ASSERT_TRUE(wait_until([&] { return invoke("show_main_window").contains("ok"); }));
  ASSERT_TRUE(wait_until([&] { return window_mapped(app().display(), kMainTitle); }));
  ASSERT_TRUE(switch_to(kMainTitle));
  ASSERT_EQ(wait("return __t.cards().length === 3;"), true);
  auto data = app_data();

  // Settings, "显示二维码", the question, and the key twice (typed in lower case).
  js("__t.press('设置');");
  ASSERT_EQ(wait("const b = __t.button('显示二维码'); return !!b && !b.disabled;"), true);
  js("__t.press('显示二维码');");
  ASSERT_EQ(wait("return __t.q('.config-transfer-dialog .dialog-confirm')?.textContent === '继续导出';"), true);
  js("__t.q('.config-transfer-dialog .dialog-confirm').click();");
  for (const std::string label : {"下一步", "确认"}) {
    ASSERT_EQ(wait("return __t.q('.config-transfer-dialog .dialog-confirm')?.textContent === '" + label + "' && !!__t.q('.key-field');"),
              true);
    app().type_into(".key-field", "qr7k2m");
    js("__t.q('.config-transfer-dialog .dialog-confirm').click();");
  }
  ASSERT_EQ(wait("return !!__t.q('.qr-export-dialog canvas');", std::chrono::seconds(60)), true);

  // The canvas's own drawing, read from its pixels once the first frame is on it.
  Json first_picture;
  std::optional<qr::Symbol> first_symbol;
  ASSERT_TRUE(wait_until([&] {
    first_picture = js(kReadQrCanvas);
    if (!first_picture.is_object() || first_picture.at("bits").get<std::string>().find('1') == std::string::npos) return false;
    auto symbol = decode_canvas(first_picture);
    if (symbol) first_symbol = *symbol;
    return symbol.has_value();
  }));
  // Shown at its own size once the dialog's entrance is over: one screen pixel per canvas pixel,
  // not resampled into the window.
  const char* kCanvasOnScreen = R"JS(
    const r = __t.q('.qr-export-dialog canvas').getBoundingClientRect();
    return [r.width, r.height, window.devicePixelRatio];
  )JS";
  EXPECT_EQ(wait(std::string("const size = (() => {") + kCanvasOnScreen + "})(); return size[0] === 320 && size[1] === 320 || null;",
                 std::chrono::seconds(10)),
            true)
      << js(kCanvasOnScreen).dump();
  EXPECT_EQ(js(kCanvasOnScreen), Json::array({320, 320, 1}));

  // Read the frames as a phone would, from the screen: the window's picture, decoded by zbarimg.
  // The cycle is paused for each picture and moved on by one frame in between, until every frame
  // has been read; a frame that does not decode from the screen is never collected.
  const fs::path frame_shots = kShots / "qr-frames";
  fs::remove_all(frame_shots);
  fs::create_directories(frame_shots);
  auto main_window = find_x11_window(app().display(), kMainTitle);
  ASSERT_TRUE(main_window.has_value());
  js("__t.press('暂停');");
  ASSERT_EQ(wait("return !!__t.button('继续');"), true);
  std::map<int, TransferFrame> frames;
  std::string session;
  int total = 0;
  const auto shown_index = [&] {
    auto text = js("return __t.q('.qr-progress-text').textContent;").get<std::string>();
    return std::stoi(text.substr(text.find(' ') + 1)) - 1;  // "第 {n} / {total} 帧 · {p}%"
  };
  for (int picture = 0; picture < 40 && (total == 0 || static_cast<int>(frames.size()) < total); ++picture) {
    const int index = shown_index();
    const fs::path shot_path = frame_shots / ("frame-" + std::to_string(index) + ".png");
    std::optional<TransferFrame> frame;
    // The picture is taken once the page has drawn the paused frame; it is read again until the
    // window shows it.
    ASSERT_TRUE(wait_until(
        [&] {
          app().execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
          if (run_tool(app().display(), {"import", "-window", std::to_string(main_window->id), shot_path.string()}) != 0) return false;
          auto texts = zbar_read(shot_path);
          if (texts.size() != 1) return false;
          frame = split_frame(texts[0]);
          return frame && frame->index == index;
        },
        std::chrono::seconds(20)))
        << "frame " << index << " does not read from the screen (" << shot_path << ")";
    if (total == 0) session = frame->session, total = frame->total;
    EXPECT_EQ(frame->session, session);
    EXPECT_EQ(frame->total, total);
    frames.emplace(frame->index, *frame);
    // On by one frame: resume, and pause again as soon as the counter moves.
    app().execute_async(R"JS(
      const done = arguments[0];
      const counter = () => document.querySelector('.qr-progress-text').textContent;
      const before = counter();
      window.__t.press('继续');
      const poll = setInterval(() => {
        if (counter() === before) return;
        clearInterval(poll);
        window.__t.press('暂停');
        done(true);
      }, 5);
    )JS");
  }
  ASSERT_GE(total, 2) << "the export fills several frames";
  ASSERT_EQ(static_cast<int>(frames.size()), total) << "every frame reads from the screen";
  // The drawing: a 320-pixel canvas in the two colours, level M, a quiet zone of two modules.
  EXPECT_EQ(first_picture.at("width"), 320);
  EXPECT_EQ(first_picture.at("height"), 320);
  EXPECT_EQ(first_picture.at("other"), 0) << "only #0F172A and #FFFFFF pixels";
  EXPECT_EQ(first_symbol->level, 'M');
  EXPECT_NEAR(first_symbol->left, 2 * first_symbol->module_pixels, 1.0);
  EXPECT_NEAR(320.0 / first_symbol->module_pixels, 17 + 4 * first_symbol->version + 4, 0.5);
  EXPECT_EQ(first_picture.at("session"), "会话 " + session);
  // The chunks join into the announced length and digest.
  std::string payload;
  for (int i = 0; i < total; ++i) {
    ASSERT_TRUE(frames.contains(i));
    EXPECT_EQ(frames[i].digest, frames[0].digest);
    EXPECT_EQ(frames[i].data_len, frames[0].data_len);
    if (i + 1 < total) {
      EXPECT_EQ(characters(frames[i].chunk), 800u) << "frame " << i;
    } else {
      EXPECT_LE(characters(frames[i].chunk), 800u);
    }
    payload += frames[i].chunk;
  }
  unsigned char sha[32];
  EVP_Digest(payload.data(), payload.size(), sha, nullptr, EVP_sha256(), nullptr);
  EXPECT_EQ(hex(sha, 16), frames[0].digest);
  EXPECT_EQ(characters(payload), frames[0].data_len);

  // It is the export file text exactly: two-space JSON with the keys in order and a final line
  // feed, whose ciphertext opens with the key and holds the stations and settings of the app.
  auto file = nlohmann::ordered_json::parse(payload);
  EXPECT_EQ(file.dump(2) + "\n", payload);
  std::vector<std::string> keys;
  for (const auto& item : file.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "app", "exportedAt", "warning", "salt", "iv", "ciphertext"}));
  EXPECT_EQ(file.at("schemaVersion"), 2);
  auto plain = decrypt_export(file, "QR7K2M");
  ASSERT_TRUE(plain.has_value()) << "the upper-cased key opens the export";
  EXPECT_FALSE(decrypt_export(file, "QR7K2N").has_value());
  auto document = Json::parse(*plain);
  EXPECT_EQ(document.at("schemaVersion"), 1);
  EXPECT_EQ(document.at("stations"), data.at("stations"));
  EXPECT_EQ(document.at("settings"), data.at("settings"));
  EXPECT_EQ(document.at("localStationReviews"), data.at("localStationReviews"));

  // Paused and restarted: the first frame stays on the canvas.
  ASSERT_EQ(wait("return !!__t.button('继续');"), true);
  js("__t.press('重新开始');");
  ASSERT_EQ(wait("return __t.q('.qr-progress-text').textContent.startsWith('第 1 / ');"), true);
  ASSERT_TRUE(wait_until([&] {
    auto symbol = decode_canvas(js(kReadQrCanvas));
    auto frame = symbol ? split_frame(symbol->text) : std::nullopt;
    return frame && frame->index == 0;
  }));
  EXPECT_EQ(js("return __t.q('.qr-progress-text').textContent;"),
            "第 1 / " + std::to_string(total) + " 帧 · " + std::to_string(std::lround(100.0 / total)) + "%");
  EXPECT_EQ(js("return !!__t.button('继续');"), true) << "restarting keeps the pause";
  shot("11-qr-export-dialog");

  js("__t.press('完成');");
  ASSERT_EQ(wait("return !__t.q('.qr-export-dialog');"), true);
}

// Records the window manager requests that GTK sends to the root window for changing a window's
// _NET_WM_STATE_ABOVE (there is no window manager in the test's display to carry them out).
class KeepAboveRequests {
 public:
  explicit KeepAboveRequests(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) return;
    state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    above_ = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
  }
  ~KeepAboveRequests() {
    if (display_) XCloseDisplay(display_);
  }
  KeepAboveRequests(const KeepAboveRequests&) = delete;
  KeepAboveRequests& operator=(const KeepAboveRequests&) = delete;

  bool ready() const { return display_ != nullptr; }

  // The last request for `window`: true to keep it above, false to stop; none when none came yet.
  std::optional<bool> last_for(unsigned long window) {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      const auto& message = event.xclient;
      if (event.type != ClientMessage || message.message_type != state_ || message.format != 32) continue;
      if (static_cast<Atom>(message.data.l[1]) != above_ && static_cast<Atom>(message.data.l[2]) != above_) continue;
      last_[message.window] = message.data.l[0] == 1;  // _NET_WM_STATE_ADD; 0 is _REMOVE
    }
    auto found = last_.find(window);
    if (found == last_.end()) return std::nullopt;
    return found->second;
  }

 private:
  Display* display_;
  Atom state_ = 0, above_ = 0;
  std::map<unsigned long, bool> last_;
};

fs::path autostart_entry(const AppSession& app) {
  return app.home().root() / "config" / "autostart" / "com.quibrelle.desktop.desktop";
}

TEST_F(MainWindow, SettingsChangedOnTheSettingsPageAreSavedAndApplied) {
  open_main();
  auto main_window = find_x11_window(app().display(), kMainTitle);
  ASSERT_TRUE(main_window.has_value());
  KeepAboveRequests above(app().display());
  ASSERT_TRUE(above.ready());
  open_settings();
  ASSERT_EQ(wait("return __t.q('.update-status').textContent.startsWith('当前已是最新版本');"), true)
      << js("return __t.q('.update-status').textContent;");
  EXPECT_EQ(js("return __t.q('.update-version').textContent;"), "当前版本：v0.3.24");
  EXPECT_EQ(js("return __t.q('.transparency-value').textContent;"), "18%");
  shot("11-settings");
  js("__t.q('.update-card').scrollIntoView({ block: 'end' });");
  shot("12-settings-data-and-update");
  js("__t.q('.settings-panel').scrollTop = 0;");

  const auto stored = [&] { return app_data().at("settings"); };
  const auto on = [&](const char* name) { return js("return __t.q('input[name=' + arguments[0] + ']').checked;", Json::array({name})); };
  const auto flip = [&](const char* name) {
    js("__t.q('input[name=' + arguments[0] + ']').closest('label').click();", Json::array({name}));
  };

  // Launch at login: the autostart entry goes and comes back with the switch.
  const fs::path entry = autostart_entry(app());
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry); }));
  EXPECT_EQ(on("autoLaunchEnabled"), true);
  flip("autoLaunchEnabled");
  EXPECT_EQ(on("autoLaunchEnabled"), false) << "the switch shows the change at once";
  ASSERT_TRUE(wait_until([&] { return !fs::exists(entry) && stored().at("autoLaunchEnabled") == false; }));
  flip("autoLaunchEnabled");
  ASSERT_TRUE(wait_until([&] { return fs::exists(entry) && stored().at("autoLaunchEnabled") == true; }));

  // The widget hides and shows again with its card. A window changes as soon as the setting is
  // applied, and the document holds the setting once it is saved, which may come a moment later.
  const auto stored_now = [&](const char* key, bool value) { return wait_until([&] { return stored().at(key) == value; }); };
  ASSERT_TRUE(await_mapped(app().display(), kWidgetTitle));
  flip("widgetEnabled");
  ASSERT_TRUE(await_mapped(app().display(), kWidgetTitle, false));
  EXPECT_TRUE(stored_now("widgetEnabled", false));
  js("__t.q('[data-setting=widgetEnabled]').click();");
  ASSERT_TRUE(await_mapped(app().display(), kWidgetTitle));
  EXPECT_TRUE(stored_now("widgetEnabled", true));

  // Always on top, from the header's pin while the settings page is open.
  js("__t.press('取消置顶');");
  ASSERT_TRUE(wait_until([&] { return above.last_for(main_window->id) == false; }));
  ASSERT_EQ(wait("return !!__t.button('窗口置顶');"), true);
  EXPECT_TRUE(stored_now("alwaysOnTop", false));
  js("__t.press('窗口置顶');");
  ASSERT_TRUE(wait_until([&] { return above.last_for(main_window->id) == true; }));
  EXPECT_TRUE(stored_now("alwaysOnTop", true));

  // The number fields and the slider, typed and stepped with the keyboard one change after the
  // other as a person makes them, are stored as the page shows them.
  const auto stored_as = [&](const char* key, const Json& value) {
    return wait_until([&] {
      auto now = stored().at(key);
      return value.is_number_float() ? std::abs(now.get<double>() - value.get<double>()) < 1e-9 : now == value;
    });
  };
  type_keys("input[name=refreshConcurrency]", "25");
  ASSERT_TRUE(stored_as("refreshConcurrency", 10));
  ASSERT_EQ(wait("return __t.q('input[name=refreshConcurrency]').value === '10';"), true);
  type_keys("input[name=globalRefreshIntervalSec]", "60");
  ASSERT_TRUE(stored_as("globalRefreshIntervalSec", 60));
  type_keys("input[name=statsRangeHours]", "48");
  ASSERT_TRUE(stored_as("statsRangeHours", 48));
  for (int percent = 19; percent <= 22; ++percent) {
    press_key("input[name=transparency]", "\uE014");  // arrow right: one step
    ASSERT_TRUE(stored_as("opacity", 1 - percent / 100.0)) << percent;
  }
  ASSERT_EQ(wait("return __t.q('.transparency-value').textContent === '22%';"), true);
  flip("widgetAutoHideEnabled");
  ASSERT_TRUE(stored_as("widgetAutoHideEnabled", true));
  flip("lowBalancePopupEnabled");
  ASSERT_TRUE(stored_as("lowBalancePopupEnabled", true));
  shot("13-settings-changed");

  // A fractional interval is refused by the core: the field returns to the stored whole number.
  type_keys("input[name=globalRefreshIntervalSec]", "30.5");
  ASSERT_EQ(wait("return __t.q('input[name=globalRefreshIntervalSec]').value !== '30.5';"), true);
  const auto interval = stored().at("globalRefreshIntervalSec");
  ASSERT_TRUE(interval.is_number_unsigned()) << interval.dump();
  EXPECT_EQ(wait("return __t.q('input[name=globalRefreshIntervalSec]').value === '" + interval.dump() + "';"), true);

  auto loaded = load_data(app().home().root() / "data" / "com.quibrelle.desktop" / "quibrelle.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& settings = loaded->app_data.settings;
  EXPECT_EQ(settings.refreshConcurrency, 10u);
  EXPECT_EQ(settings.globalRefreshIntervalSec, interval.get<std::uint64_t>());
  EXPECT_EQ(settings.statsRangeHours, 48u);
  EXPECT_NEAR(settings.opacity, 0.78, 1e-9);
  EXPECT_TRUE(settings.widgetAutoHideEnabled);
  EXPECT_TRUE(settings.lowBalancePopupEnabled);
  EXPECT_TRUE(settings.alwaysOnTop);
  EXPECT_TRUE(settings.widgetEnabled);
  EXPECT_TRUE(settings.autoLaunchEnabled);
}

TEST_F(MainWindow, CheckForUpdatesWithANewerManifestShowsTheUpdateWindow) {
  const std::string update_title = "Quibrelle · 更新提醒";
  open_main();
  open_settings();
  // The silent check at start finds the running version the latest.
  ASSERT_EQ(wait("return __t.q('.update-status').textContent === '当前已是最新版本 v0.3.24。';"), true)
      << js("return __t.q('.update-status').textContent;");
  EXPECT_EQ(js("return __t.all('.update-card button').map((b) => b.textContent);"), Json::array({"检查更新"}));
  EXPECT_FALSE(window_mapped(app().display(), update_title));

  fakes::VendorManifest manifest;
  manifest.latestVersion = "0.4.0";
  manifest.fallbackReleaseUrl = "https://mirror.quibrelle.example/releases/latest";
  manifest.notes = fakes::VendorJson::array({"新的设置页"});
  // Every check made at start (the core's, the widget's, the main page's) has been answered.
  ASSERT_TRUE(wait_until([&] { return vendor_.server().count(FakeVendor::kVersion) >= 3; }));
  const auto before = vendor_.server().count(FakeVendor::kVersion);
  vendor_.set_manifest(manifest);

  js("__t.press('检查更新');");
  ASSERT_TRUE(await_mapped(app().display(), update_title)) << "the update window opens";
  EXPECT_EQ(vendor_.server().count(FakeVendor::kVersion), before + 1);
  ASSERT_EQ(wait("return __t.q('.update-status').textContent === '发现新版本 v0.4.0，启动时会弹窗提醒。';"), true);
  EXPECT_EQ(js("return __t.all('.update-card button').map((b) => b.textContent);"),
            Json::array({"前往更新", "备用链接", "检查更新"}));
  auto payload = invoke("get_update_window_payload");
  ASSERT_TRUE(payload.contains("ok")) << payload.dump();
  EXPECT_EQ(payload["ok"].at("mode"), "available");
  EXPECT_EQ(payload["ok"].at("latestVersion"), "0.4.0");
  EXPECT_EQ(payload["ok"].at("primaryUpdateLink"), manifest.releaseUrl);
  EXPECT_EQ(payload["ok"].at("fallbackUpdateLink"), *manifest.fallbackReleaseUrl);
  js("__t.q('.update-card').scrollIntoView({ block: 'end' });");
  shot("14-settings-update-available");
}

}  // namespace
}  // namespace quibrelle::gui
