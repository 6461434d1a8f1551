/*
 * Reads the time from a replaceable source shared under a mutex, else from the system clock, and
 * formats timestamps.
 */
#include "core/base/clock.hpp"

#include <chrono>
#include <ctime>
#include <mutex>

namespace quibrelle {
namespace {

std::mutex clock_mutex;
std::function<std::int64_t()> clock_source;

}  // namespace

std::int64_t now_ts() {
  std::function<std::int64_t()> source;
  {
    std::lock_guard lock(clock_mutex);
    // Copied so the source runs unlocked and may itself call set_now_ts_source without
    // deadlocking.
    source = clock_source;
  }
  if (source) return source();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Unlike duration_cast, floor takes -0.5 s to -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

void set_now_ts_source(std::function<std::int64_t()> source) {
  std::lock_guard lock(clock_mutex);
  clock_source = std::move(source);
}

std::string local_file_stamp(std::int64_t ts) {
  const std::time_t t = static_cast<std::time_t>(ts);
  std::tm local{};
  // UTC stands in when local conversion fails.
  if (localtime_r(&t, &local) == nullptr) gmtime_r(&t, &local);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  // n excludes the terminator: 15 for a four-digit year.
  return std::string(buf, n);
}

}  // namespace quibrelle
