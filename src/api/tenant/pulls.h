#pragma once
// Imports by link: one URL or Drive link, or up to 100 at once.
#include <cstdint>

#include "api/group.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::ingest {
class Service;
}
namespace vostrel::ratelimit {
class Limiter;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

class PullsGroup final : public RouteGroup {
 public:
  // limiter: absent, imports are not rate-limited.
  PullsGroup(ingest::Service* ingest, ratelimit::Limiter* limiter, const audit::Logger* audit, logging::Logger log)
      : ingest_(ingest), limiter_(limiter), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Pull(http::ResponseWriter& w, http::Request& r);
  void BulkPull(http::ResponseWriter& w, http::Request& r);
  // count more imports within the tenant's and the address's minute.
  bool Allow(http::Request& r, int64_t count, const Uuid& tenant);
  // The imported asset into the folder; a failure is logged (the import stands).
  void PlaceInFolder(const Context& ctx, const Uuid& tenant, const Uuid& asset, const Uuid& folder);

  ingest::Service* ingest_;
  ratelimit::Limiter* limiter_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
