// A station's review as a person writes it in the real main window against a loopback vendor
// service: a reply that stalls after its head ends in the time-out message with nothing stored;
// an accepted review reaches the vendor once, with the client identity, and from then on the
// station's review page shows the stored record with the form closed. Screenshots of each state go
// under the build folder.
#include <gtest/gtest.h>

#include <memory>

#include "core/store/data.hpp"
#include "fakes/fake_vendor.hpp"
#include "gui_session.hpp"

namespace quibrelle::gui {
namespace {

namespace fs = std::filesystem;
using fakes::FakeVendor;

const fs::path kOut = QUIBRELLE_GUI_OUT_DIR;
const fs::path kShots = kOut / "screenshots" / "station-review";

// Page helpers, defined once per page load; every script below starts with them.
const std::string kHelpers = R"JS(
  window.__r = window.__r || {
    q: (selector) => document.querySelector(selector),
    text: (selector) => document.querySelector(selector)?.textContent ?? null,
    button(name) {
      return [...document.querySelectorAll('button')].find(
        (b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name);
    },
    press(name) {
      const button = window.__r.button(name);
      if (!button) throw new Error('no button ' + name);
      button.click();
    },
  };
)JS";

class StationReview : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(kShots);
    AppSession::Options options;
    options.binary = QUIBRELLE_APP_BINARY;
    options.log_dir = kOut / "station-review";
    fs::create_directories(options.log_dir);
    options.env = {"QUIBRELLE_TEST_VENDOR_BASE_URL=" + vendor_.origin()};
    app_ = std::make_unique<AppSession>(options);
  }

  AppSession& app() { return *app_; }
  Json js(const std::string& script, const Json& args = Json::array()) { return app().execute(kHelpers + script, args); }
  // Asks again until the script gives something other than null or false; the last answer.
  Json wait(const std::string& script, const Json& args = Json::array()) {
    Json last;
    wait_until([&] {
      last = js(script, args);
      return !last.is_null() && last != false;
    });
    return last;
  }
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return app().execute_async(kInvoke, Json::array({command, args}));
  }

  void shot(const std::string& name) { screenshot_page_at_rest(app(), kShots / (name + ".png")); }

  std::string add_station(const std::string& name, const std::string& base_url) {
    Json station = {{"id", ""},           {"name", name},         {"baseUrl", base_url},  {"cookie", "session=gui-review"},
                    {"newApiUser", "7"},  {"authMode", "manual"}, {"loginUsername", ""},   {"loginPassword", ""},
                    {"stationType", "newapi"}, {"enabled", true}, {"refreshIntervalSec", 180},
                    {"lowBalanceThreshold", 5}, {"changeThreshold", 2}, {"createdAt", 0}, {"updatedAt", 0}};
    auto added = invoke("add_station", {{"station", station}});
    EXPECT_TRUE(added.contains("ok")) << added.dump();
    if (!added.contains("ok")) return {};
    for (const auto& s : added["ok"]["stations"]) {
      if (s.at("name") == name) return s.at("id");
    }
    return {};
  }

  // From the overview: the station's detail, then its review page with an open form.
  void open_review_page(const std::string& id) {
    ASSERT_EQ(wait("const c = document.querySelector('.station-grid [data-station-id=\"' + arguments[0] + '\"]');"
                   "if (c) c.click(); return !!__r.q('.station-detail');",
                   Json::array({id})),
              true);
    js("__r.press('评价站点');");
    ASSERT_EQ(wait("return !!__r.q('.review-panel .submit-review');"), true);
  }

  // POSTs to the review address that carry `base_url`.
  std::size_t review_posts(const std::string& base_url) {
    std::size_t n = 0;
    for (const auto& request : vendor_.server().requests_to(FakeVendor::kReviewSubmit)) {
      if (request.method != "POST") continue;
      auto body = fakes::VendorJson::parse(request.body, nullptr, false);
      if (!body.is_discarded() && body.value("baseUrl", "") == base_url) ++n;
    }
    return n;
  }

  FakeVendor vendor_;
  std::unique_ptr<AppSession> app_;
};

TEST_F(StationReview, AReviewReachesTheVendorOnceAndThePanelThenShowsTheStoredRecord) {
  ASSERT_TRUE(wait_until([&] {
    try {
      return app().switch_to_title(kWidgetTitle) && invoke("show_main_window").contains("ok");
    } catch (const WebDriverError&) {
      return false;
    }
  }));
  ASSERT_TRUE(await_mapped(app().display(), kMainTitle));
  ASSERT_TRUE(app().open_view(kMainTitle));
  const std::string slow_url = "https://slow-relay.example.com";
  const std::string good_url = "https://good-relay.example.com";
  auto slow_id = add_station("迟缓中转", slow_url);
  auto good_id = add_station("优选中转", good_url);
  ASSERT_FALSE(slow_id.empty());
  ASSERT_FALSE(good_id.empty());

  // A vendor that sends its reply head and then nothing: the page's time-out covers the body, the
  // form stays open and no record is stored.
  vendor_.set_reply(FakeVendor::kReviewSubmit, [] {
    auto reply = fakes::Reply::json("");
    reply.stall_body = true;
    return reply;
  }());
  open_review_page(slow_id);
  // As a person does it: the text is in the form (its counter says so) before the button is pressed.
  app().type_into("textarea", "响应一直很慢，偶尔超时");
  ASSERT_EQ(wait("return __r.text('.review-counter') === '11/120';"), true)
      << "counter " << js("return __r.text('.review-counter');").dump() << ", field "
      << js("return __r.q('textarea').value;").dump();
  js("__r.q('.submit-review').click();");
  EXPECT_EQ(wait("return __r.text('.review-error');"), "连接评价服务超时，请稍后重试。");
  EXPECT_EQ(js("return __r.text('.submit-review');"), "提交评价");
  EXPECT_EQ(js("return __r.q('textarea').value;"), "响应一直很慢，偶尔超时") << "the draft stays";
  EXPECT_EQ(review_posts(slow_url), 1u);
  shot("01-timed-out");
  vendor_.set_reply(FakeVendor::kReviewSubmit, std::nullopt);
  js("__r.press('返回站点');");
  ASSERT_EQ(wait("return !!__r.q('.station-detail');"), true);
  js("__r.press('总览');");

  // The good station: four stars and a text with white space around it.
  open_review_page(good_id);
  EXPECT_EQ(js("return __r.text('.main-title');"), "站点评价");
  EXPECT_EQ(js("return __r.text('.review-rating-label');"), "夯爆了");
  EXPECT_EQ(js("return __r.text('.review-counter');"), "0/120");
  shot("02-open-form");
  js("__r.press('顶级（4 星）');");
  app().type_into("textarea", "  稳定，响应快，价格合适  ");
  EXPECT_EQ(js("return __r.text('.review-counter');"), "15/120");
  shot("03-draft");
  js("__r.q('.submit-review').click();");

  // Back on the detail, whose review prompt is gone, once the record is stored.
  ASSERT_EQ(wait("return !!__r.q('.station-detail') && !__r.q('.review-panel');"), true);
  ASSERT_EQ(wait("return ![...document.querySelectorAll('.station-detail button')].some((b) => b.textContent.includes('去评价'));"),
            true);
  auto reviews = vendor_.reviews();
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].stationName, "优选中转");
  EXPECT_EQ(reviews[0].baseUrl, good_url);
  EXPECT_EQ(reviews[0].stationType, "newapi");
  EXPECT_EQ(reviews[0].rating, 4);
  EXPECT_EQ(reviews[0].content, "稳定，响应快，价格合适");
  EXPECT_EQ(reviews[0].clientVersion, "0.3.24");
  EXPECT_EQ(reviews[0].source, "linux");
  auto uuid = invoke("get_machine_uuid");
  ASSERT_TRUE(uuid.contains("ok")) << uuid.dump();
  EXPECT_EQ(reviews[0].machineUuid, uuid["ok"].get<std::string>());

  // Opened again: the stored record, and a form that cannot send.
  js("__r.press('评价站点');");
  ASSERT_EQ(wait("return !!__r.q('.review-submitted');"), true);
  EXPECT_EQ(js("return __r.text('.review-submitted-rating');"), "评分：顶级(4 星)");
  EXPECT_EQ(js("return __r.text('.review-submitted-content');"), "稳定，响应快，价格合适");
  EXPECT_EQ(js("return /^提交时间：.*\\d\\d:\\d\\d$/.test(__r.text('.review-submitted-time'));"), true);
  EXPECT_EQ(js("return __r.text('.submit-review');"), "已提交");
  EXPECT_EQ(js("return __r.q('.submit-review').disabled && __r.q('textarea').disabled;"), true);
  shot("04-submitted");
  js("__r.q('.submit-review').click();");
  EXPECT_EQ(review_posts(good_url), 1u) << "the review reached the vendor once";
  EXPECT_EQ(vendor_.reviews().size(), 1u);

  // The record is in the data file, under the station's id.
  auto loaded = load_data(app().home().root() / "data" / "com.quibrelle.desktop" / "quibrelle.json");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const auto& stored = loaded->app_data.localStationReviews;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].stationId, good_id);
  EXPECT_EQ(stored[0].rating, 4);
  EXPECT_EQ(stored[0].content, "稳定，响应快，价格合适");
  EXPECT_GT(stored[0].submittedAt, 0);
}

}  // namespace
}  // namespace quibrelle::gui
