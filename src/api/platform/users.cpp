/*
 * Serves the operator's work on users of any tenant: finding them, reading one user's page,
 * changing their state and opening a session as them. The per-user handlers parse the path id
 * first or soon after, and most then load the user row, because the tenant id and e-mail that
 * later steps need come from it and not from the request. A store change, mail or session is
 * followed or preceded by a platform audit row, and actions that touch the tenant's own sign-in
 * security also write a row to the tenant's audit.
 */
#include "api/platform/users.h"

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "audit/audit.h"
#include "auth/auth.h"
#include "plans/plans.h"
#include "signup/signup.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
// Lifetime of a login-as session, used for both the token and its cookies. LoginAs repeats it as
// the literal 1800 in its answer (30 * 60 seconds), so the two must change together.
constexpr auto kImpersonationTTL = std::chrono::minutes(30);
// Longest time in seconds since the last sighting at which Get still reports a user as active.
constexpr int64_t kActiveWindowSecs = 300;

struct ActionRequest {
  std::string action;
  VOSTREL_FIELDS(action)
};
}  // namespace

// The handlers capture this group by pointer, so it must outlive the routes it registers. Reads
// need an operator session; writes also need the CSRF check, which runs after the operator guard.
void UsersGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (UsersGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  const std::vector<http::Middleware> read{g.Operator()}, write{g.Operator(), Guards::CSRF()};
  routes.Handle("GET /v1/platform/users", read, h(&UsersGroup::List));
  routes.Handle("GET /v1/platform/users/{id}", read, h(&UsersGroup::Get));
  routes.Handle("POST /v1/platform/users/{id}/action", write, h(&UsersGroup::Action));
  // The login-as answer sets session cookies, so its chain is the write chain plus NoStore, which
  // keeps caches from holding a copy. Working on a copy leaves the other write routes without it.
  auto with_token = write;
  with_token.push_back(kit::NoStore());
  routes.Handle("POST /v1/platform/users/{id}/login-as", with_token, h(&UsersGroup::LoginAs));
  routes.Handle("POST /v1/platform/users/{id}/reset-totp", write, h(&UsersGroup::ResetTOTP));
  routes.Handle("POST /v1/platform/users/{id}/resend-verification", write, h(&UsersGroup::ResendVerification));
}

void UsersGroup::List(ResponseWriter& w, Request& r) {
  std::string role = kit::TrimSpace(r.Query("role"));
  // An unrecognised role is cleared instead of refused, so role=admin runs the same query as a
  // request with no role at all.
  if (role != "owner" && role != "member" && role != "viewer") role.clear();
  auto [limit, offset] = Window(r, 50, 200);
  auto rows = store_->queries.ListPlatformUsers(
      r.Context(), {kit::TrimSpace(r.Query("email")), kit::TrimSpace(r.Query("status")), role, limit, offset});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::PlatformUsers out;
  out.users.reserve(rows->size());
  for (const auto& u : *rows) out.users.push_back(PlatformUserView(u));
  kit::WriteJSON(w, 200, out);
}

// Only the user row is required. Plan, usage and login history are extras: when one cannot be read
// its field stays unset and the page still answers 200.
void UsersGroup::Get(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  auto u = store_->queries.GetPlatformUser(ctx, *id);
  if (!u) return kit::WriteError(w, 404, "user not found");
  answers::PlatformUserDetail out{u->id,           u->tenant_id,    u->tenant_name, u->tenant_slug,    u->email,
                                  u->name,         u->role,         u->status,      u->email_verified, u->last_seen_at,
                                  u->last_seen_ip, u->last_seen_ua, u->created_at};
  if (u->last_seen_at) {
    // The cast drops fractions of a second, so a user seen 300.9 seconds ago has age 300 and is
    // active, while 301 seconds is not. A user never seen skips this and keeps the default.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(Now() - *u->last_seen_at).count();
    out.active = age <= kActiveWindowSecs;
  }
  if (plans_) {
    if (auto rep = plans_->Report(ctx, u->tenant_id)) {
      out.plan = std::optional<plans::Limits>(rep->limits);
      out.usage = std::optional<plans::Usage>(rep->usage);
    }
  }
  if (auto logins = store_->queries.ListUserLoginHistory(ctx, *id, 25)) {
    std::vector<answers::UserLogin> list;
    list.reserve(logins->size());
    for (const auto& e : *logins) list.push_back({e.ip, e.user_agent, e.created_at});
    out.login_history = std::optional(std::move(list));
  }
  kit::WriteJSON(w, 200, out);
}

// Each branch sets st before it is read, and any other action returns first. The store answers
// with a count of changed rows, which is how an unknown id is told from a failed query without
// loading the user.
void UsersGroup::Action(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  ActionRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  Result<int64_t> st;
  if (req.action == "suspend") {
    st = store_->queries.SetPlatformUserStatus(ctx, {*id, "suspended"});
  } else if (req.action == "activate") {
    st = store_->queries.SetPlatformUserStatus(ctx, {*id, "active"});
  } else if (req.action == "verify") {
    st = store_->queries.SetPlatformUserVerified(ctx, {*id, true});
  } else {
    return kit::WriteError(w, 400, "action must be activate, suspend, or verify");
  }
  if (!st) return kit::WriteError(w, 500, "action failed");
  if (*st == 0) return kit::WriteError(w, 404, "user not found");
  // req.action can only be one of the three accepted words here, so the audit name is bounded, for
  // example "platform.user.suspend".
  kit::AuditPlatform(*store_, log_, r, "platform.user." + req.action, id->String(), Json::Object());
  kit::WriteJSON(w, 200, answers::Status{"ok"});
}

// The operator's platform audit row is written before the session is handed
// out, and a failed write refuses the sign-in: no operator session as a user
// goes unrecorded. Rows the user's tenant writes under the session name the
// operator too (the guard puts them into the request context).
void UsersGroup::LoginAs(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  // The operator's id goes into the token and both audit rows, so without it nothing is looked up
  // or issued.
  auto op = PlatformAdminId(r);
  if (!op) return kit::WriteError(w, 401, "no admin");
  const Context& ctx = r.Context();
  auto u = store_->queries.GetPlatformUser(ctx, *id);
  if (!u) return kit::WriteError(w, 404, "user not found");
  // The token carries the user's own id, tenant and role, so the session has that user's rights
  // and not the operator's. Token and CSRF value are both made before the audit row, so a failure
  // to make them leaves no record of a session that never began.
  auto token = jwt_->IssueImpersonation(u->id, u->tenant_id, u->role, op->String(), kImpersonationTTL);
  if (!token) return kit::WriteError(w, 500, "token issue failed");
  auto csrf = NewCsrfToken();
  if (!csrf) return kit::WriteError(w, 500, "token issue failed");
  auto meta = Json::Object({{"tenant_id", u->tenant_id.String()}, {"email", u->email}});
  auto recorded = store_->queries.InsertPlatformAuditEvent(
      ctx, {*op, "platform.user.login_as", u->id.String(), store::RawJSON{meta.Dump()}, kit::ClientIP(r)});
  if (!recorded) {
    log_.Warn("login-as refused: audit write failed", {{"err", recorded.error().message()}});
    return kit::WriteError(w, 500, "audit failed");
  }
  // The refresh token is empty with a zero lifetime: none is issued here, so nothing in this
  // handler extends the session past the 30 minutes of its access token.
  SetAuthCookies(w, cookie_, *token, "", *csrf, kImpersonationTTL, std::chrono::nanoseconds(0));
  audit::Log(audit_, ctx, "auth.impersonate.start", u->id.String(), kit::ClientIP(r), u->tenant_id, *op,
             Json::Object({{"admin_id", op->String()}}));
  kit::WriteJSON(w, 200, answers::Impersonation{"impersonating", u->tenant_id, u->id, u->email, 1800});
}

// Lets a user who lost the authenticator sign in with the password alone and enroll again. The
// user is read first because the write runs in a transaction of that user's tenant.
void UsersGroup::ResetTOTP(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  auto u = store_->queries.GetPlatformUser(ctx, *id);
  if (!u) return kit::WriteError(w, 404, "user not found");
  auto st = store_->WithTenantTx(ctx, u->tenant_id, [&](store::Queries& q) {
    // The secret and the enabled flag are cleared in one write, so no old secret is left that a
    // later confirm could switch back on.
    return q.SetUserTOTP(ctx, {u->id, u->tenant_id, "", false});
  });
  if (!st) return kit::WriteError(w, 500, "reset failed");
  auto op = PlatformAdminId(r);
  // This row goes to the tenant's audit and names the operator; the AuditPlatform call below
  // records the same reset on the operator's side.
  audit::Log(audit_, ctx, "auth.totp_reset_by_admin", u->id.String(), kit::ClientIP(r), u->tenant_id, op ? *op : Uuid{},
             Json::Object({{"admin_id", op ? op->String() : ""}}));
  kit::AuditPlatform(*store_, log_, r, "platform.user.reset_totp", u->id.String(), Json::Object());
  kit::WriteJSON(w, 200, answers::Status{"2fa reset"});
}

void UsersGroup::ResendVerification(ResponseWriter& w, Request& r) {
  // Checked before the path id, so a server without signup answers 503 whatever id is given.
  if (!signup_) return kit::WriteError(w, 503, "signup not configured");
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  auto u = store_->queries.GetPlatformUser(ctx, *id);
  if (!u) return kit::WriteError(w, 404, "user not found");
  // The mail goes to the address on the stored row; the request cannot choose another. A failed
  // send is logged with its cause, answered with 500 and leaves no audit row.
  if (auto st = signup_->ResendVerification(ctx, u->tenant_id, u->id, u->email); !st) {
    log_.Warn("resend verification failed", {{"user_id", u->id.String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "resend failed (check SMTP config)");
  }
  kit::AuditPlatform(*store_, log_, r, "platform.user.resend_verification", u->id.String(), Json::Object());
  kit::WriteJSON(w, 200, answers::VerificationResent{"sent", u->email});
}

}  // namespace vostrel::api::platform
