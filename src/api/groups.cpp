#include "api/groups.h"

#include "api/public/console.h"
#include "api/public/emaillinks.h"
#include "api/public/signin.h"
#include "api/public/signup.h"
#include "api/server.h"
#include "api/tenant/about.h"
#include "api/tenant/account.h"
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
#include "api/tenant/changelogs.h"
#include "api/tenant/domains.h"
#include "api/tenant/notifications.h"
#include "api/tenant/profile.h"
#include "api/tenant/support.h"
#include "api/tenant/team.h"
#include "api/tenant/webhooks.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards& g, const logging::Logger& log,
                                                     bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };
  const SessionCookies cookies{d.Cookie, d.AccessTTL, d.RefreshTTL};

  // Public routes.
  out.push_back(std::make_unique<ConsoleGroup>(d.Console, d.EdgeBaseURL));
  out.push_back(std::make_unique<SignupGroup>(d.Store, d.Signup, d.RateLimiter, d.PublicSignup, log));
  if (present(d.Store, d.JWT, d.Refresh))
    out.push_back(std::make_unique<SignInGroup>(d.Store, d.JWT, d.Refresh, d.RateLimiter, d.Audit, cookies, log));
  if (present(d.Store, d.Signup))
    out.push_back(std::make_unique<EmailLinksGroup>(d.Store, d.Signup, d.Refresh, d.RateLimiter, d.Audit, log));

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<ProfileGroup>(d.Store, d.JWT, d.Refresh, d.Capabilities, d.Audit, cookies, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AccountGroup>(d.Store, g, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<TeamGroup>(d.Store, d.Refresh, g, d.Audit, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<WebhooksGroup>(d.Store, d.Capabilities, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<SupportGroup>(d.Store, d.RateLimiter, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<NotificationsGroup>(d.Store, d.Comms, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<ChangelogsGroup>(d.Store, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AboutGroup>(d.Store, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<DomainsGroup>(d.Store, d.Capabilities, d.Audit, d.AppBaseURL, d.EdgeBaseURL, log));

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
