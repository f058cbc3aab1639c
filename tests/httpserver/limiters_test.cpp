#include <gtest/gtest.h>

#include "httpserver/limiters.h"

using namespace vostrel;
using namespace vostrel::httpserver;
using namespace std::chrono_literals;

TEST(Limiters, TokenBucket) {
  RateLimiter rl(5, 20);
  SteadyTime t0{};
  Uuid a = Uuid::New(), b = Uuid::New();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rl.allow(a, t0)) << i;
  EXPECT_FALSE(rl.allow(a, t0));
  EXPECT_TRUE(rl.allow(b, t0));  // keys are independent
  EXPECT_TRUE(rl.allow(a, t0 + 200ms));
  EXPECT_FALSE(rl.allow(a, t0 + 200ms));
  // Long idle never exceeds the burst.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rl.allow(a, t0 + 1h));
  EXPECT_FALSE(rl.allow(a, t0 + 1h));
  RateLimiter one(1, 1);
  EXPECT_TRUE(one.allow(a, t0));
  EXPECT_FALSE(one.allow(a, t0));
}

TEST(Limiters, DebounceWindow) {
  DebounceGate g(30s);
  SteadyTime t0{};
  Uuid a = Uuid::New();
  EXPECT_TRUE(g.allow(a, t0));
  EXPECT_FALSE(g.allow(a, t0 + 29900ms));
  EXPECT_TRUE(g.allow(a, t0 + 30s));
  EXPECT_FALSE(g.allow(a, t0 + 59s));
  EXPECT_TRUE(g.allow(a, t0 + 60s));
}

TEST(Limiters, MapsStayBounded) {
  IPRateLimiter rl(10, 30, 1000);
  ViewDedupe v(1h, 1000);
  SteadyTime t{};
  for (int i = 0; i < 50000; ++i) {
    std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    rl.allow(ip, t + std::chrono::milliseconds(i));
    v.allow(ip, t + std::chrono::seconds(i));
  }
  EXPECT_LE(rl.size(), 1000u);
  EXPECT_LE(v.size(), 1000u);
  // An active key is still limited after pruning.
  for (int i = 0; i < 30; ++i) rl.allow("1.1.1.1", t + 100s);
  EXPECT_FALSE(rl.allow("1.1.1.1", t + 100s));
}
