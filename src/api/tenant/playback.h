#pragma once
// Playback URLs with signed tokens (tenant and public watch routes), live
// streams and their playback.
#include <string>

#include "api/group.h"
#include "api/limiters.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::playtoken {
class Signer;
}
namespace vostrel::settingcache {
class TenantCache;
class MaintenanceCache;
}  // namespace vostrel::settingcache

namespace vostrel::api {

class PlaybackGroup final : public RouteGroup {
 public:
  struct Services {
    store::Store* store = nullptr;
    playtoken::Signer* signer = nullptr;
    // Absent: watch links by slug skip the tenant status / the maintenance switch.
    settingcache::TenantCache* tenant_status = nullptr;
    settingcache::MaintenanceCache* maintenance = nullptr;
    // Absent: every token is bound to the address, no MP4 downloads, the live gate open.
    settingcache::TenantCache* capabilities = nullptr;
  };
  // live_dash: the live program writes DASH (VOSTREL_LIVE_FORMAT "dash"), so
  // live playback names the manifest instead of the master playlist.
  PlaybackGroup(Services s, std::string edge_base_url, logging::Logger log, bool live_dash = false)
      : s_(s), edge_base_url_(std::move(edge_base_url)), log_(std::move(log)), live_dash_(live_dash) {}
  void Mount(Routes& routes) override;

 private:
  void Playback(http::ResponseWriter& w, http::Request& r);
  void ListLive(http::ResponseWriter& w, http::Request& r);
  void LivePlayback(http::ResponseWriter& w, http::Request& r);
  // The address bound into a playback token; empty for tenants with unbound playback.
  std::string TokenIP(const http::Request& r, const Uuid& tenant) const;

  Services s_;
  std::string edge_base_url_;
  logging::Logger log_;
  bool live_dash_;
  IPRateLimiter slug_misses_{0.2, 20};  // unknown public slugs: 20, then one per 5 s
};

}  // namespace vostrel::api
