#pragma once
// Attempt limits of the two password sign-ins (tenant users, operators).
// A successful sign-in sets a device cookie: signed by the server, naming the
// account and a random device id. Attempts that present a valid cookie of
// the account are counted per device, so nobody elsewhere can lock the
// account's own devices out; all other attempts share one budget per account,
// so many addresses together guess no faster than one. Past that budget an
// attempt is not refused but asked for a solved proof-of-work challenge (the
// file store's, bound to the sign-in, the account and the address, used
// once): the owner's new device gets in with a few seconds of hashing, and a
// stranger pays that for every further guess.
#include <chrono>
#include <string>
#include <string_view>

#include "api/cookies.h"
#include "base/context.h"
#include "http/request.h"

namespace vostrel::auth {
class JWTIssuer;
}
namespace vostrel::filestore {
class Gate;
}
namespace vostrel::ratelimit {
class Limiter;
}

namespace vostrel::api {

// A solved challenge as a sign-in carries it (body fields "challenge", "counter").
struct SignInProof {
  std::string challenge;
  int64_t counter = 0;
};

class SignInLimits {
 public:
  enum class Verdict { kAllowed, kRefused, kChallenge };

  // scope: the sign-in's name in cookies and limit keys ("login",
  // "platform_login"); cookie_path: where the browser sends the cookie back.
  // limiter absent: no limits (the cookie is still set). gate absent or
  // without its key: no challenges, attempts past the budget are refused.
  SignInLimits(std::string scope, std::string cookie_name, std::string cookie_path, const auth::JWTIssuer* jwt,
               const ratelimit::Limiter* limiter, const filestore::Gate* gate, CookieConfig cookie);

  // Counts the attempt for the account (its normalised e-mail) from the
  // request's address and device. kRefused: the address's or the device's
  // window is used up; kChallenge: the unknown devices' budget is, and the
  // attempt carries no valid, unused solution (a valid one is used up here).
  Verdict Check(const http::Request& r, std::string_view account, const SignInProof& proof) const;
  // Check, and on anything but kAllowed the answer: 429 "too many attempts,
  // try again later" with Retry-After, or 429 "challenge_required" with a
  // fresh challenge {"nonce","difficulty"} under "challenge". False then.
  bool Admit(http::ResponseWriter& w, const http::Request& r, std::string_view account, const SignInProof& proof) const;
  // After a successful sign-in: the device cookie of the account.
  void Remember(http::ResponseWriter& w, std::string_view account) const;

  static constexpr int kPerAddress = 20, kPerDevice = 20, kUnknownDevices = 8;
  static constexpr std::chrono::seconds kWindow{60};
  static constexpr std::chrono::hours kCookieTTL{24 * 365};
  // About 2^18 hashes: a few seconds in a browser, the file store's default.
  static constexpr int kChallengeBits = 18;
  static constexpr std::chrono::minutes kChallengeTTL{5};

 private:
  // The device id of a valid cookie of this account; empty when none.
  std::string Device(const http::Request& r, std::string_view account) const;
  std::string Payload(std::string_view account, std::string_view device) const;
  // What a challenge of this sign-in and account is bound to (never a file id).
  std::string Subject(std::string_view account) const;

  std::string scope_, cookie_name_, cookie_path_;
  const auth::JWTIssuer* jwt_;
  const ratelimit::Limiter* limiter_;
  const filestore::Gate* gate_;
  CookieConfig cookie_;
};

}  // namespace vostrel::api
