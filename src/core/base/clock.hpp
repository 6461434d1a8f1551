#pragma once
// The clock behind every time the app records itself, replaceable so tests never wait.
#include <cstdint>
#include <functional>
#include <string>

namespace quibrelle {

// Whole seconds since the Unix epoch (UTC), rounded down.
std::int64_t now_ts();

// Replaces the clock (tests); an empty function restores the system clock.
void set_now_ts_source(std::function<std::int64_t()> source);

// The local date and time of `ts` as "%Y%m%d-%H%M%S", for names of kept-aside files.
std::string local_file_stamp(std::int64_t ts);

}  // namespace quibrelle
