/*
 * Declares a route group whose Mount binds two private handlers, one writing playback events and
 * one reading their statistics.
 */
#pragma once
// Playback beacons and per-asset playback analytics.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

class AnalyticsGroup final : public RouteGroup {
 public:
  AnalyticsGroup(store::Store* store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Beacon(http::ResponseWriter& w, http::Request& r);
  void AssetAnalytics(http::ResponseWriter& w, http::Request& r);

  // Held as a plain pointer and not freed here: it must outlive the group.
  store::Store* store_;
  logging::Logger log_;
};

}  // namespace vostrel::api
