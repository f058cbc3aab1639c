// The operator reports' short cache: an answer is kept for its time and then
// computed again, an incomplete one is never kept, and concurrent misses of
// one key compute once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/platform/report_cache.h"

using namespace vostrel::api;
using namespace vostrel::api::platform;
using namespace std::chrono_literals;

TEST(ReportCache, KeptForItsTimeThenComputedAgain) {
  SteadyTime now{};
  ReportCache c(5s, [&] { return now; });
  int computed = 0;
  auto make = [&] { return ReportCache::Answer{"v" + std::to_string(++computed), true}; };
  EXPECT_EQ(c.Get("plays/30", make), "v1");
  now += 4999ms;
  EXPECT_EQ(c.Get("plays/30", make), "v1");
  EXPECT_EQ(c.Get("plays/7", make), "v2");  // keys are separate
  now += 1ms;                               // 5 s after the first: expired
  EXPECT_EQ(c.Get("plays/30", make), "v3");
  EXPECT_EQ(c.Get("plays/30", make), "v3");
  EXPECT_EQ(computed, 3);
}

TEST(ReportCache, AnIncompleteAnswerIsNotKept) {
  SteadyTime now{};
  ReportCache c(5s, [&] { return now; });
  int computed = 0;
  bool whole = false;
  auto make = [&] { return ReportCache::Answer{"v" + std::to_string(++computed), whole}; };
  EXPECT_EQ(c.Get("overview/30", make), "v1");
  EXPECT_EQ(c.Get("overview/30", make), "v2");  // the failed section is tried again
  whole = true;
  EXPECT_EQ(c.Get("overview/30", make), "v3");
  EXPECT_EQ(c.Get("overview/30", make), "v3");
}

TEST(ReportCache, ConcurrentMissesComputeOnce) {
  ReportCache c(1h);
  std::atomic<int> computed{0};
  std::vector<std::thread> th;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    th.emplace_back([&, i] {
      got[i] = c.Get("content", [&] {
        ++computed;
        std::this_thread::sleep_for(20ms);  // a slow query, so the others arrive meanwhile
        return ReportCache::Answer{"body", true};
      });
    });
  for (auto& t : th) t.join();
  EXPECT_EQ(computed.load(), 1);
  for (const auto& g : got) EXPECT_EQ(g, "body");
}
