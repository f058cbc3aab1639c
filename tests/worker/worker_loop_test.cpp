// The local job loop on real Redis and PostgreSQL: settling entries (ack,
// retry, dead letter), reclaiming idle entries, keeping a long job's claim,
// the on/off setting, and what a failing job leaves in its row and events.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "db/db.h"
#include "logging/logging.h"
#include "queue/queue.h"
#include "redis/redis.h"
#include "storage/backend.h"
#include "support/check.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "transcode/mediafix.h"
#include "worker/loop.h"
#include "worker/worker.h"

using namespace vostrel;
using namespace std::chrono_literals;

namespace {
Context bg() { return Context::Background(); }

struct FakeProcessor : worker::JobProcessor {
  std::function<Status(const Context&, const queue::Job&)> run;
  Status settle = Ok();  // what MarkRetrying and FailPermanently answer
  mutable std::mutex mu;
  mutable std::vector<std::string> calls;  // "run <job> <deliveries>", "retry <job>", "dead <job>"
  Status ProcessJob(const Context& ctx, const queue::Job& j) const override {
    {
      std::lock_guard lk(mu);
      calls.push_back("run " + j.job_id + " " + std::to_string(j.deliveries));
    }
    return run ? run(ctx, j) : Ok();
  }
  Status MarkRetrying(const Context&, const queue::Job& j, const Error&) const override {
    std::lock_guard lk(mu);
    calls.push_back("retry " + j.job_id);
    return settle;
  }
  Status FailPermanently(const Context&, const std::string&, const std::string& job, const std::string&,
                         const Error&) const override {
    std::lock_guard lk(mu);
    calls.push_back("dead " + job);
    return settle;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu);
    return calls;
  }
};

struct Stream {
  std::shared_ptr<redis::Client> rdb;
  std::shared_ptr<queue::Queue> q;
  static Stream Fresh(testsupport::TestDB* db) {
    Stream s;
    s.rdb = *redis::Connect(bg(), db->RedisURL());
    (void)s.rdb->Do(bg(), {"DEL", "vostrel:jobs"});
    s.q = *queue::Queue::New(bg(), s.rdb);
    return s;
  }
  int64_t Pending() const {
    auto r = rdb->Do(bg(), {"XPENDING", "vostrel:jobs", "workers"});
    return r && r->Array() && (*r->Array())[0].Int() ? *(*r->Array())[0].Int() : -1;
  }
};

logging::Logger quiet() { return *logging::New("error", "text", std::make_shared<logging::StringOutput>()); }

// A tenant with one asset whose source is at prefix + "/source.mp4" and a
// queued transcode of it.
struct QueuedTranscode {
  Uuid tenant, asset, job;
  std::string prefix;
};
std::optional<QueuedTranscode> QueueTranscode(const store::Store& st, const std::string& slug) {
  auto t = st.queries.CreateTenant(bg(), {.name = slug, .slug = slug + "-" + Uuid::New().String().substr(0, 8)});
  if (!t) return std::nullopt;
  QueuedTranscode out;
  out.tenant = t->id;
  auto made = st.WithTenantTx(bg(), out.tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = out.tenant, .name = slug}));
    out.asset = a.id;
    out.prefix = "t/" + out.tenant.String() + "/assets/" + out.asset.String();
    VOSTREL_TRY(q.CreateStreamVideo(
        bg(),
        {.asset_id = out.asset, .tenant_id = out.tenant, .status = "ready", .source_key = out.prefix + "/source.mp4"}));
    VOSTREL_ASSIGN(auto j, q.CreateJob(bg(), {.tenant_id = out.tenant,
                                              .asset_id = out.asset,
                                              .type = "transcode",
                                              .status = "queued",
                                              .preset = "default",
                                              .profile_id = std::nullopt,
                                              .audio_track_id = std::nullopt}));
    out.job = j.id;
    return Ok();
  });
  if (!made) return std::nullopt;
  return out;
}

// The job's row; a failed read fails the test.
store::Job JobRow(const store::Store& st, const Uuid& tenant, const Uuid& job) {
  store::Job j;
  EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(j, q.GetJob(bg(), {.id = job, .tenant_id = tenant}));
    return Ok();
  }));
  return j;
}

// How many events of the type the tenant has.
int EventsOf(const store::Store& st, const Uuid& tenant, const std::string& type) {
  int n = 0;
  EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto evs, q.ListEvents(bg(), {.tenant_id = tenant, .limit = 100, .offset = 0}));
    for (auto& e : evs) n += e.type == type;
    return Ok();
  }));
  return n;
}
}  // namespace

TEST(LocalEnabled, SettingValues) {
  struct Case {
    std::optional<std::string> value;  // nullopt: read error
    bool enabled;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"not json", true},
      {"true", true},
      {"[1]", true},
      {R"({"enabled":"yes"})", true},
      {R"({"enabled":true})", true},
      {R"({"enabled":false})", false},
      {"{}", false},
      {"null", false},
      {R"({"enabled":null})", false},
  };
  for (auto& c : cases) {
    Result<std::string> r = c.value ? Result<std::string>(*c.value) : Result<std::string>(Fail("db down"));
    EXPECT_EQ(worker::LocalEnabled(r), c.enabled) << (c.value ? *c.value : "<error>");
  }
}

TEST(JobLoop, SettlesEntriesAckRetryAndDeadLetter) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  FakeProcessor fp;
  fp.run = [](const Context&, const queue::Job& j) -> Status {
    if (j.job_id == "ok") return Ok();
    return Fail("boom");
  };
  worker::LoopOptions o;
  o.consumer = "c1";
  o.max_deliveries = 2;
  worker::JobRunner r(quiet(), &fp, s.q, nullptr, o);
  ASSERT_OK(s.q->Enqueue(bg(), "ok", "t", "a", ""));
  ASSERT_OK(s.q->Enqueue(bg(), "bad", "t", "a", ""));
  for (int i = 0; i < 2; ++i) {
    auto j = s.q->Claim(bg(), "c1", 100ms);
    ASSERT_TRUE(j && *j);
    r.ProcessOne(bg(), **j);
  }
  // The good one is acknowledged, the bad one stays pending for a retry.
  EXPECT_EQ(s.Pending(), 1);
  // Reclaims raise the count; the run at the maximum dead-letters.
  o.reap_idle = 0ms;
  worker::JobRunner reaper(quiet(), &fp, s.q, nullptr, o);
  reaper.ReapOnce(bg());
  EXPECT_EQ(s.Pending(), 1);
  reaper.ReapOnce(bg());
  EXPECT_EQ(s.Pending(), 0);
  reaper.ReapOnce(bg());  // nothing idle: nothing runs
  std::vector<std::string> want = {"run ok 0",  "run bad 0", "retry bad", "run bad 1",
                                   "retry bad", "run bad 2", "dead bad"};
  EXPECT_EQ(fp.Calls(), want);
}

// A refusal fails its job on the first run; a job that ended while it ran
// (canceled, taken down) is acknowledged and keeps its state.
TEST(JobLoop, RefusalsFailAtOnceAndEndedJobsAreOnlyAcknowledged) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  FakeProcessor fp;
  fp.run = [](const Context&, const queue::Job& j) -> Status {
    if (j.job_id == "source") return Fail("compute: no video stream", &worker::kSourceRefused);
    if (j.job_id == "ladder") return Fail("transcode: unknown preset \"4k\"", &worker::kRefused);
    return Fail(std::string(worker::kJobEnded.name) + " (canceled)", &worker::kJobEnded);
  };
  worker::LoopOptions o;
  o.consumer = "c1";
  o.max_deliveries = 5;
  worker::JobRunner r(quiet(), &fp, s.q, nullptr, o);
  for (const char* id : {"source", "ladder", "ended"}) {
    ASSERT_OK(s.q->Enqueue(bg(), id, "t", "a", ""));
    auto j = s.q->Claim(bg(), "c1", 100ms);
    ASSERT_TRUE(j && *j);
    r.ProcessOne(bg(), **j);
  }
  EXPECT_EQ(s.Pending(), 0);
  std::vector<std::string> want = {"run source 0", "dead source", "run ladder 0", "dead ladder", "run ended 0"};
  EXPECT_EQ(fp.Calls(), want);
}

// A retry or failure the store did not take is logged; the dead-lettered
// entry is acknowledged all the same.
TEST(JobLoop, SettlingWritesThatFailAreLogged) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  FakeProcessor fp;
  fp.run = [](const Context&, const queue::Job&) -> Status { return Fail("boom"); };
  fp.settle = Fail("row write refused");
  auto out = std::make_shared<logging::StringOutput>();
  worker::LoopOptions o;
  o.consumer = "c1";
  o.max_deliveries = 1;
  worker::JobRunner r(*logging::New("info", "text", out), &fp, s.q, nullptr, o);
  ASSERT_OK(s.q->Enqueue(bg(), "bad", "t", "a", ""));
  auto j = s.q->Claim(bg(), "c1", 100ms);
  ASSERT_TRUE(j && *j);
  r.ProcessOne(bg(), **j);
  EXPECT_NE(out->Text().find("job retry not recorded"), std::string::npos) << out->Text();
  EXPECT_EQ(s.Pending(), 1);
  o.reap_idle = 0ms;
  worker::JobRunner reaper(*logging::New("info", "text", out), &fp, s.q, nullptr, o);
  reaper.ReapOnce(bg());
  EXPECT_NE(out->Text().find("job failure not recorded"), std::string::npos) << out->Text();
  EXPECT_NE(out->Text().find("row write refused"), std::string::npos);
  EXPECT_EQ(s.Pending(), 0);
  EXPECT_EQ(fp.Calls(), (std::vector<std::string>{"run bad 0", "retry bad", "run bad 1", "dead bad"}));
}

TEST(JobLoop, TrimKeepsOnlyEntriesUnderWayOrWaiting) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  auto xlen = [&] {
    auto r = s.rdb->Do(bg(), {"XLEN", "vostrel:jobs"});
    return r && r->Int() ? *r->Int() : -1;
  };
  auto trim = [&] {
    auto n = s.q->Trim(bg());
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  };
  EXPECT_EQ(trim(), 0) << "nothing delivered yet";
  for (const char* id : {"j1", "j2", "j3", "j4"}) ASSERT_OK(s.q->Enqueue(bg(), id, "t", "a", "720p"));
  std::vector<queue::Job> got;
  for (int i = 0; i < 3; ++i) {
    auto j = s.q->Claim(bg(), "w", 100ms);
    ASSERT_TRUE(j && *j);
    got.push_back(**j);
  }
  ASSERT_OK(s.q->Ack(bg(), got[0].entry_id));
  ASSERT_OK(s.q->Ack(bg(), got[2].entry_id));
  // j2 is under way: j3 behind it stays for now, j4 waits undelivered.
  EXPECT_EQ(trim(), 1);
  EXPECT_EQ(xlen(), 3);
  ASSERT_OK(s.q->Ack(bg(), got[1].entry_id));
  EXPECT_EQ(trim(), 2);
  EXPECT_EQ(xlen(), 1);
  auto j4 = s.q->Claim(bg(), "w", 100ms);
  ASSERT_TRUE(j4 && *j4);
  EXPECT_EQ((*j4)->job_id, "j4") << "the waiting entry is still there to claim";
  ASSERT_OK(s.q->Ack(bg(), (*j4)->entry_id));
  EXPECT_EQ(trim(), 1);
  EXPECT_EQ(xlen(), 0);
  // A thousand settled jobs leave nothing behind.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_OK(s.q->Enqueue(bg(), "n" + std::to_string(i), "t", "a", "720p"));
    auto j = s.q->Claim(bg(), "w", 100ms);
    ASSERT_TRUE(j && *j);
    ASSERT_OK(s.q->Ack(bg(), (*j)->entry_id));
  }
  EXPECT_EQ(trim(), 1000);
  EXPECT_EQ(xlen(), 0);
}

TEST(JobLoop, ReapTakesIdleEntriesOfAnyConsumerOnce) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  ASSERT_OK(s.q->Enqueue(bg(), "j1", "t1", "a1", "720p"));
  auto j = s.q->Claim(bg(), "other", 100ms);
  ASSERT_TRUE(j && *j);
  // Not idle long enough yet.
  auto none = s.q->Reap(bg(), "me", 60000ms, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Past the threshold; the second reaper looks straight after the first, so
  // only a stall as long as the threshold could show it the entry.
  const auto idle = testsupport::Scaled(200ms);
  std::this_thread::sleep_for(idle + 50ms);
  auto got = s.q->Reap(bg(), "me", idle, 10);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].job_id, "j1");
  EXPECT_EQ((*got)[0].tenant_id, "t1");
  EXPECT_EQ((*got)[0].preset, "720p");
  EXPECT_EQ((*got)[0].deliveries, 1);
  // The claim reset its idle time: a second reaper gets nothing.
  auto again = s.q->Reap(bg(), "you", idle, 10);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(JobLoop, ARunningJobKeepsItsClaim) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  ASSERT_OK(s.q->Enqueue(bg(), "long", "t", "a", ""));
  // A reaper with an idle threshold five renewals long, as the worker's own
  // defaults (a renewal a minute, reclaimed after five), looks while the job
  // runs for half as long again as that threshold. The threshold is long
  // against a loaded machine's stalls, and grows with the time scale.
  const auto idle = testsupport::Scaled(2s);
  std::atomic<bool> looked{false};
  FakeProcessor fp;
  fp.run = [&](const Context& ctx, const queue::Job&) -> Status {
    auto until = std::chrono::steady_clock::now() + 20 * idle;
    while (!looked && std::chrono::steady_clock::now() < until && !ctx.Done()) ctx.Sleep(10ms);
    return Ok();
  };
  worker::LoopOptions o;
  o.consumer = "runner";
  o.reap_idle = idle;
  o.keep_every = idle / 5;
  worker::JobRunner r(quiet(), &fp, s.q, nullptr, o);
  auto j = s.q->Claim(bg(), "runner", 100ms);
  ASSERT_TRUE(j && *j);
  auto claimed = std::chrono::steady_clock::now();
  std::atomic<int> stolen{0}, late_looks{0};
  std::thread thief([&] {
    while (std::chrono::steady_clock::now() - claimed < idle * 3 / 2) {
      std::this_thread::sleep_for(idle / 5);
      bool late = std::chrono::steady_clock::now() - claimed > idle;
      if (auto got = s.q->Reap(bg(), "thief", idle, 10); got) {
        stolen += static_cast<int>(got->size());
        late_looks += late;
      }
    }
    looked = true;
  });
  r.ProcessOne(bg(), **j);
  thief.join();
  EXPECT_GE(late_looks.load(), 1) << "no look once the claim was older than the threshold";
  EXPECT_EQ(stolen.load(), 0);
  EXPECT_EQ(s.Pending(), 0);
  // A claim another consumer took over is not taken back.
  ASSERT_OK(s.q->Enqueue(bg(), "x", "t", "a", ""));
  auto k = s.q->Claim(bg(), "a", 100ms);
  ASSERT_TRUE(k && *k);
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(s.q->Reap(bg(), "b", 5ms, 10));
  auto held = s.q->KeepClaim(bg(), "a", (*k)->entry_id);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, queue::ClaimState::kTakenOver);
  auto mine = s.q->KeepClaim(bg(), "b", (*k)->entry_id);
  ASSERT_TRUE(mine);
  EXPECT_EQ(*mine, queue::ClaimState::kHeld);
  ASSERT_OK(s.q->Ack(bg(), (*k)->entry_id));
  auto gone = s.q->KeepClaim(bg(), "b", (*k)->entry_id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, queue::ClaimState::kGone);
}

TEST(JobLoop, ARunWhoseClaimIsTakenOverStopsAndLeavesTheEntryToItsNewOwner) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  ASSERT_OK(s.q->Enqueue(bg(), "stalled", "t", "a", ""));
  auto j = s.q->Claim(bg(), "runner", 100ms);
  ASSERT_TRUE(j && *j);
  std::atomic<bool> cancelled{false};
  FakeProcessor fp;
  fp.run = [&](const Context& ctx, const queue::Job& job) -> Status {
    // As another worker's reaper does once this one has not renewed for the
    // idle threshold.
    auto took = s.rdb->Do(bg(), {"XCLAIM", "vostrel:jobs", "workers", "other", "0", job.entry_id, "JUSTID"});
    if (!took) return Fail("xclaim: " + took.error().message());
    ctx.Sleep(testsupport::Scaled(30s));
    cancelled = ctx.Done();
    return Fail("cancelled");
  };
  worker::LoopOptions o;
  o.consumer = "runner";
  o.keep_every = 20ms;
  worker::JobRunner r(quiet(), &fp, s.q, nullptr, o);
  r.ProcessOne(bg(), **j);
  EXPECT_TRUE(cancelled);
  // Neither retried nor acknowledged here: the new owner holds the entry.
  EXPECT_EQ(fp.Calls(), std::vector<std::string>{"run stalled 0"});
  EXPECT_EQ(s.Pending(), 1);
  auto theirs = s.q->KeepClaim(bg(), "other", (*j)->entry_id);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, queue::ClaimState::kHeld);

  // An entry that is no longer pending at all (Redis lost it) has no new
  // owner: the run goes on and settles its job.
  ASSERT_OK(s.q->Enqueue(bg(), "orphan", "t", "a", ""));
  auto o2 = s.q->Claim(bg(), "runner", 100ms);
  ASSERT_TRUE(o2 && *o2);
  fp.run = [&](const Context& ctx, const queue::Job& job) -> Status {
    if (auto st = s.q->Ack(bg(), job.entry_id); !st) return st;
    // Past several renewals, which find the entry gone.
    ctx.Sleep(200ms);
    return ctx.Done() ? Fail("cancelled") : Ok();
  };
  r.ProcessOne(bg(), **o2);
  EXPECT_EQ(fp.Calls().back(), "run orphan 0");
  EXPECT_EQ(fp.Calls().size(), 2u);  // neither retried nor failed
}

TEST(JobLoop, AReapedEntryTakenOverWhileAnEarlierOneRanIsSkipped) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  ASSERT_OK(s.q->Enqueue(bg(), "first", "t", "a", ""));
  ASSERT_OK(s.q->Enqueue(bg(), "second", "t", "a", ""));
  std::string second_entry;
  for (int i = 0; i < 2; ++i) {
    auto j = s.q->Claim(bg(), "gone", 100ms);
    ASSERT_TRUE(j && *j);
    if ((*j)->job_id == "second") second_entry = (*j)->entry_id;
  }
  ASSERT_FALSE(second_entry.empty());
  FakeProcessor fp;
  fp.run = [&](const Context&, const queue::Job& job) -> Status {
    if (job.job_id != "first") return Ok();
    // The second entry waits unrenewed meanwhile, and another worker's
    // reaper takes it.
    auto took = s.rdb->Do(bg(), {"XCLAIM", "vostrel:jobs", "workers", "other", "0", second_entry, "JUSTID"});
    return took ? Ok() : Fail("xclaim: " + took.error().message());
  };
  worker::LoopOptions o;
  o.consumer = "reaper";
  o.reap_idle = 0ms;
  worker::JobRunner r(quiet(), &fp, s.q, nullptr, o);
  r.ReapOnce(bg());
  EXPECT_EQ(fp.Calls(), std::vector<std::string>{"run first 1"});
  EXPECT_EQ(s.Pending(), 1);
  auto theirs = s.q->KeepClaim(bg(), "other", second_entry);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, queue::ClaimState::kHeld);
}

TEST(JobLoop, ClaimLoopIdlesWhileDisabledAndStopsWithTheContext) {
  VOSTREL_TEST_DB(db);
  auto s = Stream::Fresh(db);
  FakeProcessor fp;
  auto out = std::make_shared<logging::StringOutput>();
  worker::LoopOptions o;
  o.consumer = "c";
  o.claim_wait = 100ms;
  o.setting_every = 100ms;
  worker::JobRunner r(*logging::New("info", "text", out), &fp, s.q, nullptr, o);
  std::atomic<bool> enabled{false};
  ASSERT_OK(s.q->Enqueue(bg(), "j", "t", "a", ""));
  auto [ctx, cancel] = bg().WithCancel();
  std::thread loop([&, c = ctx] {
    r.RunClaimLoop(c, [&](const Context&) -> Result<std::string> {
      return std::string(enabled ? R"({"enabled":true})" : R"({"enabled":false})");
    });
  });
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fp.Calls().empty());
  enabled = true;
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(4s);
       fp.Calls().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  cancel();
  loop.join();
  EXPECT_EQ(fp.Calls(), std::vector<std::string>{"run j 0"});
  auto text = out->Text();
  auto first = text.find("local worker disabled by platform setting; idling");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("local worker disabled", first + 1), std::string::npos) << "logged once per idle stretch";
}

// The real processor: a failing job shows "queued" with its error while it
// waits for a retry, and only the dead letter emits job.failed.
TEST(JobLoop, JobFailedOnlyWhenFailedForGood) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  auto s = Stream::Fresh(db);
  mediafix::TempDir root;  // removed however the test ends
  auto be = storage::NewLocal(root.path);
  ASSERT_TRUE(be);
  auto made = QueueTranscode(st, "loop");
  ASSERT_TRUE(made);
  const Uuid tid = made->tenant, asset = made->asset, job = made->job;
  auto emitter = std::make_shared<events::Emitter>(st, nullptr);
  worker::Worker w(st, *be, nullptr, emitter, transcode::CPUEncoder());
  worker::LoopOptions o;
  o.consumer = "c";
  o.max_deliveries = 1;
  o.reap_idle = 0ms;
  worker::JobRunner r(quiet(), &w, s.q, nullptr, o);
  ASSERT_OK(s.q->Enqueue(bg(), job.String(), tid.String(), asset.String(), "default"));

  auto row = [&] { return JobRow(st, tid, job); };
  auto failed_events = [&] { return EventsOf(st, tid, "job.failed"); };
  auto j = s.q->Claim(bg(), "c", 100ms);
  ASSERT_TRUE(j && *j);
  r.ProcessOne(bg(), **j);
  auto first = row();
  EXPECT_EQ(first.status, "queued");
  EXPECT_NE(first.error.find("compute: download: storage: object not found"), std::string::npos) << first.error;
  EXPECT_EQ(failed_events(), 0);
  EXPECT_EQ(s.Pending(), 1);

  r.ReapOnce(bg());  // delivery count 1 = the maximum: dead letter
  EXPECT_EQ(row().status, "failed");
  EXPECT_EQ(failed_events(), 1);
  EXPECT_EQ(s.Pending(), 0);

  // Bad ids fail without a write.
  auto bad = w.ProcessJob(bg(), {.entry_id = "1-0",
                                 .job_id = "nope",
                                 .tenant_id = tid.String(),
                                 .asset_id = asset.String(),
                                 .preset = "",
                                 .deliveries = 0});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "worker: bad job id: invalid UUID length: 4");
}

// A transcode that recorded its output keeps it, though its row reads
// "completed" before the run returns: here the job.completed event waits on
// a lock of the events table for many of the watch's periods, and comes out.
TEST(JobLoop, FinishedTranscodeKeepsItsOutputWhileItsLastEventWaits) {
  VOSTREL_TEST_DB(db);
  std::string packager = mediafix::Packager();
  if (packager.empty()) GTEST_SKIP() << "no packager binary";
  auto st = db->Store();
  mediafix::TempDir root;
  auto be = storage::NewLocal(root.path);
  ASSERT_TRUE(be);
  auto made = QueueTranscode(st, "fin");
  ASSERT_TRUE(made);
  const Uuid tid = made->tenant, asset = made->asset, job = made->job;
  const std::string prefix = made->prefix;
  std::filesystem::create_directories(root / prefix);
  std::string make =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 -c:v libx264 -preset "
      "ultrafast -pix_fmt yuv420p '" +
      root / prefix + "/source.mp4'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  auto emitter = std::make_shared<events::Emitter>(st, nullptr);
  worker::WorkerOptions wo;
  wo.packager_bin = packager;
  wo.watch_every = 10ms;
  worker::Worker w(st, *be, nullptr, emitter, transcode::CPUEncoder(), wo);
  auto events_of = [&](const std::string& type) { return EventsOf(st, tid, type); };
  auto job_status = [&] { return JobRow(st, tid, job).status; };
  auto admin = db::Connect(bg(), db->AdminURL());
  ASSERT_TRUE(admin);

  std::optional<Status> ran;
  std::jthread run([&] {  // joined also when an assertion returns early
    ran = w.ProcessJob(bg(), {.entry_id = "1-0",
                              .job_id = job.String(),
                              .tenant_id = tid.String(),
                              .asset_id = asset.String(),
                              .preset = "default",
                              .deliveries = 0});
  });
  // Once the run is under way, no event is written until the lock goes.
  auto until = [](auto cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
    while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return cond();
  };
  ASSERT_TRUE(until([&] { return events_of("job.running") == 1; }, 60s));
  auto lock = (*admin)->Begin(bg());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec(bg(), "LOCK TABLE events IN SHARE MODE"));
  EXPECT_TRUE(until([&] { return job_status() == "completed"; }, 120s));
  std::this_thread::sleep_for(500ms);  // fifty of the watch's periods
  EXPECT_EQ(events_of("job.completed"), 0);
  ASSERT_TRUE(lock->Rollback());
  run.join();
  ASSERT_TRUE(ran.has_value());
  EXPECT_TRUE(*ran) << ran->error().message();
  EXPECT_EQ(job_status(), "completed");
  EXPECT_EQ(events_of("job.completed"), 1);
  EXPECT_TRUE(std::filesystem::exists(root / prefix + "/hls/master.m3u8"));
}

// A job canceled while its entry waited is not run: the claim step refuses
// it, the entry is acknowledged and the asset's earlier output stays.
TEST(JobLoop, CanceledJobIsAcknowledgedNotRun) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  auto s = Stream::Fresh(db);
  mediafix::TempDir root;
  auto be = storage::NewLocal(root.path);
  ASSERT_TRUE(be);
  auto made = QueueTranscode(st, "cancel");
  ASSERT_TRUE(made);
  const Uuid tid = made->tenant, asset = made->asset, job = made->job;
  ASSERT_OK(st.WithTenantTx(
      bg(), tid, [&](store::Queries& q) -> Status { return q.CancelJob(bg(), {.id = job, .tenant_id = tid}); }));
  std::string out = root / made->prefix + "/hls/master.m3u8";
  std::filesystem::create_directories(std::filesystem::path(out).parent_path());
  std::ofstream(out) << "#EXTM3U\n";
  worker::Worker w(st, *be, nullptr, nullptr, transcode::CPUEncoder());
  worker::LoopOptions o;
  o.consumer = "c";
  worker::JobRunner r(quiet(), &w, s.q, nullptr, o);
  ASSERT_OK(s.q->Enqueue(bg(), job.String(), tid.String(), asset.String(), "default"));
  auto j = s.q->Claim(bg(), "c", 100ms);
  ASSERT_TRUE(j && *j);
  auto direct = w.ProcessJob(bg(), **j);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is(worker::kJobNotWaiting));
  r.ProcessOne(bg(), **j);
  EXPECT_EQ(s.Pending(), 0);
  EXPECT_EQ(JobRow(st, tid, job).status, "canceled");
  EXPECT_TRUE(std::filesystem::exists(out)) << "a refused job must not purge the asset's output";
}
