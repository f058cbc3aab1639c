#include "api/groups.h"

#include "api/server.h"
#include "api/platform/audit.h"
#include "api/platform/comms.h"
#include "api/platform/dmca.h"
#include "api/platform/profiles.h"
#include "api/platform/reports.h"
#include "api/platform/session.h"
#include "api/platform/switches.h"
#include "api/platform/system.h"
#include "api/platform/tenant_controls.h"
#include "api/platform/tenants.h"
#include "api/platform/users.h"
#include "api/tenant/assets.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards&, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));

  // Operator routes.
  if (present(d.Store, d.JWT))
    out.push_back(std::make_unique<platform::SessionGroup>(d.Store, d.JWT, d.RateLimiter, d.Cookie, d.AccessTTL, log));
  if (present(d.Store)) {
    out.push_back(std::make_unique<platform::SwitchesGroup>(d.Store, d.Maintenance, d.ParentWrites, d.PublicSignup, log));
    out.push_back(std::make_unique<platform::TenantControlsGroup>(d.Store, d.Capabilities, log));
    out.push_back(std::make_unique<platform::ProfilesGroup>(d.Store, log));
    out.push_back(std::make_unique<platform::ReportsGroup>(d.Store, log));
    out.push_back(std::make_unique<platform::DmcaGroup>(d.Store, d.Email, log));
    out.push_back(std::make_unique<platform::AuditGroup>(d.Store, log));
    out.push_back(std::make_unique<platform::CommsGroup>(d.Store, d.WhatsApp, d.Comms, log));
    out.push_back(std::make_unique<platform::SystemGroup>(d.Store, d.HostSampler, d.Telemetry, d.Update, log));
  }
  if (present(d.Store, d.Plans))
    out.push_back(std::make_unique<platform::TenantsGroup>(d.Store, d.Plans, d.TenantStatus, log));
  if (present(d.Store, d.JWT))
    out.push_back(
        std::make_unique<platform::UsersGroup>(d.Store, d.JWT, d.Cookie, d.Plans, d.Audit, d.Signup, log));
  return out;
}

}  // namespace vostrel::api
