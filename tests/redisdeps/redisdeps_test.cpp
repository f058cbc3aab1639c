// Packages that keep their state in Redis: the rate limiter, refresh tokens,
// the job queue and the progress channel, against a real server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "auth/refresh.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "ratelimit/ratelimit.h"
#include "redis/redis.h"
#include "support/testdb.h"
#include "support/timing.h"

using namespace vostrel;
using namespace std::chrono_literals;

namespace {
std::shared_ptr<redis::Client> rdb;
std::string base_url;  // rdb's server and database, without the channel prefix

// A database of this process's own, flushed, taken on the first test that
// needs one: every process of this binary runs this file's setup, whatever
// group it runs, and a fixed number was flushed under a running test by the
// groups started beside it.
bool haveRedis() {
  static const bool ok = [] {
    const char* url = std::getenv("VOSTREL_REDIS_URL");
    if (!url) return false;
    auto n = testsupport::TakeRedisDB(url);
    if (!n) return false;
    base_url = testsupport::WithRedisDB(url, *n);
    // Pub/sub ignores the database: channels of our own.
    auto c = redis::Connect(Context::Background(),
                            testsupport::WithChannelPrefix(base_url, "redisdeps-" + std::to_string(getpid()) + ":"));
    if (!c) return false;
    rdb = *c;
    (void)rdb->Do(Context::Background(), {"FLUSHDB"});
    return true;
  }();
  return ok;
}

#define NEED_REDIS() \
  if (!haveRedis()) GTEST_SKIP() << "VOSTREL_REDIS_URL not set"
}  // namespace

TEST(RateLimit, FixedWindow) {
  NEED_REDIS();
  auto ctx = Context::Background();
  ratelimit::Limiter l(rdb);
  auto key = ratelimit::Key({"login", "ip", "10.0.0.1"});
  EXPECT_EQ(key, "login:ip:10.0.0.1");
  EXPECT_EQ(ratelimit::Key({"solo"}), "solo");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.Allow(ctx, key, 3, 60s)) << i;
  EXPECT_FALSE(l.Allow(ctx, key, 3, 60s));
  auto ttl = rdb->Do(ctx, {"TTL", "vostrel:rl:" + key});
  ASSERT_TRUE(ttl.has_value());
  EXPECT_GT(*ttl->Int(), 50);  // the window's expiry was set with the first hit
  // A window ends with its key.
  EXPECT_TRUE(l.Allow(ctx, "short", 1, 1s));
  EXPECT_FALSE(l.Allow(ctx, "short", 1, 1s));
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(l.Allow(ctx, "short", 1, 1s));
  EXPECT_FALSE(l.AllowN(ctx, "bulk", 5, 4, 60s));  // over at once, window still opened
  EXPECT_TRUE(l.AllowN(ctx, "zero", 0, 1, 60s));   // counts as one
  EXPECT_FALSE(l.AllowN(ctx, "zero", 0, 1, 60s));
  EXPECT_TRUE(ratelimit::Limiter(nullptr).Allow(ctx, "x", 0, 1s));
}

// A Redis outage once let every sign-in through: while Redis fails, the same
// windows are kept in the process.
TEST(RateLimit, LimitsHoldWhileRedisFails) {
  auto ctx = Context::Background();
  redis::Options dead;
  dead.port = 1;  // nothing listens there
  dead.dial_timeout = 200ms;
  ratelimit::Limiter l(redis::Client::New(dead));
  auto key = ratelimit::Key({"login", "ip", "10.9.9.9"});
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(l.Allow(ctx, key, 8, 60s)) << i;
  EXPECT_FALSE(l.Allow(ctx, key, 8, 60s));
  EXPECT_TRUE(l.Allow(ctx, ratelimit::Key({"login", "ip", "10.9.9.10"}), 8, 60s));  // other keys count apart
  EXPECT_FALSE(l.AllowN(ctx, "bulk", 5, 4, 60s));
  EXPECT_TRUE(l.Allow(ctx, "short", 1, 1s));
  EXPECT_FALSE(l.Allow(ctx, "short", 1, 1s));
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(l.Allow(ctx, "short", 1, 1s));  // the window ends as in Redis
}

// A window used up in Redis once reopened when Redis went away (429, then
// 200 during the outage): the process follows Redis's counts and goes on
// from them. The outage is this client's alone: its Redis user is deleted.
TEST(RateLimit, AWindowUsedUpBeforeAnOutageStaysUsedUpDuringIt) {
  NEED_REDIS();
  auto ctx = Context::Background();
  std::string user = "rl-outage-" + std::to_string(getpid()), pw = "pw-" + std::to_string(getpid());
  auto made = rdb->Do(ctx, {"ACL", "SETUSER", user, "on", ">" + pw, "~*", "&*", "+@all"});
  ASSERT_TRUE(made && !made->IsError());
  auto opts = redis::ParseURL(base_url);
  ASSERT_TRUE(opts);
  opts->username = user;
  opts->password = pw;
  opts->dial_timeout = 500ms;
  ratelimit::Limiter l(redis::Client::New(*opts));
  auto key = ratelimit::Key({"login", "id", "outage-" + std::to_string(getpid()) + "@example.com"});
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(l.Allow(ctx, key, 8, 60s)) << i;
  EXPECT_FALSE(l.Allow(ctx, key, 8, 60s));
  auto ttl = rdb->Do(ctx, {"TTL", "vostrel:rl:" + key});
  ASSERT_TRUE(ttl && ttl->Int() && *ttl->Int() > 0);  // counted in Redis, not only here

  auto gone = rdb->Do(ctx, {"ACL", "DELUSER", user});  // its connections close with it
  ASSERT_TRUE(gone && !gone->IsError());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(l.Allow(ctx, key, 8, 60s)) << i;
  // Another key starts where Redis left it too: nothing.
  auto other = ratelimit::Key({"login", "id", "fresh-" + std::to_string(getpid())});
  EXPECT_TRUE(l.Allow(ctx, other, 1, 60s));
  EXPECT_FALSE(l.Allow(ctx, other, 1, 60s));
}

TEST(Refresh, IssueValidateRotateRevoke) {
  NEED_REDIS();
  auto ctx = Context::Background();
  auth::RefreshStore rs(rdb, 720h);
  Uuid u = Uuid::New(), t = Uuid::New();
  auto tok = *rs.Issue(ctx, u, t);
  EXPECT_EQ(tok.size(), 46u);
  EXPECT_EQ(tok.substr(0, 3), "vr_");
  auto key = auth::RefreshStore::Key(tok);
  EXPECT_EQ(key.size(), 16u + 64u);
  auto owner = *rs.Validate(ctx, tok);
  EXPECT_EQ(owner.user, u);
  EXPECT_EQ(owner.tenant, t);
  EXPECT_EQ(std::string(auth::RefreshStore::RotateScript()).size(), 88u);

  auto next = *rs.Rotate(ctx, tok);
  EXPECT_TRUE(rs.Validate(ctx, tok).error().is(auth::kInvalidRefreshToken));
  EXPECT_TRUE(rs.Rotate(ctx, tok).error().is(auth::kInvalidRefreshToken));  // used once only
  EXPECT_EQ(rs.Validate(ctx, next)->user, u);
  EXPECT_TRUE(rs.Validate(ctx, "vr_never").error().is(auth::kInvalidRefreshToken));
  EXPECT_TRUE(rs.Revoke(ctx, "vr_never").has_value());

  ASSERT_TRUE(rdb->Set(ctx, auth::RefreshStore::Key("vr_bad"), "no-colon").has_value());
  EXPECT_FALSE(rs.Validate(ctx, "vr_bad").has_value());
  EXPECT_FALSE(rs.Rotate(ctx, "vr_bad").has_value());

  // Concurrent rotations of one token: exactly one wins.
  auto shared = *rs.Issue(ctx, u, t);
  std::atomic<int> wins{0};
  std::vector<std::thread> ths;
  for (int i = 0; i < 8; ++i)
    ths.emplace_back([&] {
      if (rs.Rotate(ctx, shared)) wins++;
    });
  for (auto& th : ths) th.join();
  EXPECT_EQ(wins.load(), 1);

  // A password change ends every token of the user, and only theirs.
  auto other = *rs.Issue(ctx, Uuid::New(), t);
  auto a = *rs.Issue(ctx, u, t), b = *rs.Issue(ctx, u, t);
  ASSERT_TRUE(rs.RevokeUser(ctx, u).has_value());
  EXPECT_FALSE(rs.Validate(ctx, a).has_value());
  EXPECT_FALSE(rs.Validate(ctx, b).has_value());
  EXPECT_FALSE(rs.Validate(ctx, next).has_value());
  EXPECT_TRUE(rs.Validate(ctx, other).has_value());
}

TEST(Queue, ClaimOrderAckAndGroups) {
  NEED_REDIS();
  auto ctx = Context::Background();
  (void)rdb->Do(ctx, {"DEL", queue::kStream});
  auto q = *queue::Queue::New(ctx, rdb);
  ASSERT_TRUE(queue::Queue::New(ctx, rdb).has_value());  // second start finds the group
  auto none = q->Claim(ctx, "c1", 100ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(q->Enqueue(ctx, "j1", "t", "a", "default").has_value());
  ASSERT_TRUE(q->Enqueue(ctx, "j2", "t", "a", "720p").has_value());
  auto claimed = q->Claim(ctx, "c1", 100ms);
  ASSERT_TRUE(claimed && claimed->has_value());
  auto first = **claimed;
  EXPECT_EQ(first.job_id, "j1");
  EXPECT_EQ(first.preset, "default");
  auto second = **q->Claim(ctx, "c2", 100ms);
  EXPECT_EQ(second.job_id, "j2");
  EXPECT_FALSE(q->Claim(ctx, "c3", 100ms)->has_value());  // pending entries go to nobody else
  EXPECT_TRUE(q->Ack(ctx, first.entry_id).has_value());
  EXPECT_TRUE(q->Ack(ctx, first.entry_id).has_value());
  EXPECT_EQ(*rdb->Do(ctx, {"XLEN", queue::kStream})->Int(), 2);
  // An entry without a preset field.
  ASSERT_TRUE(rdb->XAdd(ctx, queue::kStream, {{"job_id", "j3"}, {"tenant_id", "t"}, {"asset_id", "a"}}).has_value());
  auto third = **q->Claim(ctx, "c1", 100ms);
  EXPECT_EQ(third.job_id, "j3");
  EXPECT_EQ(third.preset, "");
}

TEST(Progress, FramesAndSubscriptions) {
  struct Case {
    const char* in;
    bool ok;
    int p;
    const char* s;
  } cases[] = {{R"({"p":55,"s":""})", true, 55, ""},
               {R"({"p":100,"s":"completed"})", true, 100, "completed"},
               {"73", true, 73, ""},
               {"{}", true, 0, ""},
               {R"({"p":"55"})", false, 0, ""},
               {R"({"p":1.5})", false, 0, ""},
               {"garbage", false, 0, ""}};
  for (auto& c : cases) {
    auto f = progress::DecodeFrame(c.in);
    EXPECT_EQ(f.has_value(), c.ok) << c.in;
    if (f) {
      EXPECT_EQ(f->first, c.p) << c.in;
      EXPECT_EQ(f->second, c.s) << c.in;
    }
  }
  EXPECT_EQ(progress::EncodeFrame(42, ""), R"({"p":42,"s":""})");

  NEED_REDIS();
  progress::RedisSubscriber ps(rdb);
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto one = *ps.Subscribe(ctx, "job-1");
  auto all = *ps.SubscribeAll(ctx);
  auto bg = Context::Background();
  ps.Publish(bg, "job-1", 42);
  // Another program on the same server (another test binary), publishing
  // under today's names or another prefix, is not heard.
  for (std::string other : {base_url, base_url + "?channel_prefix=elsewhere:"}) {
    auto c = redis::Connect(bg, other);
    ASSERT_TRUE(c) << other;
    progress::RedisSubscriber(*c).PublishStatus(bg, "job-9", 7, "");
    (*c)->Close();
  }
  ps.PublishStatus(bg, "job-2", 100, "completed");
  (void)rdb->Publish(bg, "vostrel:progress:", "{\"p\":1}");  // no job id: skipped
  auto u1 = one->RecvFor(bg, 5s);
  ASSERT_TRUE(u1.has_value());
  EXPECT_EQ(u1->job_id, "job-1");
  EXPECT_EQ(u1->percent, 42);
  auto a1 = all->RecvFor(bg, 5s), a2 = all->RecvFor(bg, 5s);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->job_id, "job-1");
  EXPECT_EQ(a2->job_id, "job-2");
  EXPECT_EQ(a2->status, "completed");
  EXPECT_FALSE(all->RecvFor(bg, 300ms).has_value());
  cancel();
  // Cancelling closes the channels.
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(5s);
       !(one->Closed() && all->Closed()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(one->Closed());
  EXPECT_TRUE(all->Closed());
}
