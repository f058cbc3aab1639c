/*
 * Applies each lease change to the in-memory map first and then mirrors it to the database, so a
 * failed write is logged and the process carries on from memory. Failures funnel into
 * SettleFailed, which marks the job in a tenant transaction and leaves the table row and the queue
 * entry to SettleEnded. Neither touches the map: the caller takes the lease out beforehand, as the
 * reaper does through ReapStale.
 */
#include "api/brokers/leases.h"

#include "events/events.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api {

namespace {
constexpr auto kLeaseIdle = std::chrono::minutes(15);
constexpr auto kReapEvery = std::chrono::seconds(60);
// Stored as the job's error; the 15m0s is written out by hand and has to follow kLeaseIdle.
constexpr const char* kReaped = "worker lease expired: no progress for 15m0s (worker presumed dead)";

// Filled by position: the order must match the fields of store::BrokerLease, and several
// neighbours are ids of one type.
store::BrokerLease Row(const BrokerLease& l) {
  return {l.job_id, l.entry_id, l.node_id, l.tenant_id, l.asset_id, l.key_hex, l.iv_hex, l.created};
}

struct ReapedMeta {
  std::string node_id;
  std::string reason;
  VOSTREL_FIELDS(node_id, reason)
};
}  // namespace

BrokerLeases::BrokerLeases(store::Store& store, queue::Queue* queue, events::Emitter* events,
                           progress::Publisher* progress, logging::Logger log)
    : store_(store), queue_(queue), events_(events), progress_(progress), log_(std::move(log)) {}

// The stored activity time becomes the lease's age, so time spent down counts as idle: a lease
// last touched 20 minutes before the start goes in the reaper's first pass unless its node reports
// before that.
Status BrokerLeases::Load(const Context& ctx) {
  VOSTREL_ASSIGN(auto rows, store_.queries.ListBrokerLeases(ctx));
  for (auto& l : rows)
    held_.put({l.job_id, l.entry_id, l.node_id, l.tenant_id, l.asset_id, l.key_hex, l.iv_hex, l.active_at});
  return Ok();
}

void BrokerLeases::Put(const Context& ctx, const BrokerLease& l) {
  held_.put(l);
  if (auto p = store_.queries.PutBrokerLease(ctx, Row(l)); !p)
    log_.Warn("broker claim: lease not persisted (lost on restart)", {{"job", l.job_id}, {"err", p.error()}});
}

bool BrokerLeases::Touch(const Context& ctx, Time now, const Uuid& job, const Uuid& node) {
  if (!held_.touch(now, job, node)) return false;
  // A failed write still counts as a touch; only a restart would notice, loading the older time
  // and reaping the lease sooner.
  if (auto st = store_.queries.TouchBrokerLease(ctx, {.job_id = job, .node_id = node, .active_at = now}); !st)
    log_.Warn("broker lease activity not persisted", {{"job", job}, {"err", st.error()}});
  return true;
}

void BrokerLeases::Drop(const Context& ctx, const Uuid& job, const Uuid& node) {
  if (auto st = store_.queries.DeleteBrokerLease(ctx, {.job_id = job, .node_id = node}); !st)
    log_.Warn("broker lease row not deleted", {{"job", job}, {"err", st.error()}});
}

void BrokerLeases::Emit(const Context& ctx, const char* type, const Uuid& tenant, const Uuid& job,
                        const Uuid& asset) const {
  if (!events_) return;
  auto st = events_->Emit(ctx, tenant, type, wire::Json::Map({{"job_id", job.String()}, {"asset_id", asset.String()}}));
  if (!st) log_.Warn("broker: tenant event not emitted", {{"type", type}, {"job", job}, {"err", st.error()}});
}

void BrokerLeases::SettleFailed(const Context& ctx, const BrokerLease& l, const std::string& reason) {
  int64_t n = 1;
  auto st = store_.WithTenantTx(ctx, l.tenant_id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(n, q.FailJob(ctx, {.id = l.job_id, .error = reason, .tenant_id = l.tenant_id}));
    return Ok();
  });
  if (!st) log_.Warn("broker: failed job's status not recorded", {{"job", l.job_id}, {"err", st.error()}});
  // Zero changed rows mean something only if the transaction went through. When it failed, the job
  // is settled and announced as failed all the same.
  if (st && n == 0) {
    // Canceled or failed meanwhile (a takedown): its state stays, nothing is told.
    log_.Info("broker: job no longer under way; its state is kept, not failed", {{"job", l.job_id}});
    SettleEnded(ctx, l);
    return;
  }
  SettleEnded(ctx, l);
  if (auto n = store_.queries.IncWorkerNodeJobsFailed(ctx, l.node_id); !n)
    log_.Warn("broker: node failure count not raised", {{"node", l.node_id}, {"err", n.error()}});
  Emit(ctx, "job.failed", l.tenant_id, l.job_id, l.asset_id);
  if (progress_) progress_->PublishStatus(ctx, l.job_id.String(), 0, "failed");
}

void BrokerLeases::SettleEnded(const Context& ctx, const BrokerLease& l) {
  Drop(ctx, l.job_id, l.node_id);
  if (queue_)
    if (auto a = queue_->Ack(ctx, l.entry_id); !a)
      log_.Warn("broker: job entry not acknowledged", {{"job", l.job_id}, {"err", a.error()}});
}

void BrokerLeases::ReapOnce(const Context& ctx, Time now) {
  // Remote workers settle through this broker: their entries are trimmed here.
  if (queue_)
    if (auto t = queue_->Trim(ctx); !t && !ctx.Done()) log_.Warn("broker: queue trim failed", {{"err", t.error()}});
  // Stale leases leave the map under its lock and are settled after it is released, so a late
  // report from the worker finds no lease. A lease idle for exactly 15 minutes stays until the
  // next pass; a silent worker is thus given up after roughly 15 to 16 minutes.
  for (const BrokerLease& l : held_.ReapStale(kLeaseIdle, now)) {
    SettleFailed(ctx, l, kReaped);
    // Written for each reaped lease, even when SettleFailed found the job already ended; no admin
    // acted, hence the null id.
    auto st = store_.queries.InsertPlatformAuditEvent(
        ctx, {.admin_id = std::nullopt,
              .action = "platform.worker.lease_reaped",
              .target = l.job_id.String(),
              .metadata = {wire::Marshal(ReapedMeta{l.node_id.String(), "lease_expired"})},
              .ip = ""});
    if (!st) log_.Warn("broker lease reaped: audit row not written", {{"job", l.job_id}, {"err", st.error()}});
    log_.Warn("broker lease reaped (worker presumed dead)",
              {{"job", l.job_id}, {"node", l.node_id}, {"tenant", l.tenant_id}});
  }
}

void BrokerLeases::RunReaper(const Context& ctx) {
  while (ctx.Sleep(kReapEvery)) ReapOnce(ctx, Now());
}

}  // namespace vostrel::api
