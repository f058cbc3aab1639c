// The read-through cache of the guards and the operator reports: a value is
// kept for its time, a failed or refused read is not kept, one read per key
// runs at once (other keys are not held up), a stale value is answered while
// one background refresh runs, and Forget wins over a read under way.
#include "api/read_through_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "api/platform/report_cache.h"
#include "support/timing.h"

using namespace vostrel;
using namespace vostrel::api;
using namespace vostrel::api::platform;
using namespace std::chrono_literals;

namespace {

const Context kBg = Context::Background();

std::string body(const Result<ReportAnswer>& a) { return a ? a->body : "error: " + a.error().message(); }

// Waits (bounded) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(5s);
       std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace

TEST(ReadThroughCache, KeptForItsTimeAndFailuresAreNotKept) {
  SteadyTime now{};
  ReadThroughCache<int, std::string>::Options o;
  o.ttl = 5s;
  o.now = [&] { return now; };
  ReadThroughCache<int, std::string> c(o);
  int reads = 0;
  bool fail = true;
  auto read = [&](const Context&) -> Result<std::string> {
    ++reads;
    if (fail) return Fail("down");
    return "v" + std::to_string(reads);
  };
  EXPECT_FALSE(c.Get(kBg, 1, read));
  fail = false;
  EXPECT_EQ(*c.Get(kBg, 1, read), "v2");  // the failure was not kept
  now += 4999ms;
  EXPECT_EQ(*c.Get(kBg, 1, read), "v2");
  EXPECT_EQ(c.Known(1), "v2");
  EXPECT_EQ(*c.Get(kBg, 2, read), "v3");  // keys are separate
  now += 1ms;                             // 5 s after the read: expired, and no stale time
  EXPECT_FALSE(c.Known(1));
  EXPECT_EQ(*c.Get(kBg, 1, read), "v4");
  c.Forget(1);
  EXPECT_EQ(*c.Get(kBg, 1, read), "v5");
  EXPECT_EQ(reads, 5);
}

TEST(ReadThroughCache, AnIncompleteReportIsAnsweredButNotKept) {
  SteadyTime now{};
  ReportCache c(ReportCacheOptions(5s, [&] { return now; }));
  int computed = 0;
  bool whole = false;
  auto make = [&](const Context&) -> Result<ReportAnswer> {
    return ReportAnswer{"v" + std::to_string(++computed), whole};
  };
  EXPECT_EQ(body(c.Get(kBg, "overview/30", make)), "v1");
  EXPECT_EQ(body(c.Get(kBg, "overview/30", make)), "v2");  // the failed section is tried again
  whole = true;
  EXPECT_EQ(body(c.Get(kBg, "overview/30", make)), "v3");
  EXPECT_EQ(body(c.Get(kBg, "overview/30", make)), "v3");
}

TEST(ReadThroughCache, ConcurrentMissesOfOneKeyReadOnceOtherKeysGoOn) {
  ReadThroughCache<std::string, std::string> c(1h);
  std::atomic<int> reads{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto slow = [&](const Context&) -> Result<std::string> {
    ++reads;
    released.wait();  // a slow query: the others arrive meanwhile
    return std::string("content");
  };
  std::vector<std::thread> th;
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i) th.emplace_back([&, i] { got[i] = *c.Get(kBg, "content", slow); });
  ASSERT_TRUE(eventually([&] { return reads.load() == 1; }));
  // Another key is answered while "content" is still being read.
  EXPECT_EQ(*c.Get(kBg, "plays/30", [](const Context&) -> Result<std::string> { return std::string("plays"); }),
            "plays");
  release.set_value();
  for (auto& t : th) t.join();
  EXPECT_EQ(reads.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "content");
}

TEST(ReadThroughCache, AWaiterWhoseContextEndsGivesUp) {
  ReadThroughCache<int, int> c(1h);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading{false};
  std::thread first([&] {
    (void)c.Get(kBg, 1, [&](const Context&) -> Result<int> {
      reading = true;
      released.wait();
      return 7;
    });
  });
  ASSERT_TRUE(eventually([&] { return reading.load(); }));
  auto [ctx, cancel] = kBg.WithTimeout(50ms);
  auto got = c.Get(ctx, 1, [](const Context&) -> Result<int> { return 8; });
  EXPECT_FALSE(got);
  release.set_value();
  first.join();
  EXPECT_EQ(*c.Get(kBg, 1, [](const Context&) -> Result<int> { return 9; }), 7);
}

TEST(ReadThroughCache, StaleAnswersWhileOneRefreshRunsThenWaitsPastStale) {
  std::atomic<int64_t> ms{0};
  auto clock = [&] { return SteadyTime{} + std::chrono::milliseconds(ms.load()); };
  auto c = std::make_unique<ReportCache>(ReportCacheOptions(5s, clock));
  std::atomic<int> computed{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hold{false};
  auto make = [&](const Context&) -> Result<ReportAnswer> {
    int n = ++computed;
    if (hold) released.wait();
    return ReportAnswer{"v" + std::to_string(n), true};
  };
  EXPECT_EQ(body(c->Get(kBg, "plays/30", make)), "v1");
  hold = true;
  ms = 5000;  // expired, within the stale time: v1 at once, one refresh starts
  EXPECT_EQ(body(c->Get(kBg, "plays/30", make)), "v1");
  EXPECT_EQ(body(c->Get(kBg, "plays/30", make)), "v1");
  ASSERT_TRUE(eventually([&] { return computed.load() == 2; }));
  EXPECT_EQ(computed.load(), 2);  // one refresh, however many requests
  release.set_value();
  ASSERT_TRUE(eventually([&] { return body(c->Get(kBg, "plays/30", make)) == "v2"; }));
  hold = false;
  // Past ttl + stale after v2 (read at 5 s): the request computes itself.
  ms = 5000 + 5000 + std::chrono::duration_cast<std::chrono::milliseconds>(kReportStale).count();
  EXPECT_EQ(body(c->Get(kBg, "plays/30", make)), "v3");
  EXPECT_EQ(computed.load(), 3);
  c.reset();  // no refresh left running
}

TEST(ReadThroughCache, ARefreshThatFailsKeepsTheStaleAnswer) {
  std::atomic<int64_t> ms{0};
  auto clock = [&] { return SteadyTime{} + std::chrono::milliseconds(ms.load()); };
  ReportCache c(ReportCacheOptions(5s, clock));
  std::atomic<int> computed{0};
  EXPECT_EQ(body(c.Get(kBg, "k",
                       [](const Context&) -> Result<ReportAnswer> {
                         return ReportAnswer{"old", true};
                       })),
            "old");
  ms = 6000;
  auto incomplete = [&](const Context&) -> Result<ReportAnswer> {
    ++computed;
    return ReportAnswer{"partial", false};
  };
  EXPECT_EQ(body(c.Get(kBg, "k", incomplete)), "old");
  // The failed refresh kept nothing, so a later request starts another.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(body(c.Get(kBg, "k", incomplete)), "old");
    return computed.load() >= 2;
  }));
}

TEST(ReadThroughCache, DestructionCancelsARunningRefreshAndWaitsForIt) {
  std::atomic<int64_t> ms{0};
  auto clock = [&] { return SteadyTime{} + std::chrono::milliseconds(ms.load()); };
  auto c = std::make_unique<ReportCache>(ReportCacheOptions(5s, clock));
  EXPECT_EQ(body(c->Get(kBg, "k",
                        [](const Context&) -> Result<ReportAnswer> {
                          return ReportAnswer{"old", true};
                        })),
            "old");
  ms = 6000;
  std::atomic<bool> started{false}, ended{false};
  EXPECT_EQ(body(c->Get(kBg, "k",
                        [&](const Context& ctx) -> Result<ReportAnswer> {
                          started = true;
                          bool slept = ctx.Sleep(1h);
                          ended = true;
                          if (slept) return ReportAnswer{"late", true};
                          return Fail(ctx.ErrOr());
                        })),
            "old");
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  c.reset();
  EXPECT_TRUE(ended.load());
}
