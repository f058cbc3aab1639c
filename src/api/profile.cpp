/*
 * Serves the signed-in tenant user's own account: identity and console flags, password change and
 * two-factor. The user and tenant ids come from the session's claims, never from the body, so a
 * caller reaches only their own row. Writes run through WithTenantTx for the claimed tenant, and
 * the audit row follows once the write has succeeded. Two-factor goes from enroll (secret stored,
 * flag off) through confirm (flag on) to disable (both cleared), and a password change also ends
 * the user's refresh sessions.
 */
#include <algorithm>
#include <array>
#include <cctype>

#include "auth/auth.h"
#include "auth/refresh.h"
#include "capabilities/capabilities.h"
#include "api/acct.h"
#include "api/server.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenantstatus/tenantstatus.h"

namespace vostrel::api {

namespace {

struct changePasswordRequest {
  std::string current_password;
  std::string new_password;
  VOSTREL_FIELDS(current_password, new_password)
};
using acct::totpCodeRequest;
using acct::totpEnrollResponse;
using acct::totpStatusResponse;

// Limit in bytes for bodies that hold just a code; the password change uses decodeBody's default
// instead.
constexpr int64_t kCodeBodyCap = 16 * 1024;

// The flags the console gates its pages on; "autotranscode" and
// "ip_unbound_playback" are the server's own business.
constexpr std::array<std::string_view, 8> kMeCapabilities = {
    capabilities::kLive,          capabilities::kWebhooks, capabilities::kPassthrough,
    capabilities::kCustomDomain,  capabilities::kStore,    capabilities::kStream,
    capabilities::kPublicCountsHidden, capabilities::kRenditionDownloads};

// Strips white space at both ends and leaves the inside alone: " 123 456\n" becomes "123 456". The
// casts matter because isspace is undefined for negative char values, which bytes above 127 can
// be. Only the final view is copied.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// These routes all need a session, so without a JWT issuer none is registered. Requests that
// change something also pass the CSRF check, after authentication.
void Server::mount_profile() {
  if (!deps_.JWT) return;
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  handle("GET /v1/me", chain(h(&Server::meHandler), {acct::auth(*this)}));
  handle("POST /v1/me/password", chain(h(&Server::changePasswordHandler), {acct::auth(*this), acct::csrf()}));
  handle("GET /v1/me/totp", chain(h(&Server::meTOTPStatusHandler), {acct::auth(*this)}));
  handle("POST /v1/me/totp/enroll", chain(h(&Server::meTOTPEnrollHandler), {acct::auth(*this), acct::csrf()}));
  handle("POST /v1/me/totp/confirm", chain(h(&Server::meTOTPConfirmHandler), {acct::auth(*this), acct::csrf()}));
  handle("POST /v1/me/totp/disable", chain(h(&Server::meTOTPDisableHandler), {acct::auth(*this), acct::csrf()}));
}

// Answers from the claims without reading the user row, so the role shown is the one in the
// session token. impersonated_by lets the console tell an operator's session from the user's own.
void Server::meHandler(ResponseWriter& w, Request& r) {
  auto c = claimsFromContext(r.Context());
  if (!c) return writeError(w, 401, "no claims");
  // A missing capability service or a failed lookup is not an error: caps stays empty and the
  // answer is still 200.
  std::string caps;
  if (deps_.Capabilities) {
    auto v = deps_.Capabilities->Status(r.Context(), c->TenantID);
    if (v) caps = *v;
  }
  wire::Json flags = wire::Json::Map();
  // Each listed name is set whether granted or not, so the console receives all eight flags and
  // need not treat an absent one specially.
  for (auto name : kMeCapabilities) flags.set(std::string(name), capabilities::Has(caps, name));
  acct::writeJSON(w, 200,
                  wire::Json::Map({{"user_id", c->UserID.String()},
                                   {"tenant_id", c->TenantID.String()},
                                   {"role", c->Role},
                                   {"capabilities", flags},
                                   {"impersonated_by", c->ImpersonatedBy}}));
}

// The new password is stored before any session is touched. From then on the change stands, so
// later trouble with tokens is logged or passed over and the answer stays "changed".
void Server::changePasswordHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto c = claimsFromContext(r.Context());
  if (!c) return writeError(w, 401, "no claims");
  changePasswordRequest req;
  if (!acct::decodeBody(r, req)) return writeError(w, 400, "invalid body");
  // Checked before the lookup and the hashing, so a password that is too short costs neither.
  if (req.new_password.size() < 8) return writeError(w, 400, "password must be at least 8 characters");
  auto user = deps_.Store->Queries.GetUserByID(r.Context(), {c->UserID, c->TenantID});
  // A user row that cannot be read gets the same answer as a wrong password.
  if (!user) return writeError(w, 401, "current password is incorrect");
  auto ok = auth::VerifyPassword(req.current_password, user->password_hash);
  if (!ok || !*ok) return writeError(w, 401, "current password is incorrect");
  auto hash = auth::HashPassword(req.new_password);
  if (!hash) return writeError(w, 500, "change failed");
  auto st = deps_.Store->WithTenantTx(r.Context(), c->TenantID, [&](store::Queries& q) {
    // The hash is computed before the transaction opens, so the slow work does not hold it.
    return q.SetUserPassword(r.Context(), {c->UserID, c->TenantID, *hash});
  });
  if (!st) return writeError(w, 500, "change failed");
  acct::audit(*this, r, c->TenantID, "auth.password_change", "");

  // Sessions opened with the old password end here; the caller's own cookie
  // session goes on with fresh tokens.
  if (deps_.Refresh) {
    // Whether the caller has a cookie session of their own must be settled before RevokeUser,
    // which ends the very token being validated.
    auto cookie = r.Cookie("vl_refresh");
    bool own = false;
    // An impersonated session is left out: reissuing here would turn the operator's short session
    // into an ordinary one with a refresh token.
    if (cookie && !cookie->value.empty() && c->ImpersonatedBy.empty()) {
      auto owner = deps_.Refresh->Validate(r.Context(), cookie->value);
      // The cookie may belong to another account than the access token, so both user and tenant
      // must match the claims before new tokens are handed out.
      own = owner && owner->user == c->UserID && owner->tenant == c->TenantID;
    }
    if (auto rv = deps_.Refresh->RevokeUser(r.Context(), c->UserID); !rv)
      logger_.Warn("password change: refresh revoke failed", {{"err", rv.error().message()}});
    if (own) {
      // The role comes from the row just read, so a role changed since the old token was issued
      // takes effect here.
      auto access = deps_.JWT->Issue(c->UserID, c->TenantID, user->role);
      // Issued after the revocation; the other way round, RevokeUser would end the new token as
      // well.
      auto refresh = deps_.Refresh->Issue(r.Context(), c->UserID, c->TenantID);
      auto csrf = newCSRFToken();
      // Cookies are replaced only when all three values exist. Otherwise the caller keeps the old
      // ones, whose refresh token was just revoked, and has to sign in again later.
      if (access && refresh && csrf)
        setAuthCookies(w, deps_.Cookie, *access, *refresh, *csrf, deps_.AccessTTL, deps_.RefreshTTL);
    }
  }
  acct::writeJSON(w, 200, wire::Json::Map({{"status", "changed"}}));
}

void Server::meTOTPStatusHandler(ResponseWriter& w, Request& r) {
  auto c = claimsFromContext(r.Context());
  // A missing store is answered like missing claims, with 401, in all four two-factor handlers.
  if (!c || !deps_.Store) return writeError(w, 401, "no claims");
  auto row = deps_.Store->Queries.GetUserTOTP(r.Context(), c->UserID);
  if (!row) return writeError(w, 500, "lookup failed");
  acct::writeJSON(w, 200, totpStatusResponse{row->totp_enabled});
}

// Calling it again before confirm replaces the pending secret, so only the latest one shown can be
// confirmed. With two-factor on it answers 409 and the secret in use stays.
void Server::meTOTPEnrollHandler(ResponseWriter& w, Request& r) {
  auto c = claimsFromContext(r.Context());
  if (!c || !deps_.Store) return writeError(w, 401, "no claims");
  auto row = deps_.Store->Queries.GetUserTOTP(r.Context(), c->UserID);
  if (row && row->totp_enabled) return writeError(w, 409, "2fa already enabled; disable it first");
  // The key is labelled with the e-mail, or with the user id when the row cannot be read.
  std::string label = c->UserID.String();
  if (auto u = deps_.Store->Queries.GetUserByID(r.Context(), {c->UserID, c->TenantID})) label = u->email;
  auto key = auth::GenerateTOTP(label);
  if (!key) return writeError(w, 500, "enroll failed");
  auto st = deps_.Store->WithTenantTx(r.Context(), c->TenantID, [&](store::Queries& q) {
    // Stored with the flag off, so a secret that never reached the authenticator does not count as
    // enabled.
    return q.SetUserTOTP(r.Context(), {c->UserID, c->TenantID, key->secret, false});
  });
  if (!st) return writeError(w, 500, "enroll failed");
  acct::writeJSON(w, 200, totpEnrollResponse{key->secret, key->uri});
}

void Server::meTOTPConfirmHandler(ResponseWriter& w, Request& r) {
  auto c = claimsFromContext(r.Context());
  if (!c || !deps_.Store) return writeError(w, 401, "no claims");
  totpCodeRequest req;
  if (!acct::decodeBody(r, req, kCodeBodyCap)) return writeError(w, 400, "invalid body");
  auto row = deps_.Store->Queries.GetUserTOTP(r.Context(), c->UserID);
  // Without a stored secret there is nothing to check a code against. A failed lookup gets this
  // same answer.
  if (!row || row->totp_secret.empty()) return writeError(w, 400, "no pending enrollment; start enroll first");
  if (!auth::VerifyTOTP(row->totp_secret, trimmed(req.code))) return writeError(w, 400, "invalid_totp");
  auto st = deps_.Store->WithTenantTx(r.Context(), c->TenantID, [&](store::Queries& q) {
    // The setter writes secret and flag together, so the secret just verified is passed back
    // unchanged.
    return q.SetUserTOTP(r.Context(), {c->UserID, c->TenantID, row->totp_secret, true});
  });
  if (!st) return writeError(w, 500, "confirm failed");
  acct::audit(*this, r, c->TenantID, "auth.totp_enabled", "");
  acct::writeJSON(w, 200, wire::Json::Map({{"status", "enabled"}}));
}

// Asks for a valid code, so holding the session is not enough to drop the second factor.
void Server::meTOTPDisableHandler(ResponseWriter& w, Request& r) {
  auto c = claimsFromContext(r.Context());
  if (!c || !deps_.Store) return writeError(w, 401, "no claims");
  totpCodeRequest req;
  if (!acct::decodeBody(r, req, kCodeBodyCap)) return writeError(w, 400, "invalid body");
  auto row = deps_.Store->Queries.GetUserTOTP(r.Context(), c->UserID);
  if (!row) return writeError(w, 500, "lookup failed");
  // Repeating the call is harmless: with the flag already off it reports "disabled" without
  // checking the code, writing the row or auditing.
  if (!row->totp_enabled) return acct::writeJSON(w, 200, wire::Json::Map({{"status", "disabled"}}));
  if (!auth::VerifyTOTP(row->totp_secret, trimmed(req.code))) return writeError(w, 400, "invalid_totp");
  auto st = deps_.Store->WithTenantTx(r.Context(), c->TenantID, [&](store::Queries& q) {
    // Clearing the secret along with the flag means confirm cannot revive it; the user has to
    // enroll anew.
    return q.SetUserTOTP(r.Context(), {c->UserID, c->TenantID, "", false});
  });
  if (!st) return writeError(w, 500, "disable failed");
  acct::audit(*this, r, c->TenantID, "auth.totp_disabled", "");
  acct::writeJSON(w, 200, wire::Json::Map({{"status", "disabled"}}));
}

}  // namespace vostrel::api
