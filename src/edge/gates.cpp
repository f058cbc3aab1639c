/*
 * Decides whether a request may be served, writing the refusal itself when it may not. Admit
 * chains the steps: headers and switches, then the token, then the playback decision, stopping at
 * the first that answers. The switches and the decision are first read in a form that cannot wait;
 * when nothing is known, the request moves to a worker and runs again from the start, so a caller
 * must return at once when told it was answered. Checked tokens are kept at two levels, a map per
 * thread and one shared under tok_mu_, and expiry and address are compared outside both.
 */
#include "edge/gates.h"

#include <cctype>
#include <cstdio>

#include "base/threadmap.h"
#include "edge/ident.h"
#include "edge/playable.h"
#include "http/serve.h"

namespace vostrel::edge {

namespace {
constexpr size_t kMaxTokens = 16384;
constexpr size_t kMaxThreadTokens = 1024;
// A thread's own copies of checked tokens.
using ThreadTokens = std::unordered_map<std::string, GrantRef>;

// A switch the edge was built without is open, and known to be without
// asking; one given without its known form is never known.
template <class T, class Ask>
std::function<std::optional<T>()> KnownSwitch(const Ask& ask, std::function<std::optional<T>()> known, T open) {
  // A missing ask wins over a given known: the switch then reads as open at once, and no request
  // moves to a worker for it.
  if (!ask) return [open] { return std::optional<T>(open); };
  if (!known) return [] { return std::optional<T>(); };
  return known;
}

// The gates of an edge built without a playback decision (tests of other
// concerns): every asset may play.
bool AnyPlays(http::ResponseWriter&, const Context&, const std::optional<Uuid>&, const std::optional<Uuid>&) {
  return true;
}

// Whether decision lets the asset play now; false once its refusal is
// written or the request moved to a worker to ask.
auto DecidedPlays(std::shared_ptr<PlaybackDecision> decision) {
  return [decision = std::move(decision)](http::ResponseWriter& w, const Context& ctx,
                                          const std::optional<Uuid>& tenant, const std::optional<Uuid>& asset) {
    // An id that did not parse cannot name an asset, so it gets 404 without the decision being
    // asked.
    if (!tenant || !asset) {
      http::Error(w, "not found", 404);
      return false;
    }
    const TenantAsset k{*tenant, *asset};
    auto v = decision->Known(k);
    if (!v) {
      // True means the request has moved and this run is over; false means this thread may wait,
      // so Decide is called here. The false returned to the caller looks the same as a refusal,
      // and in both cases nothing more may be written.
      if (http::HandOff(w)) return false;
      v = decision->Decide(ctx, k);
    }
    if (v->allowed()) return true;
    http::Error(w, v->reason, v->status);
    return false;
  };
}
}  // namespace

Gates::Gates(const Options& o)
    : cors_origin_(o.cors_origin),
      cdn_secret_(o.cdn_secret),
      trust_proxy_(o.trust_proxy),
      maint_(o.maint ? o.maint : [](const Context&) { return settingcache::MaintenanceState{}; }),
      local_edge_(o.local_edge ? o.local_edge : [](const Context&) { return true; }),
      maint_known_(KnownSwitch(o.maint, o.maint_known, settingcache::MaintenanceState{})),
      local_edge_known_(KnownSwitch(o.local_edge, o.local_edge_known, true)),
      playable_(o.playback ? Playable(DecidedPlays(o.playback)) : Playable(AnyPlays)),
      clock_(o.cache_clock),
      verifier_(o.public_key),
      id_(NextThreadMapOwner()) {}

void Gates::preflight(http::ResponseWriter& w, http::Request& r) const {
  SetCors(w);
  // These must follow SetCors, which sets the narrower GET-only values for the other routes.
  // Without POST and Content-Type here, a browser would not send the licence request from another
  // origin.
  if (!cors_origin_.empty() && r.Path().starts_with("/clearkey/")) {
    // The licence request: a POST, its JSON body typed by some players.
    w.Header().Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    w.Header().Set("Access-Control-Allow-Headers", "Range, Content-Type");
  }
  SetSecurityHeaders(w, r);
  w.WriteHeader(204);
}

void Gates::SetCors(http::ResponseWriter& w) const {
  if (cors_origin_.empty()) return;
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", cors_origin_);
  h.Set("Access-Control-Allow-Methods", "GET, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Range");
  h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range");
  h.Set("Vary", "Origin");
}

void Gates::SetSecurityHeaders(http::ResponseWriter& w, const http::Request& r) const {
  auto& h = w.Header();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("X-Frame-Options", "DENY");
  std::string proto = r.Header().Get("X-Forwarded-Proto");
  // Lowered so that "HTTPS" from a proxy matches too; the cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (auto& c : proto) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (r.Tls() || proto == "https") h.Set("Strict-Transport-Security", "max-age=63072000; includeSubDomains; preload");
}

bool Gates::CheckAsked(http::ResponseWriter& w, const http::Request& r) const {
  SetCors(w);
  SetSecurityHeaders(w, r);
  // The order gives maintenance precedence, and the short circuit keeps a second body from being
  // written: the local-edge switch is not even asked once maintenance has answered.
  return WriteMaintenance(w, maint_(r.Context())) || WriteLocalEdgeDisabled(w, local_edge_(r.Context()));
}

bool Gates::WriteMaintenance(http::ResponseWriter& w, const settingcache::MaintenanceState& st) {
  if (!st.enabled) return false;
  std::string msg = st.message.empty() ? "the platform is undergoing maintenance" : st.message;
  std::string body = "{\"error\":\"maintenance\",\"message\":";
  // JSON string escaping of the operator's message.
  body += '"';
  for (unsigned char c : msg) {
    switch (c) {
      case '"':
        body += "\\\"";
        break;
      case '\\':
        body += "\\\\";
        break;
      case '\n':
        body += "\\n";
        break;
      case '\r':
        body += "\\r";
        break;
      case '\t':
        body += "\\t";
        break;
      case '<':
        body += "\\u003c";
        break;
      case '>':
        body += "\\u003e";
        break;
      case '&':
        body += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          body += buf;
        } else {
          body += static_cast<char>(c);
        }
    }
  }
  body += "\"}";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(body);
  return true;
}

bool Gates::WriteLocalEdgeDisabled(http::ResponseWriter& w, bool allowed) {
  if (allowed) return false;
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(503);
  (void)w.Write(
      "{\"error\":\"local_edge_disabled\",\"message\":\"this edge is not serving playback; use a dedicated edge "
      "node\"}");
  return true;
}

bool Gates::Check(http::ResponseWriter& w, http::Request& r) const {
  SetCors(w);
  SetSecurityHeaders(w, r);
  // The switches as last read; asking for them again moves the request to a worker.
  std::optional<settingcache::MaintenanceState> maint = maint_known_();
  // Empty means not known, which differs from a known state with maintenance off. Returning true
  // after the hand-off stops the caller as an answer would; the second run sets the headers again.
  if (!maint) {
    if (http::HandOff(w)) return true;
    maint = maint_(r.Context());
  }
  std::optional<bool> local = local_edge_known_();
  if (!local) {
    if (http::HandOff(w)) return true;
    local = local_edge_(r.Context());
  }
  // Both switches are in hand before anything is written, since a request can't move to a worker
  // after its answer has begun.
  return WriteMaintenance(w, *maint) || WriteLocalEdgeDisabled(w, *local);
}

std::chrono::steady_clock::time_point Gates::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool Gates::playable(http::ResponseWriter& w, const Context& ctx, const Granted& g) const {
  return playable_(w, ctx, g.tenant_id, g.asset_id);
}

bool Gates::playable(http::ResponseWriter& w, const Context& ctx, std::string_view tenant,
                     std::string_view asset) const {
  return playable_(w, ctx, Uuid::Parse(tenant), Uuid::Parse(asset));
}

GrantRef Gates::Admit(http::ResponseWriter& w, http::Request& r, std::string_view asset) const {
  if (Check(w, r)) return nullptr;
  auto g = verify(r, asset);
  // The token comes before the playback decision, so a caller without a valid one gets the same
  // 403 whatever the state of the asset. Expired, mismatched and malformed tokens are not told
  // apart in the answer.
  if (!g) {
    http::Error(w, "forbidden", 403);
    return nullptr;
  }
  if (!playable(w, r.Context(), **g)) return nullptr;
  return std::move(*g);
}

std::string Gates::RealClientIp(const http::Request& r) const {
  // With a secret set, trust_proxy_ is ignored: a request lacking the right X-Edge-Auth leaves
  // both flags false and is known by its peer address. With none set, cdn stays false, so an empty
  // header can't match an empty secret.
  bool cdn = !cdn_secret_.empty() && SecretEqual(r.Header().Get("X-Edge-Auth"), cdn_secret_);
  // With a CDN secret set only the CDN's word counts.
  bool trust = cdn_secret_.empty() && trust_proxy_;
  return ClientAddress(r.RemoteAddr(), r.Header().Get("X-Forwarded-For"), trust, cdn);
}

Result<GrantRef> Gates::VerifyToken(const std::string& token, const std::string& ip) const {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Keyed by id_, so another Gates on this thread, perhaps with another public key, does not share
  // its checked tokens. No lock is needed, as no other thread uses this map.
  auto& mine = ThreadMap<ThreadTokens>(id_);
  GrantRef g;
  if (auto it = mine.find(token); it != mine.end()) g = it->second;
  if (!g) {
    GrantRef shared;
    {
      std::lock_guard lk(tok_mu_);
      if (auto it = tok_cache_.find(token); it != tok_cache_.end()) shared = it->second;
    }
    if (!shared) {
      // Signature and fields, without the address; the address is compared below.
      VOSTREL_ASSIGN(auto fresh, verifier_.VerifyAt(token, "", now));
      auto tid = Uuid::Parse(fresh.tenant), aid = Uuid::Parse(fresh.asset);
      shared = std::make_shared<const Granted>(Granted{std::move(fresh), tid, aid});
      std::lock_guard lk(tok_mu_);
      // The whole map is dropped when full, which bounds memory without tracking use: the 16385th
      // token clears it and is stored alone. Grants already handed out live on through their
      // references.
      if (tok_cache_.size() >= kMaxTokens) tok_cache_.clear();
      tok_cache_.emplace(token, shared);
    }
    // A copy of this thread's own: its reference count is written by this
    // thread alone.
    g = std::make_shared<const Granted>(*shared);
    if (mine.size() >= kMaxThreadTokens) mine.clear();
    mine.emplace(token, g);
  }
  // The second of expiry still counts: with exp 1000, a request at 1000 passes and one at 1001
  // fails. Testing here rather than at insertion is what lets a kept token expire.
  if (g->exp < now)
    return Fail(Error(std::string(playtoken::kInvalidToken.name) + ": expired", &playtoken::kInvalidToken));
  // Compared only when both the token and the request carry an address; a token issued without one
  // is not bound to a viewer.
  if (!g->ip.empty() && !ip.empty() && g->ip != ip)
    return Fail(Error(std::string(playtoken::kInvalidToken.name) + ": ip mismatch", &playtoken::kInvalidToken));
  return g;
}

Result<GrantRef> Gates::verify(const http::Request& r, std::string_view asset) const {
  VOSTREL_ASSIGN(auto g, VerifyToken(r.Query("token"), RealClientIp(r)));
  // A good signature is not enough: the token must name the asset in the route, or one asset's
  // token would open another's.
  if (g->asset != asset) return Fail(kTokenAssetMismatch.name, &kTokenAssetMismatch);
  return g;
}

}  // namespace vostrel::edge
