// The Redis client against a real server (the binary's own database number).
#include "redis/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/testdb.h"

namespace vostrel::db_redis_test {
namespace {

// Drives the client's public calls against a live server and checks replies, error texts and what
// state the server is left in. Most cases take a test database, connect to its URL through a
// client of their own and clear the keys they are about to use, so counts start from a known
// state. Within a case the steps build on each other: later expectations depend on the keys,
// pending entries or subscriptions left by earlier ones.
const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// EXPECT_TRUE records a failed connect but does not end the test, so the result can be null and
// callers must assert on it before using it.
std::shared_ptr<redis::Client> client(testsupport::TestDB* t) {
  auto c = redis::Connect(bg(), t->RedisURL());
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

TEST(RedisConnect, FailuresAreWrapped) {
  auto env = testsupport::GetEnv();
  if (!env) GTEST_SKIP() << env.error().message();
  auto a = redis::Connect(bg(), "localhost:6379");
  ASSERT_FALSE(a);
  // With a start position of 0, rfind can match only at index 0, so comparing with 0 is a prefix
  // test; the tail of the message stays free to vary.
  EXPECT_EQ(a.error().message().rfind("redis: parse url: ", 0), 0u) << a.error().message();
  auto b = redis::Connect(bg(), "memcached://127.0.0.1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "redis: parse url: invalid URL scheme: \"memcached\"");
  // This URL parses, so the failure has to come from the dial; it relies on nothing listening on
  // port 1.
  auto c = redis::Connect(bg(), "redis://127.0.0.1:1/0");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("redis: ping: dial 127.0.0.1:1: ", 0), 0u) << c.error().message();
  // A wrong password is refused at ping too.
  auto d = redis::Connect(bg(), testsupport::WithRedisDB(env->redis_url, 0).replace(8, 0, ":wrong@"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message().rfind("redis: ping: ", 0), 0u) << d.error().message();
}

TEST(Redis, KeysCountersAndExpiry) {
  VOSTREL_TEST_DB(t);
  auto r = client(t);
  ASSERT_TRUE(r);
  // A leftover k:n would shift the counter values expected below.
  ASSERT_TRUE(r->Del(bg(), {"k:a", "k:n", "k:ttl"}));
  EXPECT_EQ(*r->Get(bg(), "k:missing"), std::nullopt);
  // The explicit length 7 keeps the bytes after the NUL; built from the literal alone, the string
  // would end at "bin".
  ASSERT_TRUE(r->Set(bg(), "k:a", std::string("bin\0ary", 7)));
  EXPECT_EQ(*r->Get(bg(), "k:a"), std::string("bin\0ary", 7));
  ASSERT_TRUE(r->Set(bg(), "k:ttl", "v", std::chrono::seconds(100)));
  auto ttl = r->Do(bg(), {"TTL", "k:ttl"});
  ASSERT_TRUE(ttl);
  ASSERT_TRUE(ttl->Int());
  // The margin below 100 allows for time passing between SET and TTL.
  EXPECT_GT(*ttl->Int(), 90);
  // A missing key counts as 0, so this gives 1 and the next call 1 + 41 = 42.
  EXPECT_EQ(*r->Incr(bg(), "k:n"), 1);
  EXPECT_EQ(*r->IncrBy(bg(), "k:n", 41), 42);
  EXPECT_EQ(*r->Expire(bg(), "k:n", std::chrono::seconds(60)), true);
  EXPECT_EQ(*r->Expire(bg(), "k:none", std::chrono::seconds(60)), false);
  // Only keys that existed are counted, hence 2 for three names. k:ttl is left out because its
  // non-numeric "v" provokes the INCR error below.
  EXPECT_EQ(*r->Del(bg(), {"k:a", "k:n", "k:none"}), 2);
  // A server error is a reply for Do and an error for the helpers.
  auto wrong = r->Do(bg(), {"INCR", "k:ttl"});
  ASSERT_TRUE(wrong);
  ASSERT_TRUE(wrong->IsError());
  EXPECT_EQ(wrong->Err()->message.rfind("ERR value is not an integer", 0), 0u);
  auto wrong2 = r->Incr(bg(), "k:ttl");
  ASSERT_FALSE(wrong2);
  EXPECT_EQ(wrong2.error().message().rfind("ERR value is not an integer", 0), 0u);
}

TEST(Redis, SmallPoolUnderConcurrency) {
  VOSTREL_TEST_DB(t);
  std::string url = t->RedisURL();
  // The URL may already carry a query string, so the separator depends on whether it has a '?'.
  url += (url.find('?') == std::string::npos ? "?" : "&") + std::string("pool_size=2");
  auto c = redis::Connect(bg(), url);
  ASSERT_TRUE(c) << c.error().message();
  auto r = *c;
  ASSERT_TRUE(r->Del(bg(), {"k:concurrent"}));
  constexpr int kThreads = 8, kOps = 100;
  // Workers only count failures; the check waits until all of them are joined. Eight threads share
  // two connections, so calls have to wait their turn rather than fail.
  std::atomic<int> failed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      for (int n = 0; n < kOps; ++n)
        if (!r->Incr(bg(), "k:concurrent")) ++failed;
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Get returns text, so the total of 8 * 100 is compared as "800"; a lost or repeated increment
  // would change it.
  EXPECT_EQ(*r->Get(bg(), "k:concurrent"), std::to_string(kThreads * kOps));
}

TEST(Redis, ScriptsFallBackToTheirText) {
  VOSTREL_TEST_DB(t);
  auto r = client(t);
  ASSERT_TRUE(r);
  // Emptying the server's script cache makes the first Run meet an unknown hash, which forces the
  // fallback.
  ASSERT_TRUE(r->Do(bg(), {"SCRIPT", "FLUSH"}));
  ASSERT_TRUE(r->Del(bg(), {"k:script"}));
  redis::Script s("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  EXPECT_EQ(s.Sha().size(), 40u);
  auto first = r->Run(bg(), s, {"k:script"}, {"5"});  // NOSCRIPT, then EVAL
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Int()) << (first->IsError() ? first->Err()->message : "");
  EXPECT_EQ(*first->Int(), 5);
  // SCRIPT EXISTS answers with one 0 or 1 per hash; the 1 shows that the fallback left the script
  // cached for the next Run.
  auto known = r->Do(bg(), {"SCRIPT", "EXISTS", s.Sha()});
  ASSERT_TRUE(known && known->Array());
  EXPECT_EQ(*(*known->Array())[0].Int(), 1);
  auto second = r->Run(bg(), s, {"k:script"}, {"2"});
  ASSERT_TRUE(second && second->Int());
  // 5 + 2 = 7, so each Run applied its increment exactly once.
  EXPECT_EQ(*second->Int(), 7);
}

TEST(Redis, StreamsWithConsumerGroups) {
  VOSTREL_TEST_DB(t);
  auto r = client(t);
  ASSERT_TRUE(r);
  const std::string st = "s:jobs";
  ASSERT_TRUE(r->Del(bg(), {st}));
  // The stream was just deleted, so creating the group must also work without an existing stream.
  // Start id "0" makes the group deliver entries from the beginning.
  ASSERT_TRUE(r->XGroupCreate(bg(), st, "workers", "0"));
  ASSERT_TRUE(r->XGroupCreate(bg(), st, "workers", "0"));  // exists already: fine
  auto id = r->XAdd(bg(), st, {{"job_id", "j1"}, {"preset", "default"}});
  ASSERT_TRUE(id) << id.error().message();
  // Reading without acknowledging leaves the entry pending for w1, which the reclaim below needs.
  auto got = r->XReadGroup(bg(), "workers", "w1", st, 10, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, *id);
  EXPECT_EQ((*got)[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"job_id", "j1"}, {"preset", "default"}}));
  // Nothing new: a short block comes back empty.
  auto empty = r->XReadGroup(bg(), "workers", "w1", st, 10, std::chrono::milliseconds(50));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
  // Another consumer reclaims the pending entry.
  auto claim = r->XAutoClaim(bg(), st, "workers", "w2", std::chrono::milliseconds(0), "0-0", 10);
  // A minimum idle time of 0 makes the entry claimable at once, and "0-0" starts the scan at the
  // beginning of the pending list.
  ASSERT_TRUE(claim) << claim.error().message();
  ASSERT_EQ(claim->messages.size(), 1u);
  EXPECT_EQ(claim->messages[0].id, *id);
  EXPECT_EQ(*r->XAck(bg(), st, "workers", {*id}), 1);
  // The first acknowledgement removed the pending entry, so repeating it counts 0.
  EXPECT_EQ(*r->XAck(bg(), st, "workers", {*id}), 0);

  // A blocking read ends when its context does, and the pool is unharmed.
  auto [ctx, cancel] = bg().WithCancel();
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto blocked = r->XReadGroup(ctx, "workers", "w1", st, 1, std::chrono::milliseconds(20000));
  // Join before any ASSERT: a fatal assertion returns from the test, and destroying a joinable
  // std::thread terminates the process.
  stopper.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(kCanceled));
  // The cancel comes after about 100 ms and the block would last 20 s, so finishing within 3 s
  // shows the context ended the read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // A blocked read is woken by a new entry.
  std::thread adder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)r->XAdd(bg(), st, {{"job_id", "j2"}});
  });
  // The 5 s block outlasts the adder's 100 ms delay. A cancelled read still waiting on the server
  // as w1 could take j2 instead of this one.
  auto woke = r->XReadGroup(bg(), "workers", "w1", st, 1, std::chrono::milliseconds(5000));
  adder.join();
  ASSERT_TRUE(woke) << woke.error().message();
  ASSERT_EQ(woke->size(), 1u);
  EXPECT_EQ((*woke)[0].fields[0].second, "j2");
}

TEST(Redis, PublishAndSubscribe) {
  VOSTREL_TEST_DB(t);
  auto r = client(t);
  ASSERT_TRUE(r);
  // Channels are server-wide: name them after this binary's database.
  const std::string ch = "vostrel:test:" + t->Name() + ":progress";
  auto sub = r->Subscribe(bg(), {ch});
  ASSERT_TRUE(sub) << sub.error().message();
  // Publish returns the number of receivers; 1 shows the subscription was already active when
  // Subscribe returned.
  EXPECT_EQ(*r->Publish(bg(), ch, "10%"), 1);
  auto m = (*sub)->Receive(bg());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->channel, ch);
  EXPECT_EQ(m->payload, "10%");
  // A Receive that times out leaves the subscription usable.
  auto [ctx, cancel] = bg().WithTimeout(std::chrono::milliseconds(50));
  auto none = (*sub)->Receive(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kDeadlineExceeded));
  EXPECT_EQ(*r->Publish(bg(), ch, "20%"), 1);
  auto m2 = (*sub)->Receive(bg());
  ASSERT_TRUE(m2) << m2.error().message();
  EXPECT_EQ(m2->payload, "20%");
  // Patterns give the channel and the pattern.
  auto psub = r->PSubscribe(bg(), {"vostrel:test:" + t->Name() + ":*"});
  ASSERT_TRUE(psub) << psub.error().message();
  // The plain subscription and the pattern both match this channel, so the message is delivered
  // twice.
  EXPECT_EQ(*r->Publish(bg(), ch, "30%"), 2);
  auto pm = (*psub)->Receive(bg());
  ASSERT_TRUE(pm) << pm.error().message();
  EXPECT_EQ(pm->channel, ch);
  EXPECT_EQ(pm->pattern, "vostrel:test:" + t->Name() + ":*");
  EXPECT_EQ(pm->payload, "30%");
  (*psub)->Close();
  (*sub)->Close();
  // Subscribers gone: nobody receives.
  for (int i = 0; i < 50; ++i) {
    // The server may notice the closed connections a little later, so this polls up to 50 times
    // with 10 ms pauses before the final check.
    auto n = r->Publish(bg(), ch, "x");
    if (n && *n == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(*r->Publish(bg(), ch, "x"), 0);
}

}  // namespace
}  // namespace vostrel::db_redis_test
