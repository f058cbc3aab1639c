/*
 * Signs operators in and out and manages their TOTP second factor. Login passes through the
 * attempt limits, the password check and, if enabled, a one-time code before it sets the session
 * and CSRF cookies. The second factor goes from none to pending (Enroll stores a secret), to
 * enabled (Confirm proves a code), and back to none (Disable needs a code too). Login, Confirm and
 * Disable share TakeCode, so a code spent in one is refused in the others.
 */
#include "api/platform/session.h"

#include "api/answers/platform_a.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "auth/auth.h"
#include "db/pool.h"
#include "ratelimit/ratelimit.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;

namespace {
using std::chrono::seconds;

struct LoginRequest {
  std::string email;
  std::string password;
  // Needed only when the second factor is on. No half-finished login is kept, so after
  // totp_required the client sends everything again with the code.
  std::string code;
  std::string challenge;  // a solved challenge, asked for past the unknown devices' budget
  int64_t counter = 0;
  VOSTREL_FIELDS(email, password, code, challenge, counter)
};
struct CodeRequest {
  std::string code;
  VOSTREL_FIELDS(code)
};

// The body is read before the attempt limits are consulted, so its size is bounded separately.
constexpr int64_t kLoginBodyCap = 64 * 1024;
constexpr int64_t kCodeBodyCap = 16 * 1024;

// True when the code is right and its step later than any the operator used
// before (that step is then theirs): a code is taken once.
Result<bool> TakeCode(store::Store& s, const Context& ctx, const Uuid& op, std::string_view secret,
                      std::string_view code) {
  // A code that matches no step is simply wrong: false, and nothing is written.
  auto step = auth::TOTPStep(secret, code);
  if (!step) return false;
  VOSTREL_ASSIGN(auto taken, s.queries.ClaimPlatformAdminTOTPStep(ctx, {.id = op, .totp_last_step = *step}));
  // The count tells whether this call got the step. With 500 as the last step used, a code for 501
  // gives 1; sending it again gives 0, and so false.
  return taken == 1;
}

void AnswerStatus(ResponseWriter& w, const char* s) { kit::WriteJSON(w, 200, answers::Status{s}); }
}  // namespace

// Members are initialised in the order the class declares them, so limits_ must be declared before
// cookie_: it reads cookie, which cookie_ then moves from.
SessionGroup::SessionGroup(store::Store* store, auth::JWTIssuer* jwt, const ratelimit::Limiter* limiter,
                           const filestore::Gate* gate, CookieConfig cookie, std::chrono::nanoseconds access_ttl,
                           logging::Logger log)
    : store_(store),
      jwt_(jwt),
      limits_("platform_login", "vl_platform_device", "/v1/platform/auth", jwt, limiter, gate, cookie),
      cookie_(std::move(cookie)),
      access_ttl_(access_ttl),
      log_(std::move(log)) {
  // Made once here by the same HashPassword as real hashes, so that checking against it costs the
  // same.
  auto h = auth::HashPassword("vostrel-operator-timing-equaliser");
  if (h) dummy_hash_ = *h;
}

void SessionGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (SessionGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // No operator guard, as there is no session yet. NoStore is on the two routes whose answers
  // carry credentials: this one and enroll.
  routes.Handle("POST /v1/platform/auth/login", {kit::NoStore()}, h(&SessionGroup::Login));
  routes.Handle("POST /v1/platform/auth/logout", {}, h(&SessionGroup::Logout));
  routes.Handle("GET /v1/platform/me/totp", {g.Operator()}, h(&SessionGroup::TOTPStatus));
  routes.Handle("POST /v1/platform/me/totp/enroll", {g.Operator(), Guards::CSRF(), kit::NoStore()},
                h(&SessionGroup::TOTPEnroll));
  routes.Handle("POST /v1/platform/me/totp/confirm", {g.Operator(), Guards::CSRF()}, h(&SessionGroup::TOTPConfirm));
  routes.Handle("POST /v1/platform/me/totp/disable", {g.Operator(), Guards::CSRF()}, h(&SessionGroup::TOTPDisable));
}

void SessionGroup::Login(ResponseWriter& w, Request& r) {
  LoginRequest req;
  if (!kit::DecodeBody(r, req, kLoginBodyCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  const std::string ip = kit::ClientIP(r);
  // Lower-cased for the limits, so different spellings of one address share a budget. The lookup
  // below gets the address trimmed but in its original case.
  const std::string account = kit::ToLower(kit::TrimSpace(req.email));
  // Comes before the lookup and the costly hash check, so a refused attempt causes neither. On
  // refusal there is nothing left to write.
  if (!limits_.Admit(w, r, account, {req.challenge, req.counter})) return;
  auto admin = store_->queries.GetPlatformAdminByEmail(ctx, kit::TrimSpace(req.email));
  // Only a missing row means an unknown operator. Any other error is an outage and gets a 503, so
  // that nobody is told their correct password is wrong.
  if (!admin && !admin.error().is(db::kNoRows)) {
    w.Header().Set("Retry-After", kOutageRetryAfter);
    return kit::WriteError(w, 503, "credentials cannot be checked now");
  }
  if (!admin) {
    // An unknown e-mail costs the same hash check as a wrong password; the
    // outcome is meaningless here.
    if (auto same = auth::VerifyPassword(req.password, dummy_hash_); !same) {
      log_.Debug("dummy password check failed", {{"err", same.error().message()}});
    }
    return kit::WriteError(w, 401, "invalid credentials");
  }
  auto ok = auth::VerifyPassword(req.password, admin->password_hash);
  // A failed check, a wrong password and an inactive account all get the same answer as an unknown
  // e-mail.
  if (!ok || !*ok || admin->status != "active") return kit::WriteError(w, 401, "invalid credentials");
  auto totp = store_->queries.GetPlatformAdminTOTP(ctx, admin->id);
  if (!totp) return kit::WriteError(w, 500, "lookup failed");
  if (totp->totp_enabled) {
    std::string code = kit::TrimSpace(req.code);
    // Reached only after the password proved right, so the answer reveals the second factor to
    // nobody else.
    if (code.empty()) return kit::WriteError(w, 401, "totp_required");
    auto taken = TakeCode(*store_, ctx, admin->id, totp->totp_secret, code);
    if (!taken) return kit::WriteError(w, 500, "lookup failed");
    if (!*taken) return kit::WriteError(w, 401, "invalid_totp");
  }
  auto token = jwt_->IssuePlatform(admin->id);
  if (!token) return kit::WriteError(w, 500, "token issue failed");
  // A configured lifetime of zero means one hour. Both cookies get the same lifetime, so neither
  // outlasts the other.
  auto ttl = access_ttl_.count() == 0 ? std::chrono::nanoseconds(std::chrono::hours(1)) : access_ttl_;
  auto csrf = NewCsrfToken();
  if (!csrf) return kit::WriteError(w, 500, "token issue failed");
  // Cookies are set only once both tokens exist, so a failed login leaves none behind; they are
  // headers and must precede the body.
  SetPlatformCookie(w, cookie_, *token, ttl);
  SetCsrfCookie(w, cookie_, *csrf, ttl);
  limits_.Remember(w, account);
  // The operator's id comes from the row, since no guard has put one on this request. A failed
  // write is logged but does not undo the login.
  auto st = store_->queries.InsertPlatformAuditEvent(
      ctx, {admin->id, "platform.login", admin->id.String(), store::RawJSON{"{}"}, ip});
  if (!st) log_.Warn("platform audit write failed", {{"action", "platform.login"}, {"err", st.error().message()}});
  kit::WriteJSON(w, 200, answers::OperatorLogin{admin->email, admin->name});
}

void SessionGroup::Logout(ResponseWriter& w, Request&) {
  // Needs no valid session, so it works the same when the cookie has expired or is missing.
  ClearPlatformCookie(w, cookie_);
  w.WriteHeader(204);
}

void SessionGroup::TOTPStatus(ResponseWriter& w, Request& r) {
  auto op = PlatformAdminId(r);
  if (!op) return kit::WriteError(w, 401, "no admin");
  auto row = store_->queries.GetPlatformAdminTOTP(r.Context(), *op);
  if (!row) return kit::WriteError(w, 500, "lookup failed");
  kit::WriteJSON(w, 200, answers::TotpStatus{row->totp_enabled});
}

void SessionGroup::TOTPEnroll(ResponseWriter& w, Request& r) {
  auto op = PlatformAdminId(r);
  if (!op) return kit::WriteError(w, 401, "no admin");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetPlatformAdminTOTP(ctx, *op);
  // A secret in use must not be overwritten here, or the operator's authenticator would stop
  // matching; Disable has to come first.
  if (row && row->totp_enabled) return kit::WriteError(w, 409, "2fa already enabled; disable it first");
  std::string account = op->String();
  // The e-mail only labels the key, so when it cannot be read the id serves instead.
  if (auto admin = store_->queries.GetPlatformAdminByID(ctx, *op)) account = admin->email;
  auto key = auth::GenerateTOTP(account);
  if (!key) return kit::WriteError(w, 500, "enroll failed");
  // Stored as not enabled: Login asks for no code until Confirm succeeds, and enrolling again just
  // replaces the pending secret.
  if (!store_->queries.SetPlatformAdminTOTP(ctx, {*op, key->secret, false}))
    return kit::WriteError(w, 500, "enroll failed");
  kit::WriteJSON(w, 200, answers::TotpEnrollment{key->secret, key->uri});
}

void SessionGroup::TOTPConfirm(ResponseWriter& w, Request& r) {
  auto op = PlatformAdminId(r);
  if (!op) return kit::WriteError(w, 401, "no admin");
  CodeRequest req;
  if (!kit::DecodeBody(r, req, kCodeBodyCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetPlatformAdminTOTP(ctx, *op);
  if (!row || row->totp_secret.empty()) return kit::WriteError(w, 400, "no pending enrollment; start enroll first");
  // This spends the code, so the next login needs a later one.
  auto taken = TakeCode(*store_, ctx, *op, row->totp_secret, kit::TrimSpace(req.code));
  if (!taken) return kit::WriteError(w, 500, "confirm failed");
  if (!*taken) return kit::WriteError(w, 400, "invalid_totp");
  // Writes the same secret back; only the flag changes.
  if (!store_->queries.SetPlatformAdminTOTP(ctx, {*op, row->totp_secret, true}))
    return kit::WriteError(w, 500, "confirm failed");
  kit::AuditPlatform(*store_, log_, r, "platform.totp_enabled", op->String(), wire::Json::Object());
  AnswerStatus(w, "enabled");
}

void SessionGroup::TOTPDisable(ResponseWriter& w, Request& r) {
  auto op = PlatformAdminId(r);
  if (!op) return kit::WriteError(w, 401, "no admin");
  CodeRequest req;
  if (!kit::DecodeBody(r, req, kCodeBodyCap)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  auto row = store_->queries.GetPlatformAdminTOTP(ctx, *op);
  if (!row) return kit::WriteError(w, 500, "lookup failed");
  // Already off, so no code is asked for and nothing is written or audited; repeating the call
  // does no harm.
  if (!row->totp_enabled) return AnswerStatus(w, "disabled");
  auto taken = TakeCode(*store_, ctx, *op, row->totp_secret, kit::TrimSpace(req.code));
  if (!taken) return kit::WriteError(w, 500, "disable failed");
  if (!*taken) return kit::WriteError(w, 400, "invalid_totp");
  // Clearing the secret as well makes a later Confirm fail until a new enrollment is started.
  if (!store_->queries.SetPlatformAdminTOTP(ctx, {*op, "", false})) return kit::WriteError(w, 500, "disable failed");
  kit::AuditPlatform(*store_, log_, r, "platform.totp_disabled", op->String(), wire::Json::Object());
  AnswerStatus(w, "disabled");
}

}  // namespace vostrel::api::platform
