/*
 * Signs platform operators in and out and manages their two-factor codes. Login passes through
 * rate limits, the password and, where enabled, a TOTP code before it sets the platform and CSRF
 * cookies. Two-factor has three states kept in the operator's row: off, pending (secret stored,
 * flag off) and on. Enroll moves it to pending, confirm to on, and disable back to off; login asks
 * for a code only in the last of these, so an abandoned enrollment locks nobody out.
 */
#include <chrono>

#include "auth/auth.h"
#include "api/acct.h"
#include "api/misc_common.h"
#include "api/server.h"
#include "ratelimit/ratelimit.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api {

namespace {
using std::chrono::seconds;

// The code is looked at only when the account has two-factor enabled; otherwise its content is
// ignored.
struct platformLoginRequest {
  std::string email;
  std::string password;
  std::string code;
  VOSTREL_FIELDS(email, password, code)
};
struct platformLoginResponse {
  std::string email;
  std::string name;
  VOSTREL_FIELDS(email, name)
};
using acct::totpCodeRequest;
using acct::totpEnrollResponse;
using acct::totpStatusResponse;

// Body limits in bytes handed to decodeBody: 65536 for a login, 16384 for a request that carries
// just a code.
constexpr int64_t kLoginBodyCap = 64 * 1024;
constexpr int64_t kCodeBodyCap = 16 * 1024;

void status(ResponseWriter& w, const char* s) { acct::writeJSON(w, 200, wire::Json::Map({{"status", s}})); }
}  // namespace

// Login and logout are registered even without a JWT issuer, so login can answer 503 instead of
// being an unknown route. The two-factor routes need an operator session and are left out in that
// case; those that change state also need the CSRF check.
void Server::mount_platformauth() {
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  handle("POST /v1/platform/auth/login", h(&Server::platformLoginHandler));
  handle("POST /v1/platform/auth/logout", h(&Server::platformLogoutHandler));
  if (!deps_.JWT) return;
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  handle("GET /v1/platform/me/totp", chain(h(&Server::platformTOTPStatusHandler), {op}));
  handle("POST /v1/platform/me/totp/enroll", chain(h(&Server::platformTOTPEnrollHandler), {op, acct::csrf()}));
  handle("POST /v1/platform/me/totp/confirm", chain(h(&Server::platformTOTPConfirmHandler), {op, acct::csrf()}));
  handle("POST /v1/platform/me/totp/disable", chain(h(&Server::platformTOTPDisableHandler), {op, acct::csrf()}));
}

// Nothing is kept between attempts: a client told "totp_required" sends e-mail and password again
// together with the code. The audit row at the end is best effort, and a failure to write it does
// not undo the login.
void Server::platformLoginHandler(ResponseWriter& w, Request& r) {
  platformLoginRequest req;
  if (!acct::decodeBody(r, req, kLoginBodyCap)) return writeError(w, 400, "invalid body");
  if (!deps_.Store || !deps_.JWT) return writeError(w, 503, "auth not configured");
  const Context& ctx = r.Context();
  const std::string ip = clientIP(r);
  if (deps_.RateLimiter) {
    // The address window is checked first; the e-mail window (per address,
    // so others cannot lock the operator out) only counts once it passes.
    if (!deps_.RateLimiter->Allow(ctx, ratelimit::Key({"platform_login", "ip", ip}), 20, seconds(60)) ||
        !deps_.RateLimiter->Allow(
            ctx, ratelimit::Key({"platform_login", "id", misc::toLower(misc::trimSpace(req.email)), ip}), 8,
            seconds(60))) {
      w.Header().Set("Retry-After", "60");
      return writeError(w, 429, "too many attempts, try again later");
    }
  }
  auto admin = deps_.Store->Queries.GetPlatformAdminByEmail(ctx, req.email);
  if (!admin) {
    // An unknown e-mail costs the same hash check as a wrong password.
    (void)auth::VerifyPassword(req.password, dummyPasswordHash());
    return writeError(w, 401, "invalid credentials");
  }
  // The outer result says whether the hash could be checked, the inner one whether it matched.
  // Status is tested after the hash, and all three failures give the same answer, so a disabled
  // account looks like a wrong password.
  auto ok = auth::VerifyPassword(req.password, admin->password_hash);
  if (!ok || !*ok || admin->status != "active") return writeError(w, 401, "invalid credentials");
  auto totp = deps_.Store->Queries.GetPlatformAdminTOTP(ctx, admin->id);
  // A failed lookup refuses the login: carrying on would let an account with two-factor in on its
  // password alone.
  if (!totp) return writeError(w, 500, "lookup failed");
  if (totp->totp_enabled) {
    std::string code = misc::trimSpace(req.code);
    // Reached only with the right password, so the distinct answers here tell a client to ask for
    // a code without revealing to others that the account has two-factor.
    if (code.empty()) return writeError(w, 401, "totp_required");
    if (!auth::VerifyTOTP(totp->totp_secret, code)) return writeError(w, 401, "invalid_totp");
  }
  auto token = deps_.JWT->IssuePlatform(admin->id);
  if (!token) return writeError(w, 500, "token issue failed");
  // An AccessTTL of zero gives the cookies one hour. The same ttl serves the session and the CSRF
  // cookie, so they run out together.
  auto ttl = deps_.AccessTTL.count() == 0 ? std::chrono::nanoseconds(std::chrono::hours(1)) : deps_.AccessTTL;
  setPlatformCookie(w, deps_.Cookie, *token, ttl);
  auto csrf = newCSRFToken();
  setCSRFCookie(w, deps_.Cookie, csrf ? *csrf : std::string(), ttl);
  (void)deps_.Store->Queries.InsertPlatformAuditEvent(
      ctx, {admin->id, "platform.login", admin->id.String(), store::RawJSON{"{}"}, ip});
  acct::writeJSON(w, 200, platformLoginResponse{admin->email, admin->name});
}

// Needs no store and no valid session: clearing the cookie answers 204 also for a client that was
// not signed in.
void Server::platformLogoutHandler(ResponseWriter& w, Request&) {
  clearPlatformCookie(w, deps_.Cookie);
  w.WriteHeader(204);
}

void Server::platformTOTPStatusHandler(ResponseWriter& w, Request& r) {
  auto op = platformAdminID(r);
  // A missing store gets the same 401 as a missing operator id, here and in the other two-factor
  // handlers.
  if (!op || !deps_.Store) return writeError(w, 401, "no admin");
  auto row = deps_.Store->Queries.GetPlatformAdminTOTP(r.Context(), *op);
  if (!row) return writeError(w, 500, "lookup failed");
  acct::writeJSON(w, 200, totpStatusResponse{row->totp_enabled});
}

// May be called again while enrollment is pending: each call stores a new secret, and codes from
// the earlier one no longer confirm. Once two-factor is on it answers 409, so a working secret is
// not replaced without first proving a code to disable.
void Server::platformTOTPEnrollHandler(ResponseWriter& w, Request& r) {
  auto op = platformAdminID(r);
  if (!op || !deps_.Store) return writeError(w, 401, "no admin");
  const Context& ctx = r.Context();
  auto row = deps_.Store->Queries.GetPlatformAdminTOTP(ctx, *op);
  if (row && row->totp_enabled) return writeError(w, 409, "2fa already enabled; disable it first");
  // The label for the new key is the e-mail, or the operator's id when that row cannot be read;
  // the label alone is no reason to fail.
  std::string account = op->String();
  if (auto admin = deps_.Store->Queries.GetPlatformAdminByID(ctx, *op)) account = admin->email;
  auto key = auth::GenerateTOTP(account);
  if (!key) return writeError(w, 500, "enroll failed");
  // The flag stays false until confirm. Setting it here would demand codes from an operator whose
  // authenticator may not have taken the secret.
  if (!deps_.Store->Queries.SetPlatformAdminTOTP(ctx, {*op, key->secret, false}))
    return writeError(w, 500, "enroll failed");
  acct::writeJSON(w, 200, totpEnrollResponse{key->secret, key->uri});
}

// A valid code proves that the authenticator holds the stored secret, and only then is the flag
// set.
void Server::platformTOTPConfirmHandler(ResponseWriter& w, Request& r) {
  auto op = platformAdminID(r);
  if (!op || !deps_.Store) return writeError(w, 401, "no admin");
  totpCodeRequest req;
  if (!acct::decodeBody(r, req, kCodeBodyCap)) return writeError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  auto row = deps_.Store->Queries.GetPlatformAdminTOTP(ctx, *op);
  if (!row || row->totp_secret.empty()) return writeError(w, 400, "no pending enrollment; start enroll first");
  if (!auth::VerifyTOTP(row->totp_secret, misc::trimSpace(req.code))) return writeError(w, 400, "invalid_totp");
  // The setter takes secret and flag together, so the unchanged secret is passed back in; leaving
  // it empty would enable two-factor with no secret behind it.
  if (!deps_.Store->Queries.SetPlatformAdminTOTP(ctx, {*op, row->totp_secret, true}))
    return writeError(w, 500, "confirm failed");
  auditPlatform(r, "platform.totp_enabled", op->String());
  status(w, "enabled");
}

// Takes a current code, so an open session alone cannot remove the second factor.
void Server::platformTOTPDisableHandler(ResponseWriter& w, Request& r) {
  auto op = platformAdminID(r);
  if (!op || !deps_.Store) return writeError(w, 401, "no admin");
  totpCodeRequest req;
  if (!acct::decodeBody(r, req, kCodeBodyCap)) return writeError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  auto row = deps_.Store->Queries.GetPlatformAdminTOTP(ctx, *op);
  if (!row) return writeError(w, 500, "lookup failed");
  // Already off counts as success, with no code check, write or audit row. A pending enrollment is
  // untouched and can still be confirmed.
  if (!row->totp_enabled) return status(w, "disabled");
  if (!auth::VerifyTOTP(row->totp_secret, misc::trimSpace(req.code))) return writeError(w, 400, "invalid_totp");
  // With the secret emptied, confirm answers 400 until a new enroll stores another.
  if (!deps_.Store->Queries.SetPlatformAdminTOTP(ctx, {*op, "", false}))
    return writeError(w, 500, "disable failed");
  auditPlatform(r, "platform.totp_disabled", op->String());
  status(w, "disabled");
}

}  // namespace vostrel::api
