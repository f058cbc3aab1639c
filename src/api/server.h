#pragma once
// The API server (the mux, the global chain, listen, run and shutdown), the
// services handed to its route groups, and the helpers the groups share.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/cookies.h"
#include "api/guards.h"
#include "api/limiters.h"
#include "auth/auth.h"
#include "base/context.h"
#include "base/uuid.h"
#include "http/response.h"
#include "logging/logging.h"

namespace vostrel {
namespace store {
class Store;
}
namespace auth {
class RefreshStore;
}
namespace settingcache {
class TenantCache;
class MaintenanceCache;
class SwitchCache;
}  // namespace settingcache
namespace playtoken {
class Signer;
class Verifier;
}  // namespace playtoken
namespace ratelimit {
class Limiter;
}
namespace embed {
class Tree;
}
namespace audit {
class Logger;
}
namespace plans {
class Service;
}
namespace billing {
class Service;
}
namespace usage {
class Recorder;
}
namespace playgate {
class Notifier;
}
namespace signup {
class Service;
}
namespace comms {
class Recorder;
}
namespace email {
class Sender;
}
namespace whatsapp {
class Sender;
}
namespace storage {
class Backend;
struct HealthPoller;
}  // namespace storage
namespace storagerouter {
class Router;
}
namespace placement {
class Assigner;
}
namespace queue {
class Queue;
}
namespace progress {
class Subscriber;
class MultiSubscriber;
class Publisher;
}  // namespace progress
namespace telemetry {
class Reader;
}
namespace ingest {
class Service;
}
namespace events {
class Emitter;
}
namespace hostmetrics {
class Sampler;
}
namespace update {
class Manager;
}
}  // namespace vostrel

namespace vostrel::filestore {
class Gate;
}
namespace vostrel::api {

class BrokerLeases;

using http::Chain;
using http::Handler;
using http::Middleware;
using http::Request;
using http::ResponseWriter;

class MigrationRunner;

// Services handed to the server by the program's start-up. An absent service
// leaves its routes unregistered (or, for optional helpers, their checks off).
struct Deps {
  store::Store* store = nullptr;
  auth::JWTIssuer* jwt = nullptr;
  auth::RefreshStore* refresh = nullptr;
  settingcache::TenantCache* tenant_status = nullptr;
  settingcache::TenantCache* capabilities = nullptr;
  settingcache::MaintenanceCache* maintenance = nullptr;
  settingcache::SwitchCache* parent_writes = nullptr;
  Handler tus;
  playtoken::Signer* play_token = nullptr;
  playtoken::Verifier* play_verifier = nullptr;
  std::string playback_pub_key;
  // The file store's gate tokens and challenges, on the playback key pair
  // (absent: no tokens; the challenge routes answer 503).
  const filestore::Gate* store_gate = nullptr;
  std::string edge_base_url;
  std::string live_format;  // the live program's output format: "dash" or HLS
  bool store_edge_enabled = false;
  bool public_signup = false;
  // The live ingest ports the console names (VOSTREL_LIVE_RTMP_ADDR and
  // VOSTREL_LIVE_SRT_ADDR); 0: that ingest is off.
  int live_rtmp_port = 0;
  int live_srt_port = 0;
  std::string app_base_url;
  // What the node installers are given: the broker URL remote nodes reach
  // and the release host their programs come from.
  std::string public_apiurl;
  std::string release_base;
  ratelimit::Limiter* rate_limiter = nullptr;
  CookieConfig cookie;
  std::chrono::nanoseconds access_ttl{std::chrono::minutes(15)};
  std::chrono::nanoseconds refresh_ttl{std::chrono::hours(720)};
  // The console's embedded tree (its "webui" folder); nullptr: no console.
  const embed::Tree* console = nullptr;
  // Tenant accounts and plans: the tenant audit log (absent: no audit rows)
  // and the plan limits and quota checks (absent: no quota checks).
  audit::Logger* audit = nullptr;
  plans::Service* plans = nullptr;
  // Usage rows for egress reported by edges (absent: nothing recorded).
  usage::Recorder* usage = nullptr;
  // Tells the edges that playback decisions changed: takedowns, asset
  // switches, tenant status, maintenance (absent: they follow within the few
  // seconds they keep a decision; the broker's epoch stays 0).
  playgate::Notifier* playback_notices = nullptr;
  // Signup, verification and reset mails (absent: signup answers 404 and
  // the mailed-link routes are not served); the communications log; the
  // logging mail sender; the WhatsApp sender.
  signup::Service* signup = nullptr;
  comms::Recorder* comms = nullptr;
  email::Sender* email = nullptr;
  whatsapp::Sender* whats_app = nullptr;

  // Storage (start-up group): the routing backend over the primary backend
  // (every handler's storage), its per-key router, the placement assigner
  // for new assets and files, and the storage-node health poller.
  std::shared_ptr<storage::Backend> backend;
  storagerouter::Router* router = nullptr;
  placement::Assigner* placement = nullptr;
  const storage::HealthPoller* health_poller = nullptr;
  // Jobs and playback: the job stream, the progress channel in its three
  // roles and the worker telemetry reader.
  queue::Queue* queue = nullptr;
  progress::Subscriber* progress = nullptr;
  progress::MultiSubscriber* multi_progress = nullptr;
  progress::Publisher* progress_publisher = nullptr;
  telemetry::Reader* telemetry = nullptr;

  // Media library (assets, folders, library, subtitles, pulls): the ingest service.
  ingest::Service* ingest = nullptr;

  // Worker broker: the tenant event emitter for "job.running",
  // "job.completed" and "job.failed" (absent: no events), and the job leases
  // (absent: no worker broker), which the program loads and reaps.
  events::Emitter* events = nullptr;
  BrokerLeases* leases = nullptr;

  // Storage migrations: the runner the start route wakes and the migration
  // broker finalises with (absent: no migration routes).
  MigrationRunner* migrations = nullptr;
  // Billing: the gateway registry, the payment event processor and the
  // billing settings (absent: no billing, Patreon or usage routes).
  billing::Service* billing = nullptr;

  // System views: the API host's metrics sampler and the update manager
  // (absent: the host view is all zero; the update routes answer 503).
  hostmetrics::Sampler* host_sampler = nullptr;
  update::Manager* update = nullptr;

  // For `vostrel-api routes` only: every route group is built whatever is
  // present, so the listing is the whole table (such a server serves nothing).
  bool list_every_group = false;
};

struct ServerTimeouts {
  std::chrono::milliseconds read_header{10'000}, read{30'000}, write{30'000}, idle{120'000};
  size_t max_header_bytes = 1 << 20;
  // The handler pool's size (streams.handler_threads) and the stream caps.
  StreamLimits streams;
};

// The API server: the mux with every route group's routes, the global chain
// (recovery, security headers, request id), listening and shutdown.
class Server {
 public:
  // Builds the route groups whose services are present and mounts them.
  Server(std::string addr, std::optional<logging::Logger> logger, Deps deps, ServerTimeouts t = {});
  ~Server();

  // Listens, serves until ctx ends, then shuts down within 15 s.
  Status Run(const Context& ctx);
  // For tests: listen on the address and return the bound port, then Run.
  Result<int> Listen();
  Status Shutdown(std::chrono::milliseconds grace);

  // The whole chained handler (tests drive it without sockets).
  Handler Root() const { return root_; }
  std::vector<std::string> Patterns() const;
  // The route guards, with their credential caches.
  const Guards& guards() const { return *guards_; }

 private:
  std::string addr_;
  logging::Logger logger_;
  Deps deps_;
  ServerTimeouts timeouts_;
  std::unique_ptr<Guards> guards_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Handler root_;
};

// Middleware.
Middleware RecoverMiddleware(logging::Logger logger);
Middleware SecurityHeadersMiddleware(const std::string& edge_base_url);
Handler RequestIdMiddleware(Handler next);
// A 500 answer of a request during which the database could not be reached
// becomes 503 with Retry-After: the client may try again shortly.
Handler OutageMiddleware(Handler next);
inline constexpr const char* kOutageRetryAfter = "5";
std::string CspEdgeSource(std::string_view edge_base_url);
bool RequestIsHttps(const Request& r);

// Fixed routes.
void HealthzHandler(ResponseWriter& w, Request& r);
void VersionHandler(ResponseWriter& w, Request& r);

}  // namespace vostrel::api
