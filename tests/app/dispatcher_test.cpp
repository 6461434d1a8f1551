// The dispatcher: who may call what, the refusals that never reach a body, and bodies running on
// threads of their own so that one waiting command never holds up another.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/app/dispatcher.hpp"

namespace quibrelle {
namespace {

// Exercises the dispatcher through dispatch and dispatch_text, which answer through a reply
// callback, and call, which returns the answer directly. The fixture registers three commands, and
// single tests add more with bodies that block, keep order or write text. Replies from running
// bodies come on other threads, so they are gathered under a mutex, and a test calls wait_idle or
// waits on a condition variable before it reads them. The opening table checks the permission rule
// alone: it depends on the pair of label and command, and labels match exactly, so "Widget" and
// "main " are refused.
TEST(CommandPermission, AppWindowsCallEverythingConsolesOnlyTheLinkConfirmation) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  } cases[] = {
      {"widget", "get_app_data", true},
      {"main", "refresh_all", true},
      {"low-balance-alert", "confirm_open_external_url", true},
      {"console-5f0c", "confirm_open_external_url", true},
      {"console-5f0c", "get_app_data", false},
      {"console-5f0c", "get_machine_uuid", false},
      {"console-", "confirm_open_external_url", false},  // no station id: not a console window
      {"Widget", "get_app_data", false},
      {"main ", "get_app_data", false},
      {"", "get_app_data", false},
      {"automation", "confirm_open_external_url", false},
  };
  for (const auto& c : cases) {
    auto decision = check_command_permission(c.label, c.command);
    EXPECT_EQ(decision.has_value(), c.allowed) << c.label << " / " << c.command;
  }
}

// Collects replies that arrive on other threads.
struct Replies {
  // Guards both vectors while bodies reply at the same time. The tests read them without the lock,
  // but only after wait_idle.
  std::mutex mutex;
  std::condition_variable arrived;
  // Filled in order of arrival, which need not be the order of dispatch. An item and the thread id
  // at the same index belong to the same reply.
  std::vector<Result<Json>> items;
  std::vector<std::thread::id> threads;

  // The returned callback keeps a pointer to this object, so the object must outlive the replies
  // still to come. One object can hand out many sinks, all filling the same vectors.
  Dispatcher::Reply sink() {
    return [this](Result<Json> result) {
      std::lock_guard lock(mutex);
      items.push_back(std::move(result));
      threads.push_back(std::this_thread::get_id());
      arrived.notify_all();
    };
  }
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Echoes both the arguments and the caller's label, so a test can see exactly what reached the
    // body.
    dispatcher.add("echo", [this](const Json& args, const CallContext& context) -> Result<Json> {
      ++bodies_run;
      return Json{{"args", args}, {"caller", context.label}};
    });
    // An error returned by a body, as opposed to a refusal made before a body runs.
    dispatcher.add("refuse", [](const Json&, const CallContext&) -> Result<Json> { return fail("未找到中转站"); });
    dispatcher.add("throws", [](const Json& args, const CallContext&) -> Result<Json> {
      return Json(args.at("missing").get<std::string>());  // nlohmann throws
    });
  }

  Dispatcher dispatcher;
  // Atomic because echo bodies may run on several threads at once.
  std::atomic<int> bodies_run{0};
};

TEST_F(DispatcherTest, RefusalsAreAnsweredAtOnceWithoutRunningABody) {
  // Names are matched without trimming: "echo " is unknown, and its message shows two spaces, one
  // from the name and one from the text around it. An array or a string as arguments is refused,
  // while null is accepted in the next test.
  struct Case {
    const char* name;
    const char* label;
    Json args;
    const char* error;
  } cases[] = {
      {"Echo", "main", Json::object(), "command Echo not found"},
      {"echo ", "main", Json::object(), "command echo  not found"},
      {"echo", "console-1", Json::object(), "command echo not allowed for window console-1"},
      {"echo", "main", Json::array({1}), "invalid args for command echo: expected an object"},
      {"echo", "main", Json("text"), "invalid args for command echo: expected an object"},
  };
  for (const auto& c : cases) {
    std::optional<Result<Json>> reply;
    // The callback writes to a local without a lock, which works only because a refusal is
    // answered on this thread before dispatch returns.
    dispatcher.dispatch(c.name, c.args, {c.label}, [&](Result<Json> r) { reply = std::move(r); });
    ASSERT_TRUE(reply.has_value()) << c.name << ": a refusal is answered before dispatch returns";
    ASSERT_FALSE(reply->has_value()) << c.name;
    EXPECT_EQ(reply->error(), c.error);
  }
  // Lets a body that was started by mistake finish, so that the count below would show it.
  dispatcher.wait_idle();
  EXPECT_EQ(bodies_run.load(), 0);
}

TEST_F(DispatcherTest, BodiesReplyFromTheirOwnThreadWithValueOrError) {
  Replies replies;
  dispatcher.dispatch("echo", Json{{"id", "a"}}, {"widget"}, replies.sink());
  // Null stands for missing arguments here.
  dispatcher.dispatch("echo", nullptr, {"main"}, replies.sink());
  dispatcher.dispatch("refuse", Json::object(), {"main"}, replies.sink());
  dispatcher.dispatch("throws", Json::object(), {"main"}, replies.sink());
  dispatcher.wait_idle();

  ASSERT_EQ(replies.items.size(), 4U);
  std::vector<Json> values;
  std::vector<std::string> errors;
  for (auto& item : replies.items) {
    if (item) {
      values.push_back(*item);
    } else {
      errors.push_back(item.error());
    }
  }
  EXPECT_EQ(values.size(), 2U);
  // Searched for, not indexed, since the four replies may arrive in any order.
  EXPECT_NE(std::find(values.begin(), values.end(), Json{{"args", {{"id", "a"}}}, {"caller", "widget"}}), values.end());
  // Missing arguments reach the body as an empty object.
  EXPECT_NE(std::find(values.begin(), values.end(), Json{{"args", Json::object()}, {"caller", "main"}}),
            values.end());
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "未找到中转站"), errors.end());
  // Only the prefix is compared, because the rest is the JSON library's own exception text.
  auto thrown = std::find_if(errors.begin(), errors.end(), [](const std::string& e) {
    return e.starts_with("command throws failed: ");
  });
  EXPECT_NE(thrown, errors.end()) << "a throwing body becomes an error reply";
  for (auto id : replies.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AWaitingCommandDoesNotHoldUpTheOthers) {
  // "wait" blocks until "release" has run: with one worker (or run inline) this never finishes.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  dispatcher.add("wait", [&](const Json&, const CallContext&) -> Result<Json> {
    std::unique_lock lock(mutex);
    // Waiting gives up the mutex, so the other waiters and "release" can take it. The time limit
    // turns a starved pool into a failed reply instead of a hung test.
    if (!released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) return fail("starved");
    return Json("waited");
  });
  dispatcher.add("release", [&](const Json&, const CallContext&) -> Result<Json> {
    std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
    return Json("released");
  });
  Replies replies;
  // Eight waiters are queued before "release", so a pool of eight or fewer threads would have none
  // left to run it.
  for (int i = 0; i < 8; ++i) dispatcher.dispatch("wait", Json::object(), {"main"}, replies.sink());
  dispatcher.dispatch("release", Json::object(), {"widget"}, replies.sink());
  dispatcher.wait_idle();
  ASSERT_EQ(replies.items.size(), 9U);
  for (const auto& item : replies.items) EXPECT_TRUE(item.has_value()) << item.error();
}

// Calls of a command that replaces a whole part of the data with the caller's copy (the settings
// a page sends on every keystroke) take effect in the order they arrived, however the threads run:
// the first call is held while fifty more arrive, and still they all run after it, in turn.
TEST_F(DispatcherTest, InOrderCommandsRunOneAfterAnotherInArrivalOrder) {
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::vector<int> ran;
  // The closing true asks for in-order running; the other add calls in these tests leave it out.
  dispatcher.add(
      "save",
      [&](const Json& args, const CallContext&) -> Result<Json> {
        const int index = args.at("index").get<int>();
        std::unique_lock lock(mutex);
        // Only index 0 waits, and it gives up the mutex meanwhile. A later save started too early
        // could therefore take the lock and push its index first, which the comparison with 0 to
        // 50 would reveal.
        if (index == 0 && !released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) {
          return fail("never released");
        }
        ran.push_back(index);
        return Json(index);
      },
      true);
  Replies replies;
  for (int i = 0; i <= 50; ++i) dispatcher.dispatch("save", Json{{"index", i}}, {"main"}, replies.sink());
  {
    // The flag changes under the mutex so that the waiter cannot miss the notification between
    // testing the flag and going to sleep.
    std::lock_guard lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  dispatcher.wait_idle();
  std::vector<int> expected(51);
  for (int i = 0; i <= 50; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(ran, expected);
  ASSERT_EQ(replies.items.size(), 51u);
  for (const auto& reply : replies.items) EXPECT_TRUE(reply.has_value());
}

TEST_F(DispatcherTest, CallRunsOnTheCallersThreadWithTheSameChecks) {
  // The result is compared straight away, with no sink and no wait_idle, because call returns it.
  EXPECT_EQ(dispatcher.call("echo", Json{{"k", 1}}, {"main"}), (Json{{"args", {{"k", 1}}}, {"caller", "main"}}));
  EXPECT_EQ(dispatcher.call("echo", Json::object(), {"console-9"}).error(),
            "command echo not allowed for window console-9");
  EXPECT_EQ(dispatcher.call("nope", Json::object(), {"main"}).error(), "command nope not found");
  EXPECT_TRUE(dispatcher.contains("echo"));
  EXPECT_FALSE(dispatcher.contains("nope"));
}

// A command may write its answer as text itself; each way of asking gets the same answer in its
// own form, and the text form of a value-returning command is the same ASCII text.
TEST_F(DispatcherTest, TextAndValueCommandsAnswerBothForms) {
  dispatcher.add_text("written", [](const Json& args, const CallContext&) -> Result<std::string> {
    if (args.contains("fail")) return fail("写入失败");
    if (args.contains("throw")) throw std::runtime_error("boom");
    return std::string(R"({"name":"\u4e2d","n":[1,2.5]})");
  });
  const Json written = Json{{"name", "中"}, {"n", {1, 2.5}}};

  EXPECT_EQ(dispatcher.call("written", Json::object(), {"main"}), written);
  EXPECT_EQ(dispatcher.call("written", Json{{"fail", 1}}, {"main"}).error(), "写入失败");
  EXPECT_EQ(dispatcher.call("written", Json::object(), {"console-1"}).error(),
            "command written not allowed for window console-1");

  Replies values;
  dispatcher.dispatch("written", Json::object(), {"main"}, values.sink());
  dispatcher.wait_idle();
  ASSERT_EQ(values.items.size(), 1U);
  EXPECT_EQ(values.items[0], written);

  struct Case {
    const char* name;
    Json args;
    const char* label;
    std::string text;   // the answer, or
    std::string error;  // the refusal
  } cases[] = {
      {"written", Json::object(), "main", R"({"name":"\u4e2d","n":[1,2.5]})", ""},
      {"written", Json{{"fail", 1}}, "main", "", "写入失败"},
      {"written", Json{{"throw", 1}}, "main", "", "command written failed: boom"},
      {"echo", Json{{"城", "é"}}, "widget", R"({"args":{"\u57ce":"\u00e9"},"caller":"widget"})", ""},
      {"refuse", Json::object(), "main", "", "未找到中转站"},
      {"written", Json::object(), "console-1", "", "command written not allowed for window console-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(" ") + c.args.dump());
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<Result<std::string>> reply;
    // The lock is not held during this call, so the callback can take it whether it runs on
    // another thread or, as for the refused console, before dispatch_text returns.
    dispatcher.dispatch_text(c.name, c.args, {c.label}, [&](Result<std::string> r) {
      std::lock_guard lock(mutex);
      reply = std::move(r);
      // Notifying under the lock keeps the waiter from leaving this round, and destroying these
      // locals, while the notification is still under way.
      arrived.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate is tested first, so a reply that has already arrived is not waited for again.
    arrived.wait(lock, [&] { return reply.has_value(); });
    if (c.error.empty()) {
      ASSERT_TRUE(reply->has_value()) << reply->error();
      EXPECT_EQ(**reply, c.text);
    } else {
      ASSERT_FALSE(reply->has_value());
      EXPECT_EQ(reply->error(), c.error);
    }
  }
  dispatcher.wait_idle();
}

}  // namespace
}  // namespace quibrelle
