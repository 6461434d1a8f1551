// The data file: saving with backups, loading with recovery and its notices, the repairs of a
// loaded document, failed saves and the modes of every file the store writes.
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <csignal>
#include <random>
#include <thread>

#include "core/store/secure_storage.hpp"
#include "store_support.hpp"

namespace quibrelle {
namespace {

namespace fs = std::filesystem;
using store_test::mode_of;
using store_test::read_bytes;
using store_test::StoreTest;
using store_test::write_bytes;

// Saves and loads real files in the fixture's directory and judges the store by what is left
// there: contents, names, modes and inodes. A save encrypts the credentials, writes a temporary
// file, renames it over the main file and rotates up to three backups; a load parses, decrypts and
// repairs, or falls back to a backup and explains so in a notice. Faults are injected by passing a
// FileOps subclass that fails chosen calls, or by changing the fixture's machine id, clock or salt
// file between steps.
class DataFile : public StoreTest {
 protected:
  // ASSERT_TRUE needs a function returning void, and its failure ends only this helper: the
  // calling test is marked failed but runs on.
  void save(const AppData& data) { ASSERT_TRUE(persist_data(path_, data)); }

  // Every file in the data directory but the salt, sorted by name.
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so sorting is what makes two listings comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Uses the fixture's clock, so a test can work out the names of kept files in advance.
  std::string stamp() const { return local_file_stamp(now_); }
  fs::path sibling(const std::string& suffix) const { return path_with_suffix(path_, suffix); }
};

TEST_F(DataFile, SavedDocumentLoadsBackWithCredentialsEncryptedOnDisk) {
  const AppData data = sample_document();
  save(data);
  const std::string text = read_bytes(path_);
  // Pins the layout on disk: two-space indentation, with the stations first and the id leading
  // each station.
  EXPECT_TRUE(text.starts_with("{\n  \"stations\": [\n    {\n      \"id\": \"st-1\","));
  EXPECT_FALSE(text.ends_with("\n"));
  // The 42 is searched for with its quotes, so the same digits inside a number or cipher text do
  // not count as a leak.
  for (const char* secret : {"session=abc1", "p@ss", "alice", "\"42\""}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " stored in clear";
  }
  EXPECT_NE(text.find("\"cookie\": \"ENC:v2:"), std::string::npos);
  EXPECT_NE(text.find("\"loginPassword\": \"\""), std::string::npos) << "an empty credential stays empty";
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_data, data);
  EXPECT_FALSE(loaded->notice);
  EXPECT_FALSE(loaded->restored_from_backup);
}

TEST_F(DataFile, NoFileGivesTheDefaultDocumentAndWritesNothing) {
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_data, default_app_data());
  EXPECT_FALSE(loaded->notice);
  // Loading must not even create the directory; that is left to the first save.
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(DataFile, PlainFileFromBeforeEncryptionLoadsWithoutASalt) {
  fs::create_directories(dir_);
  AppData data = sample_document();
  // Writes the document without going through encryption, so the credentials are plain and no key
  // is needed to load them.
  write_bytes(path_, to_file_json(data));
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_data, data);
  EXPECT_FALSE(fs::exists(dir_ / ".quibrelle.salt"));
}

TEST_F(DataFile, BackupsRotateWithEverySave) {
  struct Case {
    int saves;
    std::vector<int> backups;  // versions in .bak1, .bak2, .bak3
  };
  // Each save pushes the previous documents down one place, and what leaves .bak3 is gone: after 5
  // saves the main file holds 5, the backups hold 4, 3 and 2, and 1 has been dropped.
  for (const Case& c : {Case{1, {}}, Case{2, {1}}, Case{3, {2, 1}}, Case{5, {4, 3, 2}}}) {
    SCOPED_TRACE(c.saves);
    fs::remove_all(dir_);
    for (int v = 1; v <= c.saves; ++v) save(sample_document(v));
    EXPECT_EQ(parse_data_file(path_)->settings.globalRefreshIntervalSec, 100u + static_cast<unsigned>(c.saves));
    for (int i = 0; i < 3; ++i) {
      const fs::path backup = sibling("bak" + std::to_string(i + 1));
      if (static_cast<std::size_t>(i) >= c.backups.size()) {
        EXPECT_FALSE(fs::exists(backup)) << backup;
        continue;
      }
      auto read = parse_data_file(backup);
      ASSERT_TRUE(read) << read.error().message;
      // The comparison includes the credentials, so parse_data_file must decrypt a backup as well
      // as read it.
      EXPECT_EQ(*read, sample_document(c.backups[static_cast<std::size_t>(i)]));
    }
  }
}

TEST_F(DataFile, DamagedMainFileWithoutBackupsIsKeptAside) {
  struct Case {
    const char* name;
    std::string content;
    std::string error_start;
  };
  // Positions in the messages count bytes from 1. In the not_utf8 row the bracket is byte 14 and
  // the quote byte 15, so the broken sequence starts at column 16; empty input reports column 0.
  const Case cases[] = {
      {"empty", "", "解析配置文件失败: EOF while parsing a value at line 1 column 0"},
      {"empty_object", "{}", "解析配置文件失败: missing field `stations` at line 1 column 2"},
      {"not_utf8", "{\"stations\": [\"\xc3\x28\"]}", "解析配置文件失败: invalid UTF-8 at line 1 column 16"},
      {"truncated", to_file_json(sample_document()).substr(0, 200), "解析配置文件失败: EOF while parsing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_bytes(path_, c.content);
    auto loaded = load_data(path_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->app_data, default_app_data());
    EXPECT_FALSE(loaded->restored_from_backup);
    ASSERT_TRUE(loaded->notice);
    EXPECT_EQ(loaded->notice->level, "error");
    const fs::path kept = sibling("corrupt-" + stamp());
    const std::string prefix = "主配置文件读取失败，且没有可用备份。原文件已保留为 `" + kept.string() + "`。错误：";
    EXPECT_TRUE(loaded->notice->message.starts_with(prefix + c.error_start)) << loaded->notice->message;
    EXPECT_EQ(read_bytes(kept), c.content);
    // The damaged file was moved, not copied, so a next save starts without a main file and cannot
    // rotate the damage into the backups.
    EXPECT_FALSE(fs::exists(path_));
  }
}

TEST_F(DataFile, RecoveryTriesEachBackupInTurn) {
  const std::string damaged = "{\"stations\": 1";
  struct Case {
    const char* name;
    std::vector<std::optional<int>> backups;  // per .bakN: a version, nullopt for damaged; shorter = absent
    bool present[3];
    std::optional<int> restored_from;  // the .bakN used, none when every backup fails
  };
  // The list gives the version for each slot, and present decides whether the file is made at all.
  // The 0 in the second row is only a filler for the missing .bak1.
  const Case cases[] = {
      {"bak1", {1, 2, 3}, {true, true, true}, 1},
      {"bak2_when_bak1_missing", {0, 2, 3}, {false, true, true}, 2},
      {"bak2_when_bak1_damaged", {std::nullopt, 2, 3}, {true, true, true}, 2},
      {"bak3_last", {std::nullopt, std::nullopt, 3}, {true, true, true}, 3},
      {"all_damaged", {std::nullopt, std::nullopt, std::nullopt}, {true, true, true}, std::nullopt},
      {"one_damaged", {std::nullopt}, {true, false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path scratch = dir_ / "scratch.json";  // same directory, so the same salt
    for (std::size_t i = 0; i < 3; ++i) {
      const fs::path backup = sibling("bak" + std::to_string(i + 1));
      if (!c.present[i]) continue;
      if (i < c.backups.size() && c.backups[i]) {
        // A real save gives the backup encrypted credentials. The scratch file is renamed away
        // each time, so no save finds an earlier one and scratch backups never appear.
        ASSERT_TRUE(persist_data(scratch, sample_document(*c.backups[i])));
        fs::rename(scratch, backup);
      } else {
        write_bytes(backup, damaged);
      }
    }
    write_bytes(path_, damaged);
    auto loaded = load_data(path_);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->notice);
    const std::string kept = sibling("corrupt-" + stamp()).string();
    if (c.restored_from) {
      // Slots are numbered from 1 and the list from 0, hence the minus one.
      EXPECT_EQ(loaded->app_data, sample_document(*c.backups[static_cast<std::size_t>(*c.restored_from - 1)]));
      EXPECT_TRUE(loaded->restored_from_backup);
      EXPECT_EQ(loaded->notice->level, "warning");
      EXPECT_EQ(loaded->notice->message, "主配置文件读取失败，已保留为 `" + kept + "`，并从备份 `" +
                                             sibling("bak" + std::to_string(*c.restored_from)).string() + "` 恢复。");
    } else {
      EXPECT_EQ(loaded->app_data, default_app_data());
      EXPECT_FALSE(loaded->restored_from_backup);
      EXPECT_EQ(loaded->notice->level, "error");
      EXPECT_TRUE(loaded->notice->message.starts_with("主配置文件和备份均读取失败。主文件已保留为 `" + kept +
                                                      "`。主文件错误：解析配置文件失败: invalid type: integer `1`, expected a sequence at line 1 column 13；备份错误："))
          << loaded->notice->message;
    }
  }
}

TEST_F(DataFile, OnlyBackupFailingNamesItsErrorAlone) {
  fs::create_directories(dir_);
  write_bytes(path_, "x");
  // An empty .bak1 is a backup that exists but fails, so the notice must report both files, not
  // say that no backup was available.
  write_bytes(sibling("bak1"), "");
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded && loaded->notice);
  EXPECT_TRUE(loaded->notice->message.ends_with("；备份错误：解析配置文件失败: EOF while parsing a value at line 1 column 0"))
      << loaded->notice->message;
}

TEST_F(DataFile, KeepingAsideNeverReplacesAnEarlierKeptFile) {
  fs::create_directories(dir_);
  // The clock stands still, so every kept file wants the same name. The store has to go on to -2
  // and then -3 and must not overwrite what it kept before.
  write_bytes(sibling("corrupt-" + stamp()), "first");
  write_bytes(path_, "second");
  ASSERT_TRUE(load_data(path_));
  write_bytes(path_, "third");
  ASSERT_TRUE(load_data(path_));
  EXPECT_EQ(read_bytes(sibling("corrupt-" + stamp())), "first");
  EXPECT_EQ(read_bytes(sibling("corrupt-" + stamp() + "-2")), "second");
  EXPECT_EQ(read_bytes(sibling("corrupt-" + stamp() + "-3")), "third");
}

TEST_F(DataFile, UnreadableMainFileIsLeftInPlace) {
  fs::create_directories(path_);  // a directory where the file should be: it cannot be read
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_data, default_app_data());
  ASSERT_TRUE(loaded->notice);
  // A failed read says nothing about the contents, which may be whole. The notice therefore asks
  // for a restart, and the file is not renamed as a damaged one would be.
  EXPECT_EQ(*loaded->notice, (PersistenceNotice{"error", "读取本地数据失败，请重启应用后重试。"}));
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(DataFile, UndecryptableCredentialsDisableStationsAndKeepACopy) {
  struct Case {
    const char* name;
    std::function<void()> break_it;
    std::string message_start;
  };
  // Each step runs after a good save and breaks one input of the key. The short salt is reported
  // in the machine id wording, because a salt error is classed under that kind.
  const Case cases[] = {
      {"salt_missing", [this] { fs::remove(dir_ / ".quibrelle.salt"); },
       "本地凭据无法解密：缺少与本机匹配的密钥派生材料，可能是数据来自其它设备。"},
      {"other_machine", [this] { raw_machine_id_ = "another"; },
       "本地凭据无法解密：当前机器的指纹与加密时不一致，可能是更换了机器或重装了系统。"},
      {"short_salt", [this] { write_bytes(dir_ / ".quibrelle.salt", "short"); },
       "本地凭据无法解密：读取机器码失败（盐文件 `"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    // The other_machine row changes the id, so it is put back before every save.
    raw_machine_id_ = "0123456789abcdef0123456789abcdef";
    const AppData data = sample_document();
    save(data);
    const std::string original = read_bytes(path_);
    c.break_it();
    // Empty text stands for a salt that was removed; otherwise the bytes are compared later to
    // show that the load did not replace it.
    const std::string salt_before = fs::exists(dir_ / ".quibrelle.salt") ? read_bytes(dir_ / ".quibrelle.salt") : "";

    auto loaded = load_data(path_);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->notice);
    EXPECT_EQ(loaded->notice->level, "error");
    EXPECT_TRUE(loaded->notice->message.starts_with(c.message_start)) << loaded->notice->message;
    EXPECT_TRUE(loaded->notice->message.ends_with(
        " 已自动停用所有中转站；可在设置中“配置文件转移”导入备份恢复，或删除站点后重新登录。原文件未被修改。"));
    ASSERT_EQ(loaded->app_data.stations.size(), 2u);
    for (const auto& s : loaded->app_data.stations) {
      EXPECT_FALSE(s.enabled);
      // The four fields joined are empty only if each of them is. Cipher text left in a field
      // could otherwise be taken for a usable credential.
      EXPECT_EQ(s.cookie + s.newApiUser + s.loginUsername + s.loginPassword, "");
    }
    EXPECT_EQ(loaded->app_data.stations[0].name, data.stations[0].name);
    // The snapshots are cleared, but names and balance history hold no credentials and are kept.
    EXPECT_TRUE(loaded->app_data.snapshots.empty());
    EXPECT_EQ(loaded->app_data.balanceHistory, data.balanceHistory);

    EXPECT_EQ(read_bytes(path_), original) << "the main file is not modified by the load";
    if (!salt_before.empty()) {
      EXPECT_EQ(read_bytes(dir_ / ".quibrelle.salt"), salt_before);
    }
    const fs::path copy = sibling("undecryptable-" + stamp());
    EXPECT_EQ(read_bytes(copy), original);
    EXPECT_EQ(mode_of(copy), 0600u);

    // A second start meeting the same file keeps no second copy; a save then cannot lose it.
    now_ += 5;
    // The clock has moved on, so a second copy would get a new name and be noticed here.
    ASSERT_TRUE(load_data(path_));
    EXPECT_FALSE(fs::exists(sibling("undecryptable-" + stamp())));
    now_ -= 5;
  }
}

TEST_F(DataFile, LoadFailsWhenADamagedFileCannotBeKeptAside) {
  // Only the move aside fails; every other operation is the real one.
  struct NoRename : FileOps {
    Result<bool> rename_no_replace(const fs::path&, const fs::path&) override { return fail("rename denied"); }
  } ops;
  fs::create_directories(dir_);
  write_bytes(path_, "{}");
  auto loaded = load_data(path_, ops);
  // Here the load gives an error instead of defaults: starting empty would let the next save push
  // a file that was never kept into the backups. The message joins the failed rename and the
  // original parse error.
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "保留损坏配置文件失败: rename denied；原始原因: 解析配置文件失败: missing field `stations` at line 1 column 2");
  EXPECT_EQ(read_bytes(path_), "{}");
}

TEST_F(DataFile, LoadedDocumentsAreRepaired) {
  AppData data = sample_document();
  data.stations[0].authMode = "";
  data.stations[0].loginUsername = "  bob  ";
  data.stations[1].authMode = "";
  data.stations[1].loginUsername = "   ";
  data.stations[1].stationType = "";
  // Blank entries are dropped and equal neighbours merged, but an entry that returns later stays,
  // so the result is a, b, a.
  data.readForceReminderUpdatedAts = {"a", "a", " ", "b", "a", ""};
  data.settings.refreshConcurrency = 0;
  AppData repaired = normalize_loaded_data(data);
  EXPECT_EQ(repaired.stations[0].authMode, "login");
  EXPECT_EQ(repaired.stations[0].loginUsername, "  bob  ");
  EXPECT_EQ(repaired.stations[1].authMode, "manual");
  EXPECT_EQ(repaired.stations[1].stationType, "newapi");
  EXPECT_EQ(repaired.readForceReminderUpdatedAts, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(repaired.settings.refreshConcurrency, 1u);
  data.settings.refreshConcurrency = 50;
  data.readForceReminderUpdatedAts.clear();
  // Only the newest 100 of these 150 entries stay, so the first one left is number 50.
  for (int i = 0; i < 150; ++i) data.readForceReminderUpdatedAts.push_back(" r" + std::to_string(i));
  repaired = normalize_loaded_data(data);
  // The concurrency is forced into the range 1 to 10: 0 became 1 above, and 50 becomes 10.
  EXPECT_EQ(repaired.settings.refreshConcurrency, 10u);
  ASSERT_EQ(repaired.readForceReminderUpdatedAts.size(), 100u);
  EXPECT_EQ(repaired.readForceReminderUpdatedAts.front(), " r50") << "kept entries are not trimmed";
}

TEST(BalanceHistoryTrim, DropsOldPointsAndKeepsEachStationsNewest) {
  BalanceHistory history;
  history.push_back({"a", "USD", 1, 99});   // older than the cut-off
  history.push_back({"a", "USD", 2, 100});  // exactly at the cut-off: stays
  for (int i = 0; i < 3005; ++i) {
    history.push_back({"b", "USD", static_cast<double>(i), 200 + i});
    // Station c gets a point at 0, 1000, 2000 and 3000, four in all, mixed in among those of b.
    if (i % 1000 == 0) history.push_back({"c", "CNY", static_cast<double>(i), 200 + i});
  }
  // The arguments are the oldest time to keep and the most points per station. Of b's 3005 points
  // the first five go, leaving balances 5 to 3004, while a and c stay below the limit.
  trim_balance_history(history, 100, 3000);
  std::vector<double> b;
  std::vector<std::string> order;
  for (const auto& p : history) {
    if (p.stationId == "b") b.push_back(p.balance);
    if (order.empty() || order.back() != p.stationId) order.push_back(p.stationId);
  }
  ASSERT_EQ(b.size(), 3000u);
  EXPECT_EQ(b.front(), 5);
  EXPECT_EQ(b.back(), 3004);
  EXPECT_EQ(history.size(), 1u + 3000u + 4u);
  EXPECT_EQ(history.front().balance, 2);
  EXPECT_EQ(order.front(), "a");
  EXPECT_EQ(order[1], "c") << "order is kept: c's first point came before b's surviving ones";
}

// Copies share the history's sealed blocks: a change to one copy (points dropped anywhere, points
// added) must never show in another, and each must read as the plain list of its points would.
TEST(BalanceHistoryBlocks, ChangesToOneCopyLeaveTheOthersAlone) {
  BalanceHistory original;
  std::vector<BalanceHistoryPoint> plain;
  // Enough points to seal at least one block; sharing would otherwise not be tested, as the check
  // on shared_blocks_with makes sure.
  for (int i = 0; i < 3500; ++i) {
    original.push_back({"s" + std::to_string(i % 3), "USD", i * 0.5, i});
    plain.push_back(original.back());
  }
  const BalanceHistory copy = original;
  EXPECT_GT(copy.shared_blocks_with(original), 0u);

  // Removes scattered points, which thin out blocks, and the run from 1001 to 2099 as well, which
  // leaves a gap in the middle.
  auto drop = [](const BalanceHistoryPoint& p) { return p.fetchedAt % 5 == 0 || (p.fetchedAt > 1000 && p.fetchedAt < 2100); };
  // std::erase_if on the plain vector is the reference, for the number removed as well as for the
  // contents.
  EXPECT_EQ(original.remove_if(drop), static_cast<std::size_t>(std::erase_if(plain, drop)));
  original.push_back({"s9", "CNY", 1, 9999});
  plain.push_back({"s9", "CNY", 1, 9999});
  EXPECT_EQ(original, plain);
  EXPECT_EQ(original.size(), plain.size());
  EXPECT_EQ(original.back(), plain.back());
  // Looks up a point behind the gap: 800 points up to time 1000 survive, so index 1500 is the
  // point of time 2976. An index not adjusted for removed points would land elsewhere.
  EXPECT_EQ(original[1500], plain[1500]);

  ASSERT_EQ(copy.size(), 3500u);
  for (int i = 0; i < 3500; ++i) EXPECT_EQ(copy[static_cast<std::size_t>(i)].fetchedAt, i);
}

// Appending to a history that is within its bounds gives what appending and trimming all of it
// gives, however the stations' points are spread and whatever the cut-off removes.
TEST(BalanceHistoryTrim, AppendingOnePointTrimsLikeAFullTrim) {
  // The fixed seed makes every run draw the same histories, so the round number is enough to
  // repeat a failure.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const std::size_t limit = 1 + rng() % 6;
    BalanceHistory history;
    for (int i = 0, n = static_cast<int>(rng() % 40); i < n; ++i) {
      // Times are random and so not in order, which means the cut-off can remove points from the
      // middle as well as from the front.
      history.push_back({"s" + std::to_string(rng() % 4), "USD", double(i), std::int64_t(rng() % 100)});
    }
    trim_balance_history(history, 0, limit);  // within bounds, as every change leaves it
    const BalanceHistoryPoint point{"s" + std::to_string(rng() % 4), "USD", 99, std::int64_t(rng() % 120)};
    // The cut-off can be later than the new point's own time: with a point at 10 and a cut-off of
    // 40, the point just added must go at once.
    const std::int64_t cutoff = std::int64_t(rng() % 50);
    BalanceHistory expected = history;
    expected.push_back(point);
    trim_balance_history(expected, cutoff, limit);
    append_balance_history_point(history, point, cutoff, limit);
    EXPECT_EQ(history, expected);
  }
  // Histories of several blocks, whose cut-off falls inside some blocks and after others.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::size_t limit = 500 + rng() % 1500;
    const int n = 2000 + static_cast<int>(rng() % 4000);
    BalanceHistory history;
    for (int i = 0; i < n; ++i) {
      // Times rise with the index but are shifted by up to 299, so old and new points overlap
      // around the cut-off.
      history.push_back({"s" + std::to_string(rng() % 4), "USD", double(i), std::int64_t(i + rng() % 300)});
    }
    trim_balance_history(history, 0, limit);
    BalanceHistory expected = history;
    for (int step = 0; step < 5; ++step) {
      const BalanceHistoryPoint point{"s" + std::to_string(rng() % 4), "USD", 99, std::int64_t(n + step)};
      // The cut-off is drawn afresh for every step and may be lower than the one before; points
      // already removed must not come back.
      const std::int64_t cutoff = std::int64_t(rng() % static_cast<unsigned>(n / 2));
      expected.push_back(point);
      trim_balance_history(expected, cutoff, limit);
      append_balance_history_point(history, point, cutoff, limit);
      // Stops at the first difference, because both histories carry on into the next step and
      // later mismatches would only repeat it.
      ASSERT_EQ(history, expected);
    }
    // No point is ever added for s4, so it checks that the count of an unknown station is zero.
    for (const char* station : {"s0", "s1", "s2", "s3", "s4"}) {
      EXPECT_EQ(history.count_of(station),
                static_cast<std::size_t>(std::count_if(expected.begin(), expected.end(),
                                                       [&](const BalanceHistoryPoint& p) { return p.stationId == station; })));
    }
  }
}

TEST_F(DataFile, HistoryOlderThanSevenDaysDisappearsAtLoad) {
  AppData data = sample_document();
  // Seven days are 604800 seconds. A point exactly that old stays and one a second older goes,
  // leaving two.
  data.balanceHistory = {{"st-1", "USD", 1, kNow - 604801}, {"st-1", "USD", 2, kNow - 604800}, {"st-1", "USD", 3, kNow}};
  save(data);
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_data.balanceHistory.size(), 2u);
  EXPECT_EQ(loaded->app_data.balanceHistory.front().balance, 2);
}

TEST_F(DataFile, NumbersThatAreNotFiniteAreStoredAsZero) {
  AppData data = sample_document();
  // JSON has no form for NaN or infinity. Writing them as zero keeps the file readable, so the
  // load needs neither a repair nor a notice.
  data.snapshots[0].currentBalance = std::numeric_limits<double>::quiet_NaN();
  data.stations[0].lowBalanceThreshold = std::numeric_limits<double>::infinity();
  save(data);
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->notice);
  EXPECT_EQ(loaded->app_data.snapshots[0].currentBalance, 0.0);
  EXPECT_EQ(loaded->app_data.stations[0].lowBalanceThreshold, 0.0);
}

TEST_F(DataFile, SaveErrorsOfTheKeyLeaveFilesUntouched) {
  save(sample_document(1));
  const std::string before = read_bytes(path_);
  // The key is needed before any file is written, so a failure here must leave the main file, the
  // salt and the backups as they were.
  set_machine_id_source([]() -> Result<std::string> { return fail("denied"); });
  EXPECT_EQ(persist_data(path_, sample_document(2)).error(), "加密配置文件失败: 读取机器码失败: denied");
  set_machine_id_source([this]() -> Result<std::string> { return raw_machine_id_; });
  write_bytes(dir_ / ".quibrelle.salt", std::string(17, 's'));
  EXPECT_EQ(persist_data(path_, sample_document(2)).error(),
            "加密配置文件失败: 盐文件 `" + (dir_ / ".quibrelle.salt").string() +
                "` 已损坏（期望 16 字节，实际 17 字节），无法继续使用。");
  EXPECT_EQ(read_bytes(path_), before);
  EXPECT_EQ(read_bytes(dir_ / ".quibrelle.salt"), std::string(17, 's'));
  // There was one good save and so no backup yet; a .bak1 would mean the rotation had started
  // before the key was ready.
  EXPECT_FALSE(fs::exists(sibling("bak1")));
}

// A file layer that fails one chosen operation, as a full disk or a denied rename would.
struct FailingOps : FileOps {
  std::string fail_at;  // "write", "link", "final"
  Status write_new_file(const fs::path& path, std::span<const std::string_view> pieces) override {
    // The salt has temporary files with similar names, and these are let through so that only the
    // data file's own write fails.
    if (fail_at == "write" && path.filename().string().find(".tmp-") != std::string::npos &&
        !path.filename().string().starts_with(".quibrelle.salt")) {
      // Leave a partial file behind, as a write cut short by a full disk does.
      (void)FileOps::write_new_file(path, pieces.first(1));
      return fail("write " + path.string() + ": No space left on device");
    }
    return FileOps::write_new_file(path, pieces);
  }
  Status rename_replace(const fs::path& from, const fs::path& to) override {
    // The new main file is recognised by the temporary name it is renamed from, so moves between
    // backups still work.
    if (fail_at == "final" && from.filename().string().find(".tmp-") != std::string::npos) return fail("rename denied");
    return FileOps::rename_replace(from, to);
  }
  Result<bool> link_new(const fs::path& from, const fs::path& to) override {
    // Making the backup tries a link first and then a copy. Both must fail under this setting, or
    // the copy would rescue the save.
    if (fail_at == "link") return fail("link denied");
    return FileOps::link_new(from, to);
  }
  Status copy_new(const fs::path& from, const fs::path& to) override {
    if (fail_at == "link") return fail("copy denied");
    return FileOps::copy_new(from, to);
  }
};

TEST_F(DataFile, FailedSaveReportsAndLeavesTheMainFileAndNoTemporary) {
  for (const char* where : {"write", "link", "final"}) {
    SCOPED_TRACE(where);
    fs::remove_all(dir_);
    save(sample_document(1));
    // The second save gives the directory a .bak1, so the failing save has something to rotate.
    save(sample_document(2));
    const std::string before = read_bytes(path_);
    FailingOps ops;
    ops.fail_at = where;
    auto saved = persist_data(path_, sample_document(3), ops);
    ASSERT_FALSE(saved);
    EXPECT_FALSE(saved.error().empty());
    EXPECT_EQ(read_bytes(path_), before);
    // Includes the partial file written by the "write" setting, which the store must delete after
    // the error.
    for (const auto& name : siblings()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    EXPECT_EQ(load_data(path_)->app_data, sample_document(2));
  }
}

// Each rename of a save fails in turn, as on a failing disk or one remounted read-only, after
// enough saves for all three backups. Until the new main file is in place nothing else is touched;
// a rename failing after it stops the rotation where it is, but costs no backup that a whole
// rotation keeps.
TEST_F(DataFile, RenameFailingAnywhereKeepsEveryBackup) {
  struct FailingRename : FileOps {
    int fail_call = 0;
    int error = 0;
    int calls = 0;
    Status rename_replace(const fs::path& from, const fs::path& to) override {
      // Calls are counted from 1, and exactly one of them fails; those after it would succeed, so
      // the store itself has to stop.
      if (++calls == fail_call) {
        return fail("rename " + from.string() + " to " + to.string() + ": " + std::strerror(error));
      }
      return FileOps::rename_replace(from, to);
    }
  };
  const std::vector<std::string> backups = {"bak1", "bak2", "bak3"};
  for (int error : {EIO, EROFS}) {
    // Four saves fill all three backups, and a further save then makes at least four renames. Each
    // is failed in its turn.
    for (int call = 1; call <= 4; ++call) {
      SCOPED_TRACE(std::string(std::strerror(error)) + ", rename " + std::to_string(call));
      fs::remove_all(dir_);
      for (int v = 1; v <= 4; ++v) save(sample_document(v));
      const std::string main_before = read_bytes(path_);
      std::map<std::string, std::string> before;
      for (const auto& b : backups) before[b] = read_bytes(sibling(b));

      FailingRename ops;
      ops.fail_call = call;
      ops.error = error;
      ::testing::internal::CaptureStderr();
      auto saved = persist_data(path_, sample_document(5), ops);
      const std::string said = ::testing::internal::GetCapturedStderr();
      // Without this check a save making fewer renames would pass without the chosen failure ever
      // taking place.
      ASSERT_GE(ops.calls, call);
      for (const auto& name : siblings()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
      // A returned error means that the new file never got into place, so all four files must
      // still have their old bytes.
      if (!saved) {
        EXPECT_NE(saved.error().find(std::strerror(error)), std::string::npos) << saved.error();
        EXPECT_EQ(read_bytes(path_), main_before);
        for (const auto& b : backups) EXPECT_EQ(read_bytes(sibling(b)), before[b]) << b;
        continue;
      }
      // The save went through: the file says so, and what failed after it was reported.
      EXPECT_EQ(load_data(path_)->app_data, sample_document(5));
      // A failure after that point reaches the user's log only, so the error text is looked for on
      // standard error.
      EXPECT_NE(said.find(std::strerror(error)), std::string::npos) << said;
      std::vector<std::string> kept;
      for (const auto& b : backups) {
        if (fs::exists(sibling(b))) kept.push_back(read_bytes(sibling(b)));
      }
      // The old .bak3 is left out because a complete rotation drops it anyway. The others are
      // searched for by content, since a rotation that stopped halfway may leave them under
      // different names.
      for (const char* b : {"bak1", "bak2"}) {
        EXPECT_NE(std::find(kept.begin(), kept.end(), before[b]), kept.end()) << b << " of before the save is gone";
      }
    }
  }
}

// The previous main file becomes .bak1 without its bytes being copied where it is a file of its
// own; where a second name cannot be made it is copied.
TEST_F(DataFile, PreviousMainFileBecomesTheNewestBackupWithoutACopy) {
  struct NoLinks : FileOps {
    Result<bool> link_new(const fs::path& from, const fs::path& to) override {
      return fail("link " + from.string() + " to " + to.string() + ": Operation not permitted");
    }
  };
  for (bool links : {true, false}) {
    SCOPED_TRACE(links ? "links" : "no links");
    fs::remove_all(dir_);
    save(sample_document(1));
    // Makes the main file readable by others, to show that it is narrowed to 0600 when it becomes
    // a backup, linked or copied.
    fs::permissions(path_, fs::perms(0644));
    struct stat main_before {};
    ASSERT_EQ(::stat(path_.c_str(), &main_before), 0);
    const std::string bytes = read_bytes(path_);
    NoLinks no_links;
    FileOps& ops = links ? system_file_ops() : no_links;
    ASSERT_TRUE(persist_data(path_, sample_document(2), ops));
    struct stat bak1 {};
    ASSERT_EQ(::stat(sibling("bak1").c_str(), &bak1), 0);
    // The same inode number means that the very file was renamed or linked; a copy would have one
    // of its own.
    EXPECT_EQ(bak1.st_ino == main_before.st_ino, links);
    // The old main name now belongs to the new file, and no helper name may remain, so .bak1 is
    // the file's only name.
    EXPECT_EQ(bak1.st_nlink, 1u);
    EXPECT_EQ(read_bytes(sibling("bak1")), bytes);
    EXPECT_EQ(mode_of(sibling("bak1")), 0600u);
    EXPECT_EQ(load_data(path_)->app_data, sample_document(2));
  }
}

TEST_F(DataFile, FileSizeLimitFailsTheSaveCleanly) {
  save(sample_document(1));
  const std::string before = read_bytes(path_);
  AppData big = sample_document(2);
  big.balanceHistory.assign(20000, BalanceHistoryPoint{"st-1", "USD", 1.5, kNow});
  // The size limit holds for a whole process and cannot be raised again without privilege, so it
  // is set in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going past the limit normally kills the process with SIGXFSZ. With the signal ignored, the
    // write fails with EFBIG, which the store can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The old document fits with 4096 bytes to spare, while 20000 history points take the new one
    // past the limit.
    rlimit limit{static_cast<rlim_t>(before.size() + 4096), static_cast<rlim_t>(before.size() + 4096)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = persist_data(path_, big);
    const bool reported = !saved && saved.error().find("File too large") != std::string::npos;
    ::_exit(reported ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to read, so this comes before WEXITSTATUS.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reports the system's error";
  EXPECT_EQ(read_bytes(path_), before);
  for (const auto& name : siblings()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// Records the mode of each temporary file at the moment it is renamed into place.
struct ModeRecordingOps : FileOps {
  std::vector<unsigned> temp_modes;
  Status rename_replace(const fs::path& from, const fs::path& to) override {
    // The mode is read before the rename; a check on the finished file would miss a temporary that
    // was readable for a moment.
    if (from.filename().string().find(".tmp-") != std::string::npos) temp_modes.push_back(mode_of(from));
    return FileOps::rename_replace(from, to);
  }
  Result<bool> link_new(const fs::path& from, const fs::path& to) override {
    // A temporary file can also be put into place by linking it under its final name, so that way
    // is recorded too.
    if (from.filename().string().find(".tmp-") != std::string::npos) temp_modes.push_back(mode_of(from));
    return FileOps::link_new(from, to);
  }
};

TEST_F(DataFile, EveryFileTheStoreWritesIsPrivate) {
  ::umask(022);
  ModeRecordingOps ops;
  for (int v = 1; v <= 5; ++v) ASSERT_TRUE(persist_data(path_, sample_document(v), ops));
  fs::permissions(path_, fs::perms(0644));  // a main file left readable by an older version
  ASSERT_TRUE(persist_data(path_, sample_document(6), ops));
  write_bytes(path_, "{");  // kept aside at the next load
  fs::permissions(path_, fs::perms(0600));
  // Moves the damaged main file aside, which gives the corrupt entry in the list below.
  ASSERT_TRUE(load_data(path_, ops));
  ASSERT_TRUE(persist_data(path_, sample_document(7), ops));
  raw_machine_id_ = "moved to another machine";
  ASSERT_TRUE(load_data(path_, ops));  // keeps an undecryptable copy

  EXPECT_EQ(mode_of(dir_), 0700u);
  // Written in sorted order to match siblings(); the salt comes first because a dot sorts before
  // letters.
  const std::vector<std::string> expected_names = {".quibrelle.salt",
                                                   "quibrelle.json",
                                                   "quibrelle.json.bak1",
                                                   "quibrelle.json.bak2",
                                                   "quibrelle.json.bak3",
                                                   "quibrelle.json.corrupt-" + stamp(),
                                                   "quibrelle.json.undecryptable-" + stamp()};
  EXPECT_EQ(siblings(), expected_names);
  // Under a umask of 022 files are commonly created as 0644, so 0600 can only come from the store
  // asking for it.
  for (const auto& name : siblings()) EXPECT_EQ(mode_of(dir_ / name), 0600u) << name;
  // The loop after this would pass on an empty list, so at least one recorded temporary is
  // required.
  ASSERT_FALSE(ops.temp_modes.empty());
  for (unsigned mode : ops.temp_modes) EXPECT_EQ(mode, 0600u);
}

TEST_F(DataFile, ExistingDataDirectoryIsNarrowedToTheOwner) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0755));
  save(sample_document());
  EXPECT_EQ(mode_of(dir_), 0700u);
}

TEST_F(DataFile, SavesFromSeveralThreadsDoNotCollide) {
  std::vector<std::thread> threads;
  // The threads only count failures, and the main thread checks the total once all have been
  // joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, since the loop changes its variable while the
    // threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (!persist_data(path_, sample_document(t * 100 + i))) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  // Any thread's document may be the last one written, so no version is expected; a notice would
  // mean that the file was damaged by mixed saves.
  EXPECT_FALSE(loaded->notice);
  for (const auto& name : siblings()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// ---- Faults around the data file ----------------------------------------------------------------

// A data file that is a symbolic link to a file elsewhere: the backups are real copies, the file
// elsewhere keeps its mode, and a backup that has become a dangling link is replaced like any other.
TEST_F(DataFile, BackupsAreRealCopiesEvenOfALinkedDataFile) {
  save(sample_document(1));
  const fs::path elsewhere = root_ / "elsewhere.json";
  fs::rename(path_, elsewhere);
  fs::permissions(elsewhere, fs::perms(0644));
  // The data file's name now leads to a file outside the data directory.
  fs::create_symlink(elsewhere, path_);
  const std::string first = read_bytes(elsewhere);

  save(sample_document(2));
  EXPECT_FALSE(fs::is_symlink(sibling("bak1")));
  EXPECT_EQ(read_bytes(sibling("bak1")), first);
  EXPECT_EQ(mode_of(sibling("bak1")), 0600u);
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  // The save replaced the link with a file of its own and did not write through it, so the target
  // keeps its old bytes.
  EXPECT_EQ(read_bytes(elsewhere), first);

  fs::remove(elsewhere);
  fs::rename(sibling("bak1"), sibling("bak2"));
  // Puts a link without a target in the place of the newest backup, which the next two saves have
  // to move or replace.
  fs::create_symlink(root_ / "gone.json", sibling("bak1"));
  save(sample_document(3));
  save(sample_document(4));
  EXPECT_FALSE(fs::is_symlink(sibling("bak1")));
  EXPECT_FALSE(fs::is_symlink(sibling("bak2")));
  EXPECT_EQ(load_data(path_)->app_data, sample_document(4));
  auto bak1 = parse_data_file(sibling("bak1"));
  auto bak2 = parse_data_file(sibling("bak2"));
  ASSERT_TRUE(bak1 && bak2);
  // Save 3 turns document 2 into .bak1; save 4 moves it to .bak2 and puts document 3 in its place.
  EXPECT_EQ(bak1->stations, sample_document(3).stations);
  EXPECT_EQ(bak2->stations, sample_document(2).stations);
}

// The next .bak1 cannot be made (the main file cannot be read or copied): nothing is rotated, so
// failed saves in a row never cost a backup.
TEST_F(DataFile, SavesThatCannotCopyTheMainFileKeepEveryBackup) {
  for (int v = 1; v <= 4; ++v) save(sample_document(v));
  const std::vector<std::string> names = siblings();
  std::vector<std::string> before;
  for (const auto& name : names) before.push_back(read_bytes(dir_ / name));
  struct UncopyableMain : FileOps {
    fs::path main;
    Result<bool> link_new(const fs::path& from, const fs::path& to) override {
      // Only the main file is refused; links and copies of other files still work, so nothing else
      // can be the cause of the failure.
      if (from == main) return fail("link " + from.string() + ": Operation not permitted");
      return FileOps::link_new(from, to);
    }
    Status copy_new(const fs::path& from, const fs::path& to) override {
      if (from == main) return fail("open " + from.string() + ": Permission denied");
      return FileOps::copy_new(from, to);
    }
  } ops;
  ops.main = path_;
  // Three attempts match the three backups: losing one for each failure would have emptied the set
  // by the end.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto saved = persist_data(path_, sample_document(5 + attempt), ops);
    ASSERT_FALSE(saved);
    // The copy is the last thing tried, so its error is the one returned, not that of the link.
    EXPECT_EQ(saved.error(), "open " + path_.string() + ": Permission denied");
  }
  EXPECT_EQ(siblings(), names);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_bytes(dir_ / names[i]), before[i]) << names[i];
}

// Once the new file is in place the save has succeeded; a directory sync failing after it is only
// reported, so a command does not undo in memory what the file already holds.
TEST_F(DataFile, DirectorySyncFailingAfterTheRenameIsReportedNotFailed) {
  save(sample_document(1));
  struct NoDirectorySync : FileOps {
    Status sync_dir(const fs::path& dir) override { return fail("sync " + dir.string() + ": Input/output error"); }
  } ops;
  ::testing::internal::CaptureStderr();
  auto saved = persist_data(path_, sample_document(2), ops);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(load_data(path_)->app_data, sample_document(2));
  EXPECT_NE(said.find("sync " + dir_.string() + ": Input/output error"), std::string::npos) << said;
  // One line for one failed save, however many times the directory was synced.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// A credential that is not UTF-8 could be encrypted but its decryption would fail the whole load,
// so it is never written.
TEST_F(DataFile, CredentialThatIsNotUtf8IsNeverWritten) {
  struct Case {
    // A pointer to the member lets one loop put the bad text into each of the four credentials.
    std::string Station::*field;
    const char* message;
  };
  const Case cases[] = {
      {&Station::cookie, "加密配置文件失败: Cookie 加密失败: 凭据不是有效的 UTF-8 文本，无法保存"},
      {&Station::newApiUser, "加密配置文件失败: new_api_user 加密失败: 凭据不是有效的 UTF-8 文本，无法保存"},
      {&Station::loginUsername, "加密配置文件失败: 登录账号加密失败: 凭据不是有效的 UTF-8 文本，无法保存"},
      {&Station::loginPassword, "加密配置文件失败: 登录密码加密失败: 凭据不是有效的 UTF-8 文本，无法保存"},
  };
  save(sample_document(1));
  const std::string before = read_bytes(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    AppData data = sample_document(2);
    // C3 opens a two-byte character, but 28 is a plain bracket and cannot complete it.
    data.stations[1].*(c.field) = "session=\xc3\x28";
    auto saved = persist_data(path_, data);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.message);
    EXPECT_EQ(read_bytes(path_), before);
  }
  for (const auto& name : siblings()) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  EXPECT_FALSE(load_data(path_)->notice);
}

// Full encrypted copies left by saves that a kill cut short are removed at the next start; other
// files are not touched.
TEST_F(DataFile, TemporariesOfKilledSavesAreRemovedAtLoad) {
  // The clean-up must also run when there is no main file, as after a first save that was killed.
  for (bool with_main : {false, true}) {
    SCOPED_TRACE(with_main ? "main file present" : "no main file");
    fs::remove_all(dir_);
    if (with_main) save(sample_document(1));
    fs::create_directories(dir_);
    // Leftovers have the full name of the data file or the salt, followed by .tmp- and a random
    // id.
    const std::vector<fs::path> leftovers = {sibling("tmp-" + random_uuid_v4()), sibling("tmp-" + random_uuid_v4()),
                                             dir_ / (".quibrelle.salt.tmp-" + random_uuid_v4())};
    // Near misses that must survive: another file's temporary, a suffix without the hyphen, and a
    // backup whose contents are unreadable.
    const std::vector<fs::path> others = {dir_ / "notes.json.tmp-1", dir_ / "quibrelle.json.tmpfile",
                                          dir_ / "quibrelle.json.bak3"};
    for (const auto& file : leftovers) write_bytes(file, "{\"stations\": [");
    for (const auto& file : others) write_bytes(file, "kept");
    auto loaded = load_data(path_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->app_data, with_main ? sample_document(1) : AppData{});
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : others) EXPECT_EQ(read_bytes(file), "kept") << file;
  }
}

TEST_F(DataFile, DamagedFileKeptAsideIsPrivateWhateverItsMode) {
  fs::create_directories(dir_);
  write_bytes(path_, "{\"stations\": [");
  // A rename alone would carry the 0644 over to the kept file, so the store has to set the mode
  // itself.
  fs::permissions(path_, fs::perms(0644));
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(mode_of(sibling("corrupt-" + stamp())), 0600u);
}

// Blank means the same at load as in the import and the commands: Unicode white space.
TEST_F(DataFile, LoadTreatsUnicodeWhiteSpaceAsBlank) {
  const std::string ideographic_space = "\xe3\x80\x80";
  const std::string no_break_space = "\xc2\xa0";
  AppData data = sample_document(1);
  data.stations[0].authMode = "";
  // Two blank characters and nothing else: the name counts as missing, so the mode becomes manual.
  // The name in the next station has text after the blank and gives login.
  data.stations[0].loginUsername = ideographic_space + no_break_space;
  data.stations[1].authMode = "";
  data.stations[1].loginUsername = ideographic_space + "bob";
  // Blanks are removed before neighbours are compared, so the two a entries meet and merge into
  // one.
  data.readForceReminderUpdatedAts = {"a", ideographic_space, "a", no_break_space, "b"};
  save(data);
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_data.stations[0].authMode, "manual");
  EXPECT_EQ(loaded->app_data.stations[1].authMode, "login");
  EXPECT_EQ(loaded->app_data.readForceReminderUpdatedAts, (std::vector<std::string>{"a", "b"}));
}

// The 100,000-round key is derived once per machine id and salt, not once per save or load.
TEST_F(DataFile, CredentialKeyIsDerivedAgainOnlyForANewMachineOrSalt) {
  // The counter runs on through the whole process, so the test works with differences from this
  // starting value.
  const std::uint64_t start = key_derivation_count();
  for (int v = 1; v <= 3; ++v) save(sample_document(v));
  EXPECT_EQ(load_data(path_)->app_data, sample_document(3));
  // Three saves and a load share one key. The salt is new for this directory, so no key from an
  // earlier test can fit.
  EXPECT_EQ(key_derivation_count() - start, 1u);

  raw_machine_id_ = "another machine";
  save(sample_document(4));
  save(sample_document(5));
  EXPECT_EQ(key_derivation_count() - start, 2u);

  // A salt of the right length but with other bytes is accepted, and it must make the remembered
  // key useless.
  write_bytes(dir_ / ".quibrelle.salt", std::string(16, 'n'));
  save(sample_document(6));
  EXPECT_EQ(load_data(path_)->app_data, sample_document(6));
  EXPECT_EQ(key_derivation_count() - start, 3u);
}

TEST(DataFileNames, SiblingsOfThePath) {
  EXPECT_EQ(path_with_suffix("/a/b/quibrelle.json", "bak1"), fs::path("/a/b/quibrelle.json.bak1"));
  // A path ending in a slash has no file name, so the default quibrelle.json is used.
  EXPECT_EQ(path_with_suffix("/a/b/", "bak1"), fs::path("/a/b/quibrelle.json.bak1"));
  EXPECT_EQ(path_with_suffix("data.json", "corrupt-1"), fs::path("data.json.corrupt-1"));
  const std::string uuid = random_uuid_v4();
  EXPECT_EQ(uuid.size(), 36u);
  // The first digit of the third group is the UUID version, and that of the fourth holds the
  // variant, which limits it to 8, 9, a or b.
  EXPECT_EQ(uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos);
  EXPECT_NE(uuid, random_uuid_v4());
}

TEST(DataFileClock, StampUsesLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied at once, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::optional<std::string> saved = old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(local_file_stamp(0), "19700101-000000");
  EXPECT_EQ(local_file_stamp(1'800'000'000), "20270115-080000");
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Shanghai is eight hours ahead of UTC, so the same instant reads 08:00.
  EXPECT_EQ(local_file_stamp(0), "19700101-080000");
  // Puts the zone back as it was, including the case of no TZ at all, since later tests in the
  // process share the environment.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  set_now_ts_source([] { return 42; });
  EXPECT_EQ(now_ts(), 42);
  // An empty source brings back the system clock.
  set_now_ts_source({});
  EXPECT_GT(now_ts(), 1'700'000'000);
}

}  // namespace
}  // namespace quibrelle

namespace quibrelle {
namespace {

// A data file as an older version wrote it: plain credentials, none of the newer keys, an empty
// station type and a key this version does not know.
TEST_F(DataFile, OlderFileLoadsWithDefaultsAndIsEncryptedAtTheNextSave) {
  fs::create_directories(dir_);
  fs::copy_file(fs::path(QUIBRELLE_TEST_DATA_DIR) / "store" / "data_file_older.json", path_);
  auto loaded = load_data(path_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->notice);
  // Plain credentials need no key, so loading alone must not create a salt.
  EXPECT_FALSE(fs::exists(dir_ / ".quibrelle.salt"));
  const AppData& data = loaded->app_data;
  ASSERT_EQ(data.stations.size(), 1u);
  const Station& s = data.stations[0];
  EXPECT_EQ(s.cookie, "session=MTcwMDAwMDAwMHxvbGQtc2Vzc2lvbg==");
  EXPECT_EQ(s.stationType, "newapi");
  EXPECT_EQ(s.authMode, "manual");
  EXPECT_EQ(s.lowBalanceThreshold, 5.0);
  // The values from here on stand for keys that the old file lacks; they come from the defaults,
  // not from an error path.
  EXPECT_EQ(data.settings.refreshConcurrency, 3u);
  EXPECT_TRUE(data.settings.autoLaunchEnabled);
  EXPECT_EQ(data.settings.defaultTime, "day");
  ASSERT_EQ(data.snapshots.size(), 1u);
  EXPECT_EQ(data.snapshots[0].todayCost, 0.0);
  EXPECT_FALSE(data.snapshots[0].apiStationName);
  EXPECT_FALSE(data.securityNoticeAcknowledged);

  ASSERT_TRUE(persist_data(path_, data));
  const std::string saved = read_bytes(path_);
  EXPECT_EQ(saved.find("MTcwMDAwMDAwMHxvbGQtc2Vzc2lvbg"), std::string::npos) << "the cookie is encrypted now";
  // A key that the parser does not know is skipped at load, so it is gone after the next save.
  EXPECT_EQ(saved.find("legacyNote"), std::string::npos);
  EXPECT_NE(saved.find("\"todayCost\": 0.0"), std::string::npos);
  // The backup holds the old file byte for byte; it is not written anew from the loaded document.
  EXPECT_EQ(read_bytes(path_with_suffix(path_, "bak1")),
            read_bytes(fs::path(QUIBRELLE_TEST_DATA_DIR) / "store" / "data_file_older.json"));
  EXPECT_EQ(load_data(path_)->app_data, data);
}

}  // namespace
}  // namespace quibrelle
