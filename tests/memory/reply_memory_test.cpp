// Memory spent reading hostile replies, measured by this binary's own counting allocator: every
// block handed out by operator new is counted at its usable size while it lives, and the peak
// over a call is compared with the bound the reader promises.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/net/data_request.hpp"
#include "core/providers/deepseek_records.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t now = g_live.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return block;
}

void uncounted(void* block) {
  if (block == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* block = std::malloc(n == 0 ? 1 : n);
  return block == nullptr ? nullptr : counted(block);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  void* block = std::malloc(n == 0 ? 1 : n);
  return block == nullptr ? nullptr : counted(block);
}
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { uncounted(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { uncounted(block); }

namespace quibrelle {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kMiB = 1024 * 1024;

// Runs `work` and returns the most memory it held at once beyond what was live before it.
template <class Work>
std::size_t peak_of(Work&& work) {
  const std::size_t before = g_live.load();
  g_peak.store(before);
  work();
  return g_peak.load() - before;
}

// `head`, then `item` repeated (comma-separated) until the text is about `size` bytes, then `tail`.
std::string repeated(std::string_view head, std::string_view item, std::string_view tail, std::size_t size) {
  std::string out(head);
  out.reserve(size + tail.size() + item.size() + 1);
  bool first = true;
  while (out.size() + item.size() + 1 + tail.size() <= size) {
    if (!first) out += ',';
    out += item;
    first = false;
  }
  out += tail;
  return out;
}

struct Hostile {
  const char* what;
  std::string text;
};

// Shapes that cost the most memory per byte of text.
std::vector<Hostile> hostile_documents(std::size_t size) {
  std::string keys = "{";
  for (std::size_t i = 0; keys.size() + 16 < size; ++i) {
    if (i > 0) keys += ',';
    keys += "\"" + std::to_string(i) + "\":0";
  }
  keys += "}";
  return {
      {"empty objects", repeated(R"({"data":[)", "{}", "]}", size)},
      {"empty arrays", repeated(R"({"data":[)", "[]", "]}", size)},
      {"one-digit numbers", repeated(R"({"data":[)", "1", "]}", size)},
      {"empty strings", repeated(R"({"data":[)", R"("")", "]}", size)},
      {"objects of one member", repeated(R"({"data":[)", R"({"a":1})", "]}", size)},
      {"wide object", keys},
      {"nested pairs", repeated(R"({"data":[)", "[[],{}]", "]}", size)},
  };
}

TEST(ReplyMemory, NoDocumentCostsMoreThanSixteenTimesItsText) {
  // 1 MiB texts: the bound is a multiple of the size, so this shows it as well as 8 MiB would.
  const std::size_t size = 1 * kMiB;
  for (auto mode : {RepeatedKeys::last_wins, RepeatedKeys::keep_all}) {
    for (const auto& doc : hostile_documents(size)) {
      SCOPED_TRACE(doc.what);
      Result<Json> parsed;
      const std::size_t peak = peak_of([&] { parsed = parse_json(doc.text, JsonParseOptions{.repeated_keys = mode}); });
      // The lexer's buffer for the longest token and the builder's few fixed blocks come on top.
      EXPECT_LE(peak, 16 * doc.text.size() + 64 * 1024) << peak / kMiB << " MiB";
      if (!parsed) {
        EXPECT_THAT(parsed.error(), StartsWith("JSON document too large to hold in memory: it needs more than "));
        EXPECT_THAT(parsed.error(), HasSubstr("(at most 16 times the size of its text)"));
      }
      parsed = Result<Json>();
    }
  }
}

TEST(ReplyMemory, OrdinaryRepliesStillRead) {
  // Usage rows as a New API site sends them, 2 MiB of them, read well within the bound.
  const std::string rows = repeated(
      R"({"success":true,"message":"","data":[)",
      R"({"model_name":"gpt-4o-mini","count":12,"quota":34567,"token_used":789012,"created_at":1734400000})", "]}",
      2 * kMiB);
  Result<Json> parsed;
  const std::size_t peak = peak_of([&] { parsed = parse_reply(rows); });
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_GT((*parsed)["data"].size(), 20000u);
  EXPECT_LE(peak, 16 * rows.size());

  // A long text and a deep but legal nesting are cheap per byte.
  const std::string text = R"({"data":")" + std::string(6 * kMiB, 'x') + R"("})";
  EXPECT_TRUE(parse_reply(text));
  EXPECT_TRUE(parse_reply(std::string(100, '[') + std::string(100, ']')));
}

TEST(ReplyMemory, StationRepliesNearTheBodyCapAreRefusedWithinTheirBound) {
  // Bodies just under the 8 MiB cap; a station reply's document is bounded at 32 MiB in all.
  const std::size_t size = 8 * kMiB - 64;
  for (const auto& doc : hostile_documents(size)) {
    SCOPED_TRACE(doc.what);
    Result<Json> parsed;
    const std::size_t peak = peak_of([&] { parsed = parse_reply(doc.text); });
    EXPECT_LE(peak, kMaxReplyDocumentBytes + kMiB) << peak / kMiB << " MiB";
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr("too large to hold in memory"));
    EXPECT_THAT(parsed.error(), HasSubstr("and 32 MiB in all"));
  }

  // DeepSeek's wallet lists, read by the records of the platform summary.
  const std::string wallets = repeated(R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"normal_wallets":[)",
                                       "{}", "]}}}", size);
  const std::string full_wallets =
      repeated(R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"bonus_wallets":[)",
               R"({"currency":"CNY","balance":"1.5","token_estimation":"9"})", "]}}}", size);
  for (const std::string* text : {&wallets, &full_wallets}) {
    Result<providers::deepseek::DeepSeekPlatformEnvelope> summary;
    const std::size_t peak = peak_of([&] { summary = providers::deepseek::read_platform_envelope(*text); });
    EXPECT_LE(peak, kMaxReplyDocumentBytes + kMiB) << peak / kMiB << " MiB";
    ASSERT_FALSE(summary);
    EXPECT_THAT(summary.error(), HasSubstr("too large to hold in memory"));
  }
}

TEST(ReplyMemory, TenStationsAnsweringAtOnceStayWithinAFewHundredMiB) {
  const std::string text = repeated(R"({"data":[)", "{}", "]}", 8 * kMiB - 64);
  std::atomic<int> refused{0};
  const std::size_t peak = peak_of([&] {
    std::vector<std::thread> stations;
    for (int i = 0; i < 10; ++i) {
      stations.emplace_back([&] {
        if (!parse_reply(text)) ++refused;
      });
    }
    for (auto& t : stations) t.join();
  });
  EXPECT_EQ(refused.load(), 10);
  EXPECT_LE(peak, 10 * (kMaxReplyDocumentBytes + kMiB)) << peak / kMiB << " MiB";
}

}  // namespace
}  // namespace quibrelle
