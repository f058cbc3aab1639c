#pragma once
// Webhook subscriptions and the tenant's event and audit logs:
// "/v1/webhooks...", "/v1/events", "/v1/audit".
#include "api/group.h"
#include "api/server.h"
#include "logging/logging.h"

namespace vostrel::api {

class WebhooksGroup final : public RouteGroup {
 public:
  // capabilities: absent, webhooks are open to every tenant; audit: absent,
  // no audit rows.
  WebhooksGroup(store::Store* store, settingcache::TenantCache* capabilities, const audit::Logger* audit,
                logging::Logger log)
      : store_(store), capabilities_(capabilities), audit_(audit), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  // The "webhooks" capability of the request's tenant; answers 403 without it.
  bool RequireWebhooks(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);
  void ListEvents(http::ResponseWriter& w, http::Request& r);
  // The subscriptions' delivery rows, newest first: status, attempts, last answer.
  void ListDeliveries(http::ResponseWriter& w, http::Request& r);
  void ListAudit(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  settingcache::TenantCache* capabilities_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
