// The shell's pieces that need no display: the security policy text, the app scheme's paths, the
// bridge's script literals and the window table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/data_dir.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge_script.hpp"
#include "shell/content_policy.hpp"
#include "shell/event_batch.hpp"
#include "shell/main_thread.hpp"
#include "shell/window_table.hpp"

namespace quibrelle::shell {
namespace {

const PolicyOrigins kOrigins{"https://vendor.example.test/api/v1", "https://platform.deepseek.com",
                             "https://chat.deepseek.com", "https://api.deepseek.com"};

TEST(ContentPolicy, ReleasePolicyListsTheDirectivesInOrderWithTheFourOrigins) {
  EXPECT_EQ(content_security_policy(kOrigins, false),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: data: blob: https:; font-src 'self' data:; "
            "connect-src 'self' ipc: https://vendor.example.test https://platform.deepseek.com "
            "https://chat.deepseek.com https://api.deepseek.com; "
            "media-src 'self' asset: data: blob:; frame-src 'self' https:;");
}

TEST(ContentPolicy, OnlyATestBuildReachesPlainHttpLoopback) {
  PolicyOrigins loopback = kOrigins;
  loopback.vendor_base_url = "http://127.0.0.1:8123/";
  auto release = content_security_policy(loopback, false);
  EXPECT_EQ(release.find("http://"), std::string::npos) << release;

  auto testing = content_security_policy(loopback, true);
  EXPECT_NE(testing.find("connect-src 'self' ipc: http://127.0.0.1:8123 https://platform.deepseek.com "
                         "https://chat.deepseek.com https://api.deepseek.com http://127.0.0.1:*;"),
            std::string::npos)
      << testing;
}

TEST(ContentPolicy, UrlOriginKeepsSchemeHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://Vendor.Example.TEST/path?q=1#f", "https://vendor.example.test"},
      {"https://user:pw@host.test:8443/x", "https://host.test:8443"},
      {"http://127.0.0.1:9", "http://127.0.0.1:9"},
      {"https://[::1]:8080/", "https://[::1]:8080"},
      {"ftp://host.test", ""},
      {"host.test", ""},
      {"https://", ""},
      {"https://evil.test; script-src *", ""},  // could not smuggle a directive into the policy
  };
  for (const auto& c : cases) EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

TEST(AppScheme, ResourcePathsStayInsideTheEmbeddedPages) {
  struct Case {
    const char* url;
    const char* path;
  } cases[] = {
      {"quibrelle://app/windows/widget.html", "windows/widget.html"},
      {"quibrelle://app/assets/index.js?v=2#top", "assets/index.js"},
      {"quibrelle://app/../etc/passwd", ""},
      {"quibrelle://app/assets/..%2f..%2fx", ""},
      {"quibrelle://other/windows/widget.html", ""},
      {"https://app/windows/widget.html", ""},
      {"quibrelle://app", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_path(c.url), c.path) << c.url;
  EXPECT_TRUE(is_app_url("quibrelle://app/windows/index.html"));
  EXPECT_FALSE(is_app_url("quibrelle://app.evil.test/windows/index.html"));
}

TEST(Bridge, ScriptLiteralsAreJsonText) {
  // Event scripts keep text other than ASCII as UTF-8, except the line separators.
  auto script = event_script("stations-changed\");alert(1);//", Json{{"name", "</script>\u2028中\u2029"}});
  EXPECT_EQ(script,
            "window.__QUIBRELLE_DELIVER__ && window.__QUIBRELLE_DELIVER__([\"stations-changed\\\");alert(1);//\","
            "{\"name\":\"</script>\\u2028中\\u2029\"}]);");
  // A batch is one call with the events in order.
  PageEvent a = page_event("snapshot-updated", Json{{"stationId", "s1"}});
  PageEvent b = page_event("balance-history-updated", Json{{"balance", 1.5}});
  const PageEvent* both[] = {&a, &b};
  EXPECT_EQ(events_script(both),
            "window.__QUIBRELLE_DELIVER__ && window.__QUIBRELLE_DELIVER__(["
            "\"snapshot-updated\",{\"stationId\":\"s1\"},\"balance-history-updated\",{\"balance\":1.5}]);");
  EXPECT_EQ(reply_text(Json{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(reply_text(nullptr), R"({"ok":null})");
  EXPECT_EQ(error_reply_text("未找到中转站"), R"({"error":"未找到中转站"})");
  auto bridge = bridge_script("ab\"cd", false);
  EXPECT_NE(bridge.find("const TOKEN = \"ab\\\"cd\";"), std::string::npos);
  EXPECT_EQ(bridge.find("quibrelleLoaded"), std::string::npos);
  EXPECT_NE(bridge_script("t", true).find("quibrelleLoaded"), std::string::npos);
}

TEST(Bridge, OnlyALargeReplyOfANamedCallGoesByScript) {
  Json small = Json{{"name", "中"}};
  Json large = Json::array();
  for (int i = 0; large.dump().size() <= kInlineReplyLimit; ++i) {
    large.push_back({{"stationId", "站点-" + std::to_string(i)}, {"balance", i * 0.25}, {"fetchedAt", 1700000000 + i}});
  }
  EXPECT_EQ(reply_text(small), R"({"ok":{"name":"\u4e2d"}})");
  struct Case {
    const Json* value;
    std::string call;
    bool by_script;
  } cases[] = {{&small, "p-1", false}, {&large, "", false}, {&large, "p-2\");alert(1);//", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto delivery = reply_delivery(c.value->dump(-1, ' ', true), c.call);
    if (!c.by_script) {
      EXPECT_EQ(delivery.answer, reply_text(*c.value));
      EXPECT_TRUE(delivery.script.empty());
      continue;
    }
    EXPECT_EQ(delivery.answer, kLaterReply);
    // One global call with one JSON argument (the engine's JSONP form), all of it ASCII.
    EXPECT_EQ(delivery.script, "__QUIBRELLE_REPLY__({\"call\":\"p-2\\\");alert(1);//\",\"reply\":" +
                                   reply_text(*c.value) + "});");
    EXPECT_TRUE(std::all_of(delivery.script.begin(), delivery.script.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }));
    auto argument = delivery.script.substr(20, delivery.script.size() - 22);
    EXPECT_EQ(Json::parse(argument)["reply"]["ok"], *c.value);
  }
}

// Events handed over from other threads leave in one batch, and ahead of any work posted to the
// main thread after them (a command's reply never overtakes an event sent before it); with nothing
// posted after them, they leave when their hold is over.
TEST(EventBatch, HeldEventsLeaveTogetherAheadOfLaterWork) {
  mark_main_thread();
  std::vector<std::string> seen;
  auto record = [&seen](std::span<const PageEvent> events) {
    std::string names;
    for (const auto& event : events) names += (names.empty() ? "" : "+") + event.name;
    seen.push_back(names);
  };
  auto run_until = [&seen](std::size_t count) {
    while (seen.size() < count) g_main_context_iteration(nullptr, TRUE);
  };
  {
    // A hold far longer than the test: only the later work can let the events out.
    EventBatch batch(std::chrono::hours(1), record);
    set_before_posted_work([&batch] { batch.flush(); });
    std::thread([&] {
      for (const char* name : {"a", "b", "c"}) {
        post_to_main_held([&batch, event = page_event(name, 1)]() mutable { batch.hold(std::move(event)); });
      }
      post_to_main([&seen] { seen.push_back("reply"); });
      post_to_main_held([&batch, event = page_event("d", 1)]() mutable { batch.hold(std::move(event)); });
      post_to_main([&seen] { seen.push_back("reply"); });
    }).join();
    run_until(4);
    set_before_posted_work({});
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a+b+c", "reply", "d", "reply"}));

  seen.clear();
  EventBatch batch(std::chrono::milliseconds(1), record);
  std::thread([&] {
    for (const char* name : {"e", "f"}) {
      post_to_main_held([&batch, event = page_event(name, 1)]() mutable { batch.hold(std::move(event)); });
    }
  }).join();
  run_until(1);
  EXPECT_EQ(seen, (std::vector<std::string>{"e+f"}));
}

TEST(WindowTable, SixWindowsInCreationOrderOnlyTheWidgetVisible) {
  auto table = window_table();
  ASSERT_EQ(table.size(), 6U);
  const char* labels[] = {"widget", "main", "update", "security-notice", "force-reminder", "low-balance-alert"};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].label, labels[i]);
    EXPECT_EQ(table[i].visible, i == 0) << labels[i];
    EXPECT_EQ(table[i].resizable, i == 1) << labels[i];
    EXPECT_EQ(table[i].skip_taskbar, i != 1) << labels[i];
    EXPECT_EQ(table[i].max_size.has_value(), i != 1) << labels[i];
  }
  const auto* widget = find_window_spec("widget");
  ASSERT_NE(widget, nullptr);
  EXPECT_EQ(widget->placement, Placement::Fixed);
  EXPECT_EQ(widget->x, 20);
  EXPECT_EQ(widget->y, 100);
  EXPECT_EQ(find_window_spec("console-1"), nullptr);
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DataDir, CreatedOwnerOnlyUnderXdgDataHomeOrTheHomeFallback) {
  auto root = std::filesystem::temp_directory_path() / ("quibrelle-data-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  {
    ScopedEnv env;
    env.set("XDG_DATA_HOME", (root / "xdg" / "share").string());
    env.set("HOME", (root / "home").string());
    auto dir = platform::data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, root / "xdg" / "share" / "com.quibrelle.desktop");
    EXPECT_EQ(mode_of(*dir), 0700U);
    EXPECT_EQ(mode_of(root / "xdg" / "share"), 0700U) << "missing parents are private too";

    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    env.set("XDG_DATA_HOME", "relative/share");
    auto fallback = platform::data_dir();
    ASSERT_TRUE(fallback.has_value()) << fallback.error();
    EXPECT_EQ(*fallback, root / "home" / ".local" / "share" / "com.quibrelle.desktop");
    EXPECT_EQ(mode_of(*fallback), 0700U);

    // A file in the folder's place is an error, not a data folder.
    env.set("XDG_DATA_HOME", (root / "blocked").string());
    std::filesystem::create_directories(root / "blocked");
    std::ofstream(root / "blocked" / "com.quibrelle.desktop") << "x";
    EXPECT_FALSE(platform::data_dir().has_value());
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quibrelle::shell
