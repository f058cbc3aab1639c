#pragma once
// Bounds of the tests' waits, stretched on a small or busy machine by the
// factor in VOSTREL_TEST_TIME_SCALE (default 1; scripts/test sets it from the
// cores and the load). Stretch only bounds and thresholds that must not be
// crossed by chance, never the time a test waits for nothing.
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace vostrel::testsupport {

inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("VOSTREL_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return end != v && *end == 0 && d >= 1 && d <= 100 ? d : 1.0;
  }();
  return scale;
}

// d times the factor, in milliseconds.
template <class Rep, class Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(
      static_cast<int64_t>(std::chrono::duration<double, std::milli>(d).count() * TimeScale()));
}

}  // namespace vostrel::testsupport
