// vostrel-edge: the viewer-facing delivery node, in direct mode (database and
// storage of the installation) or broker mode (everything through the API's
// edge broker).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "base/context.h"
#include "config/config.h"
#include "db/db.h"
#include "db/pool.h"
#include "edge/broker.h"
#include "edge/dbresolver.h"
#include "edge/dbstore.h"
#include "edge/egress.h"
#include "edge/handler.h"
#include "edge/keys.h"
#include "edge/playable.h"
#include "edge/store.h"
#include "http/mux.h"
#include "http/server.h"
#include "logging/logging.h"
#include "playgate/playgate.h"
#include "redis/redis.h"
#include "settingcache/settingcache.h"
#include "storage/settings.h"
#include "storagerouter/storagerouter.h"
#include "store/store.h"
#include "usage/usage.h"
#include "version/cmdline.h"
#include "version/version.h"

using namespace vostrel;

namespace {

std::optional<std::string> UnB64URL(std::string_view s) {
  static const std::string kA = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : s) {
    size_t i = kA.find(c);
    if (i == std::string::npos) return std::nullopt;
    v = v << 6 | static_cast<unsigned>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(v >> bits & 0xff);
    }
  }
  if (bits >= 6 || (v & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Serves until the root context ends, then shuts down within 15 s. A
// listener that cannot be opened or dies under the server fails, so that the
// program exits non-zero and its service manager restarts it.
Status ServeEdge(const Context& root, edge::Handler& h, const logging::Logger& log) {
  const char* env = std::getenv("VOSTREL_EDGE_ADDR");
  std::string addr = env && *env ? env : ":8081";
  http::Mux mux;
  if (auto st = h.Register(mux); !st) {
    log.Error("edge routes", {{"err", st.error().message()}});
    return st;
  }
  http::ServerOptions o;
  o.read_header_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(120);
  o.max_header_bytes = 1 << 20;
  o.runs_inline = [&mux](const http::Request& r) { return mux.RunsInline(r); };
  o.log = [log](std::string_view line) { log.Error("edge server error", {{"err", std::string(line)}}); };
  http::Server srv(mux.AsHandler(), o);
  log.Info("edge listening", {{"addr", addr}});
  auto port = srv.Listen(addr);
  if (!port) {
    log.Error("edge server error", {{"err", port.error().message()}});
    return std::unexpected(port.error());
  }
  if (auto st = srv.Start(); !st) {
    log.Error("edge server error", {{"err", st.error().message()}});
    return st;
  }
  auto st = srv.WaitFailure(root);
  if (!st) log.Error("edge server stopped", {{"err", st.error().message()}});
  (void)srv.Shutdown(std::chrono::seconds(15));  // exiting: a grace period that ran out closed what was left
  // Requests that went to a worker thread: those whose answer was not known.
  auto served = srv.Served();
  log.Info("edge shut down",
           {{"requests", std::to_string(served.requests)}, {"worker_requests", std::to_string(served.handoffs)}});
  return st;
}

int RunBrokerEdge(const Context& root, const logging::Logger& log, const config::Config& cfg) {
  if (cfg.edge_public_key.empty()) {
    log.Error("edge broker mode requires VOSTREL_PLAYBACK_PUBLIC_KEY", {});
    return 1;
  }
  log.Info("edge in zero-trust broker mode", {{"broker", cfg.edge_broker_url}});
  auto broker = std::make_shared<edge::BrokerClient>(cfg.edge_broker_url, cfg.edge_token);
  broker->Identify(edge::LocalEdgeIdentity(cfg.edge_base_url));
  broker->StartEgressFlusher(std::chrono::seconds(30));
  edge::Options o;
  o.public_key = UnB64URL(cfg.edge_public_key).value_or("");  // undecodable: every token is refused
  o.base_url = cfg.edge_base_url;
  o.cors_origin = cfg.edge_cors_origin;
  o.trust_proxy = cfg.edge_trust_proxy;
  o.cdn_secret = cfg.EdgeCDNSecret();
  o.broker = broker;
  o.segment_cache_bytes = static_cast<size_t>(std::min<int64_t>(cfg.edge_segment_cache_mb, 1 << 20)) << 20;
  // Playback decisions from the broker, dropped with the broker's resolve
  // answers when its epoch moves; maintenance as the broker last said.
  auto decision = std::make_shared<edge::PlaybackDecision>(std::make_shared<edge::BrokerPlaybackSource>(broker),
                                                           edge::kPlaybackKeep);
  edge::BrokerWatch watch(broker, edge::kBrokerWatchPeriod, [decision, broker] {
    decision->Drop();
    broker->Forget();
  });
  o.playback = decision;
  o.maint = [&watch](const Context&) { return watch.Maintenance(); };
  o.maint_known = [&watch] { return std::optional(watch.Maintenance()); };
  // Shared files from the broker.
  o.store_files = std::make_shared<edge::BrokerStoreSource>(broker);
  edge::Handler h(std::move(o));
  auto st = ServeEdge(root, h, log);
  broker->Close();
  return st ? 0 : 1;
}

int RunDirectEdge(const Context& root, const logging::Logger& log, const config::Config& cfg) {
  if (auto st = cfg.RequireSecrets(); !st) {
    log.Error("missing required secret", {{"err", st.error().message()}});
    return 1;
  }
  auto pool = db::Connect(root, cfg.database_url);
  if (!pool) {
    log.Error("db connect", {{"err", pool.error().message()}});
    return 1;
  }
  auto agent = storage::AgentSettings(cfg);
  if (!agent) {
    log.Error("storage agent config", {{"err", agent.error().message()}});
    return 1;
  }
  auto backend = storage::New(storage::BackendSettings(cfg, *agent));
  if (!backend) {
    log.Error("storage init", {{"err", backend.error().message()}});
    return 1;
  }
  // Storage-node credentials and read-token keys are sealed with the platform's key.
  auto opened = store::New(*pool, store::Options{cfg.secret_key});
  if (!opened) {
    log.Error("store init", {{"err", opened.error().message()}});
    return 1;
  }
  store::Store st = *opened;
  // Each key is read from the storage node that holds its asset or live
  // stream, else from the primary backend; the router lives as long as this frame.
  auto routed = storagerouter::New(&st, *backend);
  settingcache::MaintenanceCache maint(
      [&st](const Context& ctx) -> Result<std::string> { return st.queries.GetSetting(ctx, "platform.maintenance"); },
      std::chrono::seconds(15));
  settingcache::SwitchCache local_edge(
      [&st](const Context& ctx) {
        return settingcache::SwitchFromSetting(st.queries.GetSetting(ctx, "edge.local_enabled"));
      },
      std::chrono::seconds(15));
  usage::Recorder recorder(&st, log);
  edge::Options o;
  o.public_key = UnB64URL(cfg.PlaybackPublicKey()).value_or("");
  o.base_url = cfg.edge_base_url;
  o.cors_origin = cfg.edge_cors_origin;
  o.trust_proxy = cfg.edge_trust_proxy;
  o.cdn_secret = cfg.EdgeCDNSecret();
  // The handler keeps each asset's node (decision_ttl), so the resolver keeps none.
  o.resolver = std::make_shared<edge::DBResolver>(&st, std::chrono::milliseconds(0));
  o.backend = routed.backend;
  o.maint = [&maint](const Context& ctx) { return maint.Enabled(ctx); };
  o.local_edge = [&local_edge](const Context& ctx) { return local_edge.Allowed(ctx); };
  o.maint_known = [&maint] { return maint.Known(); };
  o.local_edge_known = [&local_edge] { return local_edge.Known(); };
  // Egress is summed per asset and written every 5 s (and at shutdown), each
  // write bounded by its own 5 s.
  edge::EgressBatcher egress(
      [&recorder](const Uuid& tenant, const std::string& asset, int64_t bytes) {
        auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(5));
        (void)recorder.Record(ctx, tenant, "egress_bytes", bytes, asset);  // the recorder logs its own failures
        cancel();
      },
      std::chrono::seconds(5));
  o.record_egress = [&egress](const Uuid& tenant, const std::string& asset, int64_t bytes) {
    egress.Add(tenant, asset, bytes);
  };
  auto store_files = std::make_shared<edge::DBStoreSource>(
      st, cfg.PlaybackPublicKey(), routed.backend,
      [&egress](const Uuid& tenant, const std::string& asset, int64_t bytes) { egress.Add(tenant, asset, bytes); },
      log);
  // Playback decisions from the database; the API's notices drop them and
  // the maintenance switch at once. Without Redis they expire on their own.
  auto decision =
      std::make_shared<edge::PlaybackDecision>(std::make_shared<edge::DBPlaybackSource>(&st), edge::kPlaybackKeep);
  o.playback = decision;
  std::unique_ptr<playgate::Listener> notices;
  if (auto ro = redis::ParseURL(cfg.redis_url); ro) {
    notices = std::make_unique<playgate::Listener>(
        redis::Client::New(*ro),
        [decision, &maint] {
          decision->Drop();
          maint.Invalidate();
        },
        log);
  } else {
    log.Warn("playback notices unavailable", {{"err", ro.error().message()}});
  }
  // Shared files from the database.
  o.store_files = store_files;
  edge::Handler h(std::move(o));
  auto served = ServeEdge(root, h, log);
  store_files->Close();
  egress.Close();
  (*pool)->Close();
  return served ? 0 : 1;
}

}  // namespace

constexpr const char* kUsage = R"(usage: vostrel-edge [version | --help]
Delivers playback on VOSTREL_EDGE_ADDR (default :8081): direct mode with the
installation's database and storage, or broker mode with VOSTREL_EDGE_BROKER_URL
and VOSTREL_EDGE_TOKEN. VOSTREL_EDGE_CORS_ORIGIN names the console's origin.
)";

int main(int argc, char** argv) {
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-edge", kUsage)) return *rc;
  edge::TuneAllocator();
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // A configuration or logger that cannot be built ends the program at once, unlogged.
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().what());
    return 2;
  }
  auto logr = logging::New(cfg->log_level, cfg->log_format);
  if (!logr) {
    std::fprintf(stderr, "%s\n", logr.error().what());
    return 2;
  }
  logging::SetDefault(*logr);
  const logging::Logger log = *logr;
  log.Info("starting vostrel-edge", {{"version", version::Version()}});

  auto [root, cancel_root] = Context::Background().WithCancel();
  std::thread([sigs, cancel = cancel_root] {
    int sig = 0;
    sigwait(&sigs, &sig);
    cancel();
  }).detach();

  int rc = cfg->EdgeBrokerMode() ? RunBrokerEdge(root, log, *cfg) : RunDirectEdge(root, log, *cfg);
  std::fflush(stdout);
  return rc;
}
