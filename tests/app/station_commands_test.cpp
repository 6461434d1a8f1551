// add_station, update_station, delete_station and reorder_stations, with a fake login and a fake
// data file writer.
#include <gtest/gtest.h>

#include "app_fakes.hpp"

namespace quibrelle::test {
namespace {

// Wraps the station under the argument name that both the add and the update command read.
Json station_arg(const Station& s) { return Json{{"station", to_json(s)}}; }

// Keeps the list's order and any repeated ids, so one comparison checks place, number and identity
// together.
std::vector<std::string> ids_of(const AppData& data) {
  std::vector<std::string> ids;
  for (auto& s : data.stations) ids.push_back(s.id);
  return ids;
}

BalanceSnapshot snapshot_for(std::string id) {
  BalanceSnapshot s;
  s.stationId = std::move(id);
  s.status = "success";
  return s;
}

// The time doubles as a mark by which a test can tell which of several points was left.
BalanceHistoryPoint point_for(std::string id, std::int64_t at) {
  BalanceHistoryPoint p;
  p.stationId = std::move(id);
  p.fetchedAt = at;
  return p;
}

LocalStationReviewRecord review_for(std::string id, std::string url, int rating) {
  LocalStationReviewRecord r;
  r.stationId = std::move(id);
  r.baseUrl = std::move(url);
  r.rating = rating;
  return r;
}

AppData with_stations(std::vector<std::string> ids) {
  AppData data;
  for (auto& id : ids) data.stations.push_back(make_station(id, "https://" + id + ".example.com"));
  return data;
}

// Follows one untidy station through the whole command: the fields are cleaned, an id and both
// times are set, the data is saved, the pages are told and the full data is sent back. No login
// happens in manual mode.
TEST(AddStation, ManualNewApiStationIsCleanedStampedAndSaved) {
  AppFixture app;
  Station s = make_station("");
  s.baseUrl = "  a.example.com/console?x=1 ";
  // The value is written as in a copied curl command. The -b, the quotes and the Path attribute
  // go, and the bare session=abc123 is left.
  s.cookie = "  -b 'session=abc123; Path=/' ";
  s.newApiUser = " 7 ";
  s.authMode = "";
  s.loginUsername = "  bob ";
  // A manual station does not log in, so the password is dropped instead of being stored.
  s.loginPassword = "typed";
  s.name = " spaced ";
  auto reply = app.call("add_station", station_arg(s));
  ASSERT_TRUE(reply) << reply.error();
  AppData data = app.data();
  ASSERT_EQ(data.stations.size(), 1u);
  const Station& stored = data.stations[0];
  // An empty id is replaced by a new one; the next test shows that an id sent by the page is kept.
  EXPECT_EQ(stored.id, "new-1");
  EXPECT_EQ(stored.baseUrl, "https://a.example.com");
  EXPECT_EQ(stored.cookie, "session=abc123");
  EXPECT_EQ(stored.newApiUser, "7");
  EXPECT_EQ(stored.authMode, "manual");
  EXPECT_EQ(stored.loginUsername, "bob");
  EXPECT_EQ(stored.loginPassword, "");
  EXPECT_EQ(stored.name, " spaced ") << "the name is stored as sent";
  EXPECT_EQ(stored.createdAt, app.clock_now);
  EXPECT_EQ(stored.updatedAt, app.clock_now);
  EXPECT_EQ(*reply, to_json(data));
  EXPECT_EQ(app.file.count(), 1u);
  // The writer got the same data that the app now holds, so memory and file agree.
  EXPECT_EQ(app.file.saves.back(), data);
  EXPECT_EQ(app.events->names(), std::vector<std::string>{"stations-changed"});
  EXPECT_TRUE(app.client->logins.empty());
}

TEST(AddStation, ManualSub2ApiStationKeepsTheTokenAndNoUser) {
  AppFixture app;
  Station s = make_station("given-id");
  s.stationType = " sub2api ";
  s.cookie = " 'Bearer tok-123' ";
  // This type of station works with the token alone, so the user is cleared even though the page
  // sent one.
  s.newApiUser = "99";
  ASSERT_TRUE(app.call("add_station", station_arg(s)));
  const Station stored = app.data().stations.at(0);
  EXPECT_EQ(stored.id, "given-id");
  EXPECT_EQ(stored.stationType, "sub2api");
  EXPECT_EQ(stored.cookie, "tok-123");
  EXPECT_EQ(stored.newApiUser, "");
}

TEST(AddStation, LoginModeLogsInAndStoresTheFreshCredentials) {
  AppFixture app;
  Station s = make_station("");
  s.authMode = " login ";
  s.loginUsername = " alice ";
  s.loginPassword = " secret ";
  // Has to be replaced: in login mode the credentials come from the login, not from the page.
  s.cookie = "stale";
  ASSERT_TRUE(app.call("add_station", station_arg(s)));
  const Station stored = app.data().stations.at(0);
  // The user name is trimmed before the login, so it is sent and stored without its spaces, while
  // the password below keeps its own.
  ASSERT_EQ(app.client->logins, std::vector<std::string>{"newapi https://a.example.com alice"});
  EXPECT_EQ(stored.cookie, "session=fresh-alice");
  EXPECT_EQ(stored.newApiUser, "42");
  EXPECT_EQ(stored.loginPassword, " secret ") << "the password is kept as typed";
  EXPECT_EQ(stored.authMode, "login");
}

// One way to make a good station unacceptable. edit is applied to a fresh station, so each case
// differs from a valid one just by what it changes.
struct RefusedAdd {
  const char* name;
  std::function<void(Station&)> edit;
  std::string error;
};

TEST(AddStation, RefusalsStoreNothing) {
  // The third case is wrong twice, in type and in address, and expects the type's message, which
  // fixes the order of the two checks.
  const RefusedAdd cases[] = {
      {"empty password", [](Station& s) { s.authMode = "login"; s.loginUsername = "u"; s.loginPassword = ""; },
       "请输入登录账号和密码"},
      {"blank user", [](Station& s) { s.authMode = "login"; s.loginUsername = "  "; s.loginPassword = "p"; },
       "请输入登录账号和密码"},
      {"bad type before bad address", [](Station& s) { s.stationType = "openai"; s.baseUrl = ""; },
       "站点类型不支持（仅支持 NewAPI / Sub2API / DeepSeek）"},
      {"empty address", [](Station& s) { s.baseUrl = "  "; }, "请输入站点地址"},
  };
  for (const auto& c : cases) {
    // A new app for each case, so the zero saves and events belong to that case alone.
    AppFixture app;
    Station s = make_station("");
    c.edit(s);
    auto reply = app.call("add_station", station_arg(s));
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name;
    EXPECT_TRUE(app.data().stations.empty());
    EXPECT_EQ(app.file.count(), 0u);
    EXPECT_TRUE(app.events->events.empty());
  }
}

TEST(AddStation, FailedLoginStoresNothing) {
  AppFixture app;
  app.client->fail_login = "登录失败：HTTP 401";
  Station s = make_station("");
  s.authMode = "login";
  s.loginUsername = "u";
  s.loginPassword = "p";
  auto reply = app.call("add_station", station_arg(s));
  ASSERT_FALSE(reply);
  // The login's own text reaches the page unchanged, since it says why the site turned the user
  // away.
  EXPECT_EQ(reply.error(), "登录失败：HTTP 401");
  EXPECT_TRUE(app.data().stations.empty());
}

// The new station must not stay in memory when the file could not be written. If it did, the retry
// would leave three stations instead of two, and the page would show one that is gone after a
// restart.
TEST(AddStation, FailedSaveLeavesDataAsBeforeSoARetryAddsOnce) {
  AppFixture app(with_stations({"a"}));
  app.file.failure = "写入数据文件失败: disk full";
  Station s = make_station("");
  auto reply = app.call("add_station", station_arg(s));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "写入数据文件失败: disk full");
  EXPECT_EQ(ids_of(app.data()), std::vector<std::string>{"a"});
  // The pages are told after a successful save, so a failed one sends no event.
  EXPECT_TRUE(app.events->events.empty());
  app.file.failure.reset();
  ASSERT_TRUE(app.call("add_station", station_arg(s)));
  EXPECT_EQ(app.data().stations.size(), 2u);
}

// Two adds at once on the same data. If each worked on its own copy and stored it without regard
// to the other, one station would be lost while both calls reported success.
TEST(AddStation, ConcurrentAddsBothLand) {
  AppFixture app;
  std::vector<std::thread> threads;
  // Atomic because both threads may raise it at the same moment.
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      if (app.call("add_station", station_arg(make_station("")))) ++ok;
    });
  }
  // The threads use app and ok by reference, so they have to end before the results are read and
  // before those go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(app.data().stations.size(), 2u);
}

// An update does not add what it cannot find. The unknown id is refused before anything is saved
// or announced, and an empty list behaves the same way.
TEST(UpdateStation, UnknownIdIsAnErrorAndChangesNothing) {
  AppFixture app(with_stations({"a"}));
  const AppData before = app.data();
  auto reply = app.call("update_station", station_arg(make_station("zzz")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "未找到中转站");
  EXPECT_EQ(app.data(), before);
  EXPECT_EQ(app.file.count(), 0u);
  EXPECT_TRUE(app.events->events.empty());
  AppFixture empty;
  EXPECT_FALSE(empty.call("update_station", station_arg(make_station("a"))));
}

TEST(UpdateStation, EmptyTypeAndModeKeepTheStoredOnesAndThePlaceInTheList) {
  AppData data = with_stations({"a", "b", "c"});
  data.stations[1].stationType = "sub2api";
  data.stations[1].authMode = "manual";
  data.stations[1].createdAt = 5;
  data.snapshots.push_back(snapshot_for("b"));
  AppFixture app(data);
  // Starts as a copy of the stored station, so the fields that are not changed below are sent just
  // as they were.
  Station edit = data.stations[1];
  // A blank type falls back to the stored sub2api, and the cleaning then goes by that type. That
  // is why the Bearer prefix is taken off the cookie and the user is emptied further down.
  edit.stationType = " ";
  edit.authMode = "";
  edit.name = "renamed";
  edit.cookie = "Bearer  t2 ";
  edit.newApiUser = "x";
  edit.loginPassword = "will go";
  edit.createdAt = 77;
  edit.baseUrl = "https://moved.example.com/path";
  // The clock moves on so that the new update time cannot be mistaken for an older one.
  app.clock_now += 10;
  ASSERT_TRUE(app.call("update_station", station_arg(edit)));
  AppData after = app.data();
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"a", "b", "c"}));
  const Station& b = after.stations[1];
  EXPECT_EQ(b.stationType, "sub2api");
  EXPECT_EQ(b.authMode, "manual");
  EXPECT_EQ(b.name, "renamed");
  EXPECT_EQ(b.cookie, "t2");
  EXPECT_EQ(b.newApiUser, "");
  EXPECT_EQ(b.loginPassword, "");
  EXPECT_EQ(b.baseUrl, "https://moved.example.com");
  EXPECT_EQ(b.createdAt, 77) << "taken as the page sent it";
  EXPECT_EQ(b.updatedAt, app.clock_now);
  EXPECT_EQ(after.snapshots.size(), 1u) << "the snapshot is not touched";
  EXPECT_EQ(app.events->names(), std::vector<std::string>{"stations-changed"});
}

TEST(UpdateStation, LoginStationLogsInOnEveryUpdate) {
  AppData data = with_stations({"a"});
  data.stations[0].authMode = "login";
  data.stations[0].loginUsername = "u";
  data.stations[0].loginPassword = "p";
  AppFixture app(data);
  Station edit = data.stations[0];
  edit.name = "only the name";
  // The same edit is sent twice and just the name differs from the stored station, yet each call
  // logs in. Nothing is compared to save a login.
  ASSERT_TRUE(app.call("update_station", station_arg(edit)));
  ASSERT_TRUE(app.call("update_station", station_arg(edit)));
  EXPECT_EQ(app.client->logins.size(), 2u);
  EXPECT_EQ(app.data().stations[0].cookie, "session=fresh-u");
  app.client->fail_login = "账号或密码错误";
  // Taken after the two good updates, so the failed third one is measured against their result,
  // fresh cookie included.
  const AppData before = app.data();
  auto reply = app.call("update_station", station_arg(edit));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "账号或密码错误");
  EXPECT_EQ(app.data(), before);
}

// An edit lets the scheduler log a station in again after the site refused its login; a refused
// edit (its login fails) leaves the memory as it was.
TEST(UpdateStation, ForgetsARefusedLogin) {
  AppData data;
  data.stations.push_back(make_station("s"));
  data.stations[0].authMode = "login";
  data.stations[0].loginUsername = "u";
  data.stations[0].loginPassword = "p";
  AppFixture app(data);
  const Station stored = app.data().stations[0];
  // Puts the station in the state that a refused login leaves behind, without running the
  // scheduler.
  refresh::remember_refused_login(*app.state, stored);

  app.client->fail_login = "登录失败：用户名或密码错误";
  app.client->refuse_login = true;
  // The station goes out with the user and password it already had, so what clears the memory
  // later is the successful edit and not a change of credentials.
  auto refused = app.call("update_station", {{"station", to_json(stored)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "登录失败：用户名或密码错误");
  // The login comes before the memory is cleared; otherwise a failed edit would let the scheduler
  // try the refused credentials again.
  EXPECT_TRUE(refresh::login_refused_before(*app.state, app.data().stations[0]));

  app.client->fail_login.reset();
  ASSERT_TRUE(app.call("update_station", {{"station", to_json(stored)}}));
  EXPECT_FALSE(refresh::login_refused_before(*app.state, app.data().stations[0]));
}

TEST(UpdateStation, FailedSaveLeavesTheOldStation) {
  AppFixture app(with_stations({"a"}));
  const AppData before = app.data();
  app.file.failure = "disk full";
  Station edit = before.stations[0];
  edit.name = "new";
  auto reply = app.call("update_station", station_arg(edit));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "disk full");
  // The whole data is compared, so a new name or update time left behind by the failed save would
  // show.
  EXPECT_EQ(app.data(), before);
}

TEST(DeleteStation, RemovesTheStationWithItsSnapshotsHistoryAndOwnReviews) {
  AppData data = with_stations({"a", "b"});
  // The deleted station has two snapshots and two history points with another station's between
  // them, so removing just the first match, or a run of neighbours, would fail.
  data.snapshots = {snapshot_for("a"), snapshot_for("b"),
                    snapshot_for("a")};
  data.balanceHistory = {point_for("a", 1),
                         point_for("b", 2),
                         point_for("a", 3)};
  // Both reviews have the deleted station's address, but one carries another station's id. That
  // one stays, so reviews are matched by id and not by address.
  data.localStationReviews = {
      review_for("a", "https://a.example.com", 5),
      review_for("other", "https://a.example.com", 4)};
  AppFixture app(data);
  app.state->alerted_station_ids.set({"a"});
  ASSERT_TRUE(app.call("delete_station", {{"id", "a"}}));
  AppData after = app.data();
  EXPECT_EQ(ids_of(after), std::vector<std::string>{"b"});
  ASSERT_EQ(after.snapshots.size(), 1u);
  EXPECT_EQ(after.snapshots[0].stationId, "b");
  ASSERT_EQ(after.balanceHistory.size(), 1u);
  EXPECT_EQ(after.balanceHistory[0].fetchedAt, 2);
  ASSERT_EQ(after.localStationReviews.size(), 1u);
  EXPECT_EQ(after.localStationReviews[0].stationId, "other");
  // Deleting leaves the set of alerted stations alone, so the id is still in it afterwards.
  EXPECT_TRUE(app.state->alerted_station_ids.copy().contains("a"));
}

// Deleting something that is not there is a success, so repeating a delete does no harm. The save
// and the event still take place.
TEST(DeleteStation, UnknownIdStillSavesAndTells) {
  AppFixture app(with_stations({"a"}));
  ASSERT_TRUE(app.call("delete_station", {{"id", "x"}}));
  EXPECT_EQ(app.file.count(), 1u);
  EXPECT_EQ(app.events->names(), std::vector<std::string>{"stations-changed"});
}

// Stations, snapshots and history are removed together and must all come back together when the
// save fails.
TEST(DeleteStation, FailedSaveRestoresEverything) {
  AppData data = with_stations({"a"});
  data.snapshots = {snapshot_for("a")};
  data.balanceHistory = {point_for("a", 0)};
  AppFixture app(data);
  app.file.failure = "disk full";
  ASSERT_FALSE(app.call("delete_station", {{"id", "a"}}));
  EXPECT_EQ(app.data(), data);
}

// stored is the list before the call, requested the ids the page sends and expected the list
// afterwards.
struct ReorderCase {
  std::vector<std::string> stored;
  std::vector<std::string> requested;
  std::vector<std::string> expected;
};

TEST(ReorderStations, NamedFirstThenTheRestInTheirOldOrder) {
  // In the first case b is taken, x is unknown and skipped, a is taken and the second b is ignored
  // because b is already placed. What was not named, c, follows at the end.
  const ReorderCase cases[] = {
      {{"a", "b", "c"}, {"b", "x", "a", "b"}, {"b", "a", "c"}},
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{"a", "b", "c"}, {"c"}, {"c", "a", "b"}},
      {{"a", "b", "c"}, {"c", "b", "a"}, {"c", "b", "a"}},
      {{}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    // A new app for each case keeps the count of one save exact.
    AppFixture app(with_stations(c.stored));
    auto reply = app.call("reorder_stations", {{"stationIds", c.requested}});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(ids_of(app.data()), c.expected);
    EXPECT_EQ(app.file.count(), 1u) << "saved even when nothing moved";
    EXPECT_EQ(app.events->names(), std::vector<std::string>{"stations-changed"});
  }
}

// A page's list names an id once even if two stations carry it. The one not matched by name must
// not be lost: b moves to the front and both a stations follow in their old order, so three stay
// three.
TEST(ReorderStations, StationsSharingAnIdBothSurvive) {
  AppData data = with_stations({"a", "b", "a"});
  // The ids are equal, so the name is what shows which of the two ended up last.
  data.stations[2].name = "second a";
  AppFixture app(data);
  ASSERT_TRUE(app.call("reorder_stations", {{"stationIds", {"b", "a"}}}));
  AppData after = app.data();
  EXPECT_EQ(ids_of(after), (std::vector<std::string>{"b", "a", "a"}));
  EXPECT_EQ(after.stations[2].name, "second a");
}

TEST(ReorderStations, FailedSaveKeepsTheOldOrder) {
  AppFixture app(with_stations({"a", "b"}));
  app.file.failure = "disk full";
  ASSERT_FALSE(app.call("reorder_stations", {{"stationIds", {"b"}}}));
  EXPECT_EQ(ids_of(app.data()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quibrelle::test
