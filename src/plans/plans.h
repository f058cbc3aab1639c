#pragma once
// Plan limits and quota decisions: what a tenant may use, what it used this
// UTC month, and whether the next transcode, upload or delivery fits.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/models/plan_catalog.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::store {
class Queries;
class ReadQueries;
}  // namespace vostrel::store

namespace vostrel::plans {

// Every check answers a used-up quota with this identity: err.is(kQuotaExceeded).
inline constexpr ErrorKind kQuotaExceeded{"plans: quota exceeded"};
Error ErrQuotaExceeded();

// A plan's limits; 0 means unlimited for the three quotas. Its JSON keys are
// the field names.
struct Limits {
  std::string plan;
  int64_t transcode_seconds = 0;  // per UTC month
  int64_t egress_bytes = 0;       // per UTC month
  int64_t storage_bytes = 0;      // at any moment
  int64_t price_cents = 0;
  std::string over_cap_mode;  // "throttle" or "block"
  int64_t throttle_bytes_per_sec = 0;
  int32_t store_expiry_days = 0;  // 0: never
  bool hotlink_allowed = false;
  int64_t max_file_size = 0;  // 0: unlimited
  bool grab_allowed = false;
  bool operator==(const Limits&) const = default;
  VOSTREL_FIELDS(plan, transcode_seconds, egress_bytes, storage_bytes, price_cents, over_cap_mode,
                 throttle_bytes_per_sec, store_expiry_days, hotlink_allowed, max_file_size, grab_allowed)
};

struct Usage {
  int64_t transcode_seconds = 0;
  int64_t egress_bytes = 0;
  int64_t storage_bytes = 0;
  bool operator==(const Usage&) const = default;
  VOSTREL_FIELDS(transcode_seconds, egress_bytes, storage_bytes)
};

struct PlanReport {
  Limits limits;
  Usage usage;
  Time period_start{};
};

// The built-in "free" limits: 3600 s, 10 GiB egress, 5 GiB storage, nothing else.
Limits DefaultLimits();

// Catalogue access; store::Queries (pool- or transaction-bound) is adapted
// by the overloads below.
class CatalogReader {
 public:
  virtual ~CatalogReader() = default;
  virtual Result<store::PlanCatalog> GetPlanCatalog(const Context& ctx, const std::string& name) const = 0;
};
class CatalogLister {
 public:
  virtual ~CatalogLister() = default;
  virtual Result<std::vector<store::PlanCatalog>> ListPlanCatalog(const Context& ctx) const = 0;
};

Limits LimitsFromRow(const store::PlanCatalog& row);

// The catalogue plan of that name (archived too); the free limits when it cannot be read.
Limits LimitsFor(const Context& ctx, const CatalogReader& r, std::string_view plan);
Limits LimitsFor(const Context& ctx, const store::Queries& q, std::string_view plan);
Limits LimitsFor(const Context& ctx, const store::ReadQueries& q, std::string_view plan);
// The plan's price; 0 when unreadable or archived.
int64_t PriceCentsForCtx(const Context& ctx, const CatalogReader& r, std::string_view plan);
int64_t PriceCentsForCtx(const Context& ctx, const store::Queries& q, std::string_view plan);
// Plan name to price of every plan not archived whose price is above 0.
std::map<std::string, int64_t> SeedPrices(const Context& ctx, const CatalogLister& l);
std::map<std::string, int64_t> SeedPrices(const Context& ctx, const store::Queries& q);
// Every plan not archived, in catalogue order.
std::vector<Limits> PurchasablePlans(const Context& ctx, const CatalogLister& l);
std::vector<Limits> PurchasablePlans(const Context& ctx, const store::Queries& q);

// The tenant's quota row's limits (the free limits without a row); other read errors unchanged.
Result<Limits> EffectiveLimits(const Context& ctx, const store::Queries& q, const Uuid& tenant);
// The catalogue entry that the tenant's quota row names (free limits without
// a row or without such a plan); file-store settings come from here.
Result<Limits> StoreLimitsFor(const store::Queries& q, const Context& ctx, const Uuid& tenant);

// The first instant of t's UTC month.
Time MonthStart(Time t);

struct TransferState {
  int64_t used = 0;
  int64_t limit = 0;
  bool exceeded = false;
  std::string over_cap_mode;
  int64_t throttle_bytes_per_sec = 0;
  int32_t expiry_days = 0;  // the plan's file-store expiry
};

// Stateless apart from the store and the clock; safe for concurrent use.
// The checks take the caller's tenant-transaction handle so that they see the
// tenant's rows under row-level security; database errors come back unchanged.
class Service {
 public:
  explicit Service(const store::Store* store, std::function<Time()> clock = nullptr);

  // Limits, usage and the month start, read in a tenant transaction of its own.
  Result<PlanReport> Report(const Context& ctx, const Uuid& tenant) const;
  // Allowed while the month's transcode seconds are below the limit.
  Status CheckTranscode(const Context& ctx, const store::Queries& q, const Uuid& tenant) const;
  // Allowed while stored bytes plus add stay at or below the limit.
  Status CheckStorage(const Context& ctx, const store::Queries& q, const Uuid& tenant, int64_t add) const;
  Status CheckStoreStorage(const Context& ctx, const store::Queries& q, const Uuid& tenant, int64_t add) const;
  // Allowed while the month's egress bytes are below the limit.
  Status CheckEgress(const Context& ctx, const store::Queries& q, const Uuid& tenant) const;
  // Egress used and allowed by the tenant's catalogue plan, and its expiry;
  // read errors unchanged.
  Result<TransferState> ReadStoreTransfer(const Context& ctx, const store::Queries& q, const Uuid& tenant) const;
  // The same, never failing (zeros).
  TransferState StoreTransferState(const Context& ctx, const store::Queries& q, const Uuid& tenant) const;
  // The catalogue plan's file-store expiry in days; 0 when unreadable.
  int32_t StoreExpiryDays(const Context& ctx, const store::Queries& q, const Uuid& tenant) const;

  Result<Usage> CurrentUsage(const Context& ctx, const store::Queries& q, const Uuid& tenant) const;
  Time MonthStart() const { return plans::MonthStart(now_()); }

 private:
  const store::Store* store_;
  std::function<Time()> now_;
};

inline Service New(const store::Store* store) { return Service(store); }

}  // namespace vostrel::plans
