#pragma once
// Points in time are UTC with microsecond precision, as PostgreSQL keeps them.
#include <chrono>

namespace vostrel {
using Time = std::chrono::sys_time<std::chrono::microseconds>;
using Duration = std::chrono::nanoseconds;
inline Time Now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }
}  // namespace vostrel
