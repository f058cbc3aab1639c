/*
 * Weighs a tenant's usage against its plan, with limits from two sources. The quota checks and
 * Report take the numbers in the tenant's own quota row through EffectiveLimits; the file-store
 * transfer and expiry reads take only the plan name from that row and look the rest up in the
 * catalogue through StoreLimitsFor. Transcode and egress are summed from the start of the UTC
 * month, stored bytes without a start time. The checks only read: they reserve nothing for the
 * caller.
 */
#include "plans/plans.h"

#include "db/pool.h"
#include "store/store.h"

namespace vostrel::plans {

Error ErrQuotaExceeded() { return Error(kQuotaExceeded.name, &kQuotaExceeded); }

// Fields not set here keep their defaults, so file size is unlimited, files never expire,
// hotlinking and grabbing are off, and over_cap_mode is empty, neither "throttle" nor "block".
Limits DefaultLimits() {
  Limits l;
  l.plan = "free";
  l.transcode_seconds = 3600;
  l.egress_bytes = 10737418240LL;
  l.storage_bytes = 5368709120LL;
  return l;
}

Limits LimitsFromRow(const store::PlanCatalog& row) {
  Limits l;
  l.plan = row.name;
  l.transcode_seconds = row.transcode_seconds;
  l.egress_bytes = row.egress_bytes;
  l.storage_bytes = row.storage_bytes;
  l.price_cents = row.price_cents;
  l.over_cap_mode = row.over_cap_mode;
  l.throttle_bytes_per_sec = row.throttle_bytes_per_sec;
  l.store_expiry_days = row.store_expiry_days;
  l.hotlink_allowed = row.hotlink_allowed;
  l.max_file_size = row.max_file_size;
  l.grab_allowed = row.grab_allowed;
  return l;
}

namespace {
// Q: store::Queries or store::ReadQueries.
template <class Q>
class QueriesCatalog : public CatalogReader, public CatalogLister {
 public:
  // Holds a reference, so the adapter must not outlive q. The overloads below pass it as a
  // temporary, which lives until the call they make has returned.
  explicit QueriesCatalog(const Q& q) : q_(q) {}
  Result<store::PlanCatalog> GetPlanCatalog(const Context& ctx, const std::string& name) const override {
    return q_.GetPlanCatalog(ctx, name);
  }
  Result<std::vector<store::PlanCatalog>> ListPlanCatalog(const Context& ctx) const override {
    return q_.ListPlanCatalog(ctx);
  }

 private:
  const Q& q_;
};

// A metric without a row counts as 0, so a tenant with no usage yet this month needs no special
// case.
int64_t MetricTotal(const std::vector<store::SumUsageSinceRow>& rows, std::string_view metric) {
  for (const auto& r : rows)
    if (r.metric == metric) return r.total;
  return 0;
}
}  // namespace

Limits LimitsFor(const Context& ctx, const CatalogReader& r, std::string_view plan) {
  auto row = r.GetPlanCatalog(ctx, std::string(plan));
  // Every read error ends here, not just an unknown name, so a caller cannot tell a database
  // failure from a missing plan.
  if (!row) return DefaultLimits();
  return LimitsFromRow(*row);
}
Limits LimitsFor(const Context& ctx, const store::Queries& q, std::string_view plan) {
  return LimitsFor(ctx, QueriesCatalog(q), plan);
}
Limits LimitsFor(const Context& ctx, const store::ReadQueries& q, std::string_view plan) {
  return LimitsFor(ctx, QueriesCatalog(q), plan);
}

int64_t PriceCentsForCtx(const Context& ctx, const CatalogReader& r, std::string_view plan) {
  auto row = r.GetPlanCatalog(ctx, std::string(plan));
  if (!row || row->archived) return 0;
  return row->price_cents;
}
int64_t PriceCentsForCtx(const Context& ctx, const store::Queries& q, std::string_view plan) {
  return PriceCentsForCtx(ctx, QueriesCatalog(q), plan);
}

std::map<std::string, int64_t> SeedPrices(const Context& ctx, const CatalogLister& l) {
  std::map<std::string, int64_t> out;
  auto rows = l.ListPlanCatalog(ctx);
  // A failed read gives the same empty map as a catalogue without priced plans.
  if (!rows) return out;
  for (const auto& r : *rows)
    if (!r.archived && r.price_cents > 0) out[r.name] = r.price_cents;
  return out;
}
std::map<std::string, int64_t> SeedPrices(const Context& ctx, const store::Queries& q) {
  return SeedPrices(ctx, QueriesCatalog(q));
}

std::vector<Limits> PurchasablePlans(const Context& ctx, const CatalogLister& l) {
  std::vector<Limits> out;
  auto rows = l.ListPlanCatalog(ctx);
  if (!rows) return out;
  for (const auto& r : *rows)
    if (!r.archived) out.push_back(LimitsFromRow(r));
  return out;
}
std::vector<Limits> PurchasablePlans(const Context& ctx, const store::Queries& q) {
  return PurchasablePlans(ctx, QueriesCatalog(q));
}

Time MonthStart(Time t) {
  using namespace std::chrono;
  // A calendar date needs whole days, and floor also rounds down for times before the epoch. The
  // 15th at 17:20 becomes the 1st at 00:00.
  year_month_day d{floor<days>(t)};
  return time_point_cast<microseconds>(sys_days{d.year() / d.month() / 1});
}

Result<Limits> EffectiveLimits(const Context& ctx, const store::Queries& q, const Uuid& tenant) {
  auto row = q.GetTenantPlan(ctx, tenant);
  if (!row) {
    if (row.error().is(db::kNoRows)) return DefaultLimits();
    return Fail(row.error());
  }
  // Only the name and the three quotas are filled in; price, expiry, throttle and the other plan
  // settings stay at their defaults, so read those through StoreLimitsFor.
  Limits l;
  l.plan = row->plan;
  l.transcode_seconds = row->transcode_seconds;
  l.egress_bytes = row->egress_bytes;
  l.storage_bytes = row->storage_bytes;
  return l;
}

Result<Limits> StoreLimitsFor(const store::Queries& q, const Context& ctx, const Uuid& tenant) {
  auto row = q.GetTenantPlan(ctx, tenant);
  if (!row) {
    if (row.error().is(db::kNoRows)) return DefaultLimits();
    return Fail(row.error());
  }
  // The quota numbers in the row are ignored here, so these limits can differ from those of
  // EffectiveLimits for the same tenant.
  return LimitsFor(ctx, q, row->plan);
}

// An empty clock is replaced by the real one, so now_ can be called without a check. A null store
// is accepted too, as only Report uses it.
Service::Service(const store::Store* store, std::function<Time()> clock)
    : store_(store), now_(clock ? std::move(clock) : std::function<Time()>(&vostrel::Now)) {}

Result<Usage> Service::CurrentUsage(const Context& ctx, const store::Queries& q, const Uuid& tenant) const {
  Usage u;
  VOSTREL_ASSIGN(auto rows, q.SumUsageSince(ctx, {.tenant_id = tenant, .created_at = MonthStart()}));
  u.transcode_seconds = MetricTotal(rows, "transcode_seconds");
  u.egress_bytes = MetricTotal(rows, "egress_bytes");
  VOSTREL_ASSIGN(u.storage_bytes, q.SumTenantStorageBytes(ctx, tenant));
  return u;
}

Result<PlanReport> Service::Report(const Context& ctx, const Uuid& tenant) const {
  PlanReport rep;
  rep.period_start = MonthStart();
  if (!store_) return Fail("plans: no store");
  // Limits and usage are read in one tenant transaction; an error in either leaves the lambda and
  // is returned in place of the report.
  VOSTREL_TRY(store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rep.limits, EffectiveLimits(ctx, q, tenant));
    VOSTREL_ASSIGN(rep.usage, CurrentUsage(ctx, q, tenant));
    return Ok();
  }));
  return rep;
}

Status Service::CheckTranscode(const Context& ctx, const store::Queries& q, const Uuid& tenant) const {
  VOSTREL_ASSIGN(auto lim, EffectiveLimits(ctx, q, tenant));
  VOSTREL_ASSIGN(auto used, CurrentUsage(ctx, q, tenant));
  // The length of the next job is not known here: with a limit of 3600, a tenant at 3599 may start
  // a job of any length, and one at 3600 is refused.
  if (lim.transcode_seconds <= 0 || used.transcode_seconds < lim.transcode_seconds) return Ok();
  return Fail(ErrQuotaExceeded());
}

Status Service::CheckStorage(const Context& ctx, const store::Queries& q, const Uuid& tenant, int64_t add) const {
  VOSTREL_ASSIGN(auto lim, EffectiveLimits(ctx, q, tenant));
  VOSTREL_ASSIGN(auto used, CurrentUsage(ctx, q, tenant));
  // Unlike the transcode and egress checks, this one knows the size to come, so filling the quota
  // exactly is allowed: with a limit of 100 and 90 stored, adding 10 fits and adding 11 does not.
  if (lim.storage_bytes <= 0) return Ok();
  // Widened so that a huge add cannot wrap around.
  if (static_cast<__int128>(used.storage_bytes) + add <= lim.storage_bytes) return Ok();
  return Fail(ErrQuotaExceeded());
}

Status Service::CheckStoreStorage(const Context& ctx, const store::Queries& q, const Uuid& tenant, int64_t add) const {
  return CheckStorage(ctx, q, tenant, add);
}

Status Service::CheckEgress(const Context& ctx, const store::Queries& q, const Uuid& tenant) const {
  VOSTREL_ASSIGN(auto lim, EffectiveLimits(ctx, q, tenant));
  VOSTREL_ASSIGN(auto used, CurrentUsage(ctx, q, tenant));
  if (lim.egress_bytes <= 0 || used.egress_bytes < lim.egress_bytes) return Ok();
  return Fail(ErrQuotaExceeded());
}

Result<TransferState> Service::ReadStoreTransfer(const Context& ctx, const store::Queries& q,
                                                 const Uuid& tenant) const {
  VOSTREL_ASSIGN(auto lim, StoreLimitsFor(q, ctx, tenant));
  VOSTREL_ASSIGN(auto rows, q.SumUsageSince(ctx, {.tenant_id = tenant, .created_at = MonthStart()}));
  TransferState s;
  s.used = MetricTotal(rows, "egress_bytes");
  s.limit = lim.egress_bytes;
  // Reaching the limit already counts as exceeded, the same boundary as in CheckEgress; a limit of
  // 0 is never exceeded.
  s.exceeded = s.limit > 0 && s.used >= s.limit;
  s.over_cap_mode = lim.over_cap_mode;
  s.throttle_bytes_per_sec = lim.throttle_bytes_per_sec;
  s.expiry_days = lim.store_expiry_days;
  return s;
}

TransferState Service::StoreTransferState(const Context& ctx, const store::Queries& q, const Uuid& tenant) const {
  // After a failed read, exceeded is false and the limit is 0, which reads as unlimited.
  return ReadStoreTransfer(ctx, q, tenant).value_or(TransferState{});
}

int32_t Service::StoreExpiryDays(const Context& ctx, const store::Queries& q, const Uuid& tenant) const {
  auto lim = StoreLimitsFor(q, ctx, tenant);
  return lim ? lim->store_expiry_days : 0;
}

}  // namespace vostrel::plans
