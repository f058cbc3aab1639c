#include "telemetry/reporter.h"

#include "redis/redis.h"
#include "wire/json.h"

namespace vostrel::telemetry {

namespace {
int64_t unix_secs(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
std::string minute_of(Time t) {
  int64_t s = unix_secs(t);
  int64_t m = s >= 0 ? s / 60 : -((-s + 59) / 60);
  return std::to_string(m);
}
}  // namespace

Reporter::Reporter(std::shared_ptr<redis::Client> rdb, ReporterOptions o) : rdb_(std::move(rdb)), o_(std::move(o)) {
  if (o_.Interval.count() <= 0) o_.Interval = std::chrono::seconds(15);
  if (o_.TTL.count() <= 0) o_.TTL = std::chrono::seconds(60);
  if (!o_.Now) o_.Now = [] { return Now(); };
  started_ = o_.Now();
  key_ = std::string(kHeartbeatPrefix) + o_.ID;
}

std::string Reporter::HeartbeatJSON(Time at) const {
  auto j = wire::Json::Object({{"id", o_.ID},
                               {"hostname", o_.Hostname},
                               {"pid", o_.PID},
                               {"version", o_.Version},
                               {"started_at", unix_secs(started_)},
                               {"beat", unix_secs(at)}});
  if (!o_.Encoder.empty()) j.add("encoder", o_.Encoder);
  if (o_.GPU) j.add("gpu", true);
  return j.Dump();
}

Status Reporter::Beat(const Context& ctx) const {
  if (auto st = rdb_->Set(ctx, key_, HeartbeatJSON(o_.Now()), o_.TTL); !st)
    return Fail(st.error().wrap("telemetry: set heartbeat"));
  return Ok();
}

Status Reporter::RecordCompletion(const Context& ctx) const {
  std::string key = std::string(kCounterPrefix) + minute_of(o_.Now());
  // One script keeps INCR and EXPIRE together, as MULTI/EXEC would, on a
  // pooled connection that another caller may use between commands.
  static const redis::Script tx("redis.call('INCR', KEYS[1]) redis.call('EXPIRE', KEYS[1], ARGV[1]) return 1");
  auto r = rdb_->Run(ctx, tx, {key}, {"720"});
  if (!r) return Fail(r.error().wrap("telemetry: incr throughput"));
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
    if (auto st = Beat(ctx); !st && on_error && !ctx.Done()) on_error(st.error());
  };
  beat();
  while (ctx.Sleep(o_.Interval)) beat();
  auto [rm, cancel] = Context::Background().WithTimeout(std::chrono::seconds(2));
  (void)Remove(rm);  // an entry left behind expires by itself
  cancel();
}

}  // namespace vostrel::telemetry
