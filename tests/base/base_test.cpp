/*
 * Exercises error wrapping and propagation, cancellable contexts, id generation and parsing, and a
 * bounded channel through their public calls. Contexts form a tree: ending one ends those derived
 * from it, wakes their sleeps and runs callbacks still registered on them, while parents and
 * siblings go on. The channel test builds on this, using a context with a timeout to end a receive
 * that would otherwise wait. The tests share no state with each other, but some depend on real
 * time, threads or a forked process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

using namespace vostrel;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsIdentityAndChain) {
  // The error is given the address of this kind, so static storage keeps it valid for as long as
  // the error or a wrapped copy is used.
  static constexpr ErrorKind kMine{"mine"};
  Error e = Error("no rows in result set", &kMine).set_sqlstate("02000");
  Error w = e.wrap("db: query").wrap("store: load");
  EXPECT_EQ(w.message(), "store: load: db: query: no rows in result set");
  EXPECT_TRUE(w.is(kMine));
  EXPECT_EQ(w.sqlstate(), "02000");
}

static Result<int> half(int v) {
  if (v % 2) return Fail("odd");
  return v / 2;
}
// Either step may end the function: 8 gives 4 and then 2, while 6 gives 3, and halving 3 fails
// with "odd", which the macro returns unchanged.
static Result<int> quarter(int v) {
  VOSTREL_ASSIGN(int h, half(v));
  VOSTREL_ASSIGN(int q, half(h));
  return q;
}

TEST(Error, TryAndAssignPropagate) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, child_cancel] = parent.WithCancel();
  struct Key {};
  auto valued = child.WithValue<Key>(42);
  std::atomic<int> fired{0};
  // The handle has to stay in scope, since destroying it withdraws the callback.
  auto reg = valued.OnDone([&] { fired++; });
  EXPECT_FALSE(valued.Done());
  const int* got = valued.Value<Key, int>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 42);
  // The callback count is checked right after this without waiting, so callbacks must have run by
  // the time cancel returns.
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(valued.Err()->is(kCanceled));
  EXPECT_EQ(fired.load(), 1);
  // Late registration fires at once.
  auto reg2 = valued.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
  // The child already ended through its parent; ending it again must not run the callbacks a
  // second time.
  child_cancel();
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsSleepAndReportsKind) {
  auto [ctx, cancel] = Context::Background().WithTimeout(50ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.Sleep(5s));
  // The wide gap between 50ms and 2s tolerates a slow machine yet still proves that the 5s sleep
  // was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(ctx.Err()->is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // A child cannot outlive its parent's deadline.
  auto [child, c2] = ctx.WithTimeout(1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Context::Background().Sleep(1ms));
}

TEST(Context, UnregisteredCallbackDoesNotFire) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  bool fired = false;
  {
    // The registration ends with this block, before the cancel below.
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  cancel();
  EXPECT_FALSE(fired);
}

// Value contexts register with their parent only when waited on; what they
// report must still follow every ancestor at once.
TEST(Context, ValueContextsFollowAncestorsWithoutWaiting) {
  struct A {};
  struct B {};
  auto [root, cancel] = Context::Background().WithCancel();
  auto a = root.WithValue<A>(1);
  auto b = a.WithValue<B>(2);
  auto [under, under_cancel] = b.WithCancel();  // made before the end
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(b.Err());
  // Cancelling a value context ends it and what hangs below it, not its parent.
  auto side = root.WithValue<B>(3);
  side.Cancel();
  EXPECT_TRUE(side.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(b.Done());

  std::atomic<bool> woke{false};
  // Sleep returns false when the context ends first, so woke turns true only if the cancel cut the
  // wait short.
  std::thread sleeper([&, b = b] { woke = !b.Sleep(30s); });
  // Gives the thread time to be inside Sleep, so that cancel has a real waiter to wake.
  std::this_thread::sleep_for(20ms);
  cancel();
  sleeper.join();
  EXPECT_TRUE(woke.load());
  for (const Context* c : {&a, &b, &under}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err());
    EXPECT_TRUE(c->Err()->is(kCanceled));
  }
  // The value set on a is still found from b, even after both have ended.
  EXPECT_EQ((*b.Value<A, int>()), 1);
  bool fired = false;
  auto reg = b.OnDone([&] { fired = true; });
  EXPECT_TRUE(fired);

  // A deadline is reported as such through values; values on the background never end.
  auto [timed, tc] = Context::Background().WithTimeout(10ms);
  auto tv = timed.WithValue<A>(4);
  EXPECT_FALSE(tv.Sleep(30s));
  EXPECT_TRUE(tv.Err()->is(kDeadlineExceeded));
  EXPECT_FALSE(Context::Background().WithValue<A>(5).Done());
}

// Ids come from a per-thread block of random bytes: ids stay distinct across
// threads, and a forked child does not hand out the ids its parent will.
TEST(Uuid, NewIdsAreDistinctAcrossThreadsAndForks) {
  // One vector per thread, sized before the threads start, so each thread appends without a lock
  // and the references stay valid.
  std::vector<std::vector<Uuid>> per(4);
  std::vector<std::thread> th;
  for (auto& v : per)
    th.emplace_back([&v] {
      for (int i = 0; i < 500; ++i) v.push_back(Uuid::New());
    });
  for (auto& t : th) t.join();
  std::set<std::string> seen;
  for (const auto& v : per)
    for (const auto& u : v) {
      auto s = u.String();
      // In the standard text form, index 14 is the version digit, 4 for random ids, and index 19
      // carries the variant, one of 8, 9, a or b.
      EXPECT_EQ(s[14], '4');
      EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos);
      EXPECT_TRUE(seen.insert(s).second);
    }

  (void)Uuid::New();  // this thread's block is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor the parent's exit
  // handlers.
  if (pid == 0) {
    auto s = Uuid::New().String();
    ssize_t n = write(fds[1], s.data(), s.size());
    _exit(n == static_cast<ssize_t>(s.size()) ? 0 : 1);
  }
  // With the parent's write end closed, read sees end of file if the child dies without writing,
  // instead of blocking forever.
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 36);
  // The child sent its first id after the fork, and this is the parent's first one after it; a
  // block simply copied by fork would make them equal.
  EXPECT_NE(std::string(buf, 36), Uuid::New().String());
}

TEST(Uuid, ParseAndFormat) {
  struct Case {
    const char* in;
    bool ok;
  } cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", true},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", false},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", false},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", false},
      {"", false},
  };
  // The accepted spellings must all format to the same lower-case, hyphenated text.
  for (auto& c : cases) {
    auto u = Uuid::Parse(c.in);
    EXPECT_EQ(u.has_value(), c.ok) << c.in;
    if (u) {
      EXPECT_EQ(u->String(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    }
  }
  auto a = Uuid::New(), b = Uuid::New();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.String()[14], '4');
  EXPECT_TRUE(Uuid{}.IsZero());
}

#include "base/chan.h"

TEST(Chan, BoundedSendRecvCloseAndCancel) {
  Chan<int> ch(2);
  auto bg = Context::Background();
  EXPECT_TRUE(ch.Send(bg, 1));
  EXPECT_TRUE(ch.Send(bg, 2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  // Both slots are taken, so this send waits until the first Recv frees one.
  std::thread producer([&] { ch.Send(bg, 3); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(*ch.Recv(bg), 1);
  producer.join();  // room made: the waiting send went through
  EXPECT_EQ(*ch.Recv(bg), 2);
  EXPECT_EQ(*ch.Recv(bg), 3);
  auto [ctx, cancel] = bg.WithTimeout(30ms);
  EXPECT_FALSE(ch.Recv(ctx).has_value());  // empty, ends with the context
  ch.Send(bg, 4);
  // Closing refuses new sends but keeps what is queued: 4 still comes out, and the next Recv
  // returns empty instead of waiting.
  ch.Close();
  EXPECT_FALSE(ch.Send(bg, 5));
  EXPECT_EQ(*ch.Recv(bg), 4);  // drained after close
  EXPECT_FALSE(ch.Recv(bg).has_value());
}
