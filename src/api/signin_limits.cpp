#include "api/signin_limits.h"

#include "api/kit/params.h"
#include "auth/auth.h"
#include "auth/codec.h"
#include "http/cookie.h"
#include "ratelimit/ratelimit.h"

namespace vostrel::api {

namespace {
constexpr size_t kDeviceIDLen = 22;
}

SignInLimits::SignInLimits(std::string scope, std::string cookie_name, std::string cookie_path,
                           const auth::JWTIssuer* jwt, const ratelimit::Limiter* limiter, CookieConfig cookie)
    : scope_(std::move(scope)),
      cookie_name_(std::move(cookie_name)),
      cookie_path_(std::move(cookie_path)),
      jwt_(jwt),
      limiter_(limiter),
      cookie_(std::move(cookie)) {}

// The account is named by a hash of the scope and e-mail: the cookie of one
// sign-in is no cookie of the other's, and the address is not in the cookie.
std::string SignInLimits::Payload(std::string_view account, std::string_view device) const {
  std::string hash = auth::detail::SHA256Hex(scope_ + ":" + std::string(account)).substr(0, 32);
  return "dev-" + scope_ + "-" + hash + "-" + std::string(device);
}

std::string SignInLimits::Device(const http::Request& r, std::string_view account) const {
  if (!jwt_) return "";
  auto c = r.Cookie(cookie_name_);
  if (!c || c->value.empty()) return "";
  auto [payload, valid] = jwt_->VerifyState(c->value);
  std::string want = Payload(account, "");
  if (!valid || payload.size() != want.size() + kDeviceIDLen || payload.compare(0, want.size(), want) != 0) return "";
  return payload.substr(want.size());
}

bool SignInLimits::Allow(const http::Request& r, std::string_view account) const {
  if (!limiter_) return true;
  const Context& ctx = r.Context();
  if (!limiter_->Allow(ctx, ratelimit::Key({scope_, "ip", kit::ClientIP(r)}), kPerAddress, kWindow)) return false;
  std::string device = Device(r, account);
  if (!device.empty()) return limiter_->Allow(ctx, ratelimit::Key({scope_, "device", device}), kPerDevice, kWindow);
  return limiter_->Allow(ctx, ratelimit::Key({scope_, "id", account}), kUnknownDevices, kWindow);
}

void SignInLimits::Remember(http::ResponseWriter& w, std::string_view account) const {
  if (!jwt_) return;
  http::Cookie k;
  k.name = cookie_name_;
  k.value = jwt_->SignState(Payload(account, auth::RandAlnum(kDeviceIDLen)), kCookieTTL);
  k.path = cookie_path_;
  k.domain = cookie_.Domain;
  k.max_age = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kCookieTTL).count());
  k.http_only = true;
  k.secure = cookie_.Secure;
  k.same_site = http::SameSite::kStrict;
  http::SetCookie(w, k);
}

}  // namespace vostrel::api
