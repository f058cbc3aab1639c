// The worker telemetry snapshot over a real Redis.
#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "queue/queue.h"
#include "redis/redis.h"
#include "support/testdb.h"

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
  EXPECT_EQ(
      js,
      R"({"workers":[],"active_count":0,"queue_depth":0,"pending":0,"jobs_last_min":0,"jobs_per_min":0,"window_minutes":10})");

  ASSERT_TRUE(r.Set(ctx, "vostrel:worker:w-b",
                    R"({"id":"w-b","hostname":"h","pid":7,"version":"1","started_at":100,"beat":160})"));
  ASSERT_TRUE(r.Set(
      ctx, "vostrel:worker:w-a",
      R"({"id":"w-a","hostname":"h","pid":8,"version":"1","started_at":100,"beat":160,"encoder":"x264","gpu":true})"));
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
  ASSERT_EQ(s->workers.size(), 3u);
  EXPECT_EQ(s->workers[0].id, "w-c");  // started last
  EXPECT_EQ(s->workers[1].id, "w-a");  // same start: by id
  EXPECT_EQ(s->workers[2].id, "w-b");
  EXPECT_EQ(s->active_count, 3);
  EXPECT_EQ(s->queue_depth, 1);  // j2 waits; j1 is with c1
  EXPECT_EQ(s->pending, 1);
  EXPECT_EQ(s->jobs_last_min, 6);
  EXPECT_DOUBLE_EQ(s->jobs_per_min, 1.0);
  std::string w;
  s->workers[2].AppendJSON(w);
  EXPECT_EQ(
      w,
      R"({"id":"w-b","hostname":"h","pid":7,"version":"1","started_at":"1970-01-01T00:01:40Z","last_heartbeat":"1970-01-01T00:02:40Z"})");
  w.clear();
  s->workers[1].AppendJSON(w);
  EXPECT_NE(w.find(R"("encoder":"x264","gpu":true)"), std::string::npos) << w;

  // Finished jobs stay in the stream: they count neither as waiting nor as
  // under way.
  auto j1 = (*q)->Claim(ctx, "c1", std::chrono::milliseconds(100));
  ASSERT_TRUE(j1 && *j1);
  ASSERT_TRUE((*q)->Ack(ctx, (*j1)->entry_id));
  ASSERT_TRUE((*q)->Enqueue(ctx, "j3", "t", "a", "default"));
  s = reader.Take(ctx);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->queue_depth, 1);  // j3
  EXPECT_EQ(s->pending, 1);      // the first claim, never acknowledged
  auto len = r.Do(ctx, {"XLEN", queue::kStream});
  ASSERT_TRUE(len && len->Int());
  EXPECT_EQ(*len->Int(), 3);
}

// The group's lag is what Redis counts; the undelivered tail is the same
// figure where Redis cannot give one.
TEST(Queue, WaitingCountsUndeliveredEntries) {
  auto t = testsupport::Shared();
  if (!t) GTEST_SKIP() << t.error().message();
  auto ctx = Context::Background();
  auto rdb = redis::Connect(ctx, (*t)->RedisURL());
  ASSERT_TRUE(rdb) << rdb.error().message();
  auto& r = **rdb;
  ASSERT_TRUE(r.Do(ctx, {"FLUSHDB"}));
  EXPECT_FALSE(queue::Waiting(ctx, r));  // no stream, no group
  auto q = queue::Queue::New(ctx, *rdb);
  ASSERT_TRUE(q);
  auto none = queue::Waiting(ctx, r);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE((*q)->Enqueue(ctx, "j" + std::to_string(i), "t", "a", "default"));
  auto first = (*q)->Claim(ctx, "c", std::chrono::milliseconds(100));
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE((*q)->Ack(ctx, (*first)->entry_id));
  auto n = queue::Waiting(ctx, r);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3);
  // A deleted entry leaves Redis unable to give a lag: the tail is counted.
  auto added = r.Do(ctx, {"XADD", queue::kStream, "*", "job_id", "gone"});
  ASSERT_TRUE(added && added->Str());
  ASSERT_TRUE(r.Do(ctx, {"XDEL", queue::kStream, *added->Str()}));
  ASSERT_TRUE((*q)->Enqueue(ctx, "j4", "t", "a", "default"));
  n = queue::Waiting(ctx, r);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 4);
}
