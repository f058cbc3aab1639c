#include "api/limiters.h"

#include <gtest/gtest.h>

using namespace vostrel;
using namespace vostrel::api;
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

// Streams stop at the user's cap, then the tenant's, then at the reserve of
// the handler pool; a ticket's place comes back when it goes.
TEST(Limiters, StreamGateCapsAndReserve) {
  using R = StreamGate::Refusal;
  StreamGate gate({.handler_threads = 10, .reserve = 5, .per_user = 2, .per_tenant = 3});
  Uuid t1 = Uuid::New(), t2 = Uuid::New(), t3 = Uuid::New();
  Uuid a = Uuid::New(), b = Uuid::New(), c = Uuid::New(), d = Uuid::New();
  std::vector<StreamGate::Ticket> held;
  auto enter = [&](const Uuid& user, const Uuid& tenant) {
    auto [t, why] = gate.Enter(user, tenant);
    if (why == R::kNone) held.push_back(std::move(t));
    return why;
  };
  EXPECT_EQ(enter(a, t1), R::kNone);
  EXPECT_EQ(enter(a, t1), R::kNone);
  EXPECT_EQ(enter(a, t1), R::kUser);
  EXPECT_EQ(enter(b, t1), R::kNone);
  EXPECT_EQ(enter(b, t1), R::kTenant);
  EXPECT_EQ(enter(c, t2), R::kNone);
  EXPECT_EQ(enter(d, t2), R::kNone);  // five open: the other five threads are the reserve
  EXPECT_EQ(enter(Uuid::New(), t3), R::kServer);
  EXPECT_EQ(gate.open(), 5);
  held.erase(held.begin());  // one of a's streams ends
  EXPECT_EQ(gate.open(), 4);
  EXPECT_EQ(enter(a, t1), R::kNone);
  held.clear();
  EXPECT_EQ(gate.open(), 0);
  EXPECT_EQ(enter(Uuid::New(), t3), R::kNone);
}
