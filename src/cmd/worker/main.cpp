// vostrel-worker: in local mode transcodes queued jobs from the job stream,
// reclaims jobs left idle, delivers webhooks and reports its presence; in
// broker mode (VOSTREL_BROKER_URL and VOSTREL_BROKER_TOKEN) takes its jobs
// from the API's worker broker instead.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "events/events.h"
#include "logging/logging.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "redis/redis.h"
#include "safehttp/safehttp.h"
#include "storage/factory.h"
#include "storagerouter/storagerouter.h"
#include "store/store.h"
#include "telemetry/reporter.h"
#include "transcode/ladder.h"
#include "version/cmdline.h"
#include "version/version.h"
#include "webhooks/webhooks.h"
#include "worker/broker.h"
#include "worker/broker_migrate.h"
#include "worker/loop.h"
#include "worker/media.h"
#include "worker/scratch.h"
#include "worker/worker.h"

using namespace vostrel;

namespace {
[[noreturn]] void Die(const logging::Logger& log, const char* msg, const Error& err) {
  log.Error(msg, {{"err", err}});
  std::exit(1);
}

bool EnvTrue(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "true";
}

// Broker mode: jobs from the API's worker broker with the node token; no
// database, Redis, webhook delivery, telemetry or reclaiming.
int RunBrokerMode(const Context& ctx, const logging::Logger& log, const config::Config& cfg) {
  auto enc = worker::StartupEncoder(ctx, cfg.encoder, cfg.encoder_device, log);
  worker::BrokerClient client(cfg.broker_url, cfg.broker_token, worker::LocalIdentity(enc));
  worker::BrokerRunnerOptions o;
  o.encoder = enc;
  o.encoder_want = cfg.encoder;
  o.encoder_device = cfg.encoder_device;
  // With no job waiting, storage-migration copies.
  worker::MigrationCopier copier(log, &client);
  o.other_work = [&copier](const Context& c) { return copier.RunOnce(c); };
  worker::BrokerRunner(log, &client, std::move(o)).Run(ctx);
  return 0;
}

int RunWorker(const Context& ctx) {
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
  // Job code logs through the default logger: plain text on standard error.
  if (auto text = logging::New("info", "text", logging::FileOutput(stderr))) logging::SetDefault(*text);
  log.Info("starting vostrel-worker", {{"version", version::Version()}});
  // Every temporary file of the jobs (ffmpeg's too) goes under this worker's
  // own scratch folder; folders that killed workers left behind go now.
  std::error_code tmp_ec;
  auto scratch = worker::Scratch::Claim(std::filesystem::temp_directory_path(tmp_ec).string());
  if (!scratch) Die(log, "scratch folder", scratch.error());
  if (scratch->removed() > 0)
    log.Info("removed scratch folders of stopped workers", {{"count", int64_t(scratch->removed())}});
  ::setenv("TMPDIR", scratch->path().c_str(), 1);
  if (cfg->BrokerMode()) return RunBrokerMode(ctx, log, *cfg);

  auto agent = storage::AgentConfigFromFiles(cfg->storage_agent_url, cfg->storage_agent_client_cert,
                                             cfg->storage_agent_client_key, cfg->storage_agent_ca);
  if (!agent) Die(log, "storage agent config", agent.error());
  storage::BackendConfig bc{
      cfg->storage_backend,
      cfg->storage_local_root,
      {cfg->s3_endpoint, cfg->s3_bucket, cfg->s3_access_key, cfg->s3_secret_key, cfg->s3_region, cfg->s3_use_ssl},
      *agent};
  auto primary = storage::New(bc);
  if (!primary) Die(log, "storage init", primary.error());
  auto pool = db::Connect(ctx, cfg->database_url);
  if (!pool) Die(log, "db connect", pool.error());
  auto rdb = redis::Connect(ctx, cfg->redis_url);
  if (!rdb) Die(log, "redis connect", rdb.error());
  auto q = queue::Queue::New(ctx, *rdb);
  if (!q) Die(log, "queue init", q.error());
  // Webhook secrets are sealed in the database with the platform's key.
  auto st = store::New(*pool, store::Options{cfg->secret_key});
  if (!st) Die(log, "store init", st.error());
  store::Store data = *st;
  // Each key goes to the storage node of its asset, others to the primary.
  auto routed = storagerouter::New(&data, *primary);
  storage::BackendPtr backend = routed.backend;

  std::vector<transcode::EncoderKind> kinds;
  // Asked for the CPU encoder: no hardware probing (it takes seconds).
  if (cfg->encoder != "cpu") {
    auto [dctx, cancel] = ctx.WithTimeout(std::chrono::seconds(20));
    auto found = transcode::DetectEncoders(dctx);
    cancel();
    if (found) kinds = *found;
    else log.Warn("encoder detection failed; using CPU", {{"err", found.error()}});
  }
  auto enc = transcode::SelectEncoder(kinds, cfg->encoder, cfg->encoder_device);
  std::string avail = "[";
  for (auto& k : kinds) avail += (avail.size() > 1 ? " " : "") + k;
  log.Info("transcode encoder selected",
           {{"encoder", enc.label}, {"gpu", enc.kind != "cpu"}, {"available", avail + "]"}});
  if (transcode::ResolvePackagerBin().empty())
    log.Warn("no packager found: transcode jobs will fail (set VOSTREL_PACKAGER_BIN or put packager on PATH)");

  auto prog = std::make_shared<progress::RedisSubscriber>(*rdb);
  auto emitter = std::make_shared<events::Emitter>(data, *rdb);
  worker::Worker w(data, backend, prog, emitter, enc);

  // Deliveries go through the address-guarded client. Only an installation
  // that delivers to a receiver on this host (development, tests) lets it
  // reach loopback addresses.
  std::unique_ptr<webhooks::Deliverer> deliverer;
  if (EnvTrue("VOSTREL_WEBHOOK_ALLOW_LOOPBACK")) {
    log.Warn("webhook deliveries may reach loopback addresses (VOSTREL_WEBHOOK_ALLOW_LOOPBACK=true)");
    deliverer = std::make_unique<webhooks::Deliverer>(
        data, safehttp::NewClientWith(std::chrono::seconds(15), [](std::string_view ip) {
          return !(ip == "127.0.0.1" || ip == "::1") && safehttp::IsBlockedIP(ip);
        }));
  } else {
    deliverer = std::make_unique<webhooks::Deliverer>(data);
  }

  char host[HOST_NAME_MAX + 1] = {0};
  if (gethostname(host, sizeof host) != 0) host[0] = 0;
  std::string consumer = std::string(host) + "-" + std::to_string(getpid());
  log.Info("worker ready", {{"consumer", consumer}});

  telemetry::Reporter reporter(*rdb, {.id = consumer,
                                      .hostname = host,
                                      .pid = getpid(),
                                      .version = version::Version(),
                                      .encoder = enc.label,
                                      .gpu = enc.kind != "cpu",
                                      .interval = {},
                                      .ttl = {},
                                      .now = {}});
  worker::LoopOptions lo;
  lo.consumer = consumer;
  lo.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg->job_timeout);
  lo.max_deliveries = cfg->job_max_deliveries;
  worker::JobRunner runner(log, &w, *q, &reporter, lo);

  std::thread tele([&] {
    reporter.Run(ctx, [&](const Error& e) { log.Warn("telemetry heartbeat failed", {{"err", e}}); });
  });
  std::thread hooks([&] { worker::RunWebhookDelivery(ctx, log, **rdb, *deliverer); });
  std::thread reaper([&] { runner.RunReaper(ctx); });
  runner.RunClaimLoop(ctx, [&](const Context& c) { return data.queries.GetSetting(c, "worker.local_enabled"); });
  log.Info("worker shutting down");
  // The background tasks end with the context; a running reclaimed job is
  // killed with it.
  reaper.join();
  hooks.join();
  tele.join();
  (*rdb)->Close();
  (*pool)->Close();
  return 0;
}
}  // namespace

constexpr const char* kUsage = R"(usage: vostrel-worker [version | --help]
Transcodes queued jobs. Local mode reads VOSTREL_DATABASE_URL, VOSTREL_REDIS_URL
and the storage settings; broker mode takes its jobs from the API with
VOSTREL_BROKER_URL and VOSTREL_BROKER_TOKEN. The packager is found through
VOSTREL_PACKAGER_BIN or as `packager` on PATH.
)";

int main(int argc, char** argv) {
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-worker", kUsage)) return *rc;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto [root, cancel] = Context::Background().WithCancel();
  std::thread([sigs, cancel = cancel] {
    int sig = 0;
    sigwait(&sigs, &sig);
    cancel();
  }).detach();
  return RunWorker(root);
}
