#pragma once
// Operator report answers kept for a few seconds. The dashboard, the reports
// and the capacity view aggregate every tenant's rows; the console polls them,
// and on a large platform one answer costs hundreds of milliseconds of
// database time. An answer is kept for `ttl` at most and then computed again,
// so a figure is never older than that. Only complete answers are kept (one
// with a section left out after a failure is not). Misses are computed one at
// a time, and a request that waited for another's computation of its key
// takes that result, so a burst of polls costs one computation.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/limiters.h"

namespace vostrel::api::platform {

class ReportCache {
 public:
  using Clock = std::function<SteadyTime()>;
  // The answer and whether it is whole (every section present).
  struct Answer {
    std::string body;
    bool complete = true;
  };

  explicit ReportCache(std::chrono::nanoseconds ttl, Clock now = nullptr, size_t max_entries = 256)
      : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }), m_(ttl, max_entries) {}

  // The kept body of key, or compute()'s.
  std::string Get(const std::string& key, const std::function<Answer()>& compute) {
    if (auto hit = m_.get(key, now_())) return *hit;
    std::lock_guard lk(fill_);
    if (auto hit = m_.get(key, now_())) return *hit;
    Answer a = compute();
    if (a.complete) m_.put(key, a.body, now_());
    return std::move(a.body);
  }

 private:
  Clock now_;
  std::mutex fill_;  // held while one miss is computed
  ExpiringMap<std::string, std::string> m_;
};

}  // namespace vostrel::api::platform
