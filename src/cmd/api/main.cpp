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
[[noreturn]] void Die(const logging::Logger& log, const char* msg, const Error& err) {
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
    deps.jwt = &jwt;
    deps.tus = [](http::ResponseWriter&, http::Request&) {};
    deps.list_every_group = true;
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
  auto logr = logging::New(cfg->log_level, cfg->log_format);
  if (!logr) {
    std::fprintf(stderr, "%s\n", logr.error().message().c_str());
    return 2;
  }
  const logging::Logger log = *logr;
  log.Info("starting vostrel-api", {{"version", version::Version()}});
  if (auto st = cfg->RequireSecrets(); !st) Die(log, "missing required secret", st.error());

  auto [root, cancel_root] = Context::Background().WithCancel();
  std::thread([sigs, cancel = cancel_root] {
    int sig = 0;
    sigwait(&sigs, &sig);
    cancel();
  }).detach();

  auto pool = db::Connect(root, cfg->database_url);
  if (!pool) Die(log, "database connect failed", pool.error());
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

  auto rdb = redis::Connect(root, cfg->redis_url);
  if (!rdb) Die(log, "redis connect failed", rdb.error());
  auto q = queue::Queue::New(root, *rdb);
  if (!q) Die(log, "queue init failed", q.error());

  auto st = store::New(*pool, store::Options{cfg->secret_key});
  if (!st) Die(log, "store init failed", st.error());
  store::Store data = *st;

  settingcache::TenantCache tenant_status(
      [&data](const Context& ctx, const Uuid& id) -> Result<std::string> {
        VOSTREL_ASSIGN(auto t, data.queries.GetTenantByID(ctx, id));
        return t.status;
      },
      std::chrono::seconds(30));
  settingcache::TenantCache capabilities(
      [&data](const Context& ctx, const Uuid& id) -> Result<std::string> {
        VOSTREL_ASSIGN(auto caps, data.queries.GetTenantCapabilities(ctx, id));
        return caps.data;
      },
      std::chrono::seconds(30));
  settingcache::MaintenanceCache maint(
      [&data](const Context& ctx) -> Result<std::string> {
        VOSTREL_ASSIGN(auto v, data.queries.GetSetting(ctx, "platform.maintenance"));
        return v;
      },
      std::chrono::seconds(15));
  settingcache::SwitchCache parent_writes(
      [&data](const Context& ctx) {
        return settingcache::SwitchFromSetting(data.queries.GetSetting(ctx, "storage.parent_writes"));
      },
      std::chrono::seconds(30));

  auth::JWTIssuer jwt(cfg->jwt_secret, cfg->access_token_ttl);
  auth::RefreshStore refresh(*rdb, cfg->refresh_token_ttl);
  progress::RedisSubscriber prog(*rdb);
  telemetry::Reader telemetry_reader(*rdb);
  playtoken::Signer signer(cfg->playback_key);
  auto pub = wire::DecodeURLRaw(cfg->PlaybackPublicKey());
  playtoken::Verifier verifier(pub ? *pub : std::string());
  // Storage: the node client files, the primary backend, and the per-key
  // router whose routing backend stands in for the primary one everywhere.
  auto agent = storage::AgentSettings(*cfg);
  if (!agent) Die(log, "storage agent config", agent.error());
  const storage::BackendConfig primary_settings = storage::BackendSettings(*cfg, *agent);
  auto primary = storage::New(primary_settings);
  if (!primary) Die(log, "storage init failed", primary.error());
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
  if (auto ro = redis::ParseURL(cfg->redis_url); ro) {
    notices = std::make_unique<playgate::Listener>(
        redis::Client::New(*ro), [&maint] { maint.Invalidate(); }, log);
  } else {
    log.Warn("playback notices unavailable", {{"err", ro.error().message()}});
  }

  // Messaging: every mail goes through the communications log.
  comms::Recorder comms_rec(&data);
  std::shared_ptr<email::Sender> smtp = email::New({.host = cfg->smtp_host,
                                                    .port = static_cast<int>(cfg->smtp_port),
                                                    .from = cfg->smtp_from,
                                                    .user = cfg->smtp_user,
                                                    .pass = cfg->smtp_pass});
  std::shared_ptr<email::Sender> mailer = comms::WrapEmail(smtp, &comms_rec, cfg->smtp_host);
  const char* wa_base = std::getenv("VOSTREL_WHATSAPP_BASE_URL");
  const whatsapp::Config wa_cfg{
      .api_key = cfg->whats_app_api_key, .device_id = cfg->whats_app_device_id, .base_url = wa_base ? wa_base : ""};
  const char* wa_lb = std::getenv("VOSTREL_WHATSAPP_ALLOW_LOOPBACK");
  const bool wa_loopback = wa_lb && std::strcmp(wa_lb, "true") == 0;
  if (wa_loopback) log.Warn("WhatsApp may reach loopback addresses (VOSTREL_WHATSAPP_ALLOW_LOOPBACK=true, tests only)");
  auto wa = wa_loopback ? whatsapp::NewForTest(wa_cfg, true) : whatsapp::New(wa_cfg);

  // System views: the host's own metrics, and server-side updates (sudo runs
  // the CLI in a transient unit of its own; see update/update.h).
  hostmetrics::Sampler host_sampler(cfg->storage_local_root);
  update::ManagerOptions update_opts;
  update_opts.release_base = cfg->release_base;
  update_opts.current_version = version::Version();
  update_opts.cli_path = "/opt/vostrel/bin/vostrel-cli";
  update_opts.logger = log;
  update::Manager updater(update_opts);

  std::string app_base = cfg->app_base_url;
  if (app_base.empty()) app_base = cfg->edge_cors_origin;
  if (app_base.empty()) {
    app_base = cfg->edge_base_url;
    auto p = app_base.find("://edge.");
    if (p != std::string::npos) app_base.replace(p, 8, "://");
  }
  // The signup service logs as the process-wide default does: plain text on standard error.
  const logging::Logger plain_log(logging::Level::kInfo, logging::Format::kText, logging::FileOutput(stderr));
  signup::Service signup_svc(&data, mailer, app_base, plain_log);

  ratelimit::Limiter limiter(*rdb);

  // Billing: Stripe is registered only when both of its secrets are set (an
  // empty registry otherwise); the return URLs default to the billing page.
  std::vector<std::unique_ptr<billing::PaymentGateway>> gateways;
  if (!cfg->stripe_secret_key.empty() && !cfg->stripe_webhook_secret.empty())
    gateways.push_back(std::make_unique<billing::StripeGateway>(
        billing::StripeConfig{.secret_key = cfg->stripe_secret_key, .webhook_secret = cfg->stripe_webhook_secret}));
  billing::Service billing_svc(
      data, billing::Registry(std::move(gateways)), log, mailer.get(),
      billing::DefaultReturnURLs({.success_url = cfg->billing_success_url, .cancel_url = cfg->billing_cancel_url},
                                 app_base));

  api::Deps deps;
  deps.store = &data;
  deps.jwt = &jwt;
  deps.refresh = &refresh;
  deps.tenant_status = &tenant_status;
  deps.capabilities = &capabilities;
  deps.maintenance = &maint;
  deps.playback_notices = &playback_notices;
  deps.parent_writes = &parent_writes;
  deps.play_token = &signer;
  deps.play_verifier = &verifier;
  deps.playback_pub_key = cfg->PlaybackPublicKey();
  // The file store's gate signs with the playback key pair.
  filestore::Gate store_gate(cfg->PlaybackPublicKey(), cfg->playback_key);
  deps.store_gate = &store_gate;
  if (std::string err; !filestore::InitLanding(&err)) Die(log, "store_landing template", Error(err));
  deps.edge_base_url = cfg->edge_base_url;
  deps.live_format = cfg->live_format;
  deps.store_edge_enabled = cfg->store_edge_enabled;
  deps.public_signup = cfg->public_signup;
  deps.live_rtmp_port = config::PortOf(cfg->live_rtmp_addr);
  deps.live_srt_port = config::PortOf(cfg->live_srt_addr);
  deps.app_base_url = app_base;
  // Not the derived base above: an edge URL is no broker URL.
  deps.public_apiurl = cfg->public_apiurl.empty() ? cfg->app_base_url : cfg->public_apiurl;
  deps.release_base = cfg->release_base;
  deps.rate_limiter = &limiter;
  deps.cookie = {cfg->cookie_secure, cfg->cookie_domain};
  deps.access_ttl = cfg->access_token_ttl;
  deps.refresh_ttl = cfg->refresh_token_ttl;
  deps.console = &embed::webui();
  deps.audit = &audit_log;
  deps.plans = &plan_service;
  deps.usage = &usage_rec;
  deps.signup = &signup_svc;
  deps.comms = &comms_rec;
  deps.email = mailer.get();
  deps.whats_app = wa.get();

  // Storage-node health: every node row, probed one after another (5 s each);
  // the parent record reports this host's primary storage instead.
  storage::HealthPoller poller{
      [&data](const Context& ctx) -> Result<std::vector<storage::PollNode>> {
        VOSTREL_ASSIGN(auto rows, data.queries.ListStorageNodes(ctx));
        std::vector<storage::PollNode> out;
        for (auto& n : rows)
          out.push_back({n.id, n.kind, n.url, n.client_cert, n.client_key, n.ca_cert, storagerouter::IsParent(n)});
        return out;
      },
      storage::ParentAwareProbe(storage::HTTPProbe(std::chrono::seconds(5)), primary_settings, std::chrono::seconds(5)),
      [&data](const Context& ctx, const Uuid& id, const storage::NodeHealth& h) -> Status {
        return data.queries.UpdateStorageNodeHealth(
            ctx, store::UpdateStorageNodeHealthParams{id, h.healthy, h.disk_total, h.disk_used, h.disk_free});
      }};
  deps.backend = routed.backend;
  deps.router = routed.router.get();
  deps.placement = &assigner;
  deps.health_poller = &poller;
  // Jobs and playback.
  deps.queue = q->get();
  deps.progress = &prog;
  deps.multi_progress = &prog;
  deps.progress_publisher = &prog;
  deps.telemetry = &telemetry_reader;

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
  deps.ingest = &ingest_svc;
  deps.events = &emitter;
  // The worker broker's leases, restored before any report comes in; their
  // reaper and the requeue of lost job entries run beside the server.
  api::BrokerLeases leases(data, q->get(), &emitter, &prog, log);
  if (auto st = leases.Load(root); !st) log.Warn("broker leases not restored", {{"err", st.error().message()}});
  deps.leases = &leases;
  api::JobRequeue requeue(data, **q, log);
  // Storage migrations the API copies itself: its poller runs beside serving.
  api::MigrationRunner migrations(&data, routed.router.get(), log);
  deps.migrations = &migrations;
  deps.billing = &billing_svc;
  deps.host_sampler = &host_sampler;
  deps.update = &updater;

  tus::UploadOptions up_opts;
  up_opts.reap_after = std::chrono::duration_cast<std::chrono::seconds>(cfg->upload_max_age);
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
      cfg->upload_tmp_dir,
      [&ingest_svc](const tus::Finished& f) {
        ingest_svc.ProbeUpload({f.path, f.size, f.metadata, Uuid::Parse(f.stored).value_or(Uuid{}), nullptr});
      },
      up_opts);
  if (!uploads) Die(log, "tus handler init failed", uploads.error());
  deps.tus = (*uploads)->AsHandler();
  std::thread upload_reaper([h = *uploads, root = root] { h->RunReaper(root); });

  api::ServerTimeouts limits;
  limits.streams = {.handler_threads = int(cfg->http_handlers),
                    .reserve = int(cfg->http_handler_reserve),
                    .per_user = int(cfg->streams_per_user),
                    .per_tenant = int(cfg->streams_per_tenant)};
  api::Server srv(cfg->http_addr, log, deps, limits);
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
  const std::string parent_base = api::ParentPublicBaseURL(app_base, cfg->edge_base_url);
  if (auto st = api::EnsureParentStorageNode(root, data, parent_base); !st)
    log.Warn("parent storage-node bootstrap failed (remote workers may be unable to write output)",
             {{"err", st.error().message()}});
  // After the parent's record exists, so the first pass covers it too.
  std::thread health_poller([&poller, root = root] { poller.Run(root, std::chrono::seconds(30)); });
  std::thread update_checker;
  if (cfg->auto_update_check || cfg->auto_update)
    update_checker = std::thread([&updater, root = root, &cfg, &log] {
      update::RunChecker(root, updater, cfg->auto_update, cfg->update_check_interval, log);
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
  const auto reap_every = std::chrono::duration_cast<std::chrono::milliseconds>(cfg->store_reap_interval);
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
