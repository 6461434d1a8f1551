// How long reading and grouping a New API usage reply of 100,000 rows takes (and a DeepSeek usage
// report of 1,000 models), next to a plain JSON parse of the same bytes. Goal: within twice the
// plain parse.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "bench_shared.hpp"
#include "core/net/data_request.hpp"
#include "core/base/json.hpp"
#include "core/providers/deepseek.hpp"
#include "core/providers/newapi.hpp"
#include "core/providers/sub2api.hpp"
#include "fakes/fake_deepseek.hpp"
#include "quick.hpp"

// Every block handed out by operator new is counted while it lives, so that a benchmark can give
// the most memory a reading held at once next to the size of its text.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  const std::size_t size = malloc_usable_size(block);
  const std::size_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return block;
}
void uncounted(void* block) {
  if (block == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void operator delete(void* block) noexcept { uncounted(block); }
void operator delete[](void* block) noexcept { uncounted(block); }
void operator delete(void* block, std::size_t) noexcept { uncounted(block); }
void operator delete[](void* block, std::size_t) noexcept { uncounted(block); }

namespace {

using quibrelle::Json;
namespace newapi = quibrelle::providers::newapi;
using quibrelle::bench::run_deepseek_usage_totals;
using quibrelle::bench::run_plain_parse;
using quibrelle::bench::usable;

// 100,000 rows over 60 models, as /api/data/self sends them (with the members the site adds); quick: 1,000.
const std::string& newapi_usage_text() {
  static const std::string text = [] {
    Json rows = Json::array();
    const int count = quibrelle::bench::pick(100000, 1000);
    for (int i = 0; i < count; ++i) {
      rows.push_back({{"id", i + 1},
                      {"user_id", 1},
                      {"username", "alice"},
                      {"model_name", "model-" + std::to_string((i * 7) % 60)},
                      {"created_at", 1735689600 + i},
                      {"token_used", 100 + i % 977},
                      {"count", 1 + i % 3},
                      {"quota", 1500 + (i * 31) % 10000}});
    }
    Json body = {{"success", true}, {"message", ""}, {"data", rows}};
    return body.dump();
  }();
  return text;
}

void BM_NewApiUsagePlainParse(benchmark::State& state) { run_plain_parse(state, newapi_usage_text()); }

void BM_NewApiUsageParseAndGroup(benchmark::State& state) {
  const std::string& text = newapi_usage_text();
  for (auto _ : state) {
    // What the snapshot does with the usage reply: the strict read, the envelope, the rows, grouping.
    auto parsed = quibrelle::parse_reply(text);
    if (!usable(state, parsed, "usage reply")) return;
    if (!parsed->is_object() || !parsed->contains("data")) {
      state.SkipWithError("usage reply: no data");
      return;
    }
    auto rows = newapi::read_usage_rows((*parsed)["data"]);
    if (!usable(state, rows, "usage rows")) return;
    auto groups = newapi::group_usage(*rows, 500000);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// 1,000 models and no days (quick: 20).
const std::string& deepseek_report_text() {
  static const std::string text = [] {
    std::vector<quibrelle::fakes::FakeUsageEntry> total;
    for (int m = 0; m < quibrelle::bench::pick(1000, 20); ++m) total.push_back(quibrelle::bench::deepseek_usage_entry(m, 0));
    using quibrelle::fakes::FakeDeepseek;
    return FakeDeepseek::platform_envelope(FakeDeepseek::usage_report(total, {})).dump();
  }();
  return text;
}

void BM_DeepseekReportPlainParse(benchmark::State& state) { run_plain_parse(state, deepseek_report_text()); }

void BM_DeepseekReportParseAndGroup(benchmark::State& state) {
  run_deepseek_usage_totals(state, deepseek_report_text());
}

// ---- Usage replies at the 8 MiB body cap: the snapshot's streamed reading against a plain parse ----
// Each prints the time and, as counters, the most memory the reading held at once as a multiple of
// the text ("peak_x_text", the text itself not counted; the goal is at most 3, i.e. 4 with the
// text) and whether the reader refused the reply ("refused"). A real reply that is refused fails
// the benchmark. Quick: replies of 256 KiB.

const std::size_t kNearTheCap = quibrelle::bench::pick<std::size_t>(8 * 1024 * 1024 - 64, 256 * 1024);
constexpr std::int64_t kToday = quibrelle::bench::kDeepseekNow;

template <class Item>
std::string listed(std::string_view head, Item&& item, std::string_view tail) {
  std::string out(head);
  for (std::size_t i = 0;; ++i) {
    std::string next = item(i);
    if (out.size() + next.size() + 1 + tail.size() > kNearTheCap) break;
    if (i > 0) out += ',';
    out += next;
  }
  return out += tail;
}

// The real shapes: New API rows of 60 models every hour; a Sub2API site with a great many models;
// a DeepSeek month (total and 31 days) of as many models as fit.
const std::string& real_reply(int site) {
  static const std::string texts[3] = {
      listed(R"({"data":[)",
             [](std::size_t i) {
               return R"({"id":)" + std::to_string(i + 1) + R"(,"user_id":1,"username":"alice","model_name":"gpt-4o-mini-)" +
                      std::to_string(i % 60) + R"(","created_at":)" + std::to_string(kToday - 3600 * (long long)(i / 60)) +
                      R"(,"token_used":)" + std::to_string(1000 + i % 977) + R"(,"count":)" + std::to_string(1 + i % 3) +
                      R"(,"quota":)" + std::to_string(1500 + i % 10000) + "}";
             },
             R"(],"message":"","success":true})"),
      listed(R"({"code":0,"message":"success","data":{"models":[)",
             [](std::size_t i) {
               return R"({"model":"claude-sonnet-4-5-)" + std::to_string(i) + R"(","requests":)" + std::to_string(i % 500) +
                      R"(,"input_tokens":123456,"output_tokens":7890,"total_tokens":131346,"cost":1.2345,"actual_cost":1.1111})";
             },
             R"(],"start_date":"2026-01-04","end_date":"2026-01-05"}})"),
      [] {
        using quibrelle::fakes::FakeDeepseek;
        auto report = [](int models) {
          std::vector<quibrelle::fakes::FakeUsageEntry> entries;
          for (int m = 0; m < models; ++m) entries.push_back(quibrelle::bench::deepseek_usage_entry(m, 0));
          std::vector<quibrelle::fakes::FakeUsageDay> days;
          for (int d = 1; d <= 31; ++d) days.push_back({"2026-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d), entries});
          return FakeDeepseek::platform_envelope(FakeDeepseek::usage_report(entries, days)).dump();
        };
        int n = 8;
        while (report(n + 8).size() <= kNearTheCap) n += 8;
        return report(n);
      }(),
  };
  return texts[site];
}

// Hostile replies where each reader's list stands: rows as arrays, each with a name of its own.
const std::string& hostile_reply(int site) {
  static const char* const heads[3] = {R"({"success":true,"data":[)", R"({"code":0,"message":"","data":{"models":[)",
                                       R"({"code":0,"msg":"","data":{"biz_code":0,"biz_msg":"","biz_data":{"total":[)"};
  static const char* const tails[3] = {"]}", "]}}", "]}}}"};
  static const std::string texts[3] = {
      listed(heads[0], [](std::size_t i) { return R"([")" + std::to_string(i) + R"(",0,0,0,0])"; }, tails[0]),
      listed(heads[1], [](std::size_t i) { return R"([")" + std::to_string(i) + R"(",0,0,0,0])"; }, tails[1]),
      listed(heads[2], [](std::size_t i) { return R"({"model":")" + std::to_string(i) + R"("})"; }, tails[2]),
  };
  return texts[site];
}

// The snapshot's reading of a site's usage reply; false when it refused the reply.
bool read_usage(int site, const std::string& text) {
  const quibrelle::providers::deepseek::Clock clock = [] { return kToday; };
  switch (site) {
    case 0: return newapi::read_usage_reply("https://station.example/api/data/self", text).has_value();
    case 1:
      return quibrelle::providers::sub2api::read_models_reply("https://station.example/api/v1/usage/dashboard/models", text)
          .has_value();
    default: return quibrelle::providers::deepseek::read_platform_usage_totals(text, clock).has_value();
  }
}

template <class Work>
void measure_reading(benchmark::State& state, const std::string& text, Work&& work, bool must_read) {
  std::size_t peak = 0;
  bool refused = false;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    refused = !work();
    peak = std::max(peak, g_peak.load() - before);
    if (refused && must_read) {
      state.SkipWithError("a real usage reply was refused");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1024 * 1024);
  state.counters["peak_x_text"] = static_cast<double>(peak) / static_cast<double>(text.size());
  state.counters["refused"] = refused ? 1 : 0;
}

void BM_UsageReplyAtCapPlainParse(benchmark::State& state) {
  const std::string& text = real_reply(static_cast<int>(state.range(0)));
  measure_reading(state, text, [&] { return quibrelle::parse_json(text).has_value(); }, true);
}
void BM_UsageReplyAtCapRead(benchmark::State& state) {
  const int site = static_cast<int>(state.range(0));
  measure_reading(state, real_reply(site), [&] { return read_usage(site, real_reply(site)); }, true);
}
void BM_HostileUsageReplyAtCapPlainParse(benchmark::State& state) {
  const std::string& text = hostile_reply(static_cast<int>(state.range(0)));
  measure_reading(state, text, [&] { return quibrelle::parse_json(text).has_value(); }, false);
}
void BM_HostileUsageReplyAtCapRead(benchmark::State& state) {
  const int site = static_cast<int>(state.range(0));
  measure_reading(state, hostile_reply(site), [&] { return read_usage(site, hostile_reply(site)); }, false);
}

// Argument: 0 New API, 1 Sub2API, 2 DeepSeek.
BENCHMARK(BM_UsageReplyAtCapPlainParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageReplyAtCapRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileUsageReplyAtCapPlainParse)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileUsageReplyAtCapRead)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_NewApiUsagePlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewApiUsageParseAndGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepseekReportPlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepseekReportParseAndGroup)->Unit(benchmark::kMillisecond);

}  // namespace

QUIBRELLE_BENCH_MAIN()
