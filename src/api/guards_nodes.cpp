// The node guards of /v1/broker/ and /v1/edge-broker/: a remote worker or
// edge calls with its node token and nothing else.
#include <chrono>

#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Handler;
using http::Middleware;
using http::Request;
using http::ResponseWriter;

namespace {
// Empty types used only as keys for the request's typed values. Being local to this file, they
// leave WorkerNodeOf and EdgeNodeOf as the way to the rows, and being distinct they keep a
// worker's row from being read as an edge's.
struct WorkerNodeKey {};
struct EdgeNodeKey {};

// prefix is tested against the token; kind goes into the refusal texts, as in "missing worker
// token".
struct NodeKind {
  std::string_view prefix, kind;
};
constexpr NodeKind kWorkerKind{"vwk_", "worker"}, kEdgeKind{"vek_", "edge"};

// The token of "Authorization: Bearer <token>" (scheme in any case), else "".
std::string BearerToken(const Request& r) {
  // For "BEARER  vwk_abc" the first space is at 6, the scheme lowers to "bearer" and the rest is
  // trimmed to "vwk_abc". A header without a space gives "", which NodeOfToken answers as a
  // missing token.
  std::string h = r.Header().Get("Authorization");
  auto sp = h.find(' ');
  if (sp == std::string::npos) return "";
  if (kit::ToLower(h.substr(0, sp)) != "bearer") return "";
  return kit::TrimSpace(std::string_view(h).substr(sp + 1));
}

// What both node guards do before their own touch: a token of the kind, the
// node it names, and the per-node rate limit (none without a limiter).
// nullopt after answering.
template <class Lookup>
auto NodeOfToken(ResponseWriter& w, const std::string& tok, const NodeKind& k, bool have_store, RateLimiter* limiter,
                 std::chrono::steady_clock::time_point now, Lookup lookup)
    -> std::optional<std::remove_cvref_t<decltype(*lookup(signup::HashToken(tok)))>> {
  const std::string kind(k.kind);
  // The prefix is tested before any lookup, so a "vek_" token sent to a worker route costs no
  // query.
  if (tok.empty() || !tok.starts_with(k.prefix)) {
    kit::WriteError(w, 401, "missing " + kind + " token");
    return std::nullopt;
  }
  // Must come before the lookup: both callers' lambdas dereference s_.store.
  if (!have_store) {
    kit::WriteError(w, 401, "invalid " + kind + " token");
    return std::nullopt;
  }
  auto node = lookup(signup::HashToken(tok));
  if (!node) {
    kit::WriteError(w, 401, "invalid " + kind + " token");
    return std::nullopt;
  }
  // The rate is counted only once the node is known, under its id, so an unknown token uses up no
  // node's allowance.
  if (limiter && !limiter->allow(node->id, now)) {
    // A second is enough: node_rate_ regains five requests in that time.
    w.Header().Set("Retry-After", "1");
    kit::WriteError(w, 429, "rate limit exceeded");
    return std::nullopt;
  }
  return std::move(*node);
}
}  // namespace

// The middleware and its handlers keep a plain pointer to this object, so the Guards must outlive
// the routes built with them.
Middleware Guards::Worker() const {
  return [this](Handler next) { return WorkerHandler(std::move(next)); };
}
Middleware Guards::Edge() const {
  return [this](Handler next) { return EdgeHandler(std::move(next)); };
}
Middleware Guards::EdgeForVisitors() const {
  return [this](Handler next) { return EdgeHandler(std::move(next), false); };
}

const store::WorkerNode* Guards::WorkerNodeOf(const Request& r) { return r.Value<WorkerNodeKey, store::WorkerNode>(); }
const store::EdgeNode* Guards::EdgeNodeOf(const Request& r) { return r.Value<EdgeNodeKey, store::EdgeNode>(); }

Handler Guards::WorkerHandler(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto now = std::chrono::steady_clock::now();
    auto node = NodeOfToken(
        w, BearerToken(r), kWorkerKind, s_.store != nullptr, &node_rate_, now,
        [&](const std::string& hash) { return s_.store->queries.GetWorkerNodeByTokenHash(r.Context(), hash); });
    if (!node) return;
    // Gated per node id: with requests at 0, 10 and 31 seconds, the first and the last write the
    // row and the middle one skips it.
    if (node_touch_.allow(node->id, now)) {
      const auto& h = r.Header();
      auto st = s_.store->queries.TouchWorkerNode(r.Context(), {.id = node->id,
                                                                .ip = kit::ClientIP(r),
                                                                .hostname = h.Get("X-Worker-Hostname"),
                                                                .os = h.Get("X-Worker-OS"),
                                                                .version = h.Get("X-Worker-Version"),
                                                                .encoder = h.Get("X-Worker-Encoder"),
                                                                .gpu = h.Get("X-Worker-GPU") == "1"});
      // The node has already proved itself, so a failed write is logged and the request goes on.
      if (!st) log_.Warn("worker node last-seen not recorded", {{"node", node->id}, {"err", st.error()}});
    }
    // Moved last, because the touch and the log line above still read node->id.
    r.SetValue<WorkerNodeKey>(std::move(*node));
    next(w, r);
  };
}

Handler Guards::EdgeHandler(Handler next, bool node_rate) const {
  return [this, next = std::move(next), node_rate](ResponseWriter& w, Request& r) {
    auto now = std::chrono::steady_clock::now();
    // Without node_rate a null limiter is passed: token and node are checked as usual, but no
    // allowance is taken.
    auto node = NodeOfToken(
        w, BearerToken(r), kEdgeKind, s_.store != nullptr, node_rate ? &node_rate_ : nullptr, now,
        [&](const std::string& hash) { return s_.store->queries.GetEdgeNodeByTokenHash(r.Context(), hash); });
    if (!node) return;
    // Requests through EdgeForVisitors() pass this same gate, so they too keep the edge's
    // last-seen time current.
    if (node_touch_.allow(node->id, now)) {
      const auto& h = r.Header();
      auto st = s_.store->queries.TouchEdgeNode(r.Context(), {.id = node->id,
                                                              .ip = kit::ClientIP(r),
                                                              .hostname = h.Get("X-Edge-Hostname"),
                                                              .version = h.Get("X-Edge-Version"),
                                                              .public_url = h.Get("X-Edge-Public-URL")});
      if (!st) log_.Warn("edge node last-seen not recorded", {{"node", node->id}, {"err", st.error()}});
    }
    r.SetValue<EdgeNodeKey>(std::move(*node));
    next(w, r);
  };
}

}  // namespace vostrel::api
