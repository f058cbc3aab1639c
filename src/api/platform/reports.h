#pragma once
// The operator dashboard and its three reports (content, tenants, plays):
// platform-wide aggregates, each section one query. A section whose query
// fails is left out and logged; the answer is always 200. Answers are kept
// for kReportTTL and refreshed in the background after it (see ReportCache).
// The plays sections read the playback roll-ups (RollupPlaybackEvents).
#include <chrono>
#include <functional>

#include "api/group.h"
#include "api/platform/report_cache.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

class ReportsGroup final : public RouteGroup {
 public:
  static constexpr std::chrono::seconds kReportTTL{5};
  ReportsGroup(store::Store* store, logging::Logger log, ReportCache::Clock now = nullptr)
      : store_(store), log_(std::move(log)), cache_(ReportCacheOptions(kReportTTL, std::move(now))) {}
  void Mount(Routes& routes) override;

 private:
  // The kept answer of key, or make()'s. make may run after the request ends
  // (a background refresh): it captures nothing of the request.
  void Answer(http::ResponseWriter& w, http::Request& r, const std::string& key, ReportCache::Read make);
  void Overview(http::ResponseWriter& w, http::Request& r);
  void Content(http::ResponseWriter& w, http::Request& r);
  void Tenants(http::ResponseWriter& w, http::Request& r);
  void Plays(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
  ReportCache cache_;
};

// ?days= from 1 to 365 (clamped), 30 when absent or unparsable.
int32_t DashboardDays(const http::Request& r);

}  // namespace vostrel::api::platform
