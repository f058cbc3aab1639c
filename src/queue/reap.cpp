/*
 * Recovers jobs whose consumer stopped and protects those still running. Reap moves entries idle
 * for too long to the calling consumer, while KeepClaim resets the idle time of an entry its
 * consumer is still working on. The two meet in the idle time Redis keeps per pending entry, so a
 * running job has to call KeepClaim more often than the min_idle given to Reap.
 */
#include "queue/queue.h"
#include "redis/redis.h"

namespace vostrel::queue {

namespace {
Error ReplyError(const redis::Reply& r, const char* what) {
  if (r.IsError()) return Error(r.Err()->message).wrap(what);
  return Error("unexpected reply").wrap(what);
}

// Claims the entry again (idle time reset, delivery count kept) only while
// this consumer is still its owner: 1, else 0 when it is not pending and 2
// when another consumer holds it.
const redis::Script& KeepScript() {
  // Looking up the owner and claiming happen in one script, so no other consumer can take the
  // entry over between the two. ARGV holds group, entry id and consumer.
  static const redis::Script kS(R"(
local p = redis.call('XPENDING', KEYS[1], ARGV[1], ARGV[2], ARGV[2], 1)
if #p == 0 then return 0 end
if p[1][2] ~= ARGV[3] then return 2 end
redis.call('XCLAIM', KEYS[1], ARGV[1], ARGV[3], 0, ARGV[2], 'JUSTID')
return 1
)");
  return kS;
}
}  // namespace

// Lists idle entries first, for their delivery counts, then claims them. XCLAIM gets the same idle
// limit and checks it again, so an entry another reaper took in between, its idle time near 0, is
// not claimed a second time.
Result<std::vector<Job>> Queue::Reap(const Context& ctx, const std::string& consumer,
                                     std::chrono::milliseconds min_idle, int64_t count) const {
  std::string idle = std::to_string(min_idle.count());
  auto p = rdb_->Do(ctx, {"XPENDING", kStream, kGroup, "IDLE", idle, "-", "+", std::to_string(count)});
  if (!p) return Fail(p.error().wrap("queue: xpending"));
  const auto* rows = p->Array();
  if (!rows) return Fail(ReplyError(*p, "queue: xpending"));
  std::vector<std::pair<std::string, int64_t>> pending;
  for (const auto& row : *rows) {
    const auto* f = row.Array();
    if (!f || f->size() < 4 || !(*f)[0].Str() || !(*f)[3].Int()) continue;
    pending.emplace_back(*(*f)[0].Str(), *(*f)[3].Int());
  }
  std::vector<Job> out;
  if (pending.empty()) return out;

  std::vector<std::string> args{"XCLAIM", kStream, kGroup, consumer, idle};
  for (auto& [id, n] : pending) args.push_back(id);
  auto c = rdb_->Do(ctx, args);
  if (!c) return Fail(c.error().wrap("queue: xclaim"));
  const auto* entries = c->Array();
  if (!entries) return Fail(ReplyError(*c, "queue: xclaim"));
  for (const auto& e : *entries) {
    const auto* pair = e.Array();
    if (!pair || pair->size() != 2 || !(*pair)[0].Str()) continue;
    Job j;
    j.entry_id = *(*pair)[0].Str();
    // Without a field list the job keeps empty fields but still goes out with its entry id.
    if (const auto* kv = (*pair)[1].Array()) {
      for (size_t i = 0; i + 1 < kv->size(); i += 2) {
        const auto* k = (*kv)[i].Str();
        const auto* v = (*kv)[i + 1].Str();
        if (!k || !v) continue;
        if (*k == "job_id") j.job_id = *v;
        else if (*k == "tenant_id") j.tenant_id = *v;
        else if (*k == "asset_id") j.asset_id = *v;
        else if (*k == "preset") j.preset = *v;
      }
    }
    for (auto& [id, n] : pending)
      if (id == j.entry_id) j.deliveries = n;
    out.push_back(std::move(j));
  }
  return out;
}

Result<ClaimState> Queue::KeepClaim(const Context& ctx, const std::string& consumer,
                                    const std::string& entry_id) const {
  auto r = rdb_->Run(ctx, KeepScript(), {kStream}, {kGroup, entry_id, consumer});
  // A failed call says nothing about the claim; kGone and kTakenOver come only from a number the
  // script returned.
  if (!r) return Fail(r.error().wrap("queue: keep claim"));
  if (r->IsError()) return Fail(Error(r->Err()->message).wrap("queue: keep claim"));
  if (!r->Int()) return Fail(ReplyError(*r, "queue: keep claim"));
  switch (*r->Int()) {
    case 1:
      return ClaimState::kHeld;
    case 2:
      return ClaimState::kTakenOver;
    default:
      return ClaimState::kGone;
  }
}

}  // namespace vostrel::queue
