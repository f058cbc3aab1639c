/*
 * Turns the token of a mailed link into one change of a user, and sends the reset link on request.
 * Verify and Reset share a path: the token is hashed, its row is looked up by that hash, and the
 * row is consumed and the user changed in one transaction of the row's tenant. RequestReset stands
 * before Reset and changes no user itself; it hands the mailing to the signup service.
 */
#include "api/public/emaillinks.h"

#include <chrono>

#include "api/answers/public.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/refresh.h"
#include "ratelimit/ratelimit.h"
#include "signup/signup.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
struct ForgotPasswordRequest {
  std::string email;
  VOSTREL_FIELDS(email)
};
struct ResetPasswordRequest {
  std::string token;
  std::string password;
  VOSTREL_FIELDS(token, password)
};

void TooMany(ResponseWriter& w) {
  // One hour, the window of both limits in RequestReset.
  w.Header().Set("Retry-After", "3600");
  kit::WriteError(w, 429, "too many requests, try again later");
}
}  // namespace

void EmailLinksGroup::Mount(Routes& routes) {
  routes.Handle("GET /v1/auth/verify", {}, [this](ResponseWriter& w, Request& r) { Verify(w, r); });
  routes.Handle("POST /v1/auth/forgot-password", {}, [this](ResponseWriter& w, Request& r) { RequestReset(w, r); });
  routes.Handle("POST /v1/auth/reset-password", {}, [this](ResponseWriter& w, Request& r) { Reset(w, r); });
}

void EmailLinksGroup::Verify(ResponseWriter& w, Request& r) {
  std::string token = r.Query("token");
  if (token.empty()) return kit::WriteError(w, 400, "missing token");
  const Context& ctx = r.Context();
  // The link names no tenant, so this lookup runs outside a tenant transaction; the row found
  // supplies the tenant and user for the one below.
  auto row = store_->queries.GetEmailVerificationByHash(ctx, signup::HashToken(token));
  if (!row) return kit::WriteError(w, 400, "invalid or expired link");
  if (row->expires_at < Now()) return kit::WriteError(w, 410, "this link has expired");
  int64_t consumed = 0;
  auto st = store_->WithTenantTx(ctx, row->tenant_id, [&](store::Queries& q) -> Status {
    // Two clicks at once can both get past the lookup. The count decides between them: the call
    // that gets 1 marks the address verified, any other commits without touching the user and is
    // answered 410.
    VOSTREL_ASSIGN(consumed, q.ConsumeEmailVerification(ctx, row->id));
    if (consumed == 1) VOSTREL_TRY(q.SetUserEmailVerified(ctx, {.id = row->user_id, .tenant_id = row->tenant_id}));
    return Ok();
  });
  // Tested before the count: had the user update failed, consumed would already be 1 although
  // nothing was committed.
  if (!st) return kit::WriteError(w, 500, "verification failed");
  if (consumed != 1) return kit::WriteError(w, 410, "this link was already used");
  kit::WriteJSON(w, 200, answers::Status{"verified"});
}

void EmailLinksGroup::RequestReset(ResponseWriter& w, Request& r) {
  ForgotPasswordRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Trimmed and lower-cased before the limits, so that another spelling of an address does not
  // open a new budget.
  std::string email = kit::ToLower(kit::TrimSpace(req.email));
  if (limiter_) {
    using std::chrono::hours;
    // Counted first and for every decoded request, even one with an empty address; a request
    // refused here leaves the address's own budget alone.
    if (!limiter_->Allow(ctx, ratelimit::Key({"pwreset", "ip", kit::ClientIP(r)}), 5, hours(1))) return TooMany(w);
    if (!email.empty() && !limiter_->Allow(ctx, ratelimit::Key({"pwreset", "email", email}), 5, hours(1)))
      return TooMany(w);
  }
  // The same answer whether or not the address has an account.
  if (!email.empty() && email.find('@') != std::string::npos) {
    auto user = store_->queries.GetUserByEmailGlobal(ctx, email);
    if (user && user->status == "active") {
      // A failure goes to the log only, since an error answer would show that the address has an
      // account.
      if (auto s = signup_->PasswordReset(ctx, user->tenant_id, user->id, user->email); !s)
        log_.Warn("password reset email failed", {{"err", s.error().message()}});
    }
  }
  kit::WriteJSON(w, 200, answers::Status{"sent"});
}

void EmailLinksGroup::Reset(ResponseWriter& w, Request& r) {
  ResetPasswordRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  std::string token = kit::TrimSpace(req.token);
  if (token.empty()) return kit::WriteError(w, 400, "missing token");
  if (req.password.size() < 8) return kit::WriteError(w, 400, "password must be at least 8 characters");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetPasswordResetByHash(ctx, signup::HashToken(token));
  if (!row) return kit::WriteError(w, 400, "invalid or expired link");
  // Hashed before the transaction, so the slow work holds no transaction open and a failed hash
  // leaves the link unused.
  auto hash = auth::HashPassword(req.password);
  if (!hash) return kit::WriteError(w, 500, "reset failed");
  int64_t consumed = 0;
  auto st = store_->WithTenantTx(ctx, row->tenant_id, [&](store::Queries& q) -> Status {
    // Consuming and setting the password stand or fall together: if the update fails, the link is
    // not spent and can be tried again.
    VOSTREL_ASSIGN(consumed, q.ConsumePasswordReset(ctx, row->id));
    if (consumed == 1)
      VOSTREL_TRY(q.SetUserPassword(ctx, {.id = row->user_id, .tenant_id = row->tenant_id, .password_hash = *hash}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "reset failed");
  if (consumed != 1) return kit::WriteError(w, 410, "this link was already used");
  // Sessions opened before the reset (perhaps by whoever knew the old
  // password) end here; access tokens still run out on their own.
  if (refresh_) {
    // Runs after the commit. The password has changed and the link is spent by now, so a failure
    // here is logged and the answer stays a success.
    if (auto s = refresh_->RevokeUser(ctx, row->user_id); !s)
      log_.Warn("password reset: refresh revoke failed", {{"err", s.error().message()}});
  }
  audit::Log(audit_, ctx, "auth.password_reset", "", kit::ClientIP(r), row->tenant_id, row->user_id);
  kit::WriteJSON(w, 200, answers::Status{"reset"});
}

}  // namespace vostrel::api
