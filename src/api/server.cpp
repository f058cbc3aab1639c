/*
 * Builds the API server and runs it from route registration to shutdown. The constructor fills the
 * mux from the route groups and wraps it in the global middleware chain as root_; Listen binds a
 * socket for that handler, and Run serves until the context ends or serving fails. Both endings go
 * through Shutdown, which gives requests in flight a grace period.
 */
#include "api/server.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "api/group.h"
#include "api/groups.h"
#include "api/kit/reply.h"
#include "auth/auth.h"
#include "http/mux.h"
#include "http/server.h"
#include "logging/logging.h"
#include "version/version.h"

namespace vostrel::api {

namespace {
// Swallows log lines, so that a server built without a logger can log unconditionally.
class Discard : public logging::Output {
 public:
  void Write(std::string_view) override {}
};
logging::Logger DiscardLogger() {
  return logging::Logger(logging::Level::kError, logging::Format::kText, std::make_shared<Discard>());
}
}  // namespace

// Members are destroyed in reverse order: the HTTP server goes first, then the groups, then the
// mux holding their routes.
struct Server::Impl {
  http::Mux mux;
  std::vector<std::unique_ptr<RouteGroup>> groups;
  std::unique_ptr<http::Server> http;
  int port = 0;
};

// guards_ is built from the members deps_ and logger_, not from the parameter deps, which has been
// moved from by then. This relies on the declaration order in the class.
Server::Server(std::string addr, std::optional<logging::Logger> logger, Deps deps, ServerTimeouts t)
    : addr_(std::move(addr)),
      logger_(logger ? *logger : DiscardLogger()),
      deps_(std::move(deps)),
      timeouts_(t),
      guards_(std::make_unique<Guards>(Guards::Services{deps_.jwt, deps_.store, deps_.tenant_status, deps_.maintenance},
                                       logger_)),
      impl_(std::make_unique<Impl>()) {
  // Unknown API paths and methods get JSON answers; the console keeps the rest.
  impl_->mux.JsonErrorsUnder("/v1/");
  // Answers from memory: on the I/O thread that read the request.
  if (!impl_->mux.Handle("GET /healthz", HealthzHandler, http::Runs::kInline) ||
      !impl_->mux.Handle("GET /version", VersionHandler, http::Runs::kInline))
    std::abort();  // a fixed table cannot conflict
  root_ = Chain(impl_->mux.AsHandler(), {RecoverMiddleware(logger_), SecurityHeadersMiddleware(deps_.edge_base_url),
                                         RequestIdMiddleware, OutageMiddleware});
  // The groups are kept in impl_ because their mounted routes call into them for as long as the
  // server lives.
  impl_->groups = BuildGroups(deps_, *guards_, timeouts_.streams, logger_, deps_.list_every_group);
  Routes routes(impl_->mux, *guards_);
  for (auto& g : impl_->groups) g->Mount(routes);
}

// Defaulted here because Impl is a complete type only in this file.
Server::~Server() = default;

std::vector<std::string> Server::Patterns() const { return impl_->mux.Patterns(); }

void Routes::Handle(const std::string& pattern, std::vector<http::Middleware> guards, http::Handler h,
                    http::Runs runs) {
  // The guards are wrapped around the handler before registration, so the mux only ever sees the
  // guarded form.
  auto st = mux_.Handle(pattern, Chain(std::move(h), guards), runs);
  if (!st) {
    // The route table is fixed at build time: a conflict is a programming error.
    std::fprintf(stderr, "api: register %s: %s\n", pattern.c_str(), st.error().message().c_str());
    std::abort();
  }
}

void Routes::Fallback(http::Handler h) { mux_.SetFallback(std::move(h)); }

void HealthzHandler(ResponseWriter& w, Request&) { kit::WriteRawJSON(w, 200, "{\"status\":\"ok\"}"); }

void VersionHandler(ResponseWriter& w, Request&) {
  kit::WriteRawJSON(w, 200, "{\"version\":" + kit::JSONString(version::Version()) + "}");
}

Result<int> Server::Listen() {
  http::ServerOptions o;
  o.read_header_timeout = timeouts_.read_header;
  o.read_timeout = timeouts_.read;
  o.write_timeout = timeouts_.write;
  o.idle_timeout = timeouts_.idle;
  o.max_header_bytes = timeouts_.max_header_bytes;
  o.max_workers = timeouts_.streams.handler_threads;
  // Lets the HTTP server ask the mux, per request, whether the route was registered to run on the
  // I/O thread.
  o.runs_inline = [this](const http::Request& r) { return impl_->mux.RunsInline(r); };
  // The callback holds its own copy of the logger instead of reaching through this.
  auto logger = logger_;
  o.log = [logger](std::string_view line) { logger.Error("http server error", {{"err", std::string(line)}}); };
  impl_->http = std::make_unique<http::Server>(root_, o);
  VOSTREL_ASSIGN(impl_->port, impl_->http->Listen(addr_));
  return impl_->port;
}

Status Server::Run(const Context& ctx) {
  // A caller that has already used Listen to learn the port keeps that socket.
  if (!impl_->http) VOSTREL_TRY(Listen());
  // Logs the bound port in place of the configured one: with ":0" bound to 41873 the line shows
  // ":41873". Cutting at the last colon keeps an IPv6 host whole.
  auto host = addr_.substr(0, addr_.rfind(':'));
  logger_.Info("http server listening", {{"addr", host + ":" + std::to_string(impl_->port)}});
  VOSTREL_TRY(impl_->http->Start());
  if (auto st = impl_->http->WaitFailure(ctx); !st) {
    // Serving has ended under us: report it, so that the program exits and
    // its service manager restarts it, after the requests in flight finish.
    logger_.Error("http server stopped", {{"err", st.error().message()}});
    if (auto down = Shutdown(std::chrono::seconds(15)); !down)
      logger_.Warn("http server shutdown", {{"err", down.error().message()}});
    // The serving failure is returned even if the shutdown failed too; that second error is only
    // logged.
    return st;
  }
  return Shutdown(std::chrono::seconds(15));
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  logger_.Info("http server shutting down", {});
  // Nothing to stop when Listen was never called.
  if (!impl_->http) return Ok();
  // The counters are read after this returns, so they include requests that finished during the
  // grace period.
  auto st = impl_->http->Shutdown(grace);
  // Requests that went to a worker thread: those not answered on the I/O thread.
  auto served = impl_->http->Served();
  logger_.Info("http server shut down",
               {{"requests", std::to_string(served.requests)}, {"worker_requests", std::to_string(served.handoffs)}});
  return st;
}

}  // namespace vostrel::api
