#include "worker/loop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "redis/redis.h"
#include "wire/json.h"

namespace vostrel::worker {

bool LocalEnabled(const Result<std::string>& setting) {
  if (!setting || setting->empty()) return true;
  auto j = wire::Parse(*setting);
  if (!j) return true;
  if (j->is_null()) return false;
  return wire::DecodeSwitchValue(*j).value_or(true);
}

JobRunner::JobRunner(logging::Logger log, const JobProcessor* w, std::shared_ptr<queue::Queue> q,
                     const telemetry::Reporter* reporter, LoopOptions o)
    : log_(std::move(log)), w_(w), q_(std::move(q)), reporter_(reporter), o_(std::move(o)) {}

namespace {
// Renews the job's claim while it runs, so no reaper (this worker's or
// another's) takes the entry of a long job and runs it a second time. The
// claim goes only when no renewal lands for the reapers' idle threshold (a
// worker stalled or cut off from Redis for minutes); then the run is
// cancelled, since the entry's new owner runs the job again and settles it.
// An entry that is gone (Redis lost it) stops the renewals only.
class ClaimKeeper {
 public:
  ClaimKeeper(const Context& ctx, const queue::Queue& q, const logging::Logger& log, std::string consumer,
              const queue::Job& job, std::chrono::milliseconds every, Context::CancelFunc stop_job,
              std::atomic<bool>& lost) {
    th_ = std::thread([=, this, &q, &lost, stop_job = std::move(stop_job)] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, every, [this] { return stop_; })) {
        lk.unlock();
        auto held = q.KeepClaim(ctx, consumer, job.entry_id);
        if (!held) {
          log.Warn("job claim refresh failed", {{"job", job.job_id}, {"err", held.error()}});
        } else if (*held == queue::ClaimState::kTakenOver) {
          log.Warn("job claim lost to another consumer; run cancelled", {{"job", job.job_id}});
          lost = true;
          stop_job();
          return;
        } else if (*held == queue::ClaimState::kGone) {
          // Nobody else will run it: this run goes on and settles the job.
          log.Warn("job entry no longer pending", {{"job", job.job_id}});
          return;
        }
        lk.lock();
      }
    });
  }
  ~ClaimKeeper() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};
}  // namespace

void JobRunner::ProcessOne(const Context& loop, const queue::Job& job) const {
  auto [ctx, cancel] = o_.timeout.count() > 0 ? loop.WithTimeout(o_.timeout) : loop.WithCancel();
  Status st = Ok();
  std::atomic<bool> lost{false};
  {
    ClaimKeeper keep(loop, *q_, log_, o_.consumer, job, o_.keep_every, cancel, lost);
    st = w_->ProcessJob(ctx, job);
  }
  cancel();
  if (lost) return;  // the entry's new owner settles it
  if (!st && st.error().is(kJobNotWaiting)) {
    log_.Info("job skipped: not waiting to run", {{"job", job.job_id}});
    Ack(loop, job);
    return;
  }
  if (!st && st.error().is(kJobEnded)) {
    // Canceled or taken down while it ran: the state it was given stays.
    log_.Info("job ended while running; work stopped", {{"job", job.job_id}, {"err", st.error()}});
    Ack(loop, job);
    return;
  }
  if (st) {
    log_.Info("job done", {{"job", job.job_id}});
    if (reporter_)
      if (auto r = reporter_->RecordCompletion(loop); !r)
        log_.Warn("telemetry record completion failed", {{"err", r.error()}});
    Ack(loop, job);
    return;
  }
  // A refusal does not change on another try: the job fails now, with its reason.
  if (!IsRefusal(st.error()) && (o_.max_deliveries <= 0 || job.deliveries < o_.max_deliveries)) {
    log_.Error("job failed; will retry", {{"job", job.job_id}, {"deliveries", job.deliveries}, {"err", st.error()}});
    if (auto m = w_->MarkRetrying(loop, job, st.error()); !m)
      log_.Error("job retry not recorded", {{"job", job.job_id}, {"err", m.error()}});
    return;
  }
  if (IsRefusal(st.error()))
    log_.Error("job refused; failed without retry", {{"job", job.job_id}, {"err", st.error()}});
  else
    log_.Error("job dead-lettered (max deliveries)",
               {{"job", job.job_id}, {"deliveries", job.deliveries}, {"err", st.error()}});
  if (auto f = w_->FailPermanently(loop, job.tenant_id, job.job_id, job.asset_id, st.error()); !f)
    log_.Error("job failure not recorded", {{"job", job.job_id}, {"err", f.error()}});
  Ack(loop, job);
}

// An entry left unacknowledged is delivered again (and skipped if its job
// no longer waits), so a failed ack is logged, not retried.
void JobRunner::Ack(const Context& loop, const queue::Job& job) const {
  if (auto a = q_->Ack(loop, job.entry_id); !a)
    log_.Warn("queue ack failed", {{"job", job.job_id}, {"entry", job.entry_id}, {"err", a.error()}});
}

void JobRunner::RunClaimLoop(const Context& ctx, const SettingFunc& setting) const {
  bool first = true, enabled = true, was_enabled = true;
  auto last_read = Context::Clock::now();
  while (!ctx.Done()) {
    auto now = Context::Clock::now();
    if (first || now - last_read >= o_.setting_every) {
      enabled = LocalEnabled(setting(ctx));
      last_read = now;
    }
    if (!enabled) {
      if (first || was_enabled) log_.Info("local worker disabled by platform setting; idling");
      first = false;
      was_enabled = false;
      ctx.Sleep(std::chrono::seconds(1));
      continue;
    }
    first = false;
    was_enabled = true;
    auto j = q_->Claim(ctx, o_.consumer, o_.claim_wait);
    if (!j) {
      if (ctx.Done()) break;
      log_.Warn("claim failed", {{"err", j.error()}});
      ctx.Sleep(std::chrono::seconds(1));
      continue;
    }
    if (*j) ProcessOne(ctx, **j);
  }
}

void JobRunner::ReapOnce(const Context& ctx) const {
  if (auto t = q_->Trim(ctx); !t && !ctx.Done()) log_.Warn("queue trim failed", {{"err", t.error()}});
  auto jobs = q_->Reap(ctx, o_.consumer, o_.reap_idle, o_.reap_count);
  if (!jobs) {
    if (!ctx.Done()) log_.Warn("reap failed", {{"err", jobs.error()}});
    return;
  }
  for (auto& j : *jobs) {
    if (ctx.Done()) return;
    // The later entries waited unrenewed while the earlier ones ran: one
    // another reaper took over meanwhile is its job now.
    auto held = q_->KeepClaim(ctx, o_.consumer, j.entry_id);
    if (!held) {
      if (!ctx.Done()) log_.Warn("reaped job: claim refresh failed", {{"job", j.job_id}, {"err", held.error()}});
      continue;
    }
    if (*held != queue::ClaimState::kHeld) {
      log_.Info("reaped job taken over or settled meanwhile; skipped", {{"job", j.job_id}});
      continue;
    }
    ProcessOne(ctx, j);
  }
}

void JobRunner::RunReaper(const Context& ctx) const {
  while (ctx.Sleep(o_.reap_every)) ReapOnce(ctx);
}

void RunWebhookDelivery(const Context& ctx, const logging::Logger& log, redis::Client& rdb,
                        const webhooks::Deliverer& d, std::chrono::milliseconds every) {
  auto pass = [&] {
    if (auto n = d.DeliverDue(ctx, 50); !n && !ctx.Done()) log.Warn("webhook delivery failed", {{"err", n.error()}});
  };
  auto sub = rdb.Subscribe(ctx, {"vostrel:webhooks:deliver"});
  if (!sub) {
    // Without the signal the ticker alone drives delivery.
    if (!ctx.Done()) log.Warn("webhook signal subscribe failed", {{"err", sub.error()}});
    while (ctx.Sleep(every)) pass();
    return;
  }
  auto next = Context::Clock::now() + every;
  while (!ctx.Done()) {
    auto [wait, cancel] = ctx.WithDeadline(next);
    auto m = (*sub)->Receive(wait);
    bool timed_out = !m && wait.Done() && !ctx.Done();
    cancel();
    if (ctx.Done()) break;
    if (m) {
      pass();
      continue;
    }
    if (!timed_out) break;  // the subscription's stream closed
    next = Context::Clock::now() + every;
    pass();
  }
  (*sub)->Close();
}

}  // namespace vostrel::worker
