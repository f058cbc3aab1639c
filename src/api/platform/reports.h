#pragma once
// The operator dashboard and its three reports (content, tenants, plays):
// platform-wide aggregates, each section one query. A section whose query
// fails is left out and logged; the answer is always 200.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

class ReportsGroup final : public RouteGroup {
 public:
  ReportsGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Overview(http::ResponseWriter& w, http::Request& r);
  void Content(http::ResponseWriter& w, http::Request& r);
  void Tenants(http::ResponseWriter& w, http::Request& r);
  void Plays(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  logging::Logger log_;
};

// ?days= from 1 to 365 (clamped), 30 when absent or unparsable.
int32_t DashboardDays(const http::Request& r);

}  // namespace vostrel::api::platform
