/*
 * Tests built on the fixture run against a store whose machine id, clock and key derivation cost
 * are swapped through free functions. That state lives outside the fixture object, so SetUp
 * installs it before the test body and TearDown undoes it afterwards. The installed sources read
 * fixture fields on each call, which lets a test change the machine or the time halfway through.
 * The file helpers work on raw bytes, so a test can compare or rewrite a file exactly.
 */
#pragma once
// Shared pieces of the store tests: a private temporary directory, a fixed machine id and clock,
// and a small document with credentials.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/base/clock.hpp"
#include "core/store/data.hpp"
#include "core/store/device_id.hpp"
#include "core/store/key_derivation.hpp"
#include "core/store/models.hpp"

namespace quibrelle::store_test {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Gives the permission bits plus setuid, setgid and sticky, without the file type: st_mode 0100600
// becomes 0600. A failed stat gives 0.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh directory per test, a known machine, a fixed clock and a cheap key derivation.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;

  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array. Only the root
    // exists afterwards; dir_ and path_ are just names under it.
    char tmpl[] = "/tmp/quibrelle-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "data";
    path_ = dir_ / "quibrelle.json";
    set_machine_id_source([this]() -> Result<std::string> { return raw_machine_id_; });
    set_now_ts_source([this] { return now_; });
    set_key_iterations_for_testing(16);
  }

  void TearDown() override {
    // Both installed lambdas capture this, so they must be gone before the fixture is destroyed.
    set_machine_id_source({});
    set_now_ts_source({});
    set_key_iterations_for_testing(0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The version reaches the cookie, updatedAt and the refresh interval, so documents of different
  // versions differ: version 2 gives session=abc2, kNow - 8 and 102.
  static AppData sample_document(int version = 1) {
    AppData data;
    Station s;
    s.id = "st-1";
    s.name = "主站 \"one\"";
    s.baseUrl = "https://relay.example";
    s.cookie = "session=abc" + std::to_string(version);
    s.newApiUser = "42";
    s.authMode = "login";
    s.loginUsername = "alice";
    s.loginPassword = "p@ss\nword";
    s.stationType = "newapi";
    s.createdAt = kNow - 100;
    s.updatedAt = kNow - 10 + version;
    data.stations.push_back(s);
    Station manual = s;
    manual.id = "st-2";
    manual.authMode = "manual";
    manual.loginUsername.clear();
    manual.loginPassword.clear();
    manual.stationType = "sub2api";
    data.stations.push_back(manual);
    BalanceSnapshot snap;
    snap.stationId = "st-1";
    snap.currentBalance = 12.5;
    snap.quotaPerUnit = 500000;
    snap.currency = "USD";
    snap.status = "success";
    snap.fetchedAt = kNow - 5;
    snap.models.push_back({"gpt", 10, 2, 3, 0.5, 0.1, kNow - 6});
    data.snapshots.push_back(snap);
    data.balanceHistory.push_back({"st-1", "USD", 12.5, kNow - 5});
    data.readForceReminderUpdatedAts = {"2026-01-01"};
    data.settings.globalRefreshIntervalSec = 100 + static_cast<std::uint64_t>(version);
    return data;
  }

  fs::path root_;
  fs::path dir_;
  fs::path path_;
  std::string raw_machine_id_ = "0123456789abcdef0123456789abcdef\n";
  std::int64_t now_ = kNow;
};

}  // namespace quibrelle::store_test
