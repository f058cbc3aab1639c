// The attempt limits of the two sign-ins with their device cookies, against
// the test Redis (the routes themselves: tests/e2e/hardening).
#include "api/signin_limits.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "http/cookie.h"
#include "http/response.h"
#include "ratelimit/ratelimit.h"
#include "redis/redis.h"
#include "support/testdb.h"

namespace signin_limits_test {

using namespace vostrel;
using vostrel::api::CookieConfig;
using vostrel::api::SignInLimits;

http::Request Attempt(const std::string& ip, const std::string& cookie = "") {
  http::Request::Init in;
  in.method = "POST";
  in.target = "/v1/auth/login";
  in.remote_addr = "127.0.0.1:40000";  // a proxy on loopback: the address is X-Forwarded-For
  in.header.Set("X-Forwarded-For", ip);
  if (!cookie.empty()) in.header.Set("Cookie", cookie);
  return *http::Request::FromInit(std::move(in));
}

// The cookie a successful sign-in of the account sets, as the browser sends it back.
std::string Remembered(const SignInLimits& l, const std::string& account) {
  http::Recorder w;
  l.Remember(w, account);
  auto c = http::ParseSetCookie(w.Header().Get("Set-Cookie"));
  return c ? c->name + "=" + c->value : "";
}

TEST(SignInLimits, TheAccountsDevicesCountApartAndEveryoneElseSharesOneBudget) {
  VOSTREL_TEST_DB(db);
  auto rdb = redis::Connect(Context::Background(), db->RedisURL());
  ASSERT_TRUE(rdb) << rdb.error().message();
  ratelimit::Limiter limiter(*rdb);
  auth::JWTIssuer jwt(std::string(32, 'k'), std::chrono::minutes(15));
  SignInLimits l("login", "vl_device", "/v1/auth", &jwt, &limiter, CookieConfig{});
  SignInLimits op("platform_login", "vl_device", "/v1/platform/auth", &jwt, &limiter, CookieConfig{});
  const std::string account = "limits-" + Uuid::New().String() + "@example.com";
  const std::string mine = Remembered(l, account), other = Remembered(l, account);
  ASSERT_EQ(mine.rfind("vl_device=", 0), 0u) << mine;
  EXPECT_EQ(mine.find(account), std::string::npos);

  // Devices the account never signed in from share eight, whatever their address.
  for (int i = 1; i <= SignInLimits::kUnknownDevices; ++i)
    EXPECT_TRUE(l.Allow(Attempt("10.1.0." + std::to_string(i)), account)) << i;
  for (const auto& c : {std::string(), std::string("vl_device=forged"), mine + "x",
                        Remembered(l, "someone-else@example.com"), Remembered(op, account)})
    EXPECT_FALSE(l.Allow(Attempt("10.1.1.1", c), account)) << c;
  // Each device of the account has a window of its own.
  for (int i = 1; i <= SignInLimits::kPerDevice; ++i)
    EXPECT_TRUE(l.Allow(Attempt("10.2.0." + std::to_string(i), mine), account)) << i;
  EXPECT_FALSE(l.Allow(Attempt("10.2.1.1", mine), account));
  EXPECT_TRUE(l.Allow(Attempt("10.2.1.2", other), account));
  // The other sign-in counts for itself.
  EXPECT_TRUE(op.Allow(Attempt("10.1.0.1"), account));
  // One address is held to its own window whatever it presents.
  std::string ip = "10.3.0.1";
  for (int i = 1; i <= SignInLimits::kPerAddress; ++i)
    EXPECT_TRUE(l.Allow(Attempt(ip, Remembered(l, account)), account)) << i;
  EXPECT_FALSE(l.Allow(Attempt(ip, Remembered(l, account)), account));
}

}  // namespace signin_limits_test
