/*
 * Decides whether a password sign-in attempt may go ahead and answers those that may not. Admit
 * asks Check for a verdict and writes the 429 itself, so its caller goes on only when it returns
 * true. Remember, called after a successful sign-in, sets the signed cookie that Device reads back
 * on later attempts to count them per device. Payload and Subject tie cookies and challenges to
 * one scope and account.
 */
#include "api/signin_limits.h"

#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "auth/auth.h"
#include "auth/codec.h"
#include "filestore/gate.h"
#include "http/cookie.h"
#include "ratelimit/ratelimit.h"
#include "wire/json.h"

namespace vostrel::api {

namespace {
constexpr size_t kDeviceIDLen = 22;
}

SignInLimits::SignInLimits(std::string scope, std::string cookie_name, std::string cookie_path,
                           const auth::JWTIssuer* jwt, const ratelimit::Limiter* limiter, const filestore::Gate* gate,
                           CookieConfig cookie)
    : scope_(std::move(scope)),
      cookie_name_(std::move(cookie_name)),
      cookie_path_(std::move(cookie_path)),
      jwt_(jwt),
      limiter_(limiter),
      gate_(gate),
      cookie_(std::move(cookie)) {}

// The account is named by a hash of the scope and e-mail: the cookie of one
// sign-in is no cookie of the other's, and the address is not in the cookie.
std::string SignInLimits::Payload(std::string_view account, std::string_view device) const {
  return "dev-" + Subject(account) + "-" + std::string(device);
}

// Not a UUID, so the file store's routes never take it for a file.
std::string SignInLimits::Subject(std::string_view account) const {
  return scope_ + "-" + auth::detail::SHA256Hex(scope_ + ":" + std::string(account)).substr(0, 32);
}

std::string SignInLimits::Device(const http::Request& r, std::string_view account) const {
  if (!jwt_) return "";
  auto c = r.Cookie(cookie_name_);
  if (!c || c->value.empty()) return "";
  auto [payload, valid] = jwt_->VerifyState(c->value);
  std::string want = Payload(account, "");
  // With an empty device, Payload ends at the dash before the id, so it is the exact prefix a
  // cookie of this account must have. For scope "login" the prefix is 4+5+1+32+1 = 43 characters,
  // and only a payload of 65 passes.
  if (!valid || payload.size() != want.size() + kDeviceIDLen || payload.compare(0, want.size(), want) != 0) return "";
  return payload.substr(want.size());
}

SignInLimits::Verdict SignInLimits::Check(const http::Request& r, std::string_view account,
                                          const SignInProof& proof) const {
  if (!limiter_) return Verdict::kAllowed;
  const Context& ctx = r.Context();
  const std::string ip = kit::ClientIP(r);
  // The address window comes first: an attempt refused here returns before it counts against the
  // device or the account's shared budget.
  if (!limiter_->Allow(ctx, ratelimit::Key({scope_, "ip", ip}), kPerAddress, kWindow)) return Verdict::kRefused;
  std::string device = Device(r, account);
  if (!device.empty())
    return limiter_->Allow(ctx, ratelimit::Key({scope_, "device", device}), kPerDevice, kWindow) ? Verdict::kAllowed
                                                                                                 : Verdict::kRefused;
  if (limiter_->Allow(ctx, ratelimit::Key({scope_, "id", account}), kUnknownDevices, kWindow)) return Verdict::kAllowed;
  // This also guarantees that gate_ is set whenever kChallenge is returned, which Admit relies on
  // when it issues one.
  if (!gate_ || !gate_->CanMint()) return Verdict::kRefused;
  if (proof.challenge.empty() || !gate_->VerifySolution(ip, Subject(account), proof.challenge, proof.counter))
    return Verdict::kChallenge;
  // A solution buys one attempt, in every process that shares the limiter.
  std::string used = auth::detail::SHA256Hex(proof.challenge).substr(0, 32);
  // A limit of 1 makes the first use pass and a repeat fail. The repeat gets a new challenge, not
  // a refusal.
  if (!limiter_->Allow(ctx, ratelimit::Key({scope_, "solved", used}), 1, kChallengeTTL)) return Verdict::kChallenge;
  return Verdict::kAllowed;
}

bool SignInLimits::Admit(http::ResponseWriter& w, const http::Request& r, std::string_view account,
                         const SignInProof& proof) const {
  switch (Check(r, account, proof)) {
    case Verdict::kAllowed:
      return true;
    case Verdict::kRefused:
      w.Header().Set("Retry-After", "60");
      kit::WriteError(w, 429, "too many attempts, try again later");
      return false;
    case Verdict::kChallenge:
      break;
  }
  // Address and subject must be the same values that Check hands to VerifySolution, or no solution
  // would match its challenge.
  auto c = gate_->IssueChallenge(kit::ClientIP(r), Subject(account), kChallengeBits, kChallengeTTL);
  kit::WriteJSON(w, 429,
                 wire::Json::Object(
                     {{"error", "challenge_required"},
                      {"challenge", wire::Json::Object({{"nonce", c.nonce}, {"difficulty", int64_t{c.difficulty}}})}}));
  return false;
}

void SignInLimits::Remember(http::ResponseWriter& w, std::string_view account) const {
  if (!jwt_) return;
  http::Cookie k;
  k.name = cookie_name_;
  k.value = jwt_->SignState(Payload(account, auth::RandAlnum(kDeviceIDLen)), kCookieTTL);
  k.path = cookie_path_;
  k.domain = cookie_.domain;
  // The browser's lifetime and the signed one both come from kCookieTTL: 24 * 365 hours is
  // 31536000 seconds.
  k.max_age = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kCookieTTL).count());
  k.http_only = true;
  k.secure = cookie_.secure;
  k.same_site = http::SameSite::kStrict;
  http::SetCookie(w, k);
}

}  // namespace vostrel::api
