#pragma once
// The tenant's users: list, add with a temporary password, change role and
// status: "/v1/team...".
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class TeamGroup final : public RouteGroup {
 public:
  // guards: a changed member is forgotten by this process's member cache at
  // once. refresh: absent, a suspension leaves the sessions (until the
  // member check refuses them); audit: absent, no audit rows.
  TeamGroup(store::Store* store, const auth::RefreshStore* refresh, const Guards& guards, const audit::Logger* audit,
            logging::Logger log)
      : store_(store), refresh_(refresh), guards_(&guards), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void List(http::ResponseWriter& w, http::Request& r);
  void Invite(http::ResponseWriter& w, http::Request& r);
  void SetRole(http::ResponseWriter& w, http::Request& r);
  void SetStatus(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  const auth::RefreshStore* refresh_;
  const Guards* guards_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
