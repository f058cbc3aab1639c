/*
 * Serves the account endpoints: sign-in, token refresh, sign-out, signup, e-mail verification,
 * password reset and the public signup settings. mount_auth binds the routes to Server methods,
 * which check their input, work through the services in deps_ and write the answer. Sign-in issues
 * an access token and, where it can, a refresh token; refresh rotates that pair and sign-out
 * revokes it, with the same cookies set or cleared along the way. Verification and reset links
 * share one pattern: hash the presented token, find its row, consume it inside a tenant
 * transaction, and go on only if exactly one row was consumed. Services in deps_ may be absent, so
 * handlers test for them and refuse the request or skip the step.
 */
#include <utf8proc.h>

#include <chrono>
#include <mutex>

#include "audit/audit.h"
#include "auth/auth.h"
#include "auth/refresh.h"
#include "api/server.h"
#include "ratelimit/ratelimit.h"
#include "signup/signup.h"
#include "store/store.h"
#include "wire/json.h"
#include "wire/text.h"

namespace vostrel::api {

namespace {
using std::chrono::hours;
using std::chrono::seconds;

// In bytes, for the JSON bodies read through readJSON; a longer body is answered as an invalid
// one.
constexpr int64_t kBodyLimit = 65536;

// The code field matters only for accounts with TOTP enabled; others can leave it empty.
struct loginRequest {
  std::string tenant_slug;
  std::string email;
  std::string password;
  std::string code;
  VOSTREL_FIELDS(tenant_slug, email, password, code)
};
// Shared by refresh and sign-out. Both accept an empty body, in which case the token is taken from
// the cookie instead.
struct refreshRequest {
  std::string refresh_token;
  VOSTREL_FIELDS(refresh_token)
};
// An empty name is derived from the e-mail and an empty slug from the name or e-mail; the other
// three fields must pass their checks in signupHandler.
struct signupRequest {
  std::string name;
  std::string slug;
  std::string email;
  std::string password;
  std::string whatsapp;
  VOSTREL_FIELDS(name, slug, email, password, whatsapp)
};
struct forgotPasswordRequest {
  std::string email;
  VOSTREL_FIELDS(email)
};
// The token is the plain value from the link. The store is searched by its hash, so the plain
// value goes no further than the handler.
struct resetPasswordRequest {
  std::string token;
  std::string password;
  VOSTREL_FIELDS(token, password)
};

// True for an empty string too. The cast to unsigned char is needed because std::isspace is
// undefined for negative char values, which UTF-8 bytes can be.
bool blank(std::string_view s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads the body through the limit and decodes one JSON object; with
// allow_empty an empty body leaves out as it is.
template <class T>
bool readJSON(Request& r, T& out, bool allow_empty = false) {
  // The limit has to be set before ReadAll, which reads the whole body into memory.
  r.SetBodyLimit(kBodyLimit);
  auto body = r.ReadAll();
  if (!body) return false;
  // A body of white space counts as empty, so a client that sends just a newline can still refresh
  // or sign out by cookie.
  if (allow_empty && blank(*body)) return true;
  return wire::DecodeBody(*body, out).has_value();
}

// Strips white space at both ends and returns a copy, so the result does not depend on the
// lifetime of the view passed in. Input of white space alone gives an empty string.
std::string trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Lower-cases rune by rune rather than byte by byte, so letters outside ASCII change case as well.
// DecodeRune reports in n how many bytes it read, and the loop steps on by that amount.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = wire::DecodeRune(s, i, n);
    if (c < 0x80) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    else wire::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    i += n;
  }
  return out;
}

// The Retry-After value is in seconds and has to match the window of the limiter call that
// refused: "60" for seconds(60), "3600" for hours(1).
void tooMany(ResponseWriter& w, const char* retry_after, const char* msg) {
  w.Header().Set("Retry-After", retry_after);
  writeError(w, 429, msg);
}

void writeJSONValue(ResponseWriter& w, int status, const wire::Json& v) { writeRawJSON(w, status, v.Dump()); }

// Lower-case a-z, 0-9 and "-" only, runs of anything else as one "-", no "-" at the ends.
std::string slugChars(std::string_view lowered) {
  // Expects lower-case input, as A-Z would be treated as separators. For example "acme & söhne!"
  // gives "acme-s-hne": the run " & " becomes one "-", "ö" another, and the one left by "!" is
  // trimmed from the end.
  std::string out;
  bool dash = false;
  for (size_t i = 0; i < lowered.size();) {
    size_t n = 1;
    char32_t c = wire::DecodeRune(lowered, i, n);
    i += n;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      // The separator is written when the next kept character arrives, which is what folds a whole
      // run into a single "-".
      if (dash) out.push_back('-');
      dash = false;
      out.push_back(static_cast<char>(c));
    } else {
      dash = true;
    }
  }
  if (dash) out.push_back('-');
  size_t b = out.find_first_not_of('-');
  // Nothing but separators, as with a name written wholly in another script. The callers treat the
  // empty result as no usable slug.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

// Six characters stay clear of the first hyphen of the UUID text, which comes after eight. They
// make it unlikely that two workspaces with the same base get the same slug.
std::string randomSuffix() { return Uuid::New().String().substr(0, 6); }

// Checks without repairing: a slug typed by the user is refused rather than changed. The empty
// string fails on length, which signupHandler uses to detect that no slug could be derived.
bool validSlug(const std::string& s) {
  if (s.size() < 2 || s.size() > 40) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// 8 to 15 digits without a leading zero, after dropping "+", spaces, "-" and brackets.
std::optional<std::string> normaliseWhatsApp(std::string_view raw) {
  // "+44 (7700) 900-123" becomes "447700900123", twelve digits. "07700 900123" is refused for its
  // leading zero, since a number without its country code cannot be dialled from elsewhere.
  std::string d;
  for (char c : trimSpace(raw))
    if (c != '+' && c != ' ' && c != '-' && c != '(' && c != ')') d.push_back(c);
  // The length test comes first, so d[0] is read only when it exists. Letters and other signs were
  // kept above and fail in the loop below.
  if (d.size() < 8 || d.size() > 15 || d[0] < '1' || d[0] > '9') return std::nullopt;
  for (char c : d)
    if (c < '0' || c > '9') return std::nullopt;
  return d;
}

// Tells deriveNameFromEmail where a word starts: a rune that follows a non-word rune gets a
// capital. In ASCII, letters, digits and "_" belong to a word. The letter test is a range and
// relies on utf8proc numbering its letter categories consecutively from LU to LO. U+0085 is named
// by itself because Unicode classes it as a control character, not a separator.
bool isWordRune(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) return true;
  if (cat == UTF8PROC_CATEGORY_ND) return true;
  // Outside ASCII only white space separates words.
  return !(cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP ||
           c == 0x85);
}
}  // namespace

// Gives loginHandler something to verify against when the e-mail is unknown, so that path also
// costs a password verification. The hash is computed once per process under call_once and shared
// by all requests afterwards. If hashing fails the string stays empty and is not tried again.
const std::string& Server::dummyPasswordHash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] {
    auto h = auth::HashPassword("vostrel-timing-equaliser-00000000");
    if (h) hash = *h;
  });
  return hash;
}

std::string Server::deriveNameFromEmail(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  std::string s(local);
  for (char& c : s)
    if (c == '.' || c == '_') c = ' ';
  s = trimSpace(s);
  // Reached for a local part that is empty or made only of dots, underscores and spaces.
  if (s.empty()) return "My Workspace";
  std::string out;
  // Starting from a space makes the first rune count as the start of a word.
  char32_t prev = ' ';
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = wire::DecodeRune(s, i, n);
    // Any non-word rune starts a new word, so "o'brien" becomes "O'Brien", while "jane2doe"
    // becomes "Jane2doe" because a digit belongs to the word.
    if (!isWordRune(prev)) {
      if (c < 0x80) out.push_back(static_cast<char>(std::toupper(static_cast<int>(c))));
      else wire::AppendRune(out, static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c))));
    } else {
      // Inside a word the original bytes are copied, so existing capitals survive: "mcDonald"
      // becomes "McDonald".
      out.append(s, i, n);
    }
    prev = c;
    i += n;
  }
  return out;
}

// Returns an empty string when fewer than two usable characters remain, which sends signupHandler
// on to the e-mail. Otherwise the result has at most 30 + 1 + 6 = 37 characters, within the 40
// that validSlug allows. Cutting by bytes is fine here, as slugChars leaves ASCII only.
std::string Server::deriveSlugFromBrand(std::string_view name) {
  std::string base = slugChars(toLower(name));
  if (base.size() < 2) return "";
  return base.substr(0, 30) + "-" + randomSuffix();
}

// Unlike deriveSlugFromBrand this one gives a slug in every case, using "ws" as the base when the
// local part yields fewer than two characters.
std::string Server::deriveSlugFromEmail(std::string_view email) {
  std::string base = slugChars(toLower(email.substr(0, email.find('@'))));
  base = base.size() < 2 ? "ws" : base.substr(0, 30);
  return base + "-" + randomSuffix();
}

// The stored platform setting wins over the configured default. An object whose "enabled" is
// missing or null turns signup off, while a setting that cannot be read, is not an object or holds
// a non-boolean "enabled" falls back to deps_.PublicSignup.
bool Server::publicSignupEnabled(const Context& ctx) const {
  if (deps_.Store) {
    auto v = deps_.Store->Queries.GetSetting(ctx, "platform.public_signup");
    if (v && !v->empty()) {
      auto j = wire::Parse(*v);
      if (j && j->is_object()) {
        const wire::Json* e = j->get("enabled");
        if (!e || e->is_null()) return false;
        if (e->is_bool()) return e->as_bool();
      }
    }
  }
  return deps_.PublicSignup;
}

// ---- sign-in, refresh, sign-out ----

void Server::loginHandler(ResponseWriter& w, Request& r) {
  loginRequest req;
  if (!readJSON(r, req)) return writeError(w, 400, "invalid body");
  if (!deps_.Store || !deps_.JWT) return writeError(w, 503, "auth not configured");
  const Context& ctx = r.Context();
  // The normalised form is used for both the limiter key and the lookup, so spellings that differ
  // in case or outer spaces share one counter.
  std::string email = toLower(trimSpace(req.email));
  std::string ip = clientIP(r);
  if (deps_.RateLimiter) {
    // The tight window is per account and address together: attempts from
    // elsewhere never lock the account's owner out.
    if (!deps_.RateLimiter->Allow(ctx, ratelimit::Key({"login", "ip", ip}), 20, seconds(60)) ||
        !deps_.RateLimiter->Allow(ctx, ratelimit::Key({"login", "id", email, ip}), 8, seconds(60)))
      return tooMany(w, "60", "too many attempts, try again later");
  }
  // The lookup comes after the limiter, so refused attempts cost neither a query nor a password
  // hash.
  auto user = deps_.Store->Queries.GetUserByEmailGlobal(ctx, email);
  if (!user) {
    (void)auth::VerifyPassword(req.password, dummyPasswordHash());
    // The same status and text as for a wrong password, so the answer does not tell whether the
    // e-mail is registered.
    return writeError(w, 401, "invalid credentials");
  }
  auto ok = auth::VerifyPassword(req.password, user->password_hash);
  if (!ok || !*ok) return writeError(w, 401, "invalid credentials");
  // Account state is reported only after the password has matched; before that, the caller learns
  // nothing about it.
  if (user->status != "active") return writeError(w, 403, "account is not active");
  if (!user->email_verified && requireEmailVerification(ctx)) return writeError(w, 403, "email_not_verified");
  auto totp = deps_.Store->Queries.GetUserTOTP(ctx, user->id);
  // A failed lookup stops the sign-in, since going on would skip the second factor for an account
  // that may have it enabled.
  if (!totp) return writeError(w, 500, "lookup failed");
  if (totp->totp_enabled) {
    std::string code = trimSpace(req.code);
    // A distinct message, so the client can ask for the code and send the same credentials again
    // with it.
    if (code.empty()) return writeError(w, 401, "totp_required");
    if (!auth::VerifyTOTP(totp->totp_secret, code)) return writeError(w, 401, "invalid_totp");
  }
  auto access = deps_.JWT->Issue(user->id, user->tenant_id, user->role);
  if (!access) return writeError(w, 500, "token issue failed");
  std::string refresh;
  // A refresh token is optional: if the service is absent or fails, sign-in still succeeds with
  // the access token alone and refresh_token is left out of the answer.
  if (deps_.Refresh) {
    auto rt = deps_.Refresh->Issue(ctx, user->id, user->tenant_id);
    if (rt) refresh = *rt;
  }
  auto csrf = newCSRFToken();
  setAuthCookies(w, deps_.Cookie, *access, refresh, csrf ? *csrf : std::string(), deps_.AccessTTL, deps_.RefreshTTL);
  audit::Log(deps_.Audit, ctx, "auth.login", "", ip, user->tenant_id, user->id);
  (void)deps_.Store->WithTenantTx(ctx, user->tenant_id, [&](store::Queries& q) -> Status {
    // Runs for its side effect only; the result is discarded, so a failed update does not undo a
    // sign-in whose cookies are already set.
    return q.TouchUserLastSeen(ctx, {.id = user->id, .last_seen_ip = ip, .last_seen_ua = r.Header().Get("User-Agent")});
  });
  auto body = wire::Json::Object({{"access_token", *access}});
  if (!refresh.empty()) body.add("refresh_token", refresh);
  body.add("token_type", "Bearer");
  writeJSONValue(w, 200, body);
}

namespace {
// A token in the body wins over the vl_refresh cookie. An empty result means that neither was
// given.
std::string presentedRefresh(const Request& r, const std::string& from_body) {
  if (!from_body.empty()) return from_body;
  auto c = r.Cookie("vl_refresh");
  return c ? c->value : std::string();
}
}  // namespace

void Server::refreshHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Refresh || !deps_.JWT) return writeError(w, 503, "auth not configured");
  refreshRequest req;
  if (!readJSON(r, req, true)) return writeError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  std::string token = presentedRefresh(r, req.refresh_token);
  if (token.empty()) return writeError(w, 401, "no refresh token");
  // Validate finds the owner without replacing the token, so the account can be checked before
  // Rotate exchanges it.
  auto owner = deps_.Refresh->Validate(ctx, token);
  if (!owner) return writeError(w, 401, "invalid refresh token");
  std::string role, status;
  if (deps_.Store) {
    (void)deps_.Store->WithTenantTx(ctx, owner->tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto u, q.GetUserByID(ctx, {.id = owner->user, .tenant_id = owner->tenant}));
      // The role is read afresh from the store, so a changed role reaches the access token at the
      // next refresh.
      role = u.role;
      status = u.status;
      return Ok();
    });
    if (status != "active") {
      (void)deps_.Refresh->Revoke(ctx, token);
      return writeError(w, 403, "account is not active");
    }
  }
  // From here on the client has to use the token returned in next, which goes out both in the
  // cookie and in the body.
  auto next = deps_.Refresh->Rotate(ctx, token);
  if (!next) return writeError(w, 401, "invalid refresh token");
  auto access = deps_.JWT->Issue(owner->user, owner->tenant, role);
  if (!access) return writeError(w, 500, "token issue failed");
  auto csrf = newCSRFToken();
  setAuthCookies(w, deps_.Cookie, *access, *next, csrf ? *csrf : std::string(), deps_.AccessTTL, deps_.RefreshTTL);
  writeJSONValue(w, 200,
                 wire::Json::Object({{"access_token", *access}, {"refresh_token", *next}, {"token_type", "Bearer"}}));
}

void Server::logoutHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Refresh) return writeError(w, 503, "auth not configured");
  refreshRequest req;
  if (!readJSON(r, req, true)) return writeError(w, 400, "invalid body");
  std::string token = presentedRefresh(r, req.refresh_token);
  // Having no token is not an error: the cookies are cleared and the answer is 204 either way, so
  // signing out twice works. A failed revoke is logged and does not keep the browser signed in.
  if (!token.empty()) {
    if (auto s = deps_.Refresh->Revoke(r.Context(), token); !s)
      logger_.Warn("logout: refresh revoke failed", {{"err", s.error().message()}});
  }
  clearAuthCookies(w, deps_.Cookie);
  w.WriteHeader(204);
}

// ---- signup and verification ----

void Server::publicConfigHandler(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  writeJSONValue(w, 200,
                 wire::Json::Map({{"signup_enabled", publicSignupEnabled(ctx)},
                                  {"email_verification_required", requireEmailVerification(ctx)}}));
}

void Server::signupHandler(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  // Answers as if the route did not exist when signup is off, whatever the body holds.
  if (!deps_.Signup || !publicSignupEnabled(ctx)) return http::NotFound(w, r);
  // Counted before the body is read, so malformed attempts use up the five per hour as well.
  if (deps_.RateLimiter && !deps_.RateLimiter->Allow(ctx, ratelimit::Key({"signup", "ip", clientIP(r)}), 5, hours(1)))
    return tooMany(w, "3600", "too many signups, try again later");
  signupRequest req;
  if (!readJSON(r, req)) return writeError(w, 400, "invalid body");
  std::string slug = trimSpace(req.slug), email = trimSpace(req.email), name = trimSpace(req.name);
  if (email.empty() || email.find('@') == std::string::npos) return writeError(w, 400, "a valid email is required");
  if (req.password.size() < 8) return writeError(w, 400, "password must be at least 8 characters");
  auto phone = normaliseWhatsApp(req.whatsapp);
  if (!phone)
    return writeError(w, 400, "WhatsApp number must be in international format with country code, e.g. 447700900123");
  if (deps_.Store && deps_.Store->Queries.GetUserByEmailGlobal(ctx, email))
    return writeError(w, 409, "an account with that email already exists");
  if (name.empty()) name = deriveNameFromEmail(email);
  // The brand name comes first and the e-mail is the fallback. A name with no a-z or 0-9 gives an
  // empty slug, fails validSlug, and leads to one such as "ws-" plus six characters.
  if (slug.empty()) {
    slug = deriveSlugFromBrand(name);
    if (!validSlug(slug)) slug = deriveSlugFromEmail(email);
  }
  if (!validSlug(slug)) return writeError(w, 400, "slug must be lowercase a-z0-9- (2-40 chars)");
  auto res = deps_.Signup->Signup(ctx, name, slug, email, req.password, *phone);
  if (!res) {
    // A taken slug is something the user can correct, so it gets its own 409; other errors are
    // logged and answered without detail.
    if (res.error().is(signup::kSlugTaken)) return writeError(w, 409, "that workspace slug is taken");
    logger_.Warn("signup failed", {{"slug", slug}, {"err", res.error().message()}});
    return writeError(w, 500, "signup failed");
  }
  // The slug in the answer is the one Signup returned, not the local variable.
  writeJSONValue(w, 201, wire::Json::Map({{"tenant_slug", *res}, {"email", email}}));
}

void Server::verifyHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  std::string token = r.Query("token");
  if (token.empty()) return writeError(w, 400, "missing token");
  const Context& ctx = r.Context();
  auto row = deps_.Store->Queries.GetEmailVerificationByHash(ctx, signup::HashToken(token));
  if (!row) return writeError(w, 400, "invalid or expired link");
  // An expired link gets 410, apart from the 400 for an unknown one, so a client can offer to send
  // a new mail.
  if (row->expires_at < Now()) return writeError(w, 410, "this link has expired");
  int64_t consumed = 0;
  auto st = deps_.Store->WithTenantTx(ctx, row->tenant_id, [&](store::Queries& q) -> Status {
    // The count decides between requests that use the same link at once: the one that gets 1 sets
    // the flag, the others see a different count and end in 410. Consuming and setting the flag
    // share one transaction, so a link is not used up without its effect.
    VOSTREL_ASSIGN(consumed, q.ConsumeEmailVerification(ctx, row->id));
    if (consumed == 1) VOSTREL_TRY(q.SetUserEmailVerified(ctx, {.id = row->user_id, .tenant_id = row->tenant_id}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "verification failed");
  if (consumed != 1) return writeError(w, 410, "this link was already used");
  writeJSONValue(w, 200, wire::Json::Map({{"status", "verified"}}));
}

// ---- password reset ----

void Server::requestPasswordResetHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Signup || !deps_.Store) return writeError(w, 503, "not configured");
  forgotPasswordRequest req;
  if (!readJSON(r, req)) return writeError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  std::string email = toLower(trimSpace(req.email));
  if (deps_.RateLimiter) {
    if (!deps_.RateLimiter->Allow(ctx, ratelimit::Key({"pwreset", "ip", clientIP(r)}), 5, hours(1)))
      return tooMany(w, "3600", "too many requests, try again later");
    // The limit per address applies whether or not an account exists, so reaching it tells nothing
    // about the account. It also caps the mail one mailbox can receive from many callers.
    if (!email.empty() && !deps_.RateLimiter->Allow(ctx, ratelimit::Key({"pwreset", "email", email}), 5, hours(1)))
      return tooMany(w, "3600", "too many requests, try again later");
  }
  if (!email.empty() && email.find('@') != std::string::npos) {
    auto user = deps_.Store->Queries.GetUserByEmailGlobal(ctx, email);
    if (user && user->status == "active") {
      // The mail goes to the address stored for the user, not to the text from the request. A
      // failure is only logged.
      if (auto s = deps_.Signup->PasswordReset(ctx, user->tenant_id, user->id, user->email); !s)
        logger_.Warn("password reset email failed", {{"err", s.error().message()}});
    }
  }
  // Unknown, inactive and malformed addresses all get this same answer, so the endpoint does not
  // show which e-mails have accounts.
  writeJSONValue(w, 200, wire::Json::Map({{"status", "sent"}}));
}

void Server::resetPasswordHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  resetPasswordRequest req;
  if (!readJSON(r, req)) return writeError(w, 400, "invalid body");
  std::string token = trimSpace(req.token);
  if (token.empty()) return writeError(w, 400, "missing token");
  if (req.password.size() < 8) return writeError(w, 400, "password must be at least 8 characters");
  const Context& ctx = r.Context();
  auto row = deps_.Store->Queries.GetPasswordResetByHash(ctx, signup::HashToken(token));
  if (!row) return writeError(w, 400, "invalid or expired link");
  // Hashing is slow by design, so it is done before the transaction opens; if it fails, the link
  // has not been consumed and can be used again.
  auto hash = auth::HashPassword(req.password);
  if (!hash) return writeError(w, 500, "reset failed");
  int64_t consumed = 0;
  auto st = deps_.Store->WithTenantTx(ctx, row->tenant_id, [&](store::Queries& q) -> Status {
    // As in verifyHandler, the new password is written only by the request that consumed the link,
    // in the same transaction.
    VOSTREL_ASSIGN(consumed, q.ConsumePasswordReset(ctx, row->id));
    if (consumed == 1)
      VOSTREL_TRY(q.SetUserPassword(ctx, {.id = row->user_id, .tenant_id = row->tenant_id, .password_hash = *hash}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "reset failed");
  if (consumed != 1) return writeError(w, 410, "this link was already used");
  // Sessions opened before the reset (perhaps by whoever knew the old
  // password) end here; access tokens still run out on their own.
  if (deps_.Refresh) {
    if (auto s = deps_.Refresh->RevokeUser(ctx, row->user_id); !s)
      logger_.Warn("password reset: refresh revoke failed", {{"err", s.error().message()}});
  }
  audit::Log(deps_.Audit, ctx, "auth.password_reset", "", clientIP(r), row->tenant_id, row->user_id);
  writeJSONValue(w, 200, wire::Json::Map({{"status", "reset"}}));
}

void Server::mount_auth() {
  (void)dummyPasswordHash();  // made at start, not on the first unknown e-mail
  // Adapts a member function to the handler form that handle expects. The lambdas hold this, so
  // the Server has to outlive its routes.
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  handle("POST /v1/auth/login", h(&Server::loginHandler));
  handle("POST /v1/auth/refresh", h(&Server::refreshHandler));
  handle("POST /v1/auth/logout", h(&Server::logoutHandler));
  handle("POST /v1/auth/signup", h(&Server::signupHandler));
  handle("GET /v1/auth/verify", h(&Server::verifyHandler));
  handle("POST /v1/auth/forgot-password", h(&Server::requestPasswordResetHandler));
  handle("POST /v1/auth/reset-password", h(&Server::resetPasswordHandler));
  handle("GET /v1/public/config", h(&Server::publicConfigHandler));
}

}  // namespace vostrel::api
