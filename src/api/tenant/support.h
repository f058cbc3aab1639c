#pragma once
// The support conversation: the tenant's side under "/v1/support", the
// operator's under "/v1/platform/support".
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class SupportGroup final : public RouteGroup {
 public:
  // limiter: absent, tenants' messages are not limited; audit: absent, no
  // tenant audit rows.
  SupportGroup(store::Store* store, const ratelimit::Limiter* limiter, const audit::Logger* audit, logging::Logger log)
      : store_(store), limiter_(limiter), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void ListMessages(http::ResponseWriter& w, http::Request& r);
  void Send(http::ResponseWriter& w, http::Request& r);
  void Unread(http::ResponseWriter& w, http::Request& r);
  void ListThreads(http::ResponseWriter& w, http::Request& r);
  void GetThread(http::ResponseWriter& w, http::Request& r);
  void Reply(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const ratelimit::Limiter* limiter_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
