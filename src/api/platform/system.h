#pragma once
// The System views: storage and bandwidth capacity, the API host's own health,
// the media workers' telemetry, the running version, and the release check
// with the server-side update.
#include <functional>

#include "api/group.h"
#include "api/platform/report_cache.h"
#include "base/context.h"
#include "base/time.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::hostmetrics {
class Sampler;
}
namespace vostrel::telemetry {
class Reader;
}
namespace vostrel::update {
class Manager;
}

namespace vostrel::api::platform {

class SystemGroup final : public RouteGroup {
 public:
  // host: absent, the host view is all zero and capacity has no disk
  // fallback. telemetry: absent, an empty snapshot. updates: absent, the
  // update routes answer 503. now: the clock of the month projection.
  SystemGroup(store::Store* store, hostmetrics::Sampler* host, const telemetry::Reader* telemetry,
              update::Manager* updates, logging::Logger log, std::function<Time()> now = nullptr)
      : store_(store),
        host_(host),
        telemetry_(telemetry),
        updates_(updates),
        log_(std::move(log)),
        now_(now ? std::move(now) : [] { return Now(); }),
        cache_(ReportCacheOptions(kCapacityTTL)) {}
  void Mount(Routes& routes) override;

 private:
  // Capacity sums every stored byte: the answer is kept as a report is.
  static constexpr std::chrono::seconds kCapacityTTL{5};
  void Capacity(http::ResponseWriter& w, http::Request& r);
  ReportAnswer CapacityAnswer(const Context& ctx);
  void Host(http::ResponseWriter& w, http::Request& r);
  void Telemetry(http::ResponseWriter& w, http::Request& r);
  void Version(http::ResponseWriter& w, http::Request& r);
  void UpdateCheck(http::ResponseWriter& w, http::Request& r);
  void UpdateStatus(http::ResponseWriter& w, http::Request& r);
  void UpdateApply(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  hostmetrics::Sampler* host_;
  const telemetry::Reader* telemetry_;
  update::Manager* updates_;
  logging::Logger log_;
  std::function<Time()> now_;
  ReportCache cache_;
};

// The month's egress projected from the days so far: used / elapsed × days,
// cut to a whole number (UTC calendar).
struct MonthProjection {
  int64_t used_so_far = 0, projected = 0;
  int64_t days_elapsed = 0, days_in_month = 0;
};
MonthProjection ProjectMonth(int64_t used_so_far, Time now);

}  // namespace vostrel::api::platform
