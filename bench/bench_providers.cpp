// How long reading and grouping a New API usage reply of 100,000 rows takes (and a DeepSeek usage
// report of 1,000 models), next to a plain JSON parse of the same bytes. Goal: within twice the
// plain parse.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_shared.hpp"
#include "core/net/data_request.hpp"
#include "core/base/json.hpp"
#include "core/providers/deepseek.hpp"
#include "core/providers/newapi.hpp"
#include "fakes/fake_deepseek.hpp"
#include "quick.hpp"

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

BENCHMARK(BM_NewApiUsagePlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewApiUsageParseAndGroup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepseekReportPlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeepseekReportParseAndGroup)->Unit(benchmark::kMillisecond);

}  // namespace

QUIBRELLE_BENCH_MAIN()
