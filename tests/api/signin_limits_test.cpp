// The attempt limits of the two sign-ins with their device cookies and
// challenges, against the test Redis (the routes themselves:
// tests/e2e/hardening).
#include "api/signin_limits.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "auth/auth.h"
#include "auth/codec.h"
#include "filestore/gate.h"
#include "http/cookie.h"
#include "http/response.h"
#include "ratelimit/ratelimit.h"
#include "redis/redis.h"
#include "support/testdb.h"
#include "wire/json.h"

namespace signin_limits_test {

using namespace vostrel;
using vostrel::api::CookieConfig;
using vostrel::api::SignInLimits;
using vostrel::api::SignInProof;
using Verdict = SignInLimits::Verdict;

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

bool Allowed(const SignInLimits& l, const http::Request& r, const std::string& account) {
  return l.Check(r, account, {}) == Verdict::kAllowed;
}

TEST(SignInLimits, TheAccountsDevicesCountApartAndEveryoneElseSharesOneBudget) {
  VOSTREL_TEST_DB(db);
  auto rdb = redis::Connect(Context::Background(), db->RedisURL());
  ASSERT_TRUE(rdb) << rdb.error().message();
  ratelimit::Limiter limiter(*rdb);
  auth::JWTIssuer jwt(std::string(32, 'k'), std::chrono::minutes(15));
  // No gate: past the budget, attempts are refused outright.
  SignInLimits l("login", "vl_device", "/v1/auth", &jwt, &limiter, nullptr, CookieConfig{});
  SignInLimits op("platform_login", "vl_device", "/v1/platform/auth", &jwt, &limiter, nullptr, CookieConfig{});
  const std::string account = "limits-" + Uuid::New().String() + "@example.com";
  const std::string mine = Remembered(l, account), other = Remembered(l, account);
  ASSERT_EQ(mine.rfind("vl_device=", 0), 0u) << mine;
  EXPECT_EQ(mine.find(account), std::string::npos);

  // Devices the account never signed in from share eight, whatever their address.
  for (int i = 1; i <= SignInLimits::kUnknownDevices; ++i)
    EXPECT_TRUE(Allowed(l, Attempt("10.1.0." + std::to_string(i)), account)) << i;
  for (const auto& c : {std::string(), std::string("vl_device=forged"), mine + "x",
                        Remembered(l, "someone-else@example.com"), Remembered(op, account)})
    EXPECT_FALSE(Allowed(l, Attempt("10.1.1.1", c), account)) << c;
  // Each device of the account has a window of its own.
  for (int i = 1; i <= SignInLimits::kPerDevice; ++i)
    EXPECT_TRUE(Allowed(l, Attempt("10.2.0." + std::to_string(i), mine), account)) << i;
  EXPECT_FALSE(Allowed(l, Attempt("10.2.1.1", mine), account));
  EXPECT_TRUE(Allowed(l, Attempt("10.2.1.2", other), account));
  // The other sign-in counts for itself.
  EXPECT_TRUE(Allowed(op, Attempt("10.1.0.1"), account));
  // One address is held to its own window whatever it presents.
  std::string ip = "10.3.0.1";
  for (int i = 1; i <= SignInLimits::kPerAddress; ++i)
    EXPECT_TRUE(Allowed(l, Attempt(ip, Remembered(l, account)), account)) << i;
  EXPECT_FALSE(Allowed(l, Attempt(ip, Remembered(l, account)), account));
}

// Past the unknown devices' budget an attempt is asked for a solved
// challenge: one solution buys one attempt of this sign-in, account and
// address, within its lifetime.
TEST(SignInLimits, PastTheBudgetASolvedChallengeBuysOneAttempt) {
  VOSTREL_TEST_DB(db);
  auto rdb = redis::Connect(Context::Background(), db->RedisURL());
  ASSERT_TRUE(rdb) << rdb.error().message();
  ratelimit::Limiter limiter(*rdb);
  auth::JWTIssuer jwt(std::string(32, 'k'), std::chrono::minutes(15));
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  int64_t now = 1'800'000'000;
  filestore::Gate gate(auth::detail::B64URL(std::string(reinterpret_cast<char*>(pk), sizeof pk)),
                       auth::detail::B64URL(std::string(reinterpret_cast<char*>(sk), sizeof sk)), [&] { return now; });
  SignInLimits l("login", "vl_device", "/v1/auth", &jwt, &limiter, &gate, CookieConfig{});
  SignInLimits op("platform_login", "vl_platform_device", "/v1/platform/auth", &jwt, &limiter, &gate, CookieConfig{});
  const std::string account = "pow-" + Uuid::New().String() + "@example.com";
  const std::string other = "pow-" + Uuid::New().String() + "@example.com";
  // Addresses of this test alone: each is counted in the shared Redis.
  int host = 0;
  auto ip = [&] { return "2001:db8:5160:" + std::to_string(getpid() % 10000) + "::" + std::to_string(++host); };
  for (const auto& a : {account, other})
    for (int i = 0; i < SignInLimits::kUnknownDevices; ++i) {
      EXPECT_EQ(l.Check(Attempt(ip()), a, {}), Verdict::kAllowed);
      EXPECT_EQ(op.Check(Attempt(ip()), a, {}), Verdict::kAllowed);
    }
  // The refusal hands out the challenge, bound to what asked for it.
  auto issued = [&](const SignInLimits& s, const std::string& from, const std::string& a) {
    http::Recorder w;
    EXPECT_FALSE(s.Admit(w, Attempt(from), a, {}));
    EXPECT_EQ(w.code(), 429);
    auto body = wire::Parse(w.body);
    EXPECT_TRUE(body) << w.body;
    if (!body) return SignInProof{};
    EXPECT_EQ(body->find("error")->as_string(), "challenge_required");
    const wire::Json* c = body->find("challenge");
    EXPECT_TRUE(c && c->find("nonce") && c->find("difficulty")) << w.body;
    if (!c || !c->find("nonce") || !c->find("difficulty")) return SignInProof{};
    EXPECT_EQ(c->find("difficulty")->as_int(), SignInLimits::kChallengeBits);
    std::string nonce = c->find("nonce")->as_string();
    auto counter = filestore::SolveChallenge(nonce, SignInLimits::kChallengeBits, int64_t{1} << 28);
    EXPECT_TRUE(counter);
    return SignInProof{nonce, counter.value_or(-1)};
  };

  const std::string mine = ip();
  SignInProof solved = issued(l, mine, account);
  EXPECT_EQ(l.Check(Attempt(mine), account, {}), Verdict::kChallenge);
  EXPECT_EQ(l.Check(Attempt(mine), account, solved), Verdict::kAllowed);
  EXPECT_EQ(l.Check(Attempt(mine), account, solved), Verdict::kChallenge) << "a solution used twice";

  SignInProof wrong = issued(l, mine, account);
  while (filestore::LeadingZeroBits(filestore::SolutionDigest(wrong.challenge, wrong.counter)) >=
         SignInLimits::kChallengeBits)
    ++wrong.counter;
  const std::string store_ip = ip();
  auto store = gate.IssueChallenge(store_ip, "0b6c9a8e-2f4d-4b7a-9c1e-5d3f2a1b0c9d", SignInLimits::kChallengeBits,
                                   std::chrono::minutes(5));
  const std::string elsewhere = ip();
  struct Case {
    const char* name;
    const SignInLimits& limits;
    std::string from, account;
    SignInProof proof;
  } refused[] = {
      {"not solved", l, mine, account, wrong},
      {"from another address", l, ip(), account, issued(l, mine, account)},
      {"for another account", l, elsewhere, account, issued(l, elsewhere, other)},
      {"for the other sign-in", l, elsewhere, account, issued(op, elsewhere, account)},
      {"a file's challenge",
       l,
       store_ip,
       account,
       {store.nonce, filestore::SolveChallenge(store.nonce, store.difficulty, int64_t{1} << 28).value_or(-1)}},
      {"forged", l, mine, account, {"bm9uY2V8eA.AAAA", 0}},
  };
  for (const auto& c : refused)
    EXPECT_EQ(c.limits.Check(Attempt(c.from), c.account, c.proof), Verdict::kChallenge) << c.name;
  // A challenge keeps for its lifetime, not longer.
  SignInProof late = issued(op, mine, account);
  SignInProof in_time = issued(op, mine, account);
  now += std::chrono::seconds(SignInLimits::kChallengeTTL).count();
  EXPECT_EQ(op.Check(Attempt(mine), account, in_time), Verdict::kAllowed);
  now += 1;
  EXPECT_EQ(op.Check(Attempt(mine), account, late), Verdict::kChallenge);

  // Without the gate's key there is nothing to ask for: refused as before.
  filestore::Gate keyless("", "");
  SignInLimits bare("login", "vl_device", "/v1/auth", &jwt, &limiter, &keyless, CookieConfig{});
  EXPECT_EQ(bare.Check(Attempt(ip()), account, solved), Verdict::kRefused);
}

}  // namespace signin_limits_test
