#include "api/tenant/jobs.h"

#include <chrono>

#include "queue/queue.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

namespace {
// A queued job's entry follows its commit within a request; older than this,
// a job without one has lost it.
constexpr auto kRequeueAfter = std::chrono::minutes(2);
constexpr auto kRequeueEvery = std::chrono::seconds(60);
}  // namespace

int JobRequeue::Once(const Context& ctx, Time now) const {
  auto jobs = store_.Queries.ListQueuedJobsBefore(ctx, {now - kRequeueAfter, 500});
  if (!jobs) {
    log_.Warn("requeue check: list queued jobs failed", {{"err", jobs.error().message()}});
    return 0;
  }
  if (jobs->empty()) return 0;
  auto have = queue_.LiveJobIDs(ctx);
  if (!have) {
    log_.Warn("requeue check: read job stream failed", {{"err", have.error().message()}});
    return 0;
  }
  int n = 0;
  for (const auto& j : *jobs) {
    if (have->count(j.id.String())) continue;
    if (auto e = queue_.Enqueue(ctx, j.id.String(), j.tenant_id.String(), j.asset_id.String(), j.preset); !e) {
      log_.Warn("requeue check: enqueue failed", {{"job", j.id.String()}, {"err", e.error().message()}});
      continue;
    }
    log_.Warn("queued job had no stream entry: enqueued again", {{"job", j.id.String()}, {"tenant", j.tenant_id.String()}});
    ++n;
  }
  return n;
}

void JobRequeue::Run(const Context& ctx) const {
  while (ctx.Sleep(kRequeueEvery)) Once(ctx, Now());
}

}  // namespace vostrel::api
