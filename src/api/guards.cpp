#include "api/guards.h"

#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/server.h"
#include "audit/useragent.h"
#include "auth/codec.h"
#include "auth/context.h"
#include "db/pool.h"
#include "settingcache/settingcache.h"
#include "store/store.h"
#include "tenant/tenant.h"

namespace vostrel::api {

using http::Handler;
using http::Middleware;
using http::Request;
using http::ResponseWriter;

namespace {
Error Refusal(int status, std::string msg) { return Error(std::move(msg)).set_status(status); }

// Readonly keys act as viewers, every other key as the tenant's owner.
auth::Claims KeyClaims(const store::ApiKey& row) {
  auth::Claims c;
  c.user_id = row.id;
  c.tenant_id = row.tenant_id;
  c.role = "owner";
  for (auto& p : row.permissions)
    if (p == "readonly") c.role = "viewer";
  return c;
}
}  // namespace

Guards::Guards(Services s, logging::Logger log) : s_(s), log_(std::move(log)), key_cache_secret_(auth::RandToken(32)) {}

Middleware Guards::User() const {
  return [this](Handler next) { return UserHandler(std::move(next)); };
}
Middleware Guards::Operator() const {
  return [this](Handler next) { return OperatorHandler(std::move(next)); };
}
Middleware Guards::Session() {
  return [](Handler next) { return SessionHandler(std::move(next)); };
}
Middleware Guards::CSRF() {
  return [](Handler next) { return CSRFHandler(std::move(next)); };
}

Handler Guards::UserHandler(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string tok = ExtractToken(r);
    if (tok.empty()) return kit::WriteError(w, 401, "missing credentials");
    auth::Claims claims;
    bool via_key = tok.rfind("vk_", 0) == 0;
    auto refuse = [&](const Error& e) {
      if (e.status() == 429) w.Header().Set("Retry-After", "5");
      if (e.status() == 503) w.Header().Set("Retry-After", kOutageRetryAfter);
      kit::WriteError(w, e.status() ? e.status() : 401, e.message());
    };
    if (via_key) {
      // Keys are hashed and their rows read again: on a worker.
      if (http::HandOff(w)) return;
      auto c = APIKeyClaims(r, tok);
      if (!c) return refuse(c.error());
      claims = *c;
    } else {
      auto c = s_.jwt ? s_.jwt->Verify(tok) : Result<auth::Claims>(Fail("no issuer"));
      if (!c || c->platform) return kit::WriteError(w, 401, "invalid token");
      claims = *c;
      // The token's role and standing are those of its issue: the member's
      // current ones count (a suspension or demotion acts within kMemberTTL).
      if (s_.store) {
        // On the I/O thread (an inline route) only a kept answer is used;
        // reading the member moves the request to a worker.
        auto known = members_.Known(claims.user_id);
        if (!known && http::HandOff(w)) return;
        auto role = MemberRole(r.Context(), claims, std::move(known));
        if (!role) return refuse(role.error());
        claims.role = *role;
      }
    }
    if (s_.tenant_status) {
      auto st = s_.tenant_status->Known(claims.tenant_id);
      if (!st) {
        if (http::HandOff(w)) return;
        if (auto v = s_.tenant_status->Status(r.Context(), claims.tenant_id)) st = *v;
      }
      if (st && *st != "active") return kit::WriteError(w, 403, "tenant suspended");
    }
    if (s_.maintenance) {
      std::optional<settingcache::MaintenanceState> known = s_.maintenance->Known();
      if (!known && http::HandOff(w)) return;
      auto m = known ? *known : s_.maintenance->Enabled(r.Context());
      if (m.enabled) {
        std::string msg = m.message.empty() ? "the platform is undergoing maintenance" : m.message;
        return kit::WriteRawJSON(w, 503, "{\"error\":\"maintenance\",\"message\":" + kit::JSONString(msg) + "}");
      }
    }
    auto ctx = auth::WithClaims(r.Context(), claims);
    if (via_key) ctx = ctx.WithValue<ViaAPIKey>(true);
    // An operator signed in as this user: the tenant's audit rows name them.
    if (!claims.impersonated_by.empty()) ctx = audit::WithImpersonator(ctx, claims.impersonated_by);
    r.SetContext(tenant::WithTenant(ctx, claims.tenant_id));
    next(w, r);
  };
}

Middleware Guards::Role(std::string role) {
  return [role = std::move(role)](Handler next) -> Handler {
    return [role, next = std::move(next)](ResponseWriter& w, Request& r) {
      if (!HasRole(r, role)) return kit::WriteError(w, 403, "insufficient role");
      next(w, r);
    };
  };
}

Handler Guards::SessionHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (r.Context().Value<ViaAPIKey, bool>())
      return kit::WriteError(w, 403, "api keys cannot manage api keys or team members: sign in as a user");
    next(w, r);
  };
}

Handler Guards::OperatorHandler(Handler next) const {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    std::string tok = ExtractPlatformToken(r);
    if (tok.empty()) return kit::WriteError(w, 401, "missing platform credentials");
    auto c = s_.jwt ? s_.jwt->Verify(tok) : Result<auth::Claims>(Fail("no issuer"));
    if (!c || !c->platform) return kit::WriteError(w, 401, "invalid platform token");
    if (auto st = OperatorActive(r.Context(), c->user_id); !st) {
      if (st.error().status() == 503) w.Header().Set("Retry-After", kOutageRetryAfter);
      return kit::WriteError(w, st.error().status(), st.error().message());
    }
    r.SetValue<PlatformKey>(c->user_id);
    next(w, r);
  };
}

Status Guards::OperatorActive(const Context& ctx, const Uuid& op) const {
  if (!s_.store) return Ok();  // no store, no operator accounts to consult
  auto status = operators_.Get(ctx, op, [&](const Context& read_ctx) -> Result<std::string> {
    auto row = s_.store->queries.GetPlatformAdminByID(read_ctx, op);
    if (row) return row->status;
    if (row.error().is(db::kNoRows)) return std::string();
    log_.Warn("operator status unreadable", {{"err", row.error().message()}});
    return Fail(Refusal(503, "operator check failed"));
  });
  if (!status) return Fail(status.error());
  if (*status != "active") return Fail(Refusal(401, "operator not active"));
  return Ok();
}

Handler Guards::CSRFHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto& m = r.Method();
    if (m == "GET" || m == "HEAD" || m == "OPTIONS") return next(w, r);
    if (r.Header().Get("Authorization").rfind("Bearer ", 0) == 0) return next(w, r);
    auto c = r.Cookie("vl_csrf");
    if (!c || c->value.empty()) return kit::WriteError(w, 403, "csrf cookie missing");
    std::string h = r.Header().Get("X-CSRF-Token");
    if (h.empty() || !auth::detail::ConstEq(h, c->value)) return kit::WriteError(w, 403, "csrf token mismatch");
    next(w, r);
  };
}

void Guards::ForgetKey(const Uuid& key_id) const {
  verified_keys_.erase_if([&](const VerifiedKey& k) { return k.key_id == key_id; });
}

// A presented key is verified with argon2 once; afterwards a keyed hash of it
// finds the verification, and only the key's row is read again (at most every
// kKeyRecheck) to see that it is still live. Failed checks are limited per
// address before any hash runs, and at most a few hashes run at once for
// keys, so a flood of wrong keys cannot starve sign-ins. Nothing is limited
// per key prefix: prefixes are public, and a limit on one would let anyone
// keep its owner's key out.
Result<auth::Claims> Guards::APIKeyClaims(Request& r, const std::string& key) const {
  if (!s_.store) return Fail(Refusal(401, "invalid api key"));
  std::string prefix = auth::APIKeyPrefix(key);
  if (prefix.rfind("vk_", 0) != 0) return Fail(Refusal(401, "invalid api key"));
  const Context& ctx = r.Context();
  auto now = std::chrono::steady_clock::now();
  std::string digest = auth::detail::HMAC("sha256", key_cache_secret_, key);
  auto lookup = [&]() -> Result<std::optional<store::ApiKey>> {
    auto row = s_.store->queries.GetAPIKeyByPrefix(ctx, prefix);
    if (row) return std::optional<store::ApiKey>(std::move(*row));
    if (row.error().is(db::kNoRows)) return std::optional<store::ApiKey>();
    return Fail(Refusal(503, "credentials cannot be checked now"));
  };
  // The last-used time only: a failed touch does not refuse a good key.
  auto touch = [&](const Uuid& id) {
    if (auto st = s_.store->queries.TouchAPIKey(ctx, id); !st)
      log_.Warn("api key last-used time not written", {{"err", st.error().message()}});
  };

  if (auto hit = verified_keys_.get(digest, now)) {
    if (now - hit->checked < kKeyRecheck) return hit->claims;
    VOSTREL_ASSIGN(auto row, lookup());
    if (!row || row->id != hit->key_id || row->key_hash != hit->key_hash) {
      verified_keys_.erase(digest);
      return Fail(Refusal(401, "invalid api key"));
    }
    auto c = KeyClaims(*row);
    verified_keys_.put(digest, {c, row->id, row->key_hash, now}, now);
    touch(row->id);
    return c;
  }

  // A token per address is taken for the attempt and given back when the
  // key proves right: failures use the limit up. An address that failed
  // lately is suspect: its checks get one slot of their own and never wait,
  // so they cannot keep other callers' keys from theirs.
  std::string ip = kit::ClientIP(r);
  bool clean = false;
  if (!key_fails_by_ip_.allow(ip, now, &clean))
    return Fail(Refusal(429, "too many failed api key attempts, try again later"));
  VOSTREL_ASSIGN(auto row, lookup());
  if (!row) return Fail(Refusal(401, "invalid api key"));
  bool ok;
  {
    auto slot = clean ? key_hashes_.acquire_for(std::chrono::seconds(1))
                      : suspect_key_hashes_.acquire_for(std::chrono::nanoseconds(0));
    // Refused for want of a slot: the token stays spent, or a crowd of
    // wrong keys would keep its allowance by queueing.
    if (!slot) return Fail(Refusal(429, "too many api key checks at once, try again later"));
    ok = auth::VerifyAPIKey(key, row->key_hash);
  }
  if (!ok) return Fail(Refusal(401, "invalid api key"));
  key_fails_by_ip_.refund(ip);
  auto c = KeyClaims(*row);
  verified_keys_.put(digest, {c, row->id, row->key_hash, now}, now);
  touch(row->id);
  return c;
}

Result<std::string> Guards::MemberRole(const Context& ctx, const auth::Claims& c,
                                       std::optional<MemberState> state) const {
  if (!state) {
    VOSTREL_ASSIGN(state, members_.Get(ctx, c.user_id, [&](const Context& read_ctx) -> Result<MemberState> {
      auto u = s_.store->queries.GetUserByID(read_ctx, {.id = c.user_id, .tenant_id = c.tenant_id});
      if (u) return MemberState{u->role, u->status};
      if (u.error().is(db::kNoRows)) return MemberState{};
      return Fail(Refusal(503, "credentials cannot be checked now"));
    }));
  }
  if (state->status.empty()) return Fail(Refusal(401, "invalid token"));
  if (state->status != "active") return Fail(Refusal(401, "account is not active"));
  return state->role;
}

}  // namespace vostrel::api
