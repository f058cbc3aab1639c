// vostrel-live: takes RTMP and SRT feeds, authenticates each by stream key,
// runs one ffmpeg pipeline per session that mirrors live HLS or DASH into
// storage, and turns recorded sessions into assets when they end.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/config.h"
#include "db/db.h"
#include "events/events.h"
#include "live/auth.h"
#include "live/finalize.h"
#include "live/ingest.h"
#include "live/pipeline.h"
#include "live/supervisor.h"
#include "logging/logging.h"
#include "placement/placement.h"
#include "plans/plans.h"
#include "redis/redis.h"
#include "storage/factory.h"
#include "storagerouter/storagerouter.h"
#include "store/store.h"
#include "transcode/encoders.h"
#include "usage/stored.h"
#include "usage/usage.h"
#include "version/cmdline.h"
#include "version/version.h"

using namespace vostrel;

namespace {

[[noreturn]] void Die(const logging::Logger& log, const char* msg, const Error& err) {
  log.Error(msg, {{"err", err}});
  std::exit(1);
}

// The name this program's sessions carry in their rows: VOSTREL_LIVE_NODE,
// else the host name and the RTMP address (two programs on one host listen
// on different ports).
std::string LiveNode(const config::Config& cfg) {
  if (!cfg.live_node.empty()) return cfg.live_node;
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return std::string(host) + " " + cfg.live_rtmp_addr;
}

// The stored bytes of live sessions: the running ones of this node grow and
// are measured every pass; ended ones not measured since they ended (before
// measuring began, or when the measure at their end failed) at start and
// every twentieth pass after.
void MeasureLive(const Context& ctx, const store::Store& admin, const store::Store& data, storage::Backend& be,
                 const std::string& node, std::chrono::seconds every) {
  for (int pass = 0;; ++pass) {
    std::vector<store::StoredPrefixRef> due;
    if (auto running = admin.queries.ListRunningLivePrefixes(ctx, node)) due = std::move(*running);
    if (pass % 20 == 0)
      if (auto ended = admin.queries.ListUnmeasuredLivePrefixes(ctx, 100))
        due.insert(due.end(), ended->begin(), ended->end());
    for (const auto& p : due) {
      if (ctx.Done()) return;
      usage::NoteStored(&data, &be, p.tenant_id, usage::kStoredLive, p.owner_id);
    }
    if (!ctx.Sleep(every)) return;
  }
}

// How long shutdown gives running sessions to end (end mark, usage, events,
// finalisation of recordings) before the program returns anyway.
constexpr auto kShutdownLimit = std::chrono::seconds(60);

int Run(const Context& ctx) {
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
  logging::SetDefault(log);
  log.Info("starting vostrel-live", {{"version", version::Version()}});

  auto pool = db::Connect(ctx, cfg->database_url);
  if (!pool) Die(log, "db connect", pool.error());
  auto admin_pool = db::Connect(ctx, cfg->admin_database_url.empty() ? cfg->database_url : cfg->admin_database_url);
  if (!admin_pool) Die(log, "admin db connect", admin_pool.error());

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

  std::vector<transcode::EncoderKind> kinds;
  // Asked for the CPU encoder: no hardware probing (it takes seconds).
  if (cfg->encoder != "cpu") {
    auto [dctx, cancel] = ctx.WithTimeout(std::chrono::seconds(8));
    if (auto found = transcode::DetectEncoders(dctx)) kinds = *found;
    cancel();
  }
  auto enc = transcode::SelectEncoder(kinds, cfg->encoder, cfg->encoder_device);
  log.Info("live encoder selected", {{"encoder", enc.label}, {"gpu", enc.kind != "cpu"}});

  auto st = store::New(*pool, store::Options{cfg->secret_key});
  if (!st) Die(log, "store init", st.error());
  store::Store data = *st;
  auto ast = store::New(*admin_pool, store::Options{cfg->secret_key});
  if (!ast) Die(log, "store init", ast.error());
  store::Store admin = *ast;
  auto routed = storagerouter::New(&data, *primary);

  std::shared_ptr<redis::Client> rdb;
  std::optional<events::Emitter> emitter;
  if (auto r = redis::Connect(ctx, cfg->redis_url)) {
    rdb = *r;
    emitter.emplace(data, rdb);
  } else {
    log.Warn("redis connect failed; live events disabled", {{"err", r.error()}});
  }

  live::DBAuthenticator auth(admin);
  auth.WithLiveCheck(live::CapabilityLiveCheck(admin));
  if (cfg->live_format == "dash")
    log.Warn("live output is DASH: recorded stream keys get no asset (recordings need HLS output)");
  live::FactoryConfig fc;
  fc.backend = routed.backend;
  fc.logger = log;
  fc.store = &data;
  fc.drm = cfg->live_drm;
  fc.format = cfg->live_format;
  auto factory = live::NewFFmpegFactoryWith(fc);
  usage::Recorder recorder(&data, log);
  plans::Service plan_service(&data);
  live::VODFinalizer finalizer(&data, routed.backend, log);
  live::SupervisorDeps deps;
  deps.auth = &auth;
  deps.store = &data;
  deps.factory = factory;
  deps.usage = &recorder;
  deps.emitter = emitter ? &*emitter : nullptr;
  deps.plans = &plan_service;
  deps.finalizer = &finalizer;
  deps.encoder = enc;
  deps.logger = log;
  deps.node = LiveNode(*cfg);
  deps.admin = &admin;
  deps.end_output = [be = routed.backend](const Context& c, const Uuid& tenant, const Uuid& stream) {
    return live::EndStoredOutput(c, *be, tenant, stream);
  };
  deps.stored = [&data, be = routed.backend](const Uuid& tenant, const Uuid& stream) {
    usage::NoteStored(&data, be.get(), tenant, usage::kStoredLive, stream);
  };
  live::Supervisor sup(std::move(deps));
  placement::Assigner assigner;
  sup.WithPlacement(&assigner);

  live::Server rtmp(&sup, log);
  // The port makes the node: once it is ours, what a previous run of this
  // node left "live" is ended, before anything new starts.
  if (auto l = rtmp.Listen(cfg->live_rtmp_addr); !l) Die(log, "rtmp server error", l.error());
  sup.Recover(ctx);
  std::thread watcher([&] { sup.WatchRevocations(ctx); });
  std::thread keepalive([&] { sup.KeepAlive(ctx); });
  std::thread stored_loop(
      [&] { MeasureLive(ctx, admin, data, *routed.backend, LiveNode(*cfg), std::chrono::seconds(30)); });

  std::unique_ptr<live::SRTServer> srt;
  std::thread srt_thread;
  if (!cfg->live_srt_addr.empty()) {
    srt = std::make_unique<live::SRTServer>(&sup, log);
    srt_thread = std::thread([&] {
      auto r = srt->Serve(cfg->live_srt_addr);
      if (!r) log.Error("srt server error", {{"err", r.error()}});
    });
  }
  auto stop_listening = ctx.OnDone([&] {
    log.Info("vostrel-live shutting down");
    rtmp.Close();
    if (srt) srt->Close();
  });

  auto served = rtmp.ServeListening();
  if (!served && !ctx.Done()) {
    // libsrt's exit-time cleanup hangs while an accept still waits on its
    // listener: end the SRT side before exiting.
    if (srt) srt->Close();
    if (srt_thread.joinable()) srt_thread.join();
    Die(log, "rtmp server error", served.error());
  }

  // Sessions still running end properly: end mark, usage, events and the
  // recording's asset, with their ffmpeg children reaped.
  sup.StopAll(kShutdownLimit);
  rtmp.Drain(std::chrono::seconds(5));
  if (srt) srt->Drain(std::chrono::seconds(5));
  if (srt_thread.joinable()) srt_thread.join();
  watcher.join();
  keepalive.join();
  stored_loop.join();
  if (rdb) rdb->Close();
  (*admin_pool)->Close();
  (*pool)->Close();
  return 0;
}

}  // namespace

constexpr const char* kUsage = R"(usage: vostrel-live [version | --help]
Takes RTMP (VOSTREL_LIVE_RTMP_ADDR, default :1935) and SRT (VOSTREL_LIVE_SRT_ADDR,
default :9000) feeds, checks each stream key and mirrors the stream into storage as
live HLS or DASH. Settings come from VOSTREL_* environment variables.
)";

int main(int argc, char** argv) {
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-live", kUsage)) return *rc;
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
  return Run(root);
}
