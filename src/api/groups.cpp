/*
 * Decides which route groups exist in this server, given the services it was started with. Each
 * group is built only if the services named in its condition are present, and it gets its services
 * through the constructor. Nothing is registered here: the caller receives the groups in the order
 * they were added and mounts them later. A flag can switch the conditions off, in which case
 * groups are also built around missing services.
 */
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

// With every_group set, constructors may be handed null for services they normally require. A
// group's constructor must therefore only store its services and leave their use to the handlers.
std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards& g, const StreamLimits& streams,
                                                     const logging::Logger& log, bool every_group) {
  std::vector<std::unique_ptr<RouteGroup>> out;
  // True when every listed pointer is non-null, or at once when every_group is set. With d.store
  // null, present(d.jwt, d.store) is false in normal use and true with the flag. The parameters
  // are plain pointers, which is why the backend is passed as d.backend.get().
  auto present = [every_group](auto*... services) { return every_group || (... && (services != nullptr)); };
  // Built once so that the sign-in and profile groups issue session cookies with the same settings
  // and lifetimes.
  const SessionCookies cookies{d.cookie, d.access_ttl, d.refresh_ttl};

  // Public routes.
  out.push_back(std::make_unique<ConsoleGroup>(d.console, d.edge_base_url, d.store));
  // Signup, like the console group before it, is built without a condition, so its store and
  // signup services can be null even in normal use.
  out.push_back(std::make_unique<SignupGroup>(d.store, d.signup, d.rate_limiter, d.public_signup,
                                              LiveIngestPorts{d.live_rtmp_port, d.live_srt_port}, log));
  // Only the services in the condition are sure to be there. Others passed along, here the rate
  // limiter, the store gate and the audit service, may be null, and the group has to cope with
  // that. The same holds for the groups below.
  if (present(d.store, d.jwt, d.refresh))
    out.push_back(
        std::make_unique<SignInGroup>(d.store, d.jwt, d.refresh, d.rate_limiter, d.store_gate, d.audit, cookies, log));
  if (present(d.store, d.signup))
    out.push_back(std::make_unique<EmailLinksGroup>(d.store, d.signup, d.refresh, d.rate_limiter, d.audit, log));

  // Tenant routes.
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<AssetsGroup>(d.store, d.backend.get(), d.audit, log));
  if (present(d.jwt, d.store))
    out.push_back(std::make_unique<ProfileGroup>(d.store, d.jwt, d.refresh, d.capabilities, d.audit, cookies, log));
  // This group and the team group receive the guards at construction. The others can reach them
  // through Routes::guards() when they are mounted.
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<AccountGroup>(d.store, g, d.audit, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<TeamGroup>(d.store, d.refresh, g, d.audit, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<WebhooksGroup>(d.store, d.capabilities, d.audit, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<SupportGroup>(d.store, d.rate_limiter, d.audit, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<NotificationsGroup>(d.store, d.comms, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<ChangelogsGroup>(d.store, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<AboutGroup>(d.store, log));
  if (present(d.jwt, d.store))
    out.push_back(
        std::make_unique<DomainsGroup>(d.store, d.capabilities, d.audit, d.app_base_url, d.edge_base_url, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<FoldersGroup>(d.store, d.audit, d.playback_notices, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<LibraryGroup>(d.store));
  // get() hands over a pointer without ownership, so the backend must live as long as the groups
  // that hold it.
  if (present(d.jwt, d.store, d.backend.get()))
    out.push_back(std::make_unique<SubtitlesGroup>(d.store, d.backend.get(), d.plans, d.audit, log));
  // The condition names the ingest service and not the store, so pulls can be offered without a
  // store.
  if (present(d.jwt, d.ingest)) out.push_back(std::make_unique<PullsGroup>(d.ingest, d.rate_limiter, d.audit, log));
  if (present(d.jwt, d.store, d.backend.get(), d.queue))
    out.push_back(
        std::make_unique<TracksGroup>(d.store, d.backend.get(), d.queue, d.plans, d.capabilities, d.audit, log));
  // The first four services are required; plans, capabilities, telemetry and audit may be null.
  // The braces fill Services by position, so the order here must follow its declaration.
  if (present(d.jwt, d.store, d.queue, d.progress, d.multi_progress))
    out.push_back(std::make_unique<JobsGroup>(JobsGroup::Services{d.store, d.queue, d.progress, d.multi_progress,
                                                                  d.plans, d.capabilities, d.telemetry, d.audit},
                                              streams, log));
  // d.tus is tested outside present, so every_group has to be repeated: without it, a missing
  // d.tus would drop the group even when all groups are asked for.
  if (present(d.jwt) && (every_group || d.tus)) out.push_back(std::make_unique<UploadsGroup>(d.tus));
  // The last argument is an exact comparison: "dash" gives true, while "DASH" or any other text
  // gives false.
  if (present(d.jwt, d.store, d.play_token))
    out.push_back(std::make_unique<PlaybackGroup>(
        PlaybackGroup::Services{d.store, d.play_token, d.tenant_status, d.maintenance, d.capabilities}, d.edge_base_url,
        log, d.live_format == "dash"));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<AnalyticsGroup>(d.store, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<StreamKeysGroup>(d.store, d.capabilities, d.audit));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<EncodingProfilesGroup>(d.store, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<EmbedAccessGroup>(d.store, d.audit));

  // Brokers: remote workers and edges with their node tokens.
  if (present(d.jwt, d.store, d.leases))
    out.push_back(std::make_unique<WorkerBrokerGroup>(d.store, d.queue, d.leases, d.progress_publisher, d.audit, log,
                                                      d.backend.get()));
  // Needs no lease service, unlike the worker broker above, so a server without leases can still
  // serve edges.
  if (present(d.jwt, d.store))
    out.push_back(
        std::make_unique<EdgeBrokerGroup>(d.store, d.play_verifier, d.capabilities, d.usage, d.playback_notices, log));

  // Platform routes.
  if (present(d.jwt, d.store))
    out.push_back(std::make_unique<NodesGroup>(d.store, d.playback_pub_key,
                                               NodeInstallers{d.public_apiurl, d.release_base}, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<StorageNodesGroup>(d.store, d.release_base, log));
  if (present(d.jwt, d.store, d.migrations))
    out.push_back(std::make_unique<MigrationsGroup>(d.store, d.migrations, d.audit, log));
  // Does not depend on d.jwt. It is handed d.backend itself, where the other groups get the plain
  // pointer from get().
  if (present(d.store, d.backend.get())) out.push_back(std::make_unique<ScopedStorageGroup>(d.store, d.backend));

  // The file store.
  const storefiles::Links store_links{d.store_edge_enabled && !d.edge_base_url.empty(), d.edge_base_url};
  // store_links counts as enabled only when the switch is on and the edge base URL is not empty:
  // on with "" gives false. The public store pages below get the same value, so both groups agree
  // on it.
  if (present(d.jwt, d.store))
    out.push_back(
        std::make_unique<StoreFilesGroup>(d.store, d.capabilities, d.plans, d.store_gate, d.audit, store_links, log));
  // File transfers are kept apart from the other store file routes because they need the backend;
  // without one, only this group is left out.
  if (present(d.jwt, d.store, d.backend.get()))
    out.push_back(std::make_unique<StoreTransfersGroup>(
        StoreTransfersGroup::Services{d.store, d.backend.get(), d.router, d.capabilities, d.plans, d.placement, d.usage,
                                      d.audit},
        log));

  if (present(d.jwt, d.store))
    out.push_back(std::make_unique<EdgeStoreBrokerGroup>(d.store, d.plans, d.store_gate, d.usage, log));

  // Public routes.
  if (present(d.store))
    out.push_back(std::make_unique<StorePagesGroup>(
        StorePagesGroup::Services{d.store, d.backend.get(), d.router, d.store_gate, d.capabilities, d.plans, d.usage,
                                  store_links, d.cookie.secure},
        log));
  // Requires plans as well as billing. The payment groups further down ask for billing but not
  // plans, so they can exist without this one.
  if (present(d.jwt, d.store, d.billing, d.plans))
    out.push_back(
        std::make_unique<BillingGroup>(d.store, d.billing, d.plans, d.rate_limiter, d.capabilities, d.audit, log));
  if (present(d.jwt, d.store, d.billing))
    out.push_back(std::make_unique<PatreonGroup>(d.store, d.billing, d.jwt, d.capabilities, d.audit, d.cookie.secure,
                                                 d.cookie.domain, log));
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<UsageGroup>(d.store));

  // Operator routes.
  if (present(d.jwt, d.store)) out.push_back(std::make_unique<PlatformPlansGroup>(d.store, log));
  if (present(d.jwt, d.store, d.billing))
    out.push_back(std::make_unique<PlatformBillingGroup>(d.store, d.billing, log));

  // Public routes and calls from outside.
  if (present(d.store)) out.push_back(std::make_unique<PublicPlansGroup>(d.store));
  // The condition matches that of the Patreon group, and both get the cookie's secure flag and
  // domain.
  if (present(d.jwt, d.store, d.billing))
    out.push_back(std::make_unique<PaymentHooksGroup>(d.store, d.billing, d.jwt, d.rate_limiter, d.capabilities,
                                                      d.audit, d.app_base_url, d.cookie.secure, d.cookie.domain, log));

  // Operator routes.
  if (present(d.store, d.jwt))
    out.push_back(std::make_unique<platform::SessionGroup>(d.store, d.jwt, d.rate_limiter, d.store_gate, d.cookie,
                                                           d.access_ttl, log));
  // One test covers the eight groups in this block. They need the store but not d.jwt, and
  // services such as email, comms and telemetry may be null in them.
  if (present(d.store)) {
    out.push_back(std::make_unique<platform::SwitchesGroup>(d.store, d.maintenance, d.parent_writes, d.playback_notices,
                                                            d.public_signup, log));
    out.push_back(std::make_unique<platform::TenantControlsGroup>(d.store, d.capabilities, log));
    out.push_back(std::make_unique<platform::ProfilesGroup>(d.store, log));
    out.push_back(std::make_unique<platform::ReportsGroup>(d.store, log));
    out.push_back(std::make_unique<platform::DmcaGroup>(d.store, d.email, d.playback_notices, log));
    out.push_back(std::make_unique<platform::AuditGroup>(d.store, log));
    out.push_back(std::make_unique<platform::CommsGroup>(d.store, d.whats_app, d.comms, log));
    out.push_back(std::make_unique<platform::SystemGroup>(d.store, d.host_sampler, d.telemetry, d.update, log));
  }
  // Plans are required here, while the users group below takes them without a test and asks for
  // d.jwt instead.
  if (present(d.store, d.plans))
    out.push_back(std::make_unique<platform::TenantsGroup>(d.store, d.plans, d.tenant_status, d.playback_notices, log));
  if (present(d.store, d.jwt))
    out.push_back(std::make_unique<platform::UsersGroup>(d.store, d.jwt, d.cookie, d.plans, d.audit, d.signup, log));
  // Ownership of the groups passes to the caller, but the services stay with whoever filled Deps
  // and must outlive the groups.
  return out;
}

}  // namespace vostrel::api
