/*
 * Publishes a worker's liveness and its finished-job counts to Redis. Run drives the heartbeat: it
 * writes the record, renews it each interval and deletes it once its context ends, while
 * RecordCompletion is a separate call made per finished job. The methods are const and share the
 * client, the options and the key fixed at construction.
 */
#include "telemetry/reporter.h"

#include "redis/redis.h"
#include "wire/json.h"

namespace vostrel::telemetry {

namespace {
int64_t UnixSecs(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
std::string MinuteOf(Time t) {
  int64_t s = UnixSecs(t);
  // Rounds towards minus infinity, which plain division would not do below zero: -61 gives -(120 /
  // 60) = -2.
  int64_t m = s >= 0 ? s / 60 : -((-s + 59) / 60);
  return std::to_string(m);
}
}  // namespace

Reporter::Reporter(std::shared_ptr<redis::Client> rdb, ReporterOptions o) : rdb_(std::move(rdb)), o_(std::move(o)) {
  // With the defaults, a record lives for four intervals, so a single failed beat does not make
  // the worker vanish.
  if (o_.interval.count() <= 0) o_.interval = std::chrono::seconds(15);
  if (o_.ttl.count() <= 0) o_.ttl = std::chrono::seconds(60);
  if (!o_.now) o_.now = [] { return Now(); };
  started_ = o_.now();
  key_ = std::string(kHeartbeatPrefix) + o_.id;
}

std::string Reporter::HeartbeatJSON(Time at) const {
  auto j = wire::Json::Object({{"id", o_.id},
                               {"hostname", o_.hostname},
                               {"pid", o_.pid},
                               {"version", o_.version},
                               {"started_at", UnixSecs(started_)},
                               {"beat", UnixSecs(at)}});
  if (!o_.encoder.empty()) j.add("encoder", o_.encoder);
  if (o_.gpu) j.add("gpu", true);
  return j.Dump();
}

Status Reporter::Beat(const Context& ctx) const {
  if (auto st = rdb_->Set(ctx, key_, HeartbeatJSON(o_.now()), o_.ttl); !st)
    return Fail(st.error().wrap("telemetry: set heartbeat"));
  return Ok();
}

Status Reporter::RecordCompletion(const Context& ctx) const {
  std::string key = std::string(kCounterPrefix) + MinuteOf(o_.now());
  // One script keeps INCR and EXPIRE together, as MULTI/EXEC would, on a
  // pooled connection that another caller may use between commands.
  static const redis::Script kTx("redis.call('INCR', KEYS[1]) redis.call('EXPIRE', KEYS[1], ARGV[1]) return 1");
  // Each completion renews the 720 s, so a counter outlasts the ten minutes that the reader sums.
  auto r = rdb_->Run(ctx, kTx, {key}, {"720"});
  if (!r) return Fail(r.error().wrap("telemetry: incr throughput"));
  // The call can succeed and still carry an error reply from the script, hence the second check.
  if (r->IsError()) return Fail(Error(r->Err()->message).wrap("telemetry: incr throughput"));
  return Ok();
}

Status Reporter::Remove(const Context& ctx) const {
  auto r = rdb_->Del(ctx, {key_});
  if (!r) return Fail(r.error());
  return Ok();
}

void Reporter::Run(const Context& ctx, const std::function<void(const Error&)>& on_error) const {
  auto beat = [&] {
    // Once ctx has ended, a failing beat is part of shutdown and is not reported.
    if (auto st = Beat(ctx); !st && on_error && !ctx.Done()) on_error(st.error());
  };
  beat();
  while (ctx.Sleep(o_.interval)) beat();
  // ctx has already ended here, so the removal needs a context of its own.
  auto [rm, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
  (void)Remove(rm);  // an entry left behind expires by itself
  cancel();
}

}  // namespace vostrel::telemetry
