// The session supervisor, stream-key authentication and the recording
// finaliser on a real database (fakes stand in for ffmpeg only).
#include "live/supervisor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "db/db.h"
#include "events/events.h"
#include "live/auth.h"
#include "live/finalize.h"
#include "plans/plans.h"
#include "store_a/qa_support.h"
#include "streamkey/streamkey.h"
#include "support/check.h"
#include "support/timing.h"
#include "usage/usage.h"

namespace vostrel::live {
namespace {

using namespace qa;
namespace fs = std::filesystem;

// The supervisor owns each pipeline and may destroy it, so the counts live in the fixture and are
// reached by pointer. A resumable pipeline needs a non-null resumed counter, because Resume
// increments it without a check.
class FakePipeline : public Pipeline {
 public:
  explicit FakePipeline(std::atomic<int>* closed, bool resumable = false, std::atomic<int>* resumed = nullptr)
      : closed_(closed), resumable_(resumable), resumed_(resumed) {}
  Result<size_t> Write(std::string_view b) override {
    // Refusing bytes while suspended means a write that slipped past the supervisor's own check
    // during a wait would still show up as a failed write.
    if (suspended_) return Fail("suspended");
    return b.size();
  }
  Status Close() override {
    ++*closed_;
    return Ok();
  }
  bool Resumable() const override { return resumable_; }
  Status Suspend() override {
    suspended_ = true;
    return Ok();
  }
  Status Resume() override {
    suspended_ = false;
    ++*resumed_;
    return Ok();
  }

 private:
  std::atomic<int>* closed_;
  bool resumable_;
  std::atomic<int>* resumed_;
  // Atomic because a suspend or resume on one thread has to be seen by a write on another.
  std::atomic<bool> suspended_{false};
};

// One object stands for both roles, the look-up at start and the later check that a key still
// holds. The map is read without a lock, so a test registers its keys before it starts sessions on
// several threads.
class FakeAuth : public Authenticator, public Revalidator {
 public:
  std::map<std::string, AuthResult> keys;
  // There are three answers: true keeps the session, false means revoked, and an error means the
  // status is unknown. By default each key is active; the revocation test swaps in a function that
  // gives all three.
  std::function<Result<bool>(const Uuid&)> active = [](const Uuid&) { return true; };
  std::optional<AuthResult> Authenticate(const Context&, std::string_view key) override {
    auto it = keys.find(std::string(key));
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }
  Result<bool> IsActive(const Context&, const Uuid& k) override { return active(k); }
};

class FakeFinalizer : public Finalizer {
 public:
  std::chrono::milliseconds takes{0};
  std::atomic<int> calls{0};
  std::atomic<bool> cut{false};
  Status Finalize(const Context& ctx, const Uuid&, const Uuid&, Time) override {
    ++calls;
    // Sleep returns false when the context ends before the time is up. That is recorded in `cut`,
    // so a test can tell a finalisation that ran its full length from one stopped by a deadline.
    if (!ctx.Sleep(takes)) {
      cut = true;
      return Fail("cut off");
    }
    return Ok();
  }
};

// The dependencies handed to a supervisor point into this object, so the fixture must outlive it.
// The tests declare the fixture first and the supervisor second, and reverse destruction order
// does the rest.
struct Fixture {
  store::Store st;
  FakeAuth auth;
  FakeFinalizer fin;
  std::atomic<int> closed{0};
  std::atomic<int> made{0};
  std::atomic<int> resumed{0};
  bool resumable = false;
  std::chrono::milliseconds factory_delay{0};
  bool factory_fails = false;
  std::vector<PipelineRequest> requests;
  std::mutex mu;
  Time clock = Now();
  std::shared_ptr<logging::StringOutput> logs = std::make_shared<logging::StringOutput>();
  usage::Recorder rec{&st, std::nullopt};
  plans::Service plan{&st};
  events::Emitter emitter;

  // The recorder and the plan service keep the address of the member `st`, not of the argument,
  // which has been moved from. `st` is declared before them, so it is already built when they are.
  explicit Fixture(store::Store s) : st(std::move(s)), rec(&st, std::nullopt), plan(&st), emitter(st, nullptr) {}

  SupervisorDeps deps() {
    SupervisorDeps d;
    d.auth = &auth;
    d.store = &st;
    // The delay comes before the lock, so that slow starts really overlap instead of queueing on
    // the mutex. A failing factory returns before `made` and `requests` are touched, so both
    // describe only pipelines that were handed out.
    d.factory = [this](const Context&, const PipelineRequest& r) -> Result<std::unique_ptr<Pipeline>> {
      if (factory_delay.count()) std::this_thread::sleep_for(factory_delay);
      if (factory_fails) return Fail("boom");
      ++made;
      std::lock_guard lk(mu);
      requests.push_back(r);
      return std::unique_ptr<Pipeline>(std::make_unique<FakePipeline>(&closed, resumable, &resumed));
    };
    d.usage = &rec;
    d.emitter = &emitter;
    d.plans = &plan;
    d.finalizer = &fin;
    d.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJson, logs);
    // The supervisor's threads may read the clock while the test moves it, so both sides take the
    // mutex. Time stands still between calls to advance, which makes the expected seconds exact.
    d.now = [this] {
      std::lock_guard lk(mu);
      return clock;
    };
    return d;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu);
    clock += d;
  }
  // A stream key row of the tenant, registered with the fake authenticator under `key`.
  AuthResult key(const Uuid& tenant, const std::string& key, bool record = false,
                 std::optional<Uuid> profile = std::nullopt) {
    store::StreamKey row;
    InTenant(st, tenant, [&](Queries& q) {
      row =
          must(q.CreateStreamKey(bg(), {tenant, "k", streamkey::Hash(key), streamkey::PrefixOf(key), record, profile}));
    });
    AuthResult a{tenant, row.id, record, profile};
    auth.keys[key] = a;
    return a;
  }
  // Returns up to 100 of the tenant's rows whatever their status, so a count taken from it
  // includes ended sessions as well as live ones.
  std::vector<store::LiveStream> streams(const Uuid& tenant) {
    std::vector<store::LiveStream> out;
    InTenant(st, tenant, [&](Queries& q) { out = must(q.ListLiveStreams(bg(), {tenant, 100, 0})); });
    return out;
  }
  std::vector<std::string> eventTypes(const Uuid& tenant) {
    std::vector<std::string> out;
    InTenant(st, tenant, [&](Queries& q) {
      for (auto& e : must(q.ListEvents(bg(), {tenant, 100, 0}))) out.push_back(e.type);
    });
    return out;
  }
};

// Sixteen starts race for the places of one tenant. If the count were read in one step and the row
// added in another, several threads could see the same free place and more than the limit would
// get in.
TEST(Supervisor, TheTenantLimitIsCheckedAndTakenInOneStep) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid a = NewTenant(f.st.queries, "a"), b = NewTenant(f.st.queries, "b");
  // Each start has a key of its own, so a refusal can only come from the tenant limit and not from
  // a key that is already publishing.
  for (int i = 0; i < 16; ++i) f.key(a, "live_a" + std::to_string(i));
  f.key(b, "live_b");
  f.factory_delay = std::chrono::milliseconds(100);  // starts overlap
  Supervisor sup(f.deps());
  std::vector<std::thread> ts;
  // A start that fails for another reason raises neither counter, so the two expectations below
  // would also expose an unexpected error.
  std::atomic<int> ok{0}, limited{0};
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      auto r = sup.Start(bg(), "live_a" + std::to_string(i));
      if (r) ++ok;
      else if (r.error().message() == "live: concurrent stream limit reached") ++limited;
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok, kMaxSessionsPerTenant);
  EXPECT_EQ(limited, 16 - kMaxSessionsPerTenant);
  EXPECT_EQ(f.streams(a).size(), size_t(kMaxSessionsPerTenant)) << "a refused start left a row";
  EXPECT_TRUE(sup.Start(bg(), "live_b")) << "another tenant is not limited by the first";
  sup.StopAll(std::chrono::seconds(10));
  // The extra one is the second tenant's session: StopAll closes the pipelines of all tenants, and
  // refused starts had none to close.
  EXPECT_EQ(f.closed, kMaxSessionsPerTenant + 1);
}

// Three starts fail at three depths: before a row exists, after the row is written, and inside the
// transaction that writes it. Each must leave the table without a live row and the supervisor
// without a running session.
TEST(Supervisor, FailedStartsLeaveNoLiveRow) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  f.key(ten, "live_k");
  Supervisor sup(f.deps());

  auto refused = sup.Start(bg(), "live_wrong");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "live: stream key rejected");
  EXPECT_TRUE(f.streams(ten).empty());

  f.factory_fails = true;
  auto broken = sup.Start(bg(), "live_k");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "live: start pipeline: boom");
  // The row is written before the pipeline is built, so this failure cannot leave the table empty.
  // The start has to end the row it had already made, and one ended row stays as the trace.
  auto rows = f.streams(ten);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "ended");
  f.factory_fails = false;

  // Transcode quota used up: refused inside the transaction, nothing kept.
  must(f.st.queries.UpsertTenantPlan(bg(), {ten, "tiny", 10, 0, 0}));
  // Ten seconds used against a plan of ten: reaching the limit is enough for a refusal, it need
  // not be exceeded.
  InTenant(f.st, ten, [&](Queries& q) { must(q.InsertUsageRecord(bg(), {ten, "transcode_seconds", 10, "x"})); });
  auto quota = sup.Start(bg(), "live_k");
  ASSERT_FALSE(quota);
  EXPECT_EQ(quota.error().message(), "live: create session: plans: quota exceeded");
  // The single row is the ended one from the failed pipeline above; the refused start was rolled
  // back and added none.
  EXPECT_EQ(f.streams(ten).size(), 1u);
  EXPECT_EQ(sup.Running(), 0u);
}

TEST(Supervisor, ProfilesPickTheLadderAndABadOneFallsBackToTheDefault) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries), other = NewTenant(f.st.queries, "o");
  store::EncodingProfile pass, mine, foreign;
  InTenant(f.st, ten, [&](Queries& q) {
    pass = must(q.CreateEncodingProfile(bg(), {ten, "p", "passthrough", store::RawJSON{"[]"}, false, false}));
    mine = must(q.CreateEncodingProfile(
        bg(), {ten, "l", "ladder",
               store::RawJSON{R"([{"name":"360p","height":360,"video_bitrate":"800k","audio_bitrate":"96k"}])"}, false,
               false}));
  });
  InTenant(f.st, other, [&](Queries& q) {
    foreign = must(q.CreateEncodingProfile(bg(), {other, "f", "passthrough", store::RawJSON{"[]"}, false, false}));
  });
  f.key(ten, "live_pass", false, pass.id);
  f.key(ten, "live_mine", true, mine.id);
  // The key names a profile that exists but belongs to the other tenant. The start must still
  // succeed, since a profile that cannot be used is no reason to turn a publisher away.
  f.key(ten, "live_foreign", false, foreign.id);
  Supervisor sup(f.deps());
  for (auto k : {"live_pass", "live_mine", "live_foreign"}) ASSERT_TRUE(sup.Start(bg(), k)) << k;
  // The starts ran one after another on this thread, so the requests stand in the order of the
  // keys and can be checked by index.
  ASSERT_EQ(f.requests.size(), 3u);
  EXPECT_TRUE(f.requests[0].passthrough);
  EXPECT_TRUE(f.requests[0].ladder.renditions.empty());
  EXPECT_FALSE(f.requests[1].passthrough);
  ASSERT_EQ(f.requests[1].ladder.renditions.size(), 1u);
  EXPECT_EQ(f.requests[1].ladder.renditions[0].height, 360);
  EXPECT_TRUE(f.requests[1].record);
  EXPECT_EQ(f.requests[1].input_format, "flv");
  EXPECT_FALSE(f.requests[2].passthrough) << "another tenant's profile must not apply";
  // An empty ladder with passthrough off is how a request asks for the default. The first request
  // also has an empty ladder, and only its passthrough flag tells the two apart.
  EXPECT_TRUE(f.requests[2].ladder.renditions.empty());
  sup.StopAll(std::chrono::seconds(10));
}

// Ending a session takes several steps with different time needs. The test gives the end mark 200
// ms and the finaliser 700 ms, so a deadline shared by both would cut the finaliser off.
TEST(Supervisor, StopEndsTheRowRecordsWholeSecondsFinalisesUnderItsOwnBoundAndEmits) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  f.key(ten, "live_rec", true);
  auto d = f.deps();
  d.end_limit = std::chrono::milliseconds(200);
  f.fin.takes = std::chrono::milliseconds(700);  // longer than the end mark's bound
  Supervisor sup(std::move(d));
  auto id = sup.Start(bg(), "live_rec");
  ASSERT_TRUE(id);
  // 61.7 seconds must be recorded as 61: the fraction is dropped, not rounded up to 62.
  f.advance(std::chrono::milliseconds(61700));
  sup.Stop(*id);
  sup.Stop(*id);  // a second Stop does nothing
  // Both counts staying at one proves that the second Stop neither closed the pipeline again nor
  // finalised the recording twice.
  EXPECT_EQ(f.closed, 1);
  EXPECT_EQ(f.fin.calls, 1);
  EXPECT_FALSE(f.fin.cut) << "finalisation was cut off by the end mark's bound";
  auto rows = f.streams(ten);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "ended");
  auto used = must(f.plan.Report(bg(), ten));
  EXPECT_EQ(used.usage.transcode_seconds, 61);
  auto ev = f.eventTypes(ten);
  EXPECT_NE(std::find(ev.begin(), ev.end(), "live.started"), ev.end());
  EXPECT_NE(std::find(ev.begin(), ev.end(), "live.ended"), ev.end());
  // The search string spans neighbouring fields, so the order of the fields in the log line
  // matters here as well as their values.
  EXPECT_NE(f.logs->Text().find("\"msg\":\"live session ended\",\"stream\":\"" + id->String() +
                                "\",\"seconds\":61,\"recorded\":true"),
            std::string::npos)
      << f.logs->Text();
  EXPECT_EQ(f.logs->Text().find("VOD finalize failed"), std::string::npos);
}

// A dropped publisher's session waits for its key: a start within the
// grace continues it (same id and row, no new pipeline); past the grace it
// ends, dated at the drop. A pipeline that cannot resume ends at once.
TEST(Supervisor, ADroppedSessionWaitsForItsKeyAndEndsAtTheDropWhenNoneComes) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  f.key(ten, "live_back");
  f.resumable = true;
  auto d = f.deps();
  // The grace is scaled for slow machines. It must be long enough for the checks and the second
  // start below to fit inside it, or the session would end before it could be taken up.
  d.reconnect_grace = testsupport::Scaled(std::chrono::milliseconds(600));
  Supervisor sup(std::move(d));
  auto id = sup.Start(bg(), "live_back");
  ASSERT_TRUE(id);
  f.advance(std::chrono::seconds(20));
  sup.Drop(*id);
  EXPECT_FALSE(sup.Write(*id, "x")) << "a waiting session took bytes";
  // A waiting session still exists but does not hold its key. KeyInUse answers whether a publisher
  // would be turned away, while KeyHasSession, checked further down, answers whether a session
  // exists.
  EXPECT_FALSE(sup.KeyInUse(f.auth.keys["live_back"].key_id)) << "the waiting session's key must be free to come back";
  auto again = sup.Start(bg(), "live_back");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *id);
  // One pipeline made and one resumed shows that the second start continued the old pipeline
  // rather than building a new one under the old id.
  EXPECT_EQ(f.made, 1);
  EXPECT_EQ(f.resumed, 1);
  EXPECT_TRUE(sup.Write(*id, "x"));
  auto rows = f.streams(ten);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "live");
  EXPECT_TRUE(sup.KeyHasSession(f.auth.keys["live_back"].key_id));

  // Dropped again and never taken up: ended after the grace, at the drop.
  f.advance(std::chrono::seconds(10));
  sup.Drop(*id);
  f.advance(std::chrono::minutes(5));
  // The reaper ends it on a thread of its own: the row goes first, the usage
  // and the event after, and the end is logged once all are done.
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
  // The log line is awaited because it comes last. Waiting for the row's status instead could let
  // the usage check below run before the usage is written.
  while (f.logs->Text().find("\"msg\":\"live session ended\"") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rows = f.streams(ten);
  EXPECT_EQ(rows[0].status, "ended");
  EXPECT_EQ(f.closed, 1);
  EXPECT_EQ(sup.Running(), 0u);
  // 20 seconds before the first drop and 10 after the return make 30. The five minutes that the
  // clock moved after the second drop must not be charged.
  EXPECT_EQ(must(f.plan.Report(bg(), ten)).usage.transcode_seconds, 30) << "the wait after the drop was counted";
  EXPECT_NE(f.logs->Text().find("\"msg\":\"live session not resumed\""), std::string::npos) << f.logs->Text();

  // Not resumable: the drop ends it.
  f.resumable = false;
  auto other = sup.Start(bg(), "live_back");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *id);
  sup.Drop(*other);
  EXPECT_EQ(sup.Running(), 0u);
  EXPECT_EQ(f.closed, 2);

  // A session waiting at shutdown ends with it.
  f.resumable = true;
  auto last = sup.Start(bg(), "live_back");
  ASSERT_TRUE(last);
  sup.Drop(*last);
  // A waiting session still counts as running. If it did not, shutdown could pass over it and
  // leave its row live and its pipeline open.
  EXPECT_EQ(sup.Running(), 1u);
  sup.StopAll(std::chrono::seconds(10));
  EXPECT_EQ(sup.Running(), 0u);
  EXPECT_EQ(f.closed, 3);
}

TEST(Supervisor, OnlyADefiniteRevocationStopsASession) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  auto kept = f.key(ten, "live_kept");
  auto unknown = f.key(ten, "live_unknown");
  auto revoked = f.key(ten, "live_revoked");
  // This runs on the watcher's thread and refers to locals of the test, so the thread is joined
  // before they go out of scope.
  f.auth.active = [&](const Uuid& k) -> Result<bool> {
    if (k == unknown.key_id) return Fail("db: connection refused");
    return k != revoked.key_id;
  };
  Supervisor sup(f.deps());
  for (auto k : {"live_kept", "live_unknown", "live_revoked"}) ASSERT_TRUE(sup.Start(bg(), k));
  (void)kept;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The context comes from a structured binding, which a lambda could not capture by name before
  // C++20; the init capture gives it an ordinary reference.
  std::thread w([&, &ctx = ctx] { sup.WatchRevocations(ctx, std::chrono::milliseconds(50)); });
  // Both effects are awaited, the revoked session gone and the failed look-up logged, because
  // either may come first. Stopping at the first would make the checks below depend on timing.
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
       (sup.Running() != 2 || f.logs->Text().find("key status unknown") == std::string::npos) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Cancel must come before join, since the watcher returns only when its context ends. After the
  // join no further pass can change the number of running sessions.
  cancel();
  w.join();
  EXPECT_EQ(sup.Running(), 2u) << "the revoked key's session runs on, or a failed look-up stopped one";
  EXPECT_NE(f.logs->Text().find("live session killed: key revoked"), std::string::npos);
  EXPECT_NE(f.logs->Text().find("live: key status unknown"), std::string::npos);
  sup.StopAll(std::chrono::seconds(10));
}

TEST(Supervisor, ShutdownEndsEverySessionAndRefusesNewOnes) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  f.key(ten, "live_1", true);
  f.key(ten, "live_2");
  Supervisor sup(f.deps());
  ASSERT_TRUE(sup.Start(bg(), "live_1"));
  ASSERT_TRUE(sup.Start(bg(), "live_2"));
  f.advance(std::chrono::seconds(5));
  sup.StopAll(std::chrono::seconds(10));
  EXPECT_EQ(sup.Running(), 0u);
  EXPECT_EQ(f.closed, 2);
  // Only the first key records, so only one of the two sessions is finalised.
  EXPECT_EQ(f.fin.calls, 1);
  for (auto& r : f.streams(ten)) EXPECT_EQ(r.status, "ended");
  // Two sessions of 5 seconds each make 10: usage is charged per session, not per span of time.
  EXPECT_EQ(must(f.plan.Report(bg(), ten)).usage.transcode_seconds, 10);
  auto late = sup.Start(bg(), "live_2");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "live: shutting down");
}

// The administrative store: vostrel_admin, which row-level security does not bind.
std::optional<store::Store> adminStore(const testsupport::TestDB* t) {
  auto pool = db::Connect(bg(), t->AdminURL());
  if (!pool) return std::nullopt;
  return store::New(*pool);
}

// Starts of one key at once: one session, the others refused while it
// starts. A later publisher of the running key takes the session over: the
// same session and row, the earlier publisher's input ended, its writes
// refused and its end ignored. A session that cannot change publishers ends
// and the new one gets a session of its own.
TEST(Supervisor, ALaterPublisherOfARunningKeyTakesItsSessionOver) {
  VOSTREL_TEST_DB(t);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  f.key(ten, "live_one");
  f.resumable = true;
  f.factory_delay = std::chrono::milliseconds(100);  // starts overlap
  Supervisor sup(f.deps());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0}, in_use{0};
  std::optional<Publisher> first;
  std::mutex mu;
  for (int i = 0; i < 5; ++i)
    ts.emplace_back([&] {
      auto r = sup.Publish(bg(), "live_one");
      if (r) {
        ++ok;
        std::lock_guard lk(mu);
        first = *r;
      } else if (r.error().is(kStreamKeyInUse) && r.error().message() == "live: stream key already publishing") {
        ++in_use;
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok, 1);
  // The factory delay keeps the winner in its starting phase while the others arrive. Had it been
  // running already, a later caller would have taken it over instead of being refused.
  EXPECT_EQ(in_use, 4);
  ASSERT_TRUE(first);
  EXPECT_EQ(f.closed, 0) << "a refused start touched the running session";
  EXPECT_EQ(f.streams(ten).size(), 1u) << "a refused start left a row";
  EXPECT_TRUE(sup.Write(*first, "bytes"));

  auto next = sup.Publish(bg(), "live_one");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->id, first->id);
  // The id names the session and the turn names the publisher holding it. Only the turn changes in
  // a takeover, and it is what lets the supervisor tell the old connection's calls from the new
  // one's.
  EXPECT_NE(next->turn, first->turn);
  EXPECT_EQ(f.made, 1) << "the takeover started a pipeline of its own";
  EXPECT_EQ(f.resumed, 1);
  auto old = sup.Write(*first, "late bytes");
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().is(kPublisherReplaced)) << old.error().message();
  EXPECT_TRUE(sup.Write(*next, "bytes"));
  // The replaced connection ends, as a drop or a close: the session goes on.
  sup.Drop(*first);
  sup.Stop(*first);
  EXPECT_EQ(sup.Running(), 1u);
  EXPECT_EQ(f.closed, 0);
  EXPECT_TRUE(sup.Write(*next, "bytes"));
  auto rows = f.streams(ten);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "live");
  EXPECT_NE(f.logs->Text().find("\"msg\":\"live session taken over\""), std::string::npos) << f.logs->Text();
  // The holder of the current turn can end the session, unlike the replaced publisher just above.
  sup.Stop(*next);
  EXPECT_EQ(sup.Running(), 0u);
  EXPECT_EQ(f.streams(ten)[0].status, "ended");

  // Not resumable: the running session ends, the new publisher starts anew.
  f.resumable = false;
  f.factory_delay = {};
  auto a = sup.Publish(bg(), "live_one");
  ASSERT_TRUE(a);
  auto b = sup.Publish(bg(), "live_one");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_NE(b->id, a->id);
  // One close is from the first session and one from the session that `b` displaced; the pipeline
  // of `b` is still open.
  EXPECT_EQ(f.closed, 2);
  EXPECT_EQ(sup.Running(), 1u);
  EXPECT_FALSE(sup.Write(*a, "bytes"));
  sup.StopAll(std::chrono::seconds(10));
}

// A node that died leaves its rows "live"; started again under the same
// name, it ends each at its last liveness mark and settles it as Stop would,
// once. Another node's session is not touched.
TEST(Supervisor, ANodeStartedAgainEndsAndSettlesWhatItLeftLive) {
  VOSTREL_TEST_DB(t);
  auto admin = adminStore(t);
  ASSERT_TRUE(admin);
  Fixture f(t->Store());
  Uuid ten = NewTenant(f.st.queries);
  f.key(ten, "live_n_rec", true);
  f.key(ten, "live_n_plain");
  f.key(ten, "live_n_elsewhere");
  // A random name keeps recovery, which picks rows by node, from meeting rows that belong to any
  // other run.
  std::string node = "node-" + Uuid::New().String();
  Uuid rec, plain, elsewhere;
  {
    auto d = f.deps();
    d.node = node;
    d.admin = &*admin;
    Supervisor died(std::move(d));
    rec = must(died.Start(bg(), "live_n_rec"));
    plain = must(died.Start(bg(), "live_n_plain"));
    died.MarkAlive(bg());
    auto o = f.deps();
    o.node = node + "-other";
    o.admin = &*admin;
    Supervisor other(std::move(o));
    elsewhere = must(other.Start(bg(), "live_n_elsewhere"));
    // Gone without a Stop: the rows stay "live".
  }
  // The liveness mark is set by hand to 42 seconds after the start, so the expected length does
  // not depend on how fast the test ran. The statement goes through the administrative connection,
  // outside any tenant's scope.
  ASSERT_OK(t->Admin("UPDATE live_streams SET last_seen_at = started_at + interval '42 seconds' WHERE id IN ('" +
                     rec.String() + "', '" + plain.String() + "')"));
  auto d = f.deps();
  d.node = node;
  d.admin = &*admin;
  std::set<Uuid> ended_output;
  d.end_output = [&](const Context&, const Uuid&, const Uuid& stream) -> Status {
    ended_output.insert(stream);
    return Ok();
  };
  Supervisor again(std::move(d));
  again.Recover(bg());
  again.Recover(bg());  // nothing is left for a second pass
  EXPECT_EQ(ended_output, (std::set<Uuid>{rec, plain})) << "the stored playlists of a settled session stay open";
  for (const auto& r : f.streams(ten)) {
    if (r.id == elsewhere) {
      EXPECT_EQ(r.status, "live") << "another node's session was ended";
      continue;
    }
    EXPECT_EQ(r.status, "ended");
    ASSERT_TRUE(r.ended_at);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*r.ended_at - r.started_at).count(), 42);
  }
  // Two sessions of 42 seconds make 84. Had the second recovery pass settled them again, the sum
  // would be 168.
  EXPECT_EQ(must(f.plan.Report(bg(), ten)).usage.transcode_seconds, 84);
  EXPECT_EQ(f.fin.calls, 1) << "the recorded session is finalised, the other not";
  auto ev = f.eventTypes(ten);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "live.ended"), 2);
  EXPECT_NE(f.logs->Text().find("\"msg\":\"live session recovered\",\"stream\":\"" + rec.String() +
                                "\",\"seconds\":42,\"recorded\":true"),
            std::string::npos)
      << f.logs->Text();
}

TEST(DBAuthenticator, KeysMatchExactlyAndOnlyForLiveTenants) {
  VOSTREL_TEST_DB(t);
  auto admin = adminStore(t);
  ASSERT_TRUE(admin);
  store::Store st = t->Store();
  Uuid live = NewTenant(st.queries, "live"), dark = NewTenant(st.queries, "dark");
  must(st.queries.SetTenantCapabilities(bg(), {live, store::RawJSON{"{\"live\":true}"}}));
  auto k = must(streamkey::New());
  // A second key sharing the first 13 characters: both rows are fetched.
  std::string twin = k.key.substr(0, 13) + std::string(32, 'f');
  auto revoked = must(streamkey::New());
  auto darkKey = must(streamkey::New());
  store::StreamKey row, twinRow, revRow;
  InTenant(st, live, [&](Queries& q) {
    twinRow =
        must(q.CreateStreamKey(bg(), {live, "twin", streamkey::Hash(twin), streamkey::PrefixOf(twin), false, {}}));
    row = must(q.CreateStreamKey(bg(), {live, "main", k.hash, k.prefix, true, {}}));
    revRow = must(q.CreateStreamKey(bg(), {live, "old", revoked.hash, revoked.prefix, false, {}}));
    must(q.RevokeStreamKey(bg(), {revRow.id, live}));
  });
  InTenant(st, dark, [&](Queries& q) {
    must(q.CreateStreamKey(bg(), {dark, "d", darkKey.hash, darkKey.prefix, false, {}}));
  });

  DBAuthenticator auth(*admin);
  auth.WithLiveCheck(CapabilityLiveCheck(*admin));
  auto ok = auth.Authenticate(bg(), k.key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->tenant_id, live);
  EXPECT_EQ(ok->key_id, row.id);
  EXPECT_TRUE(ok->record);
  auto t2 = auth.Authenticate(bg(), twin);
  ASSERT_TRUE(t2);
  EXPECT_EQ(t2->key_id, twinRow.id);
  std::string upper = k.key;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = char(std::toupper(uint8_t(c)));
  // Each entry is close to a valid key but must fail. The spaces, the changed case and the query
  // part show that the text is not trimmed or normalised before it is matched.
  struct Case {
    const char* name;
    std::string key;
  } refused[] = {{"leading space", " " + k.key}, {"trailing space", k.key + " "}, {"upper case", upper},
                 {"short", "live_12"},           {"revoked", revoked.key},        {"no live capability", darkKey.key},
                 {"query part", k.key + "?x=1"}};
  for (const auto& c : refused) EXPECT_FALSE(auth.Authenticate(bg(), c.key)) << c.name;

  EXPECT_EQ(must(auth.IsActive(bg(), row.id)), true);
  EXPECT_EQ(must(auth.IsActive(bg(), revRow.id)), false);
  auto [done, cancel] = Context::Background().WithCancel();
  cancel();
  // This tests whether the result holds an error, not the boolean inside it, which is why the two
  // checks above unwrap with must first. The supervisor ends a session on a plain false, so a
  // failed look-up must never look like one.
  EXPECT_FALSE(auth.IsActive(done, row.id)) << "a failed look-up must be an error, not a revocation";
}

// The rewrite must put the VOD type directly after the first line, replace an existing type rather
// than add a second, and close the list exactly once. The seconds are the sum of the segment
// lengths: 2 + 1.5 = 3.5, while a length that is not a number adds nothing.
TEST(Finalizer, PlaylistsBecomeVODAndTheNameIsTheUTCStart) {
  struct Case {
    const char* name;
    std::string in, out;
    double secs;
  } cases[] = {
      {"live playlist", "#EXTM3U\n#EXT-X-VERSION:3\n#EXTINF:2.000000,\nv0_000000.ts\n#EXTINF:1.5,title\nv0_000001.ts\n",
       "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-VERSION:3\n#EXTINF:2.000000,\nv0_000000.ts\n#EXTINF:1.5,title\n"
       "v0_000001.ts\n#EXT-X-ENDLIST\n",
       3.5},
      {"event type replaced", "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:x,\na.ts\n",
       "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:x,\na.ts\n#EXT-X-ENDLIST\n", 0},
      {"already ended", "#EXTM3U\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n\n\n",
       "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:4,\na.ts\n#EXT-X-ENDLIST\n\n\n", 4},
  };
  for (const auto& c : cases) {
    auto [out, secs] = ToVODPlaylist(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_DOUBLE_EQ(secs, c.secs) << c.name;
  }
  // The start is 09:05:59 and the name says 09:05: seconds are cut off, never rounded to the next
  // minute.
  Time at = std::chrono::sys_days{std::chrono::year{2026} / 3 / 3} + std::chrono::hours(9) + std::chrono::minutes(5) +
            std::chrono::seconds(59);
  EXPECT_EQ(RecordingName(at), "Live recording 2026-03-03 09:05");
}

// The size comes from the variant with the greatest height, so 1280x720 wins over 854x480 although
// it is listed second. Quoted codec lists contain commas, so attributes cannot simply be split at
// each comma. An unreadable resolution leaves the size empty but does not stop the codecs from
// being read.
TEST(Finalizer, TheMasterTellsTheRecordingsStreams) {
  struct Case {
    const char* name;
    std::string master;
    std::optional<int32_t> width, height;
    std::string video, audio;
  } cases[] = {
      {"the tallest variant, whatever its place",
       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=854x480,CODECS=\"avc1.64001e,mp4a.40.2\"\nv0.m3u8\n\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=9,RESOLUTION=1280x720,CODECS=\"avc1.64001f,mp4a.40.2\"\nv1.m3u8\n",
       1280, 720, "h264", "aac"},
      {"video only, codecs unquoted last", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=1920x1080,BANDWIDTH=1\nv0.m3u8\n",
       1920, 1080, "", ""},
      {"audio only", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nv0.m3u8\n", std::nullopt,
       std::nullopt, "", "aac"},
      {"no variants", "#EXTM3U\n", std::nullopt, std::nullopt, "", ""},
      {"a broken resolution", "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=x,CODECS=\"av01.0.05M.08\"\nv0.m3u8\n",
       std::nullopt, std::nullopt, "av1", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadMasterStreams(c.master);
    EXPECT_EQ(got.width, c.width) << c.name;
    EXPECT_EQ(got.height, c.height) << c.name;
    EXPECT_EQ(got.video_codec, c.video) << c.name;
    EXPECT_EQ(got.audio_codec, c.audio) << c.name;
  }
}

// Puts fail for one object name.
class FailingPut : public storage::Backend {
 public:
  FailingPut(storage::BackendPtr in, std::string name) : in_(std::move(in)), name_(std::move(name)) {}
  Status Delete(const Context& c, std::string_view k) override { return in_->Delete(c, k); }
  Result<storage::ReaderPtr> Get(const Context& c, std::string_view k) override { return in_->Get(c, k); }
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view k, int64_t o, int64_t l) override {
    return in_->GetRange(c, k, o, l);
  }
  Result<std::vector<std::string>> List(const Context& c, std::string_view p) override { return in_->List(c, p); }
  Result<std::string> PresignGet(const Context& c, std::string_view k, std::chrono::seconds s) override {
    return in_->PresignGet(c, k, s);
  }
  Status Put(const Context& c, std::string_view k, storage::Reader& b, int64_t n, std::string_view ct) override {
    // The slash makes the whole last part of the key match, so a longer name that merely ends in
    // the same letters is still stored.
    if (k.ends_with("/" + name_)) return Fail("disk full");
    return in_->Put(c, k, b, n, ct);
  }
  Result<storage::ObjectInfo> Stat(const Context& c, std::string_view k) override { return in_->Stat(c, k); }

 private:
  storage::BackendPtr in_;
  std::string name_;
};

// Failures come back as marker texts, so a test can compare content or absence with a single
// expectation.
std::string get(storage::Backend& be, const std::string& key) {
  auto r = be.Get(bg(), key);
  if (!r) return "<missing>";
  return storage::ReadAll(**r).value_or("<unreadable>");
}

TEST(Finalizer, ARecordingBecomesAReadyAssetWithTheStreamsKey) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid ten = NewTenant(st.queries);
  // The process id keeps parallel runs apart, and the directory is cleared first in case an
  // earlier process with the same id left files behind.
  auto root = fs::temp_directory_path() / ("vostrel-livefin-" + std::to_string(getpid()));
  fs::remove_all(root);
  auto be = must(storage::NewLocal(root.string()));
  const std::string kMaster =
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1280x720,CODECS=\"avc1.64001f,mp4a.40.2\"\nv0.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360,CODECS=\"avc1.64001e,mp4a.40.2\"\nv1.m3u8\n";
  // Builds what a finished session leaves behind: the rows in the database and, under the stream's
  // own prefix, a master, two variant playlists, three segments and one file that is not media.
  // Each call makes a new stream, so the cases below do not share input.
  auto stream = [&](bool encrypted) {
    store::LiveStream ls;
    InTenant(st, ten, [&](Queries& q) {
      std::string kt = "live_" + Uuid::New().String();
      auto k = must(q.CreateStreamKey(bg(), {ten, "k", streamkey::Hash(kt), streamkey::PrefixOf(kt), true, {}}));
      ls = must(q.CreateLiveStream(bg(), {ten, k.id}));
      if (encrypted) must(q.UpsertLiveKey(bg(), {ls.id, ten, std::string(32, 'a'), std::string(32, 'b')}));
    });
    std::string p = "t/" + ten.String() + "/live/" + ls.id.String() + "/hls/";
    auto putS = [&](const std::string& name, const std::string& body) {
      storage::StringReader r(body);
      must(be->Put(bg(), p + name, r, int64_t(body.size()), ""));
    };
    putS("master.m3u8", kMaster);
    putS("v0.m3u8", "#EXTM3U\n#EXTINF:10,\nv0_000000.ts\n#EXTINF:10,\nv0_000001.ts\n");
    putS("v1.m3u8", "#EXTM3U\n#EXTINF:19.5,\nv1_000000.ts\n");
    putS("v0_000000.ts", "seg0");
    putS("v0_000001.ts", "seg1");
    putS("v1_000000.ts", "seg2");
    putS("stray.bin", "not media");
    return ls.id;
  };
  auto assetsOf = [&] {
    std::set<std::string> ids;
    // The keys read t/tenant/assets/asset/..., so part 3, counted from zero, is the asset id. The
    // set folds an asset's many files into one entry.
    for (auto& k : must(be->List(bg(), "t/" + ten.String() + "/assets/"))) ids.insert(storage::SplitKey(k)[3]);
    return ids;
  };
  auto logs = std::make_shared<logging::StringOutput>();
  VODFinalizer fin(&st, be, logging::Logger(logging::Level::kInfo, logging::Format::kJson, logs));
  Uuid s1 = stream(true);
  Time started = Now();
  ASSERT_TRUE(fin.Finalize(bg(), ten, s1, started));
  auto ids = assetsOf();
  ASSERT_EQ(ids.size(), 1u);
  Uuid asset = *Uuid::Parse(*ids.begin());
  std::string dst = "t/" + ten.String() + "/assets/" + asset.String() + "/hls/";
  EXPECT_EQ(get(*be, dst + "master.m3u8"), kMaster);
  EXPECT_TRUE(get(*be, dst + "v0.m3u8").ends_with("v0_000001.ts\n#EXT-X-ENDLIST\n"));
  EXPECT_EQ(get(*be, dst + "v1_000000.ts"), "seg2");
  EXPECT_EQ(get(*be, dst + "stray.bin"), "<missing>");
  InTenant(st, ten, [&](Queries& q) {
    auto sv = must(q.GetStreamVideo(bg(), {asset, ten}));
    EXPECT_EQ(sv.status, "ready");
    // The first variant lasts 10 + 10 = 20 seconds and the second 19.5; the asset gets the 20.
    EXPECT_DOUBLE_EQ(sv.duration_secs.value_or(-1), 20);
    // Its page shows the recording as its source: what the master says and the bytes copied.
    EXPECT_EQ(sv.width, 1280);
    EXPECT_EQ(sv.height, 720);
    EXPECT_EQ(sv.video_codec, "h264");
    EXPECT_EQ(sv.audio_codec, "aac");
    auto key = must(q.GetAssetKey(bg(), {asset, ten}));
    EXPECT_EQ(key.key_hex, std::string(32, 'a'));
    EXPECT_EQ(key.iv_hex, std::string(32, 'b'));
    auto a = must(q.GetAsset(bg(), {asset, ten}));
    int64_t copied = 0;
    // The size is added up from what is really stored under the asset, so the stray file, which
    // was not copied, must not be counted in the row.
    for (const auto& k : must(be->List(bg(), dst))) copied += int64_t(get(*be, k).size());
    EXPECT_GT(copied, 0);
    EXPECT_EQ(a.size_bytes, copied);
    EXPECT_EQ(a.name, RecordingName(started));
    EXPECT_TRUE(a.slug.starts_with("live-recording-")) << a.slug;
  });
  EXPECT_NE(logs->Text().find("\"segments\":7,\"duration_secs\":20"), std::string::npos) << logs->Text();

  // One segment that cannot be stored: the error names it, the asset stays probing.
  Uuid s2 = stream(false);
  // It writes through to the same storage as the working finaliser, so the asset it leaves half
  // copied shows up in the listing below.
  VODFinalizer broken(&st, std::make_shared<FailingPut>(be, "v0_000001.ts"), std::nullopt);
  auto err = broken.Finalize(bg(), ten, s2, started);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "put v0_000001.ts: disk full");
  auto after = assetsOf();
  ASSERT_EQ(after.size(), 2u);
  // With the first asset removed, the one id left is that of the failed copy. Its status shows
  // that an asset is marked ready only after its files are in place.
  after.erase(asset.String());
  InTenant(st, ten, [&](Queries& q) {
    EXPECT_EQ(must(q.GetStreamVideo(bg(), {*Uuid::Parse(*after.begin()), ten})).status, "probing");
  });
  // A clear stream has no key to carry over: its asset is ready without one.
  size_t before = assetsOf().size();
  ASSERT_TRUE(fin.Finalize(bg(), ten, stream(false), started));
  auto clear = assetsOf();
  ASSERT_EQ(clear.size(), before + 1);
  for (const auto& id : clear) {
    // Skips the two assets already checked; the first has to be named separately because it was
    // erased from `after`.
    if (id == asset.String() || after.count(id)) continue;
    InTenant(st, ten, [&](Queries& q) {
      EXPECT_EQ(must(q.GetStreamVideo(bg(), {*Uuid::Parse(id), ten})).status, "ready");
      EXPECT_FALSE(q.GetAssetKey(bg(), {*Uuid::Parse(id), ten}));
    });
  }
  // Nothing recorded (a DASH session's output lies elsewhere): no asset at all.
  auto none = fin.Finalize(bg(), ten, Uuid::New(), started);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "live: no recorded segments to finalize");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vostrel::live
