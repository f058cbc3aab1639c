// The guards of the node brokers (/v1/broker/, /v1/edge-broker/): a node's
// bearer token names its active row in the platform's node tables.
#include <optional>
#include <type_traits>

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
// Turns a bearer token into a node row for the broker routes. A request passes from BearerToken to
// NodeOfToken, which checks the prefix, looks the token up by hash and applies the call rate,
// answering 401 or 429 itself on refusal. The guard then records the contact when a second limiter
// permits, stores the row in the request under a key type private to this code, and calls the next
// handler. Handlers read the row back through WorkerNodeOf or EdgeNodeOf, so they must run behind
// the matching guard.
struct WorkerNodeCtxKey {};
struct EdgeNodeCtxKey {};

// What differs between the two kinds.
struct NodeKind {
  // Must equal the prefix that registration puts before new tokens, or fresh nodes are refused
  // with 401.
  const char* prefix;
  const char* name;  // "worker" or "edge"
};
constexpr NodeKind kWorker{"vwk_", "worker"};
constexpr NodeKind kEdge{"vek_", "edge"};

// The token of "Authorization: Bearer <token>" (scheme in any case), else "".
std::string BearerToken(const Request& r) {
  // "bearer  vwk_abc " splits at index 6: the scheme matches after lower-casing, and trimming the
  // rest leaves "vwk_abc". A header without a space yields "", which the caller treats as a
  // missing token.
  std::string h = r.Header().Get("Authorization");
  auto sp = h.find(' ');
  if (sp == std::string::npos) return "";
  if (kit::ToLower(std::string_view(h).substr(0, sp)) != "bearer") return "";
  return kit::TrimSpace(std::string_view(h).substr(sp + 1));
}

// What both guards do before their own touch: a token of the kind, the node
// it names, and the per-node rate. nullopt after answering.
template <class Lookup>
auto NodeOfToken(ResponseWriter& w, const std::string& tok, const NodeKind& k, bool have_store, RateLimiter& limiter,
                 SteadyTime now, Lookup lookup)
    -> std::optional<std::remove_cvref_t<decltype(*lookup(signup::HashToken(tok)))>> {
  const std::string kind = k.name;
  // An edge token shown to the worker guard stops here as "missing", before any query is made.
  if (tok.empty() || !tok.starts_with(k.prefix)) {
    kit::WriteError(w, 401, "missing " + kind + " token");
    return std::nullopt;
  }
  // Must precede the lookup, because the callers' lambdas dereference the store. The answer is the
  // same as for an unknown token.
  if (!have_store) {
    kit::WriteError(w, 401, "invalid " + kind + " token");
    return std::nullopt;
  }
  // The hash covers the whole token, prefix included, just as registration computes it.
  auto node = lookup(signup::HashToken(tok));
  if (!node) {
    kit::WriteError(w, 401, "invalid " + kind + " token");
    return std::nullopt;
  }
  // The limiter is keyed by node id, so it can run only once the row is known.
  if (!limiter.allow(node->id, now)) {
    w.Header().Set("Retry-After", "1");
    kit::WriteError(w, 429, "rate limit exceeded");
    return std::nullopt;
  }
  return std::move(*node);
}
}  // namespace

const store::WorkerNode* Guards::WorkerNodeOf(const Request& r) {
  return r.Value<WorkerNodeCtxKey, store::WorkerNode>();
}
const store::EdgeNode* Guards::EdgeNodeOf(const Request& r) { return r.Value<EdgeNodeCtxKey, store::EdgeNode>(); }

Middleware Guards::Worker() const {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto now = std::chrono::steady_clock::now();
      auto node = NodeOfToken(
          w, BearerToken(r), kWorker, s_.Store != nullptr, node_calls_, now,
          [&](const std::string& hash) { return s_.Store->Queries.GetWorkerNodeByTokenHash(r.Context(), hash); });
      if (!node) return;
      // A refusal by this limiter merely skips the write; the request still goes on to the
      // handler.
      if (node_touches_.allow(node->id, now)) {
        const auto& h = r.Header();
        // Contact is bookkeeping: a failed write never refuses the node.
        if (auto st = s_.Store->Queries.TouchWorkerNode(r.Context(), {.id = node->id,
                                                                      .ip = kit::ClientIP(r),
                                                                      .hostname = h.Get("X-Worker-Hostname"),
                                                                      .os = h.Get("X-Worker-OS"),
                                                                      .version = h.Get("X-Worker-Version"),
                                                                      .encoder = h.Get("X-Worker-Encoder"),
                                                                      .gpu = h.Get("X-Worker-GPU") == "1"});
            !st)
          log_.Warn("worker node contact not recorded", {{"node", node->id.String()}, {"err", st.error()}});
      }
      // Moves the row out of the local, so it has to follow the contact update and its log line,
      // which both read node->id.
      r.SetValue<WorkerNodeCtxKey>(std::move(*node));
      next(w, r);
    };
  };
}

Middleware Guards::Edge() const {
  return [this](Handler next) -> Handler {
    return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
      auto now = std::chrono::steady_clock::now();
      auto node = NodeOfToken(
          w, BearerToken(r), kEdge, s_.Store != nullptr, node_calls_, now,
          [&](const std::string& hash) { return s_.Store->Queries.GetEdgeNodeByTokenHash(r.Context(), hash); });
      if (!node) return;
      // Both guards use the same two limiters; node ids keep the entries apart.
      if (node_touches_.allow(node->id, now)) {
        const auto& h = r.Header();
        if (auto st = s_.Store->Queries.TouchEdgeNode(r.Context(), {.id = node->id,
                                                                    .ip = kit::ClientIP(r),
                                                                    .hostname = h.Get("X-Edge-Hostname"),
                                                                    .version = h.Get("X-Edge-Version"),
                                                                    .public_url = h.Get("X-Edge-Public-URL")});
            !st)
          log_.Warn("edge node contact not recorded", {{"node", node->id.String()}, {"err", st.error()}});
      }
      r.SetValue<EdgeNodeCtxKey>(std::move(*node));
      next(w, r);
    };
  };
}

}  // namespace vostrel::api
