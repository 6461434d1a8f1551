#pragma once
// What the benchmarks share: DeepSeek usage report rows, the plain JSON parse every reading is
// measured against, and the read of a DeepSeek usage report.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/base/json.hpp"
#include "core/providers/deepseek.hpp"
#include "fakes/fake_deepseek.hpp"
#include "quick.hpp"

namespace quibrelle::bench {

// 2026-01-04 23:30 UTC: the report's "today" is 2026-01-05.
inline constexpr std::int64_t kDeepseekNow = 1767569400;

// One model's row of a usage report; its figures follow from the model number and the seed.
inline fakes::FakeUsageEntry deepseek_usage_entry(int model, int seed) {
  auto amount = [&](int k) { return std::to_string((model * 7919 + seed * 104729 + k * 31) % 1000000); };
  return {"deepseek-model-" + std::to_string(model),
          {{"PROMPT_TOKEN", amount(1)},
           {"PROMPT_CACHE_HIT_TOKEN", amount(2)},
           {"PROMPT_CACHE_MISS_TOKEN", amount(3)},
           {"RESPONSE_TOKEN", amount(4)},
           {"REQUEST", amount(5)}}};
}

// A plain JSON parse of `text` on every iteration.
inline void run_plain_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto parsed = parse_json(text);
    if (!usable(state, parsed, "plain parse")) return;
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// `text` parsed and read as a DeepSeek usage report (per-model rows and totals) on every iteration.
inline void run_deepseek_usage_totals(benchmark::State& state, const std::string& text) {
  const providers::deepseek::Clock clock = [] { return kDeepseekNow; };
  for (auto _ : state) {
    auto parsed = parse_json(text);
    if (!usable(state, parsed, "parse")) return;
    auto report = providers::deepseek::parse_platform_usage_totals(*parsed, clock);
    if (!usable(state, report, "usage report")) return;
    benchmark::DoNotOptimize(report);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace quibrelle::bench
