// vostrel-api: builds every long-lived object in a fixed order, serves HTTP
// until interrupt or terminate, then shuts down within the grace period.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "api/brokers/leases.h"
#include "api/platform/migration_runner.h"
#include "api/platform/playback_rollup.h"
#include "api/platform/scoped_storage.h"
#include "api/server.h"
#include "api/tenant/jobs.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/refresh.h"
#include "base/embed.h"
#include "billing/service.h"
#include "billing/stripe.h"
#include "capabilities/capabilities.h"
#include "comms/comms.h"
#include "config/config.h"
#include "db/db.h"
#include "db/migrate.h"
#include "email/email.h"
#include "events/events.h"
#include "filestore/gate.h"
#include "filestore/landing.h"
#include "filestore/reaper.h"
#include "hostmetrics/hostmetrics.h"
#include "ingest/ingest.h"
#include "logging/logging.h"
#include "placement/placement.h"
#include "plans/plans.h"
#include "playgate/playgate.h"
#include "playtoken/playtoken.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "ratelimit/ratelimit.h"
#include "redis/redis.h"
#include "safehttp/safehttp.h"
#include "settingcache/settingcache.h"
#include "signup/signup.h"
#include "storage/health.h"
#include "storage/settings.h"
#include "storagerouter/storagerouter.h"
#include "store/store.h"
#include "telemetry/telemetry.h"
#include "tus/uploads.h"
#include "update/update.h"
#include "usage/stored.h"
#include "usage/usage.h"
#include "version/cmdline.h"
#include "version/version.h"
#include "whatsapp/whatsapp.h"
#include "wire/base64.h"

namespace vostrel::embed {
const Tree& webui();  // NOLINT(readability-identifier-naming): defined by the build, after its tree
}

using namespace vostrel;

namespace {
[[noreturn]] void die(const logging::Logger& log, const char* msg, const Error& err) {
  log.Error(msg, {{"err", err.message()}});
  std::exit(1);
}
}  // namespace

constexpr const char* kUsage = R"(usage: vostrel-api [version | routes | --help]
Serves the HTTP API, the node brokers and the web console. Settings come from
VOSTREL_* environment variables (VOSTREL_HTTP_ADDR, VOSTREL_DATABASE_URL,
VOSTREL_ADMIN_DATABASE_URL, VOSTREL_REDIS_URL, VOSTREL_JWT_SECRET,
VOSTREL_PLAYBACK_KEY, ...); see the README.
  version   print the version
  routes    list the route patterns it registers
)";

int main(int argc, char** argv) {
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-api", kUsage, {"routes"})) return *rc;
  if (argc > 1 && std::strcmp(argv[1], "routes") == 0) {
    // The registered route patterns, one a line (as with every service present).
    auth::JWTIssuer jwt(std::string(32, 'x'), std::chrono::minutes(15));
    api::Deps deps;
    deps.JWT = &jwt;
    deps.TUS = [](http::ResponseWriter&, http::Request&) {};
    deps.ListEveryGroup = true;
    api::Server srv("127.0.0.1:0", std::nullopt, deps);
    for (auto& p : srv.Patterns()) std::printf("%s\n", p.c_str());
    return 0;
  }
  // Signals are taken by one thread with sigwait; block them everywhere else first.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().message().c_str());
    return 2;
  }
  auto logr = logging::New(cfg->LogLevel, cfg->LogFormat);
  if (!logr) {
    std::fprintf(stderr, "%s\n", logr.error().message().c_str());
    return 2;
  }
  const logging::Logger log = *logr;
  log.Info("starting vostrel-api", {{"version", version::Version()}});
  if (auto st = cfg->RequireSecrets(); !st) die(log, "missing required secret", st.error());

  auto [root, cancel_root] = Context::Background().WithCancel();
  std::thread([sigs, cancel = cancel_root] {
    int sig = 0;
    sigwait(&sigs, &sig);
    cancel();
  }).detach();

  auto pool = db::Connect(root, cfg->DatabaseURL);
  if (!pool) die(log, "database connect failed", pool.error());
  if (auto st = db::VerifyAppRole(root, **pool); !st) {
    const char* allow = std::getenv("VOSTREL_ALLOW_SUPERUSER_DB");
    if (allow && std::string(allow) == "true") {
      log.Warn(
          "DB role bypasses RLS (superuser/BYPASSRLS) - tenant isolation is OFF; allowed only because "
          "VOSTREL_ALLOW_SUPERUSER_DB=true (DEV ONLY)",
          {{"err", st.error().message()}});
    } else {
      log.Error("refusing to boot: " + st.error().message(),
                {{"hint",
                  "set VOSTREL_DATABASE_URL to the least-privilege app role, or VOSTREL_ALLOW_SUPERUSER_DB=true "
                  "for local dev"}});
      return 1;
    }
  }
  if (auto st = db::Migrate(cfg->MigrateURL()); !st)
    log.Warn("startup migration skipped (run via installer/update as admin)", {{"err", st.error().message()}});

  auto rdb = redis::Connect(root, cfg->RedisURL);
  if (!rdb) die(log, "redis connect failed", rdb.error());
  auto q = queue::Queue::New(root, *rdb);
  if (!q) die(log, "queue init failed", q.error());

  auto st = store::New(*pool, store::Options{cfg->SecretKey});
  if (!st) die(log, "store init failed", st.error());
  store::Store data = *st;

  settingcache::TenantCache tenant_status(
      [&data](const Context& ctx, const Uuid& id) -> Result<std::string> {
        VOSTREL_ASSIGN(auto t, data.Queries.GetTenantByID(ctx, id));
        return t.status;
      },
      std::chrono::seconds(30));
  settingcache::TenantCache capabilities(
      [&data](const Context& ctx, const Uuid& id) -> Result<std::string> {
        VOSTREL_ASSIGN(auto caps, data.Queries.GetTenantCapabilities(ctx, id));
        return caps.data;
      },
      std::chrono::seconds(30));
  settingcache::MaintenanceCache maint(
      [&data](const Context& ctx) -> Result<std::string> {
        VOSTREL_ASSIGN(auto v, data.Queries.GetSetting(ctx, "platform.maintenance"));
        return v;
      },
      std::chrono::seconds(15));
  settingcache::SwitchCache parent_writes(
      [&data](const Context& ctx) {
        return settingcache::SwitchFromSetting(data.Queries.GetSetting(ctx, "storage.parent_writes"));
      },
      std::chrono::seconds(30));

  auth::JWTIssuer jwt(cfg->JWTSecret, cfg->AccessTokenTTL);
  auth::RefreshStore refresh(*rdb, cfg->RefreshTokenTTL);
  progress::RedisSubscriber prog(*rdb);
  telemetry::Reader telemetry_reader(*rdb);
  playtoken::Signer signer(cfg->PlaybackKey);
  auto pub = wire::DecodeURLRaw(cfg->PlaybackPublicKey());
  playtoken::Verifier verifier(pub ? *pub : std::string());
  // Storage: the node client files, the primary backend, and the per-key
  // router whose routing backend stands in for the primary one everywhere.
  auto agent = storage::AgentSettings(*cfg);
  if (!agent) die(log, "storage agent config", agent.error());
  const storage::BackendConfig primary_settings = storage::BackendSettings(*cfg, *agent);
  auto primary = storage::New(primary_settings);
  if (!primary) die(log, "storage init failed", primary.error());
  auto routed = storagerouter::New(&data, *primary);
  placement::Assigner assigner;

  // Services: audit log and plans.
  audit::Logger audit_log(&data);
  plans::Service plan_service(&data);
  usage::Recorder usage_rec(&data, log);
  // Tells the edges when a change can end playback of links handed out.
  playgate::Notifier playback_notices(*rdb, log);
  // Another API process's maintenance switch reaches this one at once, not
  // when the cached state expires.
  std::unique_ptr<playgate::Listener> notices;
  if (auto ro = redis::ParseURL(cfg->RedisURL); ro) {
    notices = std::make_unique<playgate::Listener>(
        redis::Client::New(*ro), [&maint] { maint.Invalidate(); }, log);
  } else {
    log.Warn("playback notices unavailable", {{"err", ro.error().message()}});
  }

  // Messaging: every mail goes through the communications log.
  comms::Recorder comms_rec(&data);
  std::shared_ptr<email::Sender> smtp = email::New({.Host = cfg->SMTPHost,
                                                    .Port = static_cast<int>(cfg->SMTPPort),
                                                    .From = cfg->SMTPFrom,
                                                    .User = cfg->SMTPUser,
                                                    .Pass = cfg->SMTPPass});
  std::shared_ptr<email::Sender> mailer = comms::WrapEmail(smtp, &comms_rec, cfg->SMTPHost);
  const char* wa_base = std::getenv("VOSTREL_WHATSAPP_BASE_URL");
  const whatsapp::Config wa_cfg{
      .APIKey = cfg->WhatsAppAPIKey, .DeviceID = cfg->WhatsAppDeviceID, .BaseURL = wa_base ? wa_base : ""};
  const char* wa_lb = std::getenv("VOSTREL_WHATSAPP_ALLOW_LOOPBACK");
  const bool wa_loopback = wa_lb && std::strcmp(wa_lb, "true") == 0;
  if (wa_loopback) log.Warn("WhatsApp may reach loopback addresses (VOSTREL_WHATSAPP_ALLOW_LOOPBACK=true, tests only)");
  auto wa = wa_loopback ? whatsapp::NewForTest(wa_cfg, true) : whatsapp::New(wa_cfg);

  // System views: the host's own metrics, and server-side updates (sudo runs
  // the CLI in a transient unit of its own; see update/update.h).
  hostmetrics::Sampler host_sampler(cfg->StorageLocalRoot);
  update::ManagerOptions update_opts;
  update_opts.release_base = cfg->ReleaseBase;
  update_opts.current_version = version::Version();
  update_opts.cli_path = "/opt/vostrel/bin/vostrel-cli";
  update_opts.logger = log;
  update::Manager updater(update_opts);

  std::string app_base = cfg->AppBaseURL;
  if (app_base.empty()) app_base = cfg->EdgeCORSOrigin;
  if (app_base.empty()) {
    app_base = cfg->EdgeBaseURL;
    auto p = app_base.find("://edge.");
    if (p != std::string::npos) app_base.replace(p, 8, "://");
  }
  // The signup service logs as the process-wide default does: plain text on standard error.
  const logging::Logger plain_log(logging::Level::Info, logging::Format::Text, logging::FileOutput(stderr));
  signup::Service signup_svc(&data, mailer, app_base, plain_log);

  ratelimit::Limiter limiter(*rdb);

  // Billing: Stripe is registered only when both of its secrets are set (an
  // empty registry otherwise); the return URLs default to the billing page.
  std::vector<std::unique_ptr<billing::PaymentGateway>> gateways;
  if (!cfg->StripeSecretKey.empty() && !cfg->StripeWebhookSecret.empty())
    gateways.push_back(std::make_unique<billing::StripeGateway>(
        billing::StripeConfig{.secret_key = cfg->StripeSecretKey, .webhook_secret = cfg->StripeWebhookSecret}));
  billing::Service billing_svc(
      data, billing::Registry(std::move(gateways)), log, mailer.get(),
      billing::DefaultReturnURLs({.success_url = cfg->BillingSuccessURL, .cancel_url = cfg->BillingCancelURL},
                                 app_base));

  api::Deps deps;
  deps.Store = &data;
  deps.JWT = &jwt;
  deps.Refresh = &refresh;
  deps.TenantStatus = &tenant_status;
  deps.Capabilities = &capabilities;
  deps.Maintenance = &maint;
  deps.PlaybackNotices = &playback_notices;
  deps.ParentWrites = &parent_writes;
  deps.PlayToken = &signer;
  deps.PlayVerifier = &verifier;
  deps.PlaybackPubKey = cfg->PlaybackPublicKey();
  // The file store's gate signs with the playback key pair.
  filestore::Gate store_gate(cfg->PlaybackPublicKey(), cfg->PlaybackKey);
  deps.StoreGate = &store_gate;
  if (std::string err; !filestore::InitLanding(&err)) die(log, "store_landing template", Error(err));
  deps.EdgeBaseURL = cfg->EdgeBaseURL;
  deps.LiveFormat = cfg->LiveFormat;
  deps.StoreEdgeEnabled = cfg->StoreEdgeEnabled;
  deps.PublicSignup = cfg->PublicSignup;
  deps.LiveRTMPPort = config::PortOf(cfg->LiveRTMPAddr);
  deps.LiveSRTPort = config::PortOf(cfg->LiveSRTAddr);
  deps.AppBaseURL = app_base;
  // Not the derived base above: an edge URL is no broker URL.
  deps.PublicAPIURL = cfg->PublicAPIURL.empty() ? cfg->AppBaseURL : cfg->PublicAPIURL;
  deps.ReleaseBase = cfg->ReleaseBase;
  deps.RateLimiter = &limiter;
  deps.Cookie = {cfg->CookieSecure, cfg->CookieDomain};
  deps.AccessTTL = cfg->AccessTokenTTL;
  deps.RefreshTTL = cfg->RefreshTokenTTL;
  deps.Console = &embed::webui();
  deps.Audit = &audit_log;
  deps.Plans = &plan_service;
  deps.Usage = &usage_rec;
  deps.Signup = &signup_svc;
  deps.Comms = &comms_rec;
  deps.Email = mailer.get();
  deps.WhatsApp = wa.get();

  // Storage-node health: every node row, probed one after another (5 s each);
  // the parent record reports this host's primary storage instead.
  storage::HealthPoller poller{
      [&data](const Context& ctx) -> Result<std::vector<storage::PollNode>> {
        VOSTREL_ASSIGN(auto rows, data.Queries.ListStorageNodes(ctx));
        std::vector<storage::PollNode> out;
        for (auto& n : rows)
          out.push_back({n.id, n.kind, n.url, n.client_cert, n.client_key, n.ca_cert, storagerouter::IsParent(n)});
        return out;
      },
      storage::ParentAwareProbe(storage::HTTPProbe(std::chrono::seconds(5)), primary_settings, std::chrono::seconds(5)),
      [&data](const Context& ctx, const Uuid& id, const storage::NodeHealth& h) -> Status {
        return data.Queries.UpdateStorageNodeHealth(
            ctx, store::UpdateStorageNodeHealthParams{id, h.Healthy, h.DiskTotal, h.DiskUsed, h.DiskFree});
      }};
  deps.Backend = routed.backend;
  deps.Router = routed.router.get();
  deps.Placement = &assigner;
  deps.HealthPoller = &poller;
  // Jobs and playback.
  deps.Queue = q->get();
  deps.Progress = &prog;
  deps.MultiProgress = &prog;
  deps.ProgressPublisher = &prog;
  deps.Telemetry = &telemetry_reader;

  // Ingest over the routing backend: new assets are placed, sources held
  // against the storage quota.
  events::Emitter emitter = events::New(data, *rdb);
  ingest::Service ingest_svc(&data, routed.backend, &emitter, log);
  ingest_svc
      .WithPlans([&plan_service](const Context& ctx, const store::Queries& tq, const Uuid& t, int64_t add) {
        return plan_service.CheckStorage(ctx, tq, t, add);
      })
      .WithPlacement([&assigner](const Context& ctx, const store::Queries& tq, std::string_view role, const Uuid& t) {
        return assigner.ChooseFor(ctx, tq, role, t);
      })
      .WithCapabilities([&capabilities](const Context& ctx, const Uuid& t) { return capabilities.Status(ctx, t); });
  {
    // Test settings: pulls may reach loopback servers, and Drive's endpoint may be a fake.
    ingest::PullOptions po;
    const char* lb = std::getenv("VOSTREL_PULL_ALLOW_LOOPBACK");
    if (lb && std::string(lb) == "true") {
      log.Warn("pulls may reach loopback addresses (VOSTREL_PULL_ALLOW_LOOPBACK=true, tests only)");
      po.blocked = [](std::string_view ip) {
        return !(ip.rfind("127.", 0) == 0 || ip == "::1") && safehttp::IsBlockedIP(ip);
      };
    }
    if (const char* d = std::getenv("VOSTREL_DRIVE_DOWNLOAD_URL"); d && *d) po.drive_download_url = d;
    ingest_svc.WithPullOptions(std::move(po));
  }
  deps.Ingest = &ingest_svc;
  deps.Events = &emitter;
  // The worker broker's leases, restored before any report comes in; their
  // reaper and the requeue of lost job entries run beside the server.
  api::BrokerLeases leases(data, q->get(), &emitter, &prog, log);
  if (auto st = leases.Load(root); !st) log.Warn("broker leases not restored", {{"err", st.error().message()}});
  deps.Leases = &leases;
  api::JobRequeue requeue(data, **q, log);
  // Storage migrations the API copies itself: its poller runs beside serving.
  api::MigrationRunner migrations(&data, routed.router.get(), log);
  deps.Migrations = &migrations;
  deps.Billing = &billing_svc;
  deps.HostSampler = &host_sampler;
  deps.Update = &updater;

  tus::UploadOptions up_opts;
  up_opts.reap_after = std::chrono::duration_cast<std::chrono::seconds>(cfg->UploadMaxAge);
  // An upload that could never become an asset is refused before its bytes come.
  // What an upload's client is told of the refusals it can act on.
  auto refusal_of = [](const Error& e) -> std::optional<tus::Refusal> {
    if (e.is(ingest::kStreamNotEnabled))
      return tus::Refusal{403, "ERR_STREAM_NOT_ENABLED", "stream is not enabled for this tenant"};
    if (e.is(plans::kQuotaExceeded))
      return tus::Refusal{413, "ERR_STORAGE_QUOTA_EXCEEDED", "storage quota exceeded: the upload does not fit"};
    return std::nullopt;
  };
  up_opts.admit = [&ingest_svc, &log, refusal_of](const Context& ctx, const Uuid& t,
                                                  int64_t size) -> std::optional<tus::Refusal> {
    auto st = ingest_svc.Admit(ctx, t, size);
    if (st) return std::nullopt;
    if (auto no = refusal_of(st.error())) return no;
    log.Warn("upload admission failed", {{"tenant", t.String()}, {"err", st.error()}});
    return tus::Refusal{503, "ERR_UNAVAILABLE", "uploads are unavailable, try again shortly"};
  };
  // The last request of an upload is answered once its bytes are in
  // storage; a refusal there is the client's to see (the asset says why).
  up_opts.store = [&ingest_svc, &log, refusal_of](tus::Finished& f,
                                                  const std::function<void()>& alive) -> std::optional<tus::Refusal> {
    ingest::FinishedUpload up{f.path, f.size, f.metadata, Uuid::Parse(f.stored).value_or(Uuid{}), alive};
    auto st = ingest_svc.StoreUpload(up);
    if (!up.asset.IsZero()) f.stored = up.asset.String();
    if (st) return std::nullopt;
    if (auto no = refusal_of(st.error())) return no;
    log.Warn("upload not stored", {{"tenant", f.tenant.String()}, {"asset", f.stored}, {"err", st.error()}});
    if (st.error().is(ingest::kDatabaseUnavailable))
      return tus::Refusal{503, "ERR_UNAVAILABLE", "uploads are unavailable, try again shortly"};
    return tus::Refusal{503, "ERR_STORAGE_UNAVAILABLE",
                        "the upload could not be stored, send its last part again later"};
  };
  auto uploads = tus::NewUploadHandler(
      cfg->UploadTmpDir,
      [&ingest_svc](const tus::Finished& f) {
        ingest_svc.ProbeUpload({f.path, f.size, f.metadata, Uuid::Parse(f.stored).value_or(Uuid{}), nullptr});
      },
      up_opts);
  if (!uploads) die(log, "tus handler init failed", uploads.error());
  deps.TUS = (*uploads)->AsHandler();
  std::thread upload_reaper([h = *uploads, root = root] { h->RunReaper(root); });

  api::ServerTimeouts limits;
  limits.streams = {.handler_threads = int(cfg->HTTPHandlers),
                    .reserve = int(cfg->HTTPHandlerReserve),
                    .per_user = int(cfg->StreamsPerUser),
                    .per_tenant = int(cfg->StreamsPerTenant)};
  api::Server srv(cfg->HTTPAddr, log, deps, limits);
  const api::TranscodeJobs transcodes(&data, q->get(), &plan_service, log);
  ingest_svc
      .WithAutoTranscode([&transcodes, &capabilities, &log](const Context& ctx, const Uuid& t, const Uuid& asset) {
        auto caps = capabilities.Status(ctx, t);
        if (!caps || !capabilities::Has(*caps, capabilities::kAutotranscode)) return;
        if (auto st = transcodes.Auto(ctx, t, asset); !st)
          log.Warn("auto-transcode enqueue failed",
                   {{"tenant", t.String()}, {"asset", asset.String()}, {"err", st.error()}});
      })
      .WithParentWrites([&parent_writes](const Context& ctx) { return parent_writes.Allowed(ctx); });
  // Placement puts nothing on the parent while its writes are switched off.
  assigner.SetParentWrites([&parent_writes](const Context& ctx) { return parent_writes.Allowed(ctx); });
  const std::string parent_base = api::ParentPublicBaseURL(app_base, cfg->EdgeBaseURL);
  if (auto st = api::EnsureParentStorageNode(root, data, parent_base); !st)
    log.Warn("parent storage-node bootstrap failed (remote workers may be unable to write output)",
             {{"err", st.error().message()}});
  // After the parent's record exists, so the first pass covers it too.
  std::thread health_poller([&poller, root = root] { poller.Run(root, std::chrono::seconds(30)); });
  std::thread update_checker;
  if (cfg->AutoUpdateCheck || cfg->AutoUpdate)
    update_checker = std::thread([&updater, root = root, &cfg, &log] {
      update::RunChecker(root, updater, cfg->AutoUpdate, cfg->UpdateCheckInterval, log);
    });
  if (parent_base.empty())
    log.Warn(
        "no public base URL configured (VOSTREL_APP_BASE_URL / edge base URL) - REMOTE transcode workers "
        "cannot write output back to this parent; local workers are unaffected");
  std::thread lease_reaper([&leases, root = root] { leases.RunReaper(root); });
  std::thread requeue_loop([&requeue, root = root] { requeue.Run(root); });
  const api::platform::PlaybackRollup rollup(data, log);
  std::thread rollup_loop([&rollup, root = root] { rollup.Run(root); });
  migrations.Start(root);
  // The file store's expiry reaper: a pass every 10 minutes, the first 10 minutes after start.
  filestore::Reaper store_reaper(
      data,
      filestore::AssetBackend(
          data, [&routed](const Context& ctx, const Uuid& node) { return routed.router->BackendOrPrimary(ctx, node); },
          routed.backend),
      log);
  const auto reap_every = std::chrono::duration_cast<std::chrono::milliseconds>(cfg->StoreReapInterval);
  std::thread store_reaper_loop([&store_reaper, root = root, reap_every] { store_reaper.Run(root, reap_every); });
  // The stored-bytes re-count: prefixes never measured, then the oldest measures.
  usage::StoredRecount recount(&data, routed.backend.get(), log, {.batch = 100, .max_age = std::chrono::hours(24)});
  std::thread recount_loop([&recount, root = root] { recount.Run(root, std::chrono::minutes(5)); });
  auto served = srv.Run(root);
  // The background tasks use the pool: stop them before anything is closed.
  cancel_root();
  lease_reaper.join();
  requeue_loop.join();
  rollup_loop.join();
  migrations.Stop();
  health_poller.join();
  store_reaper_loop.join();
  recount_loop.join();
  upload_reaper.join();
  if (update_checker.joinable()) update_checker.join();
  if (!served) {
    log.Error("server exited with error", {{"err", served.error().message()}});
    return 1;
  }
  (*rdb)->Close();
  (*pool)->Close();
  return 0;
}
