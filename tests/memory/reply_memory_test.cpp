// Memory spent reading hostile replies, measured by this binary's own counting allocator: every
// block handed out by operator new is counted at its usable size while it lives, and the peak
// over a call is compared with the bound the reader promises.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/net/data_request.hpp"
#include "core/providers/deepseek.hpp"
#include "core/providers/deepseek_records.hpp"
#include "core/providers/newapi.hpp"
#include "core/providers/sub2api.hpp"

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
  // Bodies just under the 8 MiB cap; a station reply's document is bounded at 24 MiB in all.
  const std::size_t size = 8 * kMiB - 64;
  for (const auto& doc : hostile_documents(size)) {
    SCOPED_TRACE(doc.what);
    Result<Json> parsed;
    const std::size_t peak = peak_of([&] { parsed = parse_reply(doc.text); });
    EXPECT_LE(peak, kMaxReplyDocumentBytes + kMiB) << peak / kMiB << " MiB";
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), HasSubstr("too large to hold in memory"));
    EXPECT_THAT(parsed.error(), HasSubstr("and 24 MiB in all"));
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

// ---- The usage replies, whose long lists are read one element at a time ----

namespace newapi = providers::newapi;
namespace sub2api = providers::sub2api;
namespace deepseek = providers::deepseek;

constexpr std::size_t kNearTheCap = 8 * kMiB - 64;  // the body cap is 8 MiB
constexpr std::int64_t kToday = 1767569400;          // 2026-01-04 23:30 UTC: 2026-01-05 in UTC+8

// Elements made by `item(i)` (comma-separated) between `head` and `tail`, up to about `size` bytes.
template <class Item>
std::string listed(std::string_view head, Item&& item, std::string_view tail, std::size_t size) {
  std::string out(head);
  out.reserve(size);
  for (std::size_t i = 0;; ++i) {
    std::string next = item(i);
    if (out.size() + next.size() + 1 + tail.size() > size) break;
    if (i > 0) out += ',';
    out += next;
  }
  out += tail;
  return out;
}

// A usage reply's reader, as the snapshot reads the reply's text; ok or the reader's error, and
// how many rows (or models) it kept.
struct UsageReader {
  const char* site;
  std::function<Result<std::size_t>(const std::string& text)> read;
};

std::vector<UsageReader> usage_readers() {
  const deepseek::Clock clock = [] { return kToday; };
  return {
      {"New API", [](const std::string& text) -> Result<std::size_t> {
         auto tally = newapi::read_usage_reply("https://station.example/api/data/self", text);
         if (!tally) return fail(tally.error());
         return tally->rows();
       }},
      {"Sub2API", [](const std::string& text) -> Result<std::size_t> {
         auto rows = sub2api::read_models_reply("https://station.example/api/v1/usage/dashboard/models", text);
         if (!rows) return fail(rows.error());
         return rows->size();
       }},
      {"DeepSeek amount", [clock](const std::string& text) -> Result<std::size_t> {
         auto report = deepseek::read_platform_usage_totals(text, clock);
         if (!report) return fail(report.error());
         return *report ? (*report)->models.size() : 0;
       }},
      {"DeepSeek cost", [clock](const std::string& text) -> Result<std::size_t> {
         auto costs = deepseek::read_platform_cost_totals(text, clock);
         if (!costs) return fail(costs.error());
         return *costs ? (*costs)->model_costs.size() : 0;
       }},
  };
}

std::string newapi_row(std::size_t i) {
  return R"({"id":)" + std::to_string(i + 1) + R"(,"user_id":1,"username":"alice","model_name":"gpt-4o-mini-2024-07-18-)" +
         std::to_string(i % 60) + R"(","created_at":)" + std::to_string(kToday - 3600 * static_cast<std::int64_t>(i / 60)) +
         R"(,"token_used":)" + std::to_string(1000 + i % 977) + R"(,"count":)" + std::to_string(1 + i % 3) +
         R"(,"quota":)" + std::to_string(1500 + i % 10000) + "}";
}

std::string sub2api_row(std::size_t i) {
  return R"({"model":"claude-sonnet-4-5-20250929-)" + std::to_string(i) + R"(","requests":)" + std::to_string(i % 500) +
         R"(,"input_tokens":123456,"output_tokens":7890,"total_tokens":131346,"cost":1.2345,"actual_cost":1.1111})";
}

std::string deepseek_entry(std::size_t model) {
  std::string usage;
  for (const char* type : {"PROMPT_TOKEN", "PROMPT_CACHE_HIT_TOKEN", "PROMPT_CACHE_MISS_TOKEN", "RESPONSE_TOKEN", "REQUEST"}) {
    if (!usage.empty()) usage += ',';
    usage += R"({"type":")" + std::string(type) + R"(","amount":")" + std::to_string(model * 7 + 13) + R"("})";
  }
  return R"({"model":"deepseek-model-)" + std::to_string(model) + R"(","usage":[)" + usage + "]}";
}

// A month of DeepSeek usage: the same models in "total" and on each of 31 days.
std::string deepseek_report(std::size_t models) {
  std::string entries;
  for (std::size_t m = 0; m < models; ++m) entries += (m ? "," : "") + deepseek_entry(m);
  std::string days;
  for (int day = 1; day <= 31; ++day) {
    days += std::string(day > 1 ? "," : "") + R"({"date":"2026-01-)" + (day < 10 ? "0" : "") + std::to_string(day) +
            R"(","data":[)" + entries + "]}";
  }
  return R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"total":[)" + entries + R"(],"days":[)" +
         days + "]}}}";
}

// The real shapes near the body cap, with the rows (or models) each reader should keep.
struct RealReply {
  std::string text;
  std::size_t kept;
};

std::vector<RealReply> real_replies() {
  std::vector<RealReply> out;
  // New API: 60 models every hour, as many hours as fit.
  std::string rows = listed(R"({"data":[)", newapi_row, R"(],"message":"","success":true})", kNearTheCap);
  const std::size_t row_count = static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '{')) - 1;
  out.push_back({std::move(rows), row_count});
  // Sub2API: a site with a great many models.
  std::string models = listed(R"({"code":0,"message":"success","data":{"models":[)", sub2api_row,
                              R"(],"start_date":"2026-01-04","end_date":"2026-01-05"}})", kNearTheCap);
  const std::size_t model_count = static_cast<std::size_t>(std::count(models.begin(), models.end(), '{')) - 2;
  out.push_back({std::move(models), model_count});
  // DeepSeek: as many models as fit a month of days, read as the usage and as the cost report.
  std::size_t n = 1;
  while (deepseek_report(2 * n).size() <= kNearTheCap) n *= 2;
  for (std::size_t step = n / 2; step > 0; step /= 2) {
    if (deepseek_report(n + step).size() <= kNearTheCap) n += step;
  }
  std::string report = deepseek_report(n);
  out.push_back({report, n});
  out.push_back({std::move(report), n});
  return out;
}

TEST(UsageReplyMemory, RealRepliesUpToTheBodyCapAreReadWithinFourTimesTheirText) {
  const auto readers = usage_readers();
  auto replies = real_replies();
  ASSERT_EQ(readers.size(), replies.size());
  for (std::size_t i = 0; i < readers.size(); ++i) {
    SCOPED_TRACE(readers[i].site);
    const std::string& text = replies[i].text;
    ASSERT_GT(text.size(), 8 * kMiB - 4096);
    Result<std::size_t> kept;
    const std::size_t peak = peak_of([&] { kept = readers[i].read(text); });
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, replies[i].kept);
    // With the text itself: at most four times the text.
    EXPECT_LE(peak, 3 * text.size()) << peak / kMiB << " MiB for " << text.size() / kMiB << " MiB of text";
  }
}

// Shapes that cost the most memory per byte of text, where the readers' lists stand.
std::vector<Hostile> hostile_usage_documents(std::string_view head, std::string_view tail) {
  auto unique = [](std::size_t i) { return R"([")" + std::to_string(i) + R"(",0,0,0,0])"; };
  auto unique_model = [](std::size_t i) { return R"({"model":")" + std::to_string(i) + R"("})"; };
  return {
      {"rows with a name each, as arrays", listed(head, unique, tail, kNearTheCap)},
      {"models with a name each", listed(head, unique_model, tail, kNearTheCap)},
      {"empty objects", repeated(head, "{}", tail, kNearTheCap)},
      {"one-digit numbers", repeated(head, "1", tail, kNearTheCap)},
      {"nested pairs", repeated(head, "[[],{}]", tail, kNearTheCap)},
  };
}

TEST(UsageReplyMemory, HostileRepliesAreRefusedOrReadWithinTheirBound) {
  const auto readers = usage_readers();
  const std::pair<const char*, const char*> lists[] = {
      {R"({"success":true,"data":[)", "]}"},
      {R"({"code":0,"message":"","data":{"models":[)", "]}}"},
      {R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"total":[)", "]}}}"},
      {R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"days":[{"date":"2026-01-05","data":[)",
       "]}],\"total\":[]}}}"},
  };
  for (const UsageReader& reader : readers) {
    std::vector<Hostile> documents = hostile_documents(kNearTheCap);
    for (const auto& [head, tail] : lists) {
      for (auto& doc : hostile_usage_documents(head, tail)) documents.push_back(std::move(doc));
    }
    for (const auto& doc : documents) {
      SCOPED_TRACE(std::string(reader.site) + ": " + doc.what);
      Result<std::size_t> kept;
      const std::size_t peak = peak_of([&] { kept = reader.read(doc.text); });
      EXPECT_LE(peak, kMaxReplyDocumentBytes + kMiB) << peak / kMiB << " MiB";
      kept = Result<std::size_t>();
    }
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

  // Each station with a hostile usage reply of its own near the body cap, held while it is read.
  const std::size_t all = peak_of([&] {
    std::vector<std::thread> stations;
    for (int i = 0; i < 10; ++i) {
      stations.emplace_back([i] {
        auto unique = [i](std::size_t n) { return R"([")" + std::to_string(i) + "-" + std::to_string(n) + R"(",0,0,0,0])"; };
        const std::string body = listed(R"({"success":true,"data":[)", unique, "]}", kNearTheCap);
        (void)newapi::read_usage_reply("https://station.example/api/data/self", body);
      });
    }
    for (auto& t : stations) t.join();
  });
  EXPECT_LE(all, 400u * 1000 * 1000) << all / kMiB << " MiB";
}

}  // namespace
}  // namespace quibrelle
