/*
 * Opens, renews and ends sessions made of an access token and a refresh token, which go out both
 * as cookies and in the JSON answer. Login passes the attempt limits, the password, the account's
 * state and the second factor in that order, and issues tokens only after all of them. Refresh
 * reads the user again before it trades the old refresh token for a new pair. Logout revokes the
 * refresh token and clears the cookies.
 */
#include "api/public/signin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "api/answers/public.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/public/signup.h"
#include "api/tenant/twofactor.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/refresh.h"
#include "db/pool.h"
#include "ratelimit/ratelimit.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
using std::chrono::seconds;

// One body serves both steps of a two-factor login: sent without a code it is answered
// "totp_required", and the client sends it again with the code filled in.
struct LoginRequest {
  std::string tenant_slug;
  std::string email;
  std::string password;
  std::string code;
  std::string challenge;  // a solved challenge, asked for past the unknown devices' budget
  int64_t counter = 0;
  VOSTREL_FIELDS(tenant_slug, email, password, code, challenge, counter)
};
struct RefreshRequest {
  std::string refresh_token;
  VOSTREL_FIELDS(refresh_token)
};

// An empty (or all white space) body leaves out as it is; any other must
// decode within the cap.
template <class T>
bool DecodeOptionalBody(Request& r, T& out) {
  auto body = kit::ReadBody(r);
  if (!body) return false;
  // all_of is true for an empty range, so an empty body needs no test of its own. The unsigned
  // char matters: isspace is undefined for negative values.
  if (std::all_of(body->begin(), body->end(), [](unsigned char c) { return std::isspace(c); })) return true;
  return wire::DecodeBody(*body, out).has_value();
}

// The refresh token of the body, else of the vl_refresh cookie.
std::string PresentedRefresh(const Request& r, const std::string& from_body) {
  // The body wins over the cookie, so a client that sends a token gets that one used even if the
  // browser adds another.
  if (!from_body.empty()) return from_body;
  auto c = r.Cookie("vl_refresh");
  return c ? c->value : std::string();
}

// The argon2id hash that unknown e-mails are checked against, so that they
// cost as much time as known ones; made once per process.
const std::string& DummyPasswordHash() {
  static std::once_flag once;
  static std::string hash;
  // Callers that arrive together wait for the one hash; afterwards the string does not change and
  // is read without a lock.
  std::call_once(once, [] {
    auto h = auth::HashPassword("vostrel-timing-equaliser-00000000");
    if (h) hash = *h;
  });
  return hash;
}
}  // namespace

void SignInGroup::Mount(Routes& routes) {
  DummyPasswordHash();  // made at start, not on the first unknown e-mail
  auto h = [this](void (SignInGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Login and refresh answers carry tokens and must not be cached; logout's has no body.
  routes.Handle("POST /v1/auth/login", {kit::NoStore()}, h(&SignInGroup::Login));
  routes.Handle("POST /v1/auth/refresh", {kit::NoStore()}, h(&SignInGroup::Refresh));
  routes.Handle("POST /v1/auth/logout", {}, h(&SignInGroup::Logout));
}

void SignInGroup::Login(ResponseWriter& w, Request& r) {
  LoginRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // The same form is used for the limits, the lookup and the remembered device, so case and outer
  // spaces make no difference to any of them.
  std::string email = kit::ToLower(kit::TrimSpace(req.email));
  std::string ip = kit::ClientIP(r);
  // Runs before the lookup and the costly password check. Admit is given the writer, and after a
  // refusal nothing more is written here.
  if (!limits_.Admit(w, r, email, {req.challenge, req.counter})) return;
  auto user = store_->queries.GetUserByEmailGlobal(ctx, email);
  // A lookup that failed proves nothing about the password: the client is
  // told to come back, not that its credentials are wrong.
  if (!user && !user.error().is(db::kNoRows)) {
    w.Header().Set("Retry-After", kOutageRetryAfter);
    return kit::WriteError(w, 503, "credentials cannot be checked now");
  }
  if (!user) {
    (void)auth::VerifyPassword(req.password, DummyPasswordHash());  // only for the time it takes
    return kit::WriteError(w, 401, "invalid credentials");
  }
  auto ok = auth::VerifyPassword(req.password, user->password_hash);
  // A failed check and a wrong password get the same answer as an unknown e-mail, so the reply
  // does not show which addresses have accounts.
  if (!ok || !*ok) return kit::WriteError(w, 401, "invalid credentials");
  // The account's state is told only to someone who has given the right password; tested earlier,
  // it would reveal that the account exists.
  if (user->status != "active") return kit::WriteError(w, 403, "account is not active");
  // The setting is looked up only for users who are not verified.
  if (!user->email_verified && EmailVerificationRequired(store_, ctx))
    return kit::WriteError(w, 403, "email_not_verified");
  auto totp = store_->queries.GetUserTOTP(ctx, user->id);
  if (!totp) return kit::WriteError(w, 500, "lookup failed");
  if (totp->totp_enabled) {
    std::string code = kit::TrimSpace(req.code);
    if (code.empty()) return kit::WriteError(w, 401, "totp_required");
    // The outer result says whether the check could be made, the inner one whether the code was
    // accepted: an error is 500, a refused code 401.
    auto taken = TakeUserTOTPCode(*store_, ctx, user->id, user->tenant_id, totp->totp_secret, code);
    if (!taken) return kit::WriteError(w, 500, "lookup failed");
    if (!*taken) return kit::WriteError(w, 401, "invalid_totp");
  }
  auto access = jwt_->Issue(user->id, user->tenant_id, user->role);
  if (!access) return kit::WriteError(w, 500, "token issue failed");
  // Without a refresh token the session lasts as long as the access token.
  std::string refresh;
  // A failure here does not undo the login; refresh stays empty in both the cookies and the
  // answer.
  if (auto rt = refresh_->Issue(ctx, user->id, user->tenant_id)) refresh = *rt;
  else log_.Warn("login: refresh token not issued", {{"err", rt.error().message()}});
  auto csrf = NewCsrfToken();
  SetAuthCookies(w, cookies_.cookie, *access, refresh, csrf ? *csrf : std::string(), cookies_.access_ttl,
                 cookies_.refresh_ttl);
  // Reached only after password and second factor have passed, so a failed attempt does not get
  // its device remembered. It may add to the response headers and so comes before the body.
  limits_.Remember(w, email);
  audit::Log(audit_, ctx, "auth.login", "", ip, user->tenant_id, user->id);
  // Bookkeeping only: the login has succeeded by now, so a failed write is logged and the tokens
  // still go out.
  if (auto st = store_->WithTenantTx(
          ctx, user->tenant_id,
          [&](store::Queries& q) -> Status {
            return q.TouchUserLastSeen(
                ctx, {.id = user->id, .last_seen_ip = ip, .last_seen_ua = r.Header().Get("User-Agent")});
          });
      !st)
    log_.Warn("login: last-seen time not written", {{"err", st.error().message()}});
  kit::WriteJSON(w, 200, answers::LoginTokens{*access, refresh, "Bearer"});
}

void SignInGroup::Refresh(ResponseWriter& w, Request& r) {
  RefreshRequest req;
  if (!DecodeOptionalBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  std::string token = PresentedRefresh(r, req.refresh_token);
  if (token.empty()) return kit::WriteError(w, 401, "no refresh token");
  // Only validated here and rotated further down, so that a failed read of the user in between
  // leaves the client a token it can present again.
  auto owner = refresh_->Validate(ctx, token);
  if (!owner) return kit::WriteError(w, 401, "invalid refresh token");
  std::string role, status;
  auto st = store_->WithTenantTx(ctx, owner->tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto u, q.GetUserByID(ctx, {.id = owner->user, .tenant_id = owner->tenant}));
    // The role comes from the user row, not from the old token, so a changed role takes effect at
    // the next refresh.
    role = u.role;
    status = u.status;
    return Ok();
  });
  // A user that is gone ends the session; a failed read keeps it for the next try.
  if (!st && !st.error().is(db::kNoRows)) {
    log_.Warn("refresh: user not read", {{"err", st.error().message()}});
    return kit::WriteError(w, 500, "lookup failed");
  }
  // A user that is gone arrives here too: the read ended with no rows, status is still empty, and
  // the token is revoked as for an inactive account.
  if (status != "active") {
    if (auto rv = refresh_->Revoke(ctx, token); !rv)
      log_.Warn("refresh: token of an inactive user not revoked", {{"err", rv.error().message()}});
    return kit::WriteError(w, 403, "account is not active");
  }
  // The old token is exchanged only now. One that stopped being valid since the check above fails
  // here and gets the same 401.
  auto next = refresh_->Rotate(ctx, token);
  if (!next) return kit::WriteError(w, 401, "invalid refresh token");
  auto access = jwt_->Issue(owner->user, owner->tenant, role);
  if (!access) return kit::WriteError(w, 500, "token issue failed");
  auto csrf = NewCsrfToken();
  SetAuthCookies(w, cookies_.cookie, *access, *next, csrf ? *csrf : std::string(), cookies_.access_ttl,
                 cookies_.refresh_ttl);
  kit::WriteJSON(w, 200, answers::RefreshedTokens{*access, *next, "Bearer"});
}

void SignInGroup::Logout(ResponseWriter& w, Request& r) {
  RefreshRequest req;
  if (!DecodeOptionalBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  std::string token = PresentedRefresh(r, req.refresh_token);
  // With no token there is nothing to revoke, but the cookies are still cleared and the answer is
  // 204, so logging out twice does no harm.
  if (!token.empty()) {
    // A failed revoke is only logged, so the browser still loses its cookies.
    if (auto s = refresh_->Revoke(r.Context(), token); !s)
      log_.Warn("logout: refresh revoke failed", {{"err", s.error().message()}});
  }
  ClearAuthCookies(w, cookies_.cookie);
  w.WriteHeader(204);
}

}  // namespace vostrel::api
