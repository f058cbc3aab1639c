#pragma once
// The operator's billing settings and views: the price table, the gateways
// tenants may use, manual payments and their queue, plan descriptions, the
// Patreon application, and the billing overview and invoice list.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::billing {
class Service;
}

namespace vostrel::api {

class PlatformBillingGroup final : public RouteGroup {
 public:
  PlatformBillingGroup(store::Store* store, billing::Service* billing, logging::Logger log)
      : store_(store), billing_(billing), log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void ListPrices(http::ResponseWriter& w, http::Request& r);
  void SetPrices(http::ResponseWriter& w, http::Request& r);
  void ListGateways(http::ResponseWriter& w, http::Request& r);
  void SetGateways(http::ResponseWriter& w, http::Request& r);
  void GetManual(http::ResponseWriter& w, http::Request& r);
  void SetManual(http::ResponseWriter& w, http::Request& r);
  void GetPlanMeta(http::ResponseWriter& w, http::Request& r);
  void SetPlanMeta(http::ResponseWriter& w, http::Request& r);
  void ListRequests(http::ResponseWriter& w, http::Request& r);
  void DecideRequest(http::ResponseWriter& w, http::Request& r);
  void GetPatreon(http::ResponseWriter& w, http::Request& r);
  void SetPatreon(http::ResponseWriter& w, http::Request& r);
  void Overview(http::ResponseWriter& w, http::Request& r);
  void Invoices(http::ResponseWriter& w, http::Request& r);

  store::Store* store_;
  billing::Service* billing_;
  logging::Logger log_;
};

}  // namespace vostrel::api
