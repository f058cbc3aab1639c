#pragma once
// The tenant's embedding switch and allow-list (/v1/account/embed), and the
// check that playback routes make before answering.
#include <string>

#include "api/group.h"
#include "base/uuid.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::audit {
class Logger;
}

namespace vostrel::api {

// "" when the request may go on, else "embedding_disabled" or
// "domain_not_allowed". Without a store, or when the tenant's settings cannot
// be read, nothing is blocked.
std::string EmbedRequestBlocked(const store::Store* store, const http::Request& r, const Uuid& tenant);

class EmbedAccessGroup final : public RouteGroup {
 public:
  EmbedAccessGroup(store::Store* store, const audit::Logger* audit) : store_(store), audit_(audit) {}
  void Mount(Routes& routes) override;

 private:
  void Get(http::ResponseWriter& w, http::Request& r);
  void Set(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const audit::Logger* audit_;
};

}  // namespace vostrel::api
