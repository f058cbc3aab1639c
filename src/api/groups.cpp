#include "api/groups.h"

#include "api/server.h"
#include "api/platform/billing.h"
#include "api/platform/plans.h"
#include "api/public/payments.h"
#include "api/tenant/assets.h"
#include "api/tenant/billing.h"
#include "api/tenant/patreon.h"
#include "api/tenant/usage.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards&, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));
  if (present(d.JWT, d.Store, d.Billing, d.Plans))
    out.push_back(std::make_unique<BillingGroup>(d.Store, d.Billing, d.Plans, d.RateLimiter, d.Capabilities, d.Audit, log));
  if (present(d.JWT, d.Store, d.Billing))
    out.push_back(std::make_unique<PatreonGroup>(d.Store, d.Billing, d.JWT, d.Capabilities, d.Audit, d.Cookie.Secure,
                                                 d.Cookie.Domain, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<UsageGroup>(d.Store));

  // Operator routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<PlatformPlansGroup>(d.Store, log));
  if (present(d.JWT, d.Store, d.Billing)) out.push_back(std::make_unique<PlatformBillingGroup>(d.Store, d.Billing, log));

  // Public routes and calls from outside.
  if (present(d.Store)) out.push_back(std::make_unique<PublicPlansGroup>(d.Store));
  if (present(d.JWT, d.Store, d.Billing))
    out.push_back(std::make_unique<PaymentHooksGroup>(d.Store, d.Billing, d.JWT, d.RateLimiter, d.Capabilities, d.Audit,
                                                      d.AppBaseURL, d.Cookie.Secure, d.Cookie.Domain, log));
  return out;
}

}  // namespace vostrel::api
