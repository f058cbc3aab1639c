#include "api/groups.h"

#include "api/brokers/edge.h"
#include "api/brokers/worker.h"
#include "api/public/console.h"
#include "api/public/emaillinks.h"
#include "api/public/signin.h"
#include "api/public/signup.h"
#include "api/server.h"
#include "api/tenant/about.h"
#include "api/tenant/account.h"
#include "api/tenant/analytics.h"
#include "api/tenant/assets.h"
#include "api/tenant/changelogs.h"
#include "api/tenant/domains.h"
#include "api/tenant/embedaccess.h"
#include "api/tenant/encodingprofiles.h"
#include "api/tenant/folders.h"
#include "api/tenant/library.h"
#include "api/tenant/notifications.h"
#include "api/tenant/playback.h"
#include "api/tenant/profile.h"
#include "api/tenant/pulls.h"
#include "api/tenant/streamkeys.h"
#include "api/tenant/subtitles.h"
#include "api/tenant/support.h"
#include "api/tenant/team.h"
#include "api/tenant/tracks.h"
#include "api/tenant/uploads.h"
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
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<FoldersGroup>(d.Store, d.Audit, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<LibraryGroup>(d.Store));
  if (present(d.JWT, d.Store, d.Backend.get()))
    out.push_back(std::make_unique<SubtitlesGroup>(d.Store, d.Backend.get(), d.Plans, d.Audit, log));
  if (present(d.JWT, d.Ingest)) out.push_back(std::make_unique<PullsGroup>(d.Ingest, d.RateLimiter, d.Audit, log));
  if (present(d.JWT, d.Store, d.Backend.get(), d.Queue))
    out.push_back(std::make_unique<TracksGroup>(d.Store, d.Backend.get(), d.Queue, d.Plans, d.Capabilities, d.Audit,
                                                log));
  if (present(d.JWT) && (every_group || d.TUS)) out.push_back(std::make_unique<UploadsGroup>(d.TUS));
  if (present(d.JWT, d.Store, d.PlayToken))
    out.push_back(std::make_unique<PlaybackGroup>(
        PlaybackGroup::Services{d.Store, d.PlayToken, d.TenantStatus, d.Maintenance, d.Capabilities}, d.EdgeBaseURL,
        log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<AnalyticsGroup>(d.Store, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<StreamKeysGroup>(d.Store, d.Capabilities, d.Audit));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<EncodingProfilesGroup>(d.Store, log));
  if (present(d.JWT, d.Store)) out.push_back(std::make_unique<EmbedAccessGroup>(d.Store, d.Audit));

  // Brokers: remote workers and edges with their node tokens.
  if (present(d.JWT, d.Store, d.Leases))
    out.push_back(std::make_unique<WorkerBrokerGroup>(d.Store, d.Queue, d.Leases, d.ProgressPublisher, d.Audit, log));
  if (present(d.JWT, d.Store))
    out.push_back(std::make_unique<EdgeBrokerGroup>(d.Store, d.PlayVerifier, d.Capabilities, d.Usage, log));
  return out;
}

}  // namespace vostrel::api
