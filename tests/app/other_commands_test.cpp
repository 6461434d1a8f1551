// The review record checks, the stand-alone New API login, and quitting.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

// Sends commands with JSON arguments through the fixture and reads the JSON reply or the error
// text. The review tests look at the stored records and the count of file saves as well, which
// shows that a refused review leaves nothing behind. The login tests compare what the fake client
// received with what came back. The exit tests hold the data lock on a second thread and wait for
// a signal that it is held before they ask for the exit, so the two really compete.
SaveStationReviewRecordInput review(std::string content, int rating = 5, std::string id = "s1",
                                    std::string url = "https://a.example.com/path") {
  SaveStationReviewRecordInput in;
  in.stationId = std::move(id);
  in.stationName = " A ";
  in.stationType = " newapi ";
  in.baseUrl = std::move(url);
  in.rating = rating;
  in.content = std::move(content);
  return in;
}

// n counts copies of the unit, not bytes: repeat("好", 120) is 120 characters but 360 bytes in
// UTF-8. Zero or a negative n gives an empty string.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

struct ReviewCase {
  const char* name;
  SaveStationReviewRecordInput input;
  const char* error;  // nullptr: accepted
};

TEST(ReviewRecord, ChecksInOrderCountingCharactersNotBytes) {
  // Three Chinese characters are 9 bytes and would pass a minimum of 4 bytes; 120 of them are 360
  // bytes and would fail a maximum of 120. The padded case has six characters before trimming and
  // three after, so the ideographic space must be trimmed too. The case with the blank id also has
  // a short content, a rating of 0 and an empty address, and still reports the id, which fixes
  // that check as the first.
  const ReviewCase cases[] = {
      {"four Chinese characters", review("很好用的"), nullptr},
      {"three Chinese characters", review("很好用"), "评价内容至少需要 4 个字符。"},
      {"blank", review("   "), "评价内容至少需要 4 个字符。"},
      {"padded three", review("\u3000很好用 \n"), "评价内容至少需要 4 个字符。"},
      {"120 characters", review(repeat("好", 120)), nullptr},
      {"121 characters", review(repeat("好", 121)), "评价内容请控制在 120 个字符以内。"},
      {"121 emoji", review(repeat("\U0001F600", 121)), "评价内容请控制在 120 个字符以内。"},
      {"rating 0", review("good station", 0), "评分必须在 1 到 5 星之间。"},
      {"rating 6", review("good station", 6), "评分必须在 1 到 5 星之间。"},
      {"rating 1", review("good station", 1), nullptr},
      {"blank id before address", review("x", 0, "  ", ""), "缺少中转站 ID，无法保存本机评价记录。"},
      {"blank address", review("good station", 5, "s1", " / "), "缺少中转站地址，无法保存本机评价记录。"},
  };
  for (const auto& c : cases) {
    // A new fixture per case, because the accepted cases share the id "s1" and a second one in the
    // same document would be refused as a duplicate.
    AppFixture app;
    auto reply = app.call("save_station_review_record", {{"input", to_json(c.input)}});
    if (c.error) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
      EXPECT_TRUE(app.data().localStationReviews.empty());
      EXPECT_EQ(app.file.count(), 0u);
    } else {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(app.data().localStationReviews.size(), 1u);
    }
  }
}

TEST(ReviewRecord, StoresTheTrimmedRecordWithTheReducedAddress) {
  AppFixture app;
  ASSERT_TRUE(app.call("save_station_review_record", {{"input", to_json(review("  不错的站点  ", 4))}}));
  // Copied, not bound by reference, so the checks below do not depend on how long the result of
  // data() lives.
  const auto record = app.data().localStationReviews.at(0);
  EXPECT_EQ(record.stationId, "s1");
  EXPECT_EQ(record.stationName, "A");
  EXPECT_EQ(record.stationType, "newapi");
  EXPECT_EQ(record.baseUrl, "https://a.example.com");
  EXPECT_EQ(record.content, "不错的站点");
  EXPECT_EQ(record.rating, 4);
  EXPECT_EQ(record.submittedAt, app.clock_now);
  EXPECT_EQ(app.events->names(), std::vector<std::string>{"stations-changed"});
}

TEST(ReviewRecord, OnePerStationByIdOrByAddress) {
  AppFixture app;
  ASSERT_TRUE(app.call("save_station_review_record", {{"input", to_json(review("first review"))}}));
  const char* duplicate = "当前设备已经提交过该中转站评价，不能重复提交。";
  // Same id with a different address: the id alone is enough for a refusal.
  auto same_id = app.call("save_station_review_record",
                          {{"input", to_json(review("second review", 5, "s1", "https://b.example.com"))}});
  ASSERT_FALSE(same_id);
  EXPECT_EQ(same_id.error(), duplicate);
  auto same_address = app.call("save_station_review_record",
                               {{"input", to_json(review("second review", 5, "s2", "https://a.example.com/other"))}});
  ASSERT_FALSE(same_address);
  EXPECT_EQ(same_address.error(), duplicate);
  ASSERT_TRUE(app.call("save_station_review_record",
                       {{"input", to_json(review("another station", 5, "s3", "https://c.example.com"))}}));
  EXPECT_EQ(app.data().localStationReviews.size(), 2u);
}

TEST(ReviewRecord, FailedSaveStoresNothingSoARetryIsNoDuplicate) {
  AppFixture app;
  app.file.failure = "disk full";
  auto reply = app.call("save_station_review_record", {{"input", to_json(review("first review"))}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "disk full");
  // Had the record stayed in memory after the failed save, the retry below would be refused as a
  // duplicate of "s1".
  EXPECT_TRUE(app.data().localStationReviews.empty());
  app.file.failure.reset();
  EXPECT_TRUE(app.call("save_station_review_record", {{"input", to_json(review("first review"))}}));
}

TEST(ReviewRecord, RatingMustBeAWholeNumber) {
  AppFixture app;
  Json input = to_json(review("good station"));
  // 3.0 lies within 1 to 5 but is a floating-point JSON number, so it is refused while the
  // arguments are decoded, before the range check, as the error prefix shows.
  input["rating"] = 3.0;
  auto reply = app.call("save_station_review_record", {{"input", input}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("invalid args `input` for command `save_station_review_record`: "));
}

TEST(LoginNewApi, NormalisesTheAddressAndCleansTheCookieWithoutStoringAnything) {
  AppFixture app;
  NewApiLoginInput in{" relay.example.com/login ", " user ", " pass "};
  auto reply = app.call("login_newapi", {{"input", to_json(in)}});
  ASSERT_TRUE(reply) << reply.error();
  // The cookie has lost the trailing space that came from the user name, while the username in the
  // reply keeps it.
  EXPECT_EQ(*reply, (Json{{"cookie", "session=fresh- user"}, {"newApiUser", "42"}, {"username", "name- user "}}));
  EXPECT_EQ(app.client->logins, std::vector<std::string>{"newapi https://relay.example.com  user "});
  EXPECT_EQ(app.file.count(), 0u);
  EXPECT_TRUE(app.events->events.empty());
}

TEST(LoginNewApi, PassesAddressAndLoginErrorsOn) {
  AppFixture app;
  auto bad = app.call("login_newapi", {{"input", to_json(NewApiLoginInput{"ftp://x", "u", "p"})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "仅支持 http 或 https 链接");
  // The address is checked first, so a refused one does not reach the client.
  EXPECT_TRUE(app.client->logins.empty());
  app.client->fail_login = "登录失败: HTTP 401";
  auto refused = app.call("login_newapi", {{"input", to_json(NewApiLoginInput{"https://x.example.com", "u", "p"})}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "登录失败: HTTP 401");
}

TEST(RequestAppExit, WaitsForASaveUnderWayThenExitsWithZero) {
  AppFixture app;
  std::atomic<bool> saving{true};
  std::atomic<bool> exited_while_saving{false};
  // Samples the flag at the moment of the exit: true would mean that the exit did not wait for the
  // lock.
  app.exit->on_exit = [&] { exited_while_saving = saving.load(); };
  std::mutex started_mutex;
  std::condition_variable started_cv;
  bool started = false;
  std::thread save([&] {
    // Taken before started is set and held to the end of the lambda, so the main thread goes on
    // only once the lock is in use.
    auto data = app.state->data.lock();
    {
      std::lock_guard lock(started_mutex);
      started = true;
    }
    started_cv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Cleared while the lock is still held, so whoever gets the lock next is sure to read false.
    saving = false;
  });
  {
    std::unique_lock lock(started_mutex);
    // The predicate covers a spurious wake-up and a notification sent before this wait began.
    started_cv.wait(lock, [&] { return started; });
  }
  auto reply = app.call("request_app_exit");
  save.join();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_null());
  EXPECT_EQ(app.exit->calls, 1);
  EXPECT_EQ(app.exit->status, 0);
  EXPECT_FALSE(exited_while_saving);
  EXPECT_TRUE(app.call("get_app_data")) << "the data lock is free again after a returning exit";
}

TEST(RequestAppExit, GivesUpWaitingAfterTheLimit) {
  AppFixture app;
  // Shortens the limit so the test ends quickly; the other thread does not let go of the lock
  // until after the exit has been checked.
  app.env->exit_save_wait = std::chrono::milliseconds(20);
  std::promise<void> release;
  std::promise<void> holding;
  std::thread stuck([&] {
    auto data = app.state->data.lock();
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  ASSERT_TRUE(app.call("request_app_exit"));
  EXPECT_EQ(app.exit->calls, 1);
  EXPECT_EQ(app.exit->status, 0);
  // Must come before the join, since the thread waits for this promise and the join would
  // otherwise block for good.
  release.set_value();
  stuck.join();
}

}  // namespace
}  // namespace quibrelle::test
