#include "api/groups.h"

#include "api/brokers/edge.h"
#include "api/brokers/edge_store.h"
#include "api/brokers/worker.h"
#include "api/platform/audit.h"
#include "api/platform/billing.h"
#include "api/platform/comms.h"
#include "api/platform/dmca.h"
#include "api/platform/migrations.h"
#include "api/platform/nodes.h"
#include "api/platform/plans.h"
#include "api/platform/profiles.h"
#include "api/platform/reports.h"
#include "api/platform/scoped_storage.h"
#include "api/platform/session.h"
#include "api/platform/storage_nodes.h"
#include "api/platform/switches.h"
#include "api/platform/system.h"
#include "api/platform/tenant_controls.h"
#include "api/platform/tenants.h"
#include "api/platform/users.h"
#include "api/public/console.h"
#include "api/public/emaillinks.h"
#include "api/public/payments.h"
#include "api/public/signin.h"
#include "api/public/signup.h"
#include "api/public/store.h"
#include "api/server.h"
#include "api/tenant/about.h"
#include "api/tenant/account.h"
#include "api/tenant/analytics.h"
#include "api/tenant/assets.h"
#include "api/tenant/billing.h"
#include "api/tenant/changelogs.h"
#include "api/tenant/domains.h"
#include "api/tenant/embedaccess.h"
#include "api/tenant/encodingprofiles.h"
#include "api/tenant/folders.h"
#include "api/tenant/jobs.h"
#include "api/tenant/library.h"
#include "api/tenant/notifications.h"
#include "api/tenant/patreon.h"
#include "api/tenant/playback.h"
#include "api/tenant/profile.h"
#include "api/tenant/pulls.h"
#include "api/tenant/store.h"
#include "api/tenant/streamkeys.h"
#include "api/tenant/subtitles.h"
#include "api/tenant/support.h"
#include "api/tenant/team.h"
#include "api/tenant/tracks.h"
#include "api/tenant/uploads.h"
#include "api/tenant/usage.h"
#include "api/tenant/webhooks.h"

namespace vostrel::api {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards& g, const StreamLimits& streams,
                                                     const logging::Logger& log, bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };
  const SessionCookies cookies{d.Cookie, d.AccessTTL, d.RefreshTTL};

  // Public routes.
  out.push_back(std::make_unique<ConsoleGroup>(d.Console, d.EdgeBaseURL, d.Store));
  out.push_back(std::make_unique<SignupGroup>(d.Store, d.Signup, d.RateLimiter, d.PublicSignup,
                                              LiveIngestPorts{d.LiveRTMPPort, d.LiveSRTPort}, log));
  if (present(d.Store, d.JWT, d.Refresh))
    out.push_back(
        std::make_unique<SignInGroup>(d.Store, d.JWT, d.Refresh, d.RateLimiter, d.StoreGate, d.Audit, cookies, log));
  if (present(d.Store, d.Signup))
    out.push_back(std::make_unique<EmailLinksGroup>(d.Store, d.Signup, d.Refresh, d.RateLimiter, d.Audit, log));

  // Tenant routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AssetsGroup>(d.Store, d.Backend.get(), d.Audit, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<ProfileGroup>(d.Store, d.JWT, d.Refresh, d.Capabilities, d.Audit, cookies, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AccountGroup>(d.Store, g, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<TeamGroup>(d.Store, d.Refresh, g, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<WebhooksGroup>(d.Store, d.Capabilities, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<SupportGroup>(d.Store, d.RateLimiter, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<NotificationsGroup>(d.Store, d.Comms, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<ChangelogsGroup>(d.Store, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AboutGroup>(d.Store, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<DomainsGroup>(d.Store, d.Capabilities, d.Audit, d.AppBaseURL, d.EdgeBaseURL, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<FoldersGroup>(d.Store, d.Audit, d.PlaybackNotices, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<LibraryGroup>(d.Store));
  if (present(d.JWT, d.Store, d.Backend.get()))
    out.push_back(std::make_unique<SubtitlesGroup>(d.Store, d.Backend.get(), d.Plans, d.Audit, log));
  if (present(d.JWT, d.Ingest)) out.push_back(std::make_unique<PullsGroup>(d.Ingest, d.RateLimiter, d.Audit, log));
  if (present(d.JWT, d.Store, d.Backend.get(), d.Queue))
    out.push_back(
        std::make_unique<TracksGroup>(d.Store, d.Backend.get(), d.Queue, d.Plans, d.Capabilities, d.Audit, log));
  if (present(d.JWT, d.Store, d.Queue, d.Progress, d.MultiProgress))
    out.push_back(std::make_unique<JobsGroup>(JobsGroup::Services{d.Store, d.Queue, d.Progress, d.MultiProgress,
                                                                  d.Plans, d.Capabilities, d.Telemetry, d.Audit},
                                              streams, log));
  if (present(d.JWT) && (every_group || d.TUS)) out.push_back(std::make_unique<UploadsGroup>(d.TUS));
  if (present(d.JWT, d.Store, d.PlayToken))
    out.push_back(std::make_unique<PlaybackGroup>(
        PlaybackGroup::Services{d.Store, d.PlayToken, d.TenantStatus, d.Maintenance, d.Capabilities}, d.EdgeBaseURL,
        log, d.LiveFormat == "dash"));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AnalyticsGroup>(d.Store, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<StreamKeysGroup>(d.Store, d.Capabilities, d.Audit));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<EncodingProfilesGroup>(d.Store, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<EmbedAccessGroup>(d.Store, d.Audit));

  // Brokers: remote workers and edges with their node tokens.
  if (present(d.JWT, d.Store, d.Leases))
    out.push_back(std::make_unique<WorkerBrokerGroup>(d.Store, d.Queue, d.Leases, d.ProgressPublisher, d.Audit, log,
                                                      d.Backend.get()));
  if (present(d.JWT, d.Store))
    out.push_back(
        std::make_unique<EdgeBrokerGroup>(d.Store, d.PlayVerifier, d.Capabilities, d.Usage, d.PlaybackNotices, log));

  // Platform routes.
  if (present(d.JWT, d.Store))
    out.push_back(
        std::make_unique<NodesGroup>(d.Store, d.PlaybackPubKey, NodeInstallers{d.PublicAPIURL, d.ReleaseBase}, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<StorageNodesGroup>(d.Store, d.ReleaseBase, log));
  if (present(d.JWT, d.Store, d.Migrations))
    out.push_back(std::make_unique<MigrationsGroup>(d.Store, d.Migrations, d.Audit, log));
  if (present(d.Store, d.Backend.get())) out.push_back(std::make_unique<ScopedStorageGroup>(d.Store, d.Backend));

  // The file store.
  const storefiles::Links store_links{d.StoreEdgeEnabled && !d.EdgeBaseURL.empty(), d.EdgeBaseURL};
  if (present(d.JWT, d.Store))
    out.push_back(
        std::make_unique<StoreFilesGroup>(d.Store, d.Capabilities, d.Plans, d.StoreGate, d.Audit, store_links, log));
  if (present(d.JWT, d.Store, d.Backend.get()))
    out.push_back(std::make_unique<StoreTransfersGroup>(
        StoreTransfersGroup::Services{d.Store, d.Backend.get(), d.Router, d.Capabilities, d.Plans, d.Placement, d.Usage,
                                      d.Audit},
        log));

  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<EdgeStoreBrokerGroup>(d.Store, d.Plans, d.StoreGate, d.Usage, log));

  // Public routes.
  if (present(d.Store))
    out.push_back(std::make_unique<StorePagesGroup>(
        StorePagesGroup::Services{d.Store, d.Backend.get(), d.Router, d.StoreGate, d.Capabilities, d.Plans, d.Usage,
                                  store_links, d.Cookie.Secure},
        log));
  if (present(d.JWT, d.Store, d.Billing, d.Plans))
    out.push_back(
        std::make_unique<BillingGroup>(d.Store, d.Billing, d.Plans, d.RateLimiter, d.Capabilities, d.Audit, log));
  if (present(d.JWT, d.Store, d.Billing))
    out.push_back(std::make_unique<PatreonGroup>(d.Store, d.Billing, d.JWT, d.Capabilities, d.Audit, d.Cookie.Secure,
                                                 d.Cookie.Domain, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<UsageGroup>(d.Store));

  // Operator routes.
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<PlatformPlansGroup>(d.Store, log));
  if (present(d.JWT, d.Store, d.Billing))
    out.push_back(std::make_unique<PlatformBillingGroup>(d.Store, d.Billing, log));

  // Public routes and calls from outside.
  if (present(d.Store)) out.push_back(std::make_unique<PublicPlansGroup>(d.Store));
  if (present(d.JWT, d.Store, d.Billing))
    out.push_back(std::make_unique<PaymentHooksGroup>(d.Store, d.Billing, d.JWT, d.RateLimiter, d.Capabilities, d.Audit,
                                                      d.AppBaseURL, d.Cookie.Secure, d.Cookie.Domain, log));

  // Operator routes.
  if (present(d.Store, d.JWT))
    out.push_back(std::make_unique<platform::SessionGroup>(d.Store, d.JWT, d.RateLimiter, d.StoreGate, d.Cookie,
                                                           d.AccessTTL, log));
  if (present(d.Store)) {
    out.push_back(std::make_unique<platform::SwitchesGroup>(d.Store, d.Maintenance, d.ParentWrites, d.PlaybackNotices,
                                                            d.PublicSignup, log));
    out.push_back(std::make_unique<platform::TenantControlsGroup>(d.Store, d.Capabilities, log));
    out.push_back(std::make_unique<platform::ProfilesGroup>(d.Store, log));
    out.push_back(std::make_unique<platform::ReportsGroup>(d.Store, log));
    out.push_back(std::make_unique<platform::DmcaGroup>(d.Store, d.Email, d.PlaybackNotices, log));
    out.push_back(std::make_unique<platform::AuditGroup>(d.Store, log));
    out.push_back(std::make_unique<platform::CommsGroup>(d.Store, d.WhatsApp, d.Comms, log));
    out.push_back(std::make_unique<platform::SystemGroup>(d.Store, d.HostSampler, d.Telemetry, d.Update, log));
  }
  if (present(d.Store, d.Plans))
    out.push_back(std::make_unique<platform::TenantsGroup>(d.Store, d.Plans, d.TenantStatus, d.PlaybackNotices, log));
  if (present(d.Store, d.JWT))
    out.push_back(std::make_unique<platform::UsersGroup>(d.Store, d.JWT, d.Cookie, d.Plans, d.Audit, d.Signup, log));
  return out;
}

}  // namespace vostrel::api
