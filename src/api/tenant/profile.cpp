/*
 * Lets the signed-in principal read its identity and capability flags, change its password and
 * manage two-factor codes. Each handler takes user and tenant from the request's claims, never
 * from the body or the path. Two-factor setup is a sequence kept in the user's row: enrolling
 * stores a secret with the flag off, confirming with a code turns the flag on, and disabling with
 * a code clears both. Confirming and disabling share TakeUserTOTPCode, which claims the code's
 * time step before the row is changed. A password change also ends the user's refresh sessions and
 * renews the caller's own.
 */
#include "api/tenant/profile.h"

#include <array>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/tenant/twofactor.h"
#include "auth/auth.h"
#include "auth/refresh.h"
#include "capabilities/capabilities.h"
#include "settingcache/settingcache.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

struct ChangePasswordRequest {
  std::string current_password;
  std::string new_password;
  VOSTREL_FIELDS(current_password, new_password)
};

// The flags the console gates its pages on; "autotranscode" and
// "ip_unbound_playback" are the server's own business.
constexpr std::array<std::string_view, 8> kMeCapabilities = {capabilities::kLive,
                                                             capabilities::kWebhooks,
                                                             capabilities::kPassthrough,
                                                             capabilities::kCustomDomain,
                                                             capabilities::kStore,
                                                             capabilities::kStream,
                                                             capabilities::kPublicCountsHidden,
                                                             capabilities::kRenditionDownloads};

}  // namespace

void ProfileGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (ProfileGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Answered from the guard's and the capabilities' caches: on the I/O thread
  // while they hold the answer (each moves the request to a worker otherwise).
  routes.Handle("GET /v1/me", {g.User()}, h(&ProfileGroup::Me), http::Runs::kInline);
  routes.Handle("POST /v1/me/password", {g.User(), Guards::CSRF()}, h(&ProfileGroup::ChangePassword));
  routes.Handle("GET /v1/me/totp", {g.User()}, h(&ProfileGroup::TOTPStatus));
  // The answer carries the new secret in plain text, so it must not stay in any cache.
  routes.Handle("POST /v1/me/totp/enroll", {g.User(), Guards::CSRF(), kit::NoStore()}, h(&ProfileGroup::TOTPEnroll));
  routes.Handle("POST /v1/me/totp/confirm", {g.User(), Guards::CSRF()}, h(&ProfileGroup::TOTPConfirm));
  routes.Handle("POST /v1/me/totp/disable", {g.User(), Guards::CSRF()}, h(&ProfileGroup::TOTPDisable));
}

void ProfileGroup::Me(ResponseWriter& w, Request& r) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return kit::WriteError(w, 401, "no claims");
  std::string caps;
  if (capabilities_) {
    // Known answers from memory only, which is what allows this handler to run on the I/O thread.
    if (auto known = capabilities_->Known(c->tenant_id)) {
      caps = std::move(*known);
    } else {
      // True means the request goes on to a worker, so this run must end without having written
      // anything. Otherwise the read below may block and goes ahead here.
      if (http::HandOff(w)) return;
      // A failed read leaves caps empty: the answer is still 200, with every flag off.
      if (auto v = capabilities_->Status(r.Context(), c->tenant_id)) caps = *v;
      else log_.Warn("me: capabilities not read", {{"err", v.error().message()}});
    }
  }
  answers::Me me{
      .impersonated_by = c->impersonated_by, .role = c->role, .tenant_id = c->tenant_id, .user_id = c->user_id};
  // The results come in the order of kMeCapabilities, so index i pairs a name with its flag. Flags
  // that are off are listed too, as false.
  auto on = capabilities::HasEach(caps, kMeCapabilities);
  for (size_t i = 0; i < kMeCapabilities.size(); ++i)
    me.capabilities[std::string(kMeCapabilities[i])] = static_cast<bool>(on[i]);
  kit::WriteJSON(w, 200, me);
}

// The order matters: the current password is proven before anything is written, the new hash is
// stored before sessions are revoked, and the caller's new tokens are issued last.
void ProfileGroup::ChangePassword(ResponseWriter& w, Request& r) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return kit::WriteError(w, 401, "no claims");
  ChangePasswordRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // Checked ahead of the user lookup and the deliberately slow password hashing, so a short
  // password costs neither.
  if (req.new_password.size() < 8) return kit::WriteError(w, 400, "password must be at least 8 characters");
  const Context& ctx = r.Context();
  auto user = store_->queries.GetUserByID(ctx, {c->user_id, c->tenant_id});
  // Answered like a wrong password, so the reply doesn't tell the two apart.
  if (!user) return kit::WriteError(w, 401, "current password is incorrect");
  auto ok = auth::VerifyPassword(req.current_password, user->password_hash);
  // Both a hash that can't be checked and one that doesn't match are refused.
  if (!ok || !*ok) return kit::WriteError(w, 401, "current password is incorrect");
  auto hash = auth::HashPassword(req.new_password);
  if (!hash) return kit::WriteError(w, 500, "change failed");
  auto st = store_->WithTenantTx(ctx, c->tenant_id, [&](store::Queries& q) {
    return q.SetUserPassword(ctx, {c->user_id, c->tenant_id, *hash});
  });
  if (!st) return kit::WriteError(w, 500, "change failed");
  kit::AuditTenant(audit_, r, c->tenant_id, "auth.password_change", "");

  // Sessions opened with the old password end here; the caller's own cookie
  // session goes on with fresh tokens.
  if (refresh_) {
    auto cookie = r.Cookie("vl_refresh");
    bool own = false;
    // The cookie has to be validated before RevokeUser, after which it would no longer pass. It
    // may also belong to another account than the one that authenticated this request, so user and
    // tenant must both match. An impersonated session is not renewed.
    if (cookie && !cookie->value.empty() && c->impersonated_by.empty()) {
      auto owner = refresh_->Validate(ctx, cookie->value);
      own = owner && owner->user == c->user_id && owner->tenant == c->tenant_id;
    }
    // The new password is already stored at this point, so a failure here is logged and the reply
    // stays "changed".
    if (auto rv = refresh_->RevokeUser(ctx, c->user_id); !rv)
      log_.Warn("password change: refresh revoke failed", {{"err", rv.error().message()}});
    if (own) {
      // Issued after the revocation, which would otherwise end the new refresh token as well.
      auto access = jwt_->Issue(c->user_id, c->tenant_id, user->role);
      auto refresh = refresh_->Issue(ctx, c->user_id, c->tenant_id);
      auto csrf = NewCsrfToken();
      // The cookies are set together or not at all. If one token is missing, the caller keeps the
      // old cookies.
      if (access && refresh && csrf)
        SetAuthCookies(w, cookies_.cookie, *access, *refresh, *csrf, cookies_.access_ttl, cookies_.refresh_ttl);
      else log_.Warn("password change: the caller's session not renewed", {});
    }
  }
  kit::WriteJSON(w, 200, answers::Status{"changed"});
}

// Finds the time step the code belongs to, then claims that step for the user in a transaction of
// its own. An error means the store failed; false means the code matched no step or the claim did
// not report exactly one row; true means the code was accepted and is now spent. Callers answer
// these as 500, 400 and success. A code that matches no step never reaches the store.
Result<bool> TakeUserTOTPCode(store::Store& s, const Context& ctx, const Uuid& user, const Uuid& tenant,
                              std::string_view secret, std::string_view code) {
  auto step = auth::TOTPStep(secret, code);
  if (!step) return false;
  int64_t taken = 0;
  VOSTREL_TRY(s.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(taken, q.ClaimUserTOTPStep(ctx, {.id = user, .tenant_id = tenant, .totp_last_step = *step}));
    return Ok();
  }));
  return taken == 1;
}

void ProfileGroup::TOTPStatus(ResponseWriter& w, Request& r) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return kit::WriteError(w, 401, "no claims");
  auto row = store_->queries.GetUserTOTP(r.Context(), c->user_id);
  // An API key's principal is no user: it has no two-factor settings.
  if (!row && row.error().is(store::kNoRows)) return kit::WriteError(w, 404, "user not found");
  if (!row) return kit::WriteError(w, 500, "lookup failed");
  kit::WriteJSON(w, 200, answers::TotpStatus{row->totp_enabled});
}

void ProfileGroup::TOTPEnroll(ResponseWriter& w, Request& r) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return kit::WriteError(w, 401, "no claims");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetUserTOTP(ctx, c->user_id);
  // An API key's principal is no user: a secret enrolled for it would be stored nowhere.
  if (!row && row.error().is(store::kNoRows)) return kit::WriteError(w, 404, "user not found");
  if (!row) return kit::WriteError(w, 500, "lookup failed");
  // Without this stop, the write below would replace a secret in use and switch two-factor off
  // without asking for a code.
  if (row->totp_enabled) return kit::WriteError(w, 409, "2fa already enabled; disable it first");
  // The label is only what the authenticator app displays, so the user id will do when the email
  // can't be read.
  std::string label = c->user_id.String();
  if (auto u = store_->queries.GetUserByID(ctx, {c->user_id, c->tenant_id})) label = u->email;
  auto key = auth::GenerateTOTP(label);
  if (!key) return kit::WriteError(w, 500, "enroll failed");
  auto st = store_->WithTenantTx(ctx, c->tenant_id, [&](store::Queries& q) {
    // The false keeps the secret pending until TOTPConfirm has seen a code made from it. Enrolling
    // again before that overwrites the secret, and codes from the earlier one stop matching.
    return q.SetUserTOTP(ctx, {c->user_id, c->tenant_id, key->secret, false});
  });
  if (!st) return kit::WriteError(w, 500, "enroll failed");
  kit::WriteJSON(w, 200, answers::TotpEnrollment{key->secret, key->uri});
}

void ProfileGroup::TOTPConfirm(ResponseWriter& w, Request& r) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return kit::WriteError(w, 401, "no claims");
  TOTPCodeRequest req;
  if (!kit::DecodeBody(r, req, kTOTPCodeBodyCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetUserTOTP(ctx, c->user_id);
  // An empty secret means enrollment was never started or two-factor was disabled since.
  if (!row || row->totp_secret.empty()) return kit::WriteError(w, 400, "no pending enrollment; start enroll first");
  // Spaces around a pasted code are trimmed. The claim is committed before the flag is written, so
  // if that write fails the user needs a fresh code to try again.
  auto taken = TakeUserTOTPCode(*store_, ctx, c->user_id, c->tenant_id, row->totp_secret, kit::TrimSpace(req.code));
  if (!taken) return kit::WriteError(w, 500, "confirm failed");
  if (!*taken) return kit::WriteError(w, 400, "invalid_totp");
  auto st = store_->WithTenantTx(ctx, c->tenant_id, [&](store::Queries& q) {
    // Writes back the secret the code was just checked against, now with the flag on.
    return q.SetUserTOTP(ctx, {c->user_id, c->tenant_id, row->totp_secret, true});
  });
  if (!st) return kit::WriteError(w, 500, "confirm failed");
  kit::AuditTenant(audit_, r, c->tenant_id, "auth.totp_enabled", "");
  kit::WriteJSON(w, 200, answers::Status{"enabled"});
}

void ProfileGroup::TOTPDisable(ResponseWriter& w, Request& r) {
  auto c = ClaimsFromContext(r.Context());
  if (!c) return kit::WriteError(w, 401, "no claims");
  TOTPCodeRequest req;
  if (!kit::DecodeBody(r, req, kTOTPCodeBodyCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetUserTOTP(ctx, c->user_id);
  if (!row && row.error().is(store::kNoRows)) return kit::WriteError(w, 404, "user not found");
  if (!row) return kit::WriteError(w, 500, "lookup failed");
  // Already off counts as done: no code is asked for and no audit row is written, so a repeated
  // call succeeds.
  if (!row->totp_enabled) return kit::WriteJSON(w, 200, answers::Status{"disabled"});
  auto taken = TakeUserTOTPCode(*store_, ctx, c->user_id, c->tenant_id, row->totp_secret, kit::TrimSpace(req.code));
  if (!taken) return kit::WriteError(w, 500, "disable failed");
  if (!*taken) return kit::WriteError(w, 400, "invalid_totp");
  auto st = store_->WithTenantTx(ctx, c->tenant_id, [&](store::Queries& q) {
    // Secret and flag are cleared in one write. With the secret empty, TOTPConfirm refuses until a
    // new enrollment is started.
    return q.SetUserTOTP(ctx, {c->user_id, c->tenant_id, "", false});
  });
  if (!st) return kit::WriteError(w, 500, "disable failed");
  kit::AuditTenant(audit_, r, c->tenant_id, "auth.totp_disabled", "");
  kit::WriteJSON(w, 200, answers::Status{"disabled"});
}

}  // namespace vostrel::api
