// How long turning a DeepSeek monthly usage report into per-model rows and totals takes, next to a
// plain JSON parse of the same bytes (the goal: within twice the plain parse).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_shared.hpp"
#include "core/base/json.hpp"
#include "core/providers/deepseek.hpp"
#include "fakes/fake_deepseek.hpp"
#include "quick.hpp"

namespace {

using quibrelle::Json;
using quibrelle::bench::deepseek_usage_entry;
using quibrelle::bench::kDeepseekNow;
using quibrelle::bench::run_deepseek_usage_totals;
using quibrelle::bench::run_plain_parse;
using quibrelle::bench::usable;
using quibrelle::fakes::FakeDeepseek;
using quibrelle::fakes::FakeUsageDay;
using quibrelle::fakes::FakeUsageEntry;
namespace deepseek = quibrelle::providers::deepseek;

// A month of 1,000 models, with 31 days of which each names 50 of them (quick: 20 models, 3 days of 5).
const std::string& report_text() {
  static const std::string text = [] {
    const int models = quibrelle::bench::pick(1000, 20);
    const int day_count = quibrelle::bench::pick(31, 3);
    const int per_day = quibrelle::bench::pick(50, 5);
    std::vector<FakeUsageEntry> total;
    for (int m = 0; m < models; ++m) total.push_back(deepseek_usage_entry(m, 0));
    std::vector<FakeUsageDay> days;
    for (int d = 1; d <= day_count; ++d) {
      char date[16];
      std::snprintf(date, sizeof date, "2026-01-%02d", d);
      FakeUsageDay day{date, {}};
      for (int m = 0; m < per_day; ++m) day.data.push_back(deepseek_usage_entry((m * 13 + d) % models, d));
      days.push_back(std::move(day));
    }
    return FakeDeepseek::platform_envelope(FakeDeepseek::usage_report(total, days)).dump();
  }();
  return text;
}

void BM_DeepseekUsagePlainParse(benchmark::State& state) { run_plain_parse(state, report_text()); }

void BM_DeepseekUsageParseAndGroup(benchmark::State& state) { run_deepseek_usage_totals(state, report_text()); }

// The cost report is read the same way and merged into the rows.
void BM_DeepseekUsageAndCostMerge(benchmark::State& state) {
  const std::string& text = report_text();
  const deepseek::Clock clock = [] { return kDeepseekNow; };
  for (auto _ : state) {
    auto amount = quibrelle::parse_json(text);
    if (!usable(state, amount, "usage parse")) return;
    auto report = deepseek::parse_platform_usage_totals(*amount, clock);
    if (!usable(state, report, "usage report")) return;
    auto cost = quibrelle::parse_json(text);
    if (!usable(state, cost, "cost parse")) return;
    auto totals = deepseek::parse_platform_cost_totals(*cost, clock);
    if (!usable(state, totals, "cost report")) return;
    deepseek::merge_platform_costs(report->models, *totals);
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size() * 2));
}

BENCHMARK(BM_DeepseekUsagePlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepseekUsageParseAndGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepseekUsageAndCostMerge)->Unit(benchmark::kMillisecond);

}  // namespace

QUIBRELLE_BENCH_MAIN()
