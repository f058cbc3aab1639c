#pragma once
// The tenant's account (name, status, takedowns) and its API keys:
// "/v1/account", "/v1/account/takedowns", "/v1/api-keys".
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class AccountGroup final : public RouteGroup {
 public:
  // guards: a revoked key is forgotten by this process's key cache at once.
  // audit: absent, no audit rows.
  AccountGroup(store::Store* store, const Guards& guards, const audit::Logger* audit, logging::Logger log)
      : store_(store), guards_(&guards), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Get(http::ResponseWriter& w, http::Request& r);
  void Takedowns(http::ResponseWriter& w, http::Request& r);
  void Rename(http::ResponseWriter& w, http::Request& r);
  void ListKeys(http::ResponseWriter& w, http::Request& r);
  void CreateKey(http::ResponseWriter& w, http::Request& r);
  void RevokeKey(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const Guards* guards_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
