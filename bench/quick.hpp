#pragma once
// How a benchmark runs in its quick mode and how it reports a failed check (see CMakeLists.txt).
//
// QUIBRELLE_BENCH_QUICK=1 (set by ctest) asks every benchmark for its quick mode: small sizes, one
// iteration, the same checks and the same printed figures. Without it the full-size runs measure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace quibrelle::bench {

inline bool quick() {
  const char* value = std::getenv("QUIBRELLE_BENCH_QUICK");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

// `full` when measuring, `small` in quick mode.
template <class T>
T pick(T full, T small) {
  return quick() ? small : full;
}

// The arguments a benchmark runs with, for ->ArgsProduct({args({...}, {...})}).
inline std::vector<std::int64_t> args(std::vector<std::int64_t> full, std::vector<std::int64_t> small) {
  return quick() ? small : full;
}

// Whether `result` (a Result or a pointer) holds a value; if not, the benchmark fails with the
// reason and the caller must stop using it.
template <class R>
bool usable(benchmark::State& state, const R& result, const char* what) {
  if (result) return true;
  std::string reason = std::string(what) + ": ";
  if constexpr (requires { result.error(); }) {
    reason += std::string(result.error());
  } else {
    reason += "none";
  }
  state.SkipWithError(reason.c_str());
  return false;
}

// The console report, remembering every benchmark that failed a check.
class CheckingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) failures.push_back(run.benchmark_name() + ": " + run.error_message);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::vector<std::string> failures;
};

// Runs the registered benchmarks (one iteration each in quick mode, unless a benchmark fixes its
// own count); non-zero when one failed its checks or none ran.
inline int run_benchmarks(int argc, char** argv) {
  std::vector<char*> arguments(argv, argv + argc);
  std::string min_time = "--benchmark_min_time=0";
  if (quick()) arguments.insert(arguments.begin() + 1, min_time.data());
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 2;
  CheckingReporter reporter;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& failure : reporter.failures) std::fprintf(stderr, "FAILED %s\n", failure.c_str());
  if (ran == 0) std::fprintf(stderr, "FAILED no benchmark ran\n");
  return reporter.failures.empty() && ran > 0 ? 0 : 1;
}

// Reports a failed check of a program that is not a Google Benchmark binary; returns 1 for main().
inline int fail(const std::string& reason) {
  std::fprintf(stderr, "FAILED %s\n", reason.c_str());
  return 1;
}

}  // namespace quibrelle::bench

#define QUIBRELLE_BENCH_MAIN() \
  int main(int argc, char** argv) { return ::quibrelle::bench::run_benchmarks(argc, argv); }
