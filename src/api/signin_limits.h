#pragma once
// Attempt limits of the two password sign-ins (tenant users, operators).
// A successful sign-in sets a device cookie: signed by the server, naming the
// account and a random device id. Attempts that present a valid cookie of
// the account are counted per device, so nobody elsewhere can lock the
// account's own devices out; all other attempts share one budget per account,
// so many addresses together guess no faster than one.
#include <chrono>
#include <string>
#include <string_view>

#include "api/cookies.h"
#include "base/context.h"
#include "http/request.h"

namespace vostrel::auth {
class JWTIssuer;
}
namespace vostrel::ratelimit {
class Limiter;
}

namespace vostrel::api {

class SignInLimits {
 public:
  // scope: the sign-in's name in cookies and limit keys ("login",
  // "platform_login"); cookie_path: where the browser sends the cookie back.
  // limiter absent: no limits (the cookie is still set).
  SignInLimits(std::string scope, std::string cookie_name, std::string cookie_path, const auth::JWTIssuer* jwt,
               const ratelimit::Limiter* limiter, CookieConfig cookie);

  // Counts the attempt for the account (its normalised e-mail) from the
  // request's address and device; false when a window is used up.
  bool Allow(const http::Request& r, std::string_view account) const;
  // After a successful sign-in: the device cookie of the account.
  void Remember(http::ResponseWriter& w, std::string_view account) const;

  static constexpr int kPerAddress = 20, kPerDevice = 20, kUnknownDevices = 8;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::hours kCookieTTL{24 * 365};

 private:
  // The device id of a valid cookie of this account; empty when none.
  std::string Device(const http::Request& r, std::string_view account) const;
  std::string Payload(std::string_view account, std::string_view device) const;

  std::string scope_, cookie_name_, cookie_path_;
  const auth::JWTIssuer* jwt_;
  const ratelimit::Limiter* limiter_;
  CookieConfig cookie_;
};

}  // namespace vostrel::api
