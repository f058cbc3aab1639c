// The worker's heartbeat and throughput counters in a real Redis.
#include "telemetry/reporter.h"

#include <gtest/gtest.h>

#include <thread>

#include "redis/redis.h"
#include "support/testdb.h"
#include "support/timing.h"

// Own namespace: the file shares a unity batch with other suites.
namespace telemetry_reporter_test {

using namespace vostrel;
using namespace std::chrono_literals;

namespace {
Context bg() { return Context::Background(); }
Time at(int64_t unix) { return Time(std::chrono::seconds(unix)); }
}  // namespace

TEST(Reporter, HeartbeatRecordDefaultsAndRemoval) {
  VOSTREL_TEST_DB(db);
  auto rdb = *redis::Connect(bg(), db->RedisURL());
  // The reporters' clock lambdas capture this variable by reference, so assigning to it moves
  // their time without waiting.
  Time now = at(1700000000);
  telemetry::Reporter cpu(rdb, {.id = "host-1",
                                .hostname = "host",
                                .pid = 1,
                                .version = "1.0.1",
                                .encoder = "CPU (libx264)",
                                .gpu = false,
                                .interval = {},
                                .ttl = {},
                                .now = [&] { return now; }});
  // Empty interval and ttl options fall back to these defaults.
  EXPECT_EQ(cpu.Interval(), 15s);
  EXPECT_EQ(cpu.TTL(), 60s);
  now = at(1700000042);
  // The start time was taken at construction and stays at 1700000000, while beat follows the
  // argument, 42 seconds later. A false gpu is left out of the record.
  EXPECT_EQ(
      cpu.HeartbeatJSON(now),
      R"J({"id":"host-1","hostname":"host","pid":1,"version":"1.0.1","started_at":1700000000,"beat":1700000042,"encoder":"CPU (libx264)"})J");
  telemetry::Reporter gpu(rdb, {.id = "g",
                                .hostname = "h",
                                .pid = 2,
                                .version = "v",
                                .encoder = "",
                                .gpu = true,
                                .interval = {},
                                .ttl = {},
                                .now = [&] { return now; }});
  // This reporter was built after the clock moved, so both times are equal. The empty encoder is
  // left out and the true gpu is written.
  EXPECT_EQ(gpu.HeartbeatJSON(now),
            R"({"id":"g","hostname":"h","pid":2,"version":"v","started_at":1700000042,"beat":1700000042,"gpu":true})");

  ASSERT_TRUE(cpu.Beat(bg()));
  auto ttl = rdb->Do(bg(), {"TTL", "vostrel:worker:host-1"});
  ASSERT_TRUE(ttl && ttl->Int());
  // Redis counts the expiry down in real time, whatever the test clock says. The lower bound
  // leaves a few seconds for a slow run between the write and this read.
  EXPECT_GT(*ttl->Int(), 55);
  EXPECT_LE(*ttl->Int(), 60);

  // Run beats at once and deletes the key when its context ends.
  telemetry::Reporter live(rdb, {.id = "live",
                                 .hostname = "h",
                                 .pid = 3,
                                 .version = "v",
                                 .encoder = "e",
                                 .gpu = false,
                                 .interval = 1s,
                                 .ttl = 5s,
                                 .now = {}});
  auto [ctx, cancel] = bg().WithCancel();
  // The context is copied into the thread under a new name; the reporter is captured by reference,
  // so the thread must be joined before live goes out of scope.
  std::thread t([&, c = ctx] { live.Run(c, nullptr); });
  // Polls until the first beat has landed, since the thread may start late. Running out of time is
  // not an error here; the expectation after the loop reports it.
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(5s);
       !*rdb->Get(bg(), "vostrel:worker:live") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rdb->Get(bg(), "vostrel:worker:live")->has_value());
  cancel();
  // Joining first means Run has returned, so its delete is done before the key is looked up. With
  // a 5 second ttl, a key gone this soon was removed and did not just expire.
  t.join();
  EXPECT_FALSE(rdb->Get(bg(), "vostrel:worker:live")->has_value());
}

TEST(Reporter, CompletionsCountPerMinute) {
  VOSTREL_TEST_DB(db);
  auto rdb = *redis::Connect(bg(), db->RedisURL());
  // Buckets are Unix seconds divided by 60, rounded down. Minute 28333333 starts at 1699999980, so
  // this is its second 30 and 1700000019 its second 39; 1700000040 is exactly the start of
  // 28333334.
  Time now = at(1700000010);  // minute 28333333
  telemetry::Reporter r(rdb, {.id = "c",
                              .hostname = "h",
                              .pid = 1,
                              .version = "v",
                              .encoder = "",
                              .gpu = false,
                              .interval = {},
                              .ttl = {},
                              .now = [&] { return now; }});
  (void)rdb->Del(bg(), {"vostrel:throughput:28333333", "vostrel:throughput:28333334"});
  ASSERT_TRUE(r.RecordCompletion(bg()));
  now = at(1700000019);
  ASSERT_TRUE(r.RecordCompletion(bg()));
  now = at(1700000040);  // the next minute
  ASSERT_TRUE(r.RecordCompletion(bg()));
  // Two completions fell in the first minute and one in the second. Redis returns counters as
  // text, hence the string comparison.
  EXPECT_EQ(*rdb->Get(bg(), "vostrel:throughput:28333333"), std::optional<std::string>("2"));
  EXPECT_EQ(*rdb->Get(bg(), "vostrel:throughput:28333334"), std::optional<std::string>("1"));
  auto ttl = rdb->Do(bg(), {"TTL", "vostrel:throughput:28333334"});
  ASSERT_TRUE(ttl && ttl->Int());
  // A bucket lives 720 seconds, or 12 minutes, longer than the ten-minute window of the telemetry
  // snapshot. The 20 seconds of slack allow for a slow run.
  EXPECT_GT(*ttl->Int(), 700);
  EXPECT_LE(*ttl->Int(), 720);
}

}  // namespace telemetry_reporter_test
