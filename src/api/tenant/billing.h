#pragma once
// The tenant's billing page and payments: plan and usage overview, gateways,
// currencies, invoices, subscription, plans on offer, manual payment
// requests, the free-plan switch, checkout, subscribe and cancel.
#include "api/group.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::billing {
class Service;
struct Price;
}  // namespace vostrel::billing
namespace vostrel::plans {
class Service;
}
namespace vostrel::ratelimit {
class Limiter;
}
namespace vostrel::settingcache {
class TenantCache;
}
namespace vostrel::audit {
class Logger;
}
namespace vostrel::billing {
class PaymentGateway;
}

namespace vostrel::api {

class BillingGroup final : public RouteGroup {
 public:
  // limiter, caps and audit may be absent: no limits, no cache to drop, no audit rows.
  BillingGroup(store::Store* store, billing::Service* billing, plans::Service* plans, ratelimit::Limiter* limiter,
               settingcache::TenantCache* caps, const audit::Logger* audit, logging::Logger log)
      : store_(store),
        billing_(billing),
        plans_(plans),
        limiter_(limiter),
        caps_(caps),
        audit_(audit),
        log_(std::move(log)) {}
  void Mount(Routes& routes) override;

 private:
  void Overview(http::ResponseWriter& w, http::Request& r);
  void Gateways(http::ResponseWriter& w, http::Request& r);
  void Currencies(http::ResponseWriter& w, http::Request& r);
  void Invoices(http::ResponseWriter& w, http::Request& r);
  void Subscription(http::ResponseWriter& w, http::Request& r);
  void Plans(http::ResponseWriter& w, http::Request& r);
  void Manual(http::ResponseWriter& w, http::Request& r);
  void PaymentRequests(http::ResponseWriter& w, http::Request& r);
  void SubmitPaymentRequest(http::ResponseWriter& w, http::Request& r);
  void SwitchPlan(http::ResponseWriter& w, http::Request& r);
  void Checkout(http::ResponseWriter& w, http::Request& r);
  void Subscribe(http::ResponseWriter& w, http::Request& r);
  void CancelSubscription(http::ResponseWriter& w, http::Request& r);

  // The gateway the request names, when registered and enabled for tenants.
  const billing::PaymentGateway* ActiveGateway(const Context& ctx, const std::string& name) const;
  // The one-time flow of checkout (and of subscribe without recurring support).
  void OneTimeCheckout(http::ResponseWriter& w, http::Request& r, const Uuid& tenant, const std::string& plan,
                       const billing::Price& price, const billing::PaymentGateway& gw);
  // false (and 429 answered) when the tenant used up the window.
  bool allow(http::ResponseWriter& w, http::Request& r, const char* what, const Uuid& tenant, int64_t limit,
             const char* message);

  store::Store* store_;
  billing::Service* billing_;
  plans::Service* plans_;
  ratelimit::Limiter* limiter_;
  settingcache::TenantCache* caps_;
  const audit::Logger* audit_;
  logging::Logger log_;
};

}  // namespace vostrel::api
