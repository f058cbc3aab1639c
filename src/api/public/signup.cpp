/*
 * Turns a public signup request into a new workspace and reports the public switches to the
 * console. Signup works through its refusals in a fixed order (switch, rate limit, body, fields,
 * known e-mail, slug) and calls the signup service after they have passed. Both routes ask
 * PublicSignupEnabled, so the published configuration and the signup route follow the same
 * setting. The Derive methods fill in a missing name or slug; the slug is built from the name, so
 * the name has to be settled first.
 */
#include "api/public/signup.h"

#include <utf8proc.h>

#include <cctype>
#include <chrono>
#include <optional>

#include "api/answers/public.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/settings.h"
#include "api/kit/text.h"
#include "ops/seed.h"
#include "ratelimit/ratelimit.h"
#include "signup/signup.h"
#include "store/store.h"
#include "wire/json.h"
#include "wire/text.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
// An empty name or slug is filled in by Signup; an empty e-mail, password or number is refused
// there.
struct SignupRequest {
  std::string name;
  std::string slug;
  std::string email;
  std::string password;
  std::string whatsapp;
  VOSTREL_FIELDS(name, slug, email, password, whatsapp)
};

// A UUID's text has its first hyphen after eight characters, so the six taken here are hex digits.
std::string RandomSuffix() { return Uuid::New().String().substr(0, 6); }

// 8 to 15 digits without a leading zero, after dropping "+", spaces, "-" and brackets.
std::optional<std::string> NormaliseWhatsApp(std::string_view raw) {
  std::string d;
  for (char c : kit::TrimSpace(raw))
    if (c != '+' && c != ' ' && c != '-' && c != '(' && c != ')') d.push_back(c);
  // The length test comes first, so that d[0] is not read from an empty string. "+44 7700 900123"
  // has become "447700900123", 12 digits, and passes; "07700 900123" fails on its leading zero.
  if (d.size() < 8 || d.size() > 15 || d[0] < '1' || d[0] > '9') return std::nullopt;
  for (char c : d)
    if (c < '0' || c > '9') return std::nullopt;
  return d;
}

// DeriveNameFromEmail capitalises the character after one for which this is false. U+0085 is
// tested by number because its Unicode category is control, not separator.
bool IsWordRune(char32_t c) {
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) || c == '_';
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Relies on the order of utf8proc's enum, where the letter categories LU to LO are adjacent.
  if (cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO) return true;
  if (cat == UTF8PROC_CATEGORY_ND) return true;
  // Outside ASCII only white space separates words.
  return !(cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP || c == 0x85);
}
}  // namespace

bool EmailVerificationRequired(const store::Store* store, const Context& ctx) {
  if (!store) return true;
  return kit::SettingSwitch(*store, ctx, "platform.require_email_verification").value_or(true);
}

std::string SignupGroup::DeriveNameFromEmail(std::string_view email) {
  std::string_view local = email.substr(0, email.find('@'));
  std::string s(local);
  for (char& c : s)
    if (c == '.' || c == '_') c = ' ';
  s = kit::TrimSpace(s);
  if (s.empty()) return "My Workspace";
  std::string out;
  char32_t prev = ' ';
  // Capitalises a character that follows a non-word one and copies the others unchanged:
  // "o'brien_sam@x" is "o'brien sam" by now and becomes "O'Brien Sam". prev starts as a space so
  // that the first character counts as a word start.
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = wire::DecodeRune(s, i, n);
    if (!IsWordRune(prev)) {
      if (c < 0x80) out.push_back(static_cast<char>(std::toupper(static_cast<int>(c))));
      else wire::AppendRune(out, static_cast<char32_t>(utf8proc_totitle(static_cast<utf8proc_int32_t>(c))));
    } else {
      out.append(s, i, n);
    }
    prev = c;
    i += n;
  }
  return out;
}

std::string SignupGroup::DeriveSlugFromBrand(std::string_view name) {
  std::string base = Slugify(kit::ToLower(name), true);
  if (base.size() < 2) return "";
  // At most 30 + 1 + 6 = 37 bytes; cutting before the suffix is added keeps the random part whole.
  return base.substr(0, 30) + "-" + RandomSuffix();
}

std::string SignupGroup::DeriveSlugFromEmail(std::string_view email) {
  std::string base = Slugify(kit::ToLower(email.substr(0, email.find('@'))), true);
  base = base.size() < 2 ? "ws" : base.substr(0, 30);
  return base + "-" + RandomSuffix();
}

bool SignupGroup::PublicSignupEnabled(const Context& ctx) const {
  if (store_) {
    // A stored setting wins either way: false closes signup even when the start-up switch is true.
    if (auto on = kit::SettingSwitch(*store_, ctx, "platform.public_signup")) return *on;
  }
  return public_signup_;
}

void SignupGroup::Mount(Routes& routes) {
  // The handlers capture this, so the group must outlive the routes.
  routes.Handle("POST /v1/auth/signup", {}, [this](ResponseWriter& w, Request& r) { Signup(w, r); });
  routes.Handle("GET /v1/public/config", {}, [this](ResponseWriter& w, Request& r) { PublicConfig(w, r); });
}

void SignupGroup::PublicConfig(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  auto port = [](int p) { return p > 0 ? std::optional<int>(p) : std::nullopt; };
  kit::WriteJSON(w, 200,
                 answers::PublicConfig{.email_verification_required = EmailVerificationRequired(store_, ctx),
                                       .live_ingest = {.rtmp_port = port(live_.rtmp), .srt_port = port(live_.srt)},
                                       .signup_enabled = PublicSignupEnabled(ctx)});
}

void SignupGroup::Signup(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  if (!signup_ || !PublicSignupEnabled(ctx)) return http::NotFound(w, r);
  // Runs before the body is read, so malformed requests pass through the limit of five an hour per
  // address too.
  if (limiter_ && !limiter_->Allow(ctx, ratelimit::Key({"signup", "ip", kit::ClientIP(r)}), 5, std::chrono::hours(1))) {
    w.Header().Set("Retry-After", "3600");
    return kit::WriteError(w, 429, "too many signups, try again later");
  }
  SignupRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  std::string slug = kit::TrimSpace(req.slug), email = kit::TrimSpace(req.email), name = kit::TrimSpace(req.name);
  if (email.empty() || email.find('@') == std::string::npos)
    return kit::WriteError(w, 400, "a valid email is required");
  if (req.password.size() < 8) return kit::WriteError(w, 400, "password must be at least 8 characters");
  auto phone = NormaliseWhatsApp(req.whatsapp);
  if (!phone)
    return kit::WriteError(w, 400,
                           "WhatsApp number must be in international format with country code, e.g. 447700900123");
  if (store_ && store_->queries.GetUserByEmailGlobal(ctx, email))
    return kit::WriteError(w, 409, "an account with that email already exists");
  if (name.empty()) name = DeriveNameFromEmail(email);
  if (slug.empty()) {
    slug = DeriveSlugFromBrand(name);
    // A derived slug that breaks the rule gets a second try from the e-mail; a slug that the
    // caller sent and that breaks it is refused below.
    if (!ops::ValidTenantSlug(slug)) slug = DeriveSlugFromEmail(email);
  }
  if (!ops::ValidTenantSlug(slug)) return kit::WriteError(w, 400, std::string(ops::kTenantSlugRule));
  auto res = signup_->Signup(ctx, name, slug, email, req.password, *phone);
  if (!res) {
    if (res.error().is(signup::kSlugTaken)) return kit::WriteError(w, 409, "that workspace slug is taken");
    log_.Warn("signup failed", {{"slug", slug}, {"err", res.error().message()}});
    return kit::WriteError(w, 500, "signup failed");
  }
  kit::WriteJSON(w, 201, answers::SignupDone{.email = email, .tenant_slug = *res});
}

}  // namespace vostrel::api
