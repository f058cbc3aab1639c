// The worker telemetry snapshot over a real Redis.
#include <gtest/gtest.h>

#include "queue/queue.h"
#include "redis/redis.h"
#include "support/testdb.h"
#include "telemetry/telemetry.h"

using namespace vostrel;

TEST(Telemetry, MinuteBuckets) {
  EXPECT_EQ(telemetry::MinuteBucket(120), "2");
  EXPECT_EQ(telemetry::MinuteBucket(179), "2");
  EXPECT_EQ(telemetry::MinuteBucket(180), "3");
}

TEST(Telemetry, SnapshotOfWorkersQueueAndThroughput) {
  auto t = testsupport::Shared();
  if (!t) GTEST_SKIP() << t.error().message();
  auto ctx = Context::Background();
  auto rdb = redis::Connect(ctx, (*t)->RedisURL());
  ASSERT_TRUE(rdb) << rdb.error().message();
  auto& r = **rdb;
  ASSERT_TRUE(r.Do(ctx, {"FLUSHDB"}));
  static constexpr int64_t now = 1'700'000'000;  // fixed clock
  telemetry::Reader reader(*rdb, [] { return Time(std::chrono::seconds(now)); });

  // Nothing there, not even the consumer group: an empty snapshot, no error.
  auto empty = reader.Take(ctx);
  ASSERT_TRUE(empty) << empty.error().message();
  std::string js;
  empty->AppendJSON(js);
  EXPECT_EQ(js, R"({"workers":[],"active_count":0,"queue_depth":0,"pending":0,"jobs_last_min":0,"jobs_per_min":0,"window_minutes":10})");

  ASSERT_TRUE(r.Set(ctx, "vostrel:worker:w-b", R"({"id":"w-b","hostname":"h","pid":7,"version":"1","started_at":100,"beat":160})"));
  ASSERT_TRUE(r.Set(ctx, "vostrel:worker:w-a", R"({"id":"w-a","hostname":"h","pid":8,"version":"1","started_at":100,"beat":160,"encoder":"x264","gpu":true})"));
  ASSERT_TRUE(r.Set(ctx, "vostrel:worker:w-c", R"({"id":"w-c","started_at":200})"));
  ASSERT_TRUE(r.Set(ctx, "vostrel:worker:junk", "not json"));
  auto q = queue::Queue::New(ctx, *rdb);
  ASSERT_TRUE(q);
  ASSERT_TRUE((*q)->Enqueue(ctx, "j1", "t", "a", "default"));
  ASSERT_TRUE((*q)->Enqueue(ctx, "j2", "t", "a", "default"));
  ASSERT_TRUE((*q)->Claim(ctx, "c1", std::chrono::milliseconds(100)));
  ASSERT_TRUE(r.Set(ctx, "vostrel:throughput:" + telemetry::MinuteBucket(now), "4"));
  ASSERT_TRUE(r.Set(ctx, "vostrel:throughput:" + telemetry::MinuteBucket(now - 60), "6"));

  auto s = reader.Take(ctx);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->Workers.size(), 3u);
  EXPECT_EQ(s->Workers[0].ID, "w-c");  // started last
  EXPECT_EQ(s->Workers[1].ID, "w-a");  // same start: by id
  EXPECT_EQ(s->Workers[2].ID, "w-b");
  EXPECT_EQ(s->ActiveCount, 3);
  EXPECT_EQ(s->QueueDepth, 2);
  EXPECT_EQ(s->Pending, 1);
  EXPECT_EQ(s->JobsLastMin, 6);
  EXPECT_DOUBLE_EQ(s->JobsPerMin, 1.0);
  std::string w;
  s->Workers[2].AppendJSON(w);
  EXPECT_EQ(w, R"({"id":"w-b","hostname":"h","pid":7,"version":"1","started_at":"1970-01-01T00:01:40Z","last_heartbeat":"1970-01-01T00:02:40Z"})");
  w.clear();
  s->Workers[1].AppendJSON(w);
  EXPECT_NE(w.find(R"("encoder":"x264","gpu":true)"), std::string::npos) << w;
}
