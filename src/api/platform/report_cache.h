#pragma once
// Operator report answers (the dashboard, the reports, the capacity view),
// kept by route and window. They aggregate every tenant's rows and the
// console polls them: an answer is fresh for its ttl; for kReportStale more
// it is still answered at once while one background refresh computes the
// next, so a figure is at most ttl + kReportStale old and only the first
// request of a key (or one after a long quiet) waits for the database. Only
// complete answers are kept (one with a section left out after a failure is
// not); concurrent misses of one key compute once, other keys meanwhile go
// their own way.
#include <chrono>
#include <string>

#include "api/read_through_cache.h"

namespace vostrel::api::platform {

// The answer and whether it is whole (every section present).
struct ReportAnswer {
  std::string body;
  bool complete = true;
};

using ReportCache = ReadThroughCache<std::string, ReportAnswer>;

inline constexpr std::chrono::seconds kReportStale{25};

inline ReportCache::Options ReportCacheOptions(std::chrono::nanoseconds ttl, ReportCache::Clock now = nullptr) {
  return {.ttl = ttl,
          .stale = kReportStale,
          .keep = [](const ReportAnswer& a) { return a.complete; },
          .now = std::move(now),
          .max_keys = 256};
}

}  // namespace vostrel::api::platform
