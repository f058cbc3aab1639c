#pragma once
// Records of the usage meter.
#include <cstdint>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct InsertUsageRecordParams {
  Uuid tenant_id{};
  std::string metric{};
  int64_t quantity = 0;
  std::string ref{};
  VOSTREL_FIELDS(tenant_id, metric, quantity, ref)
};

struct SumUsageSinceParams {
  Uuid tenant_id{};
  Time created_at{};  // lower bound, included
  VOSTREL_FIELDS(tenant_id, created_at)
};

struct SumUsageSinceRow {
  std::string metric{};
  int64_t total = 0;
  VOSTREL_FIELDS(metric, total)
};

struct DailyUsageSinceParams {
  Uuid tenant_id{};
  Time created_at{};  // lower bound, included
  VOSTREL_FIELDS(tenant_id, created_at)
};

struct DailyUsageSinceRow {
  Time day{};
  std::string metric{};
  int64_t total = 0;
  VOSTREL_FIELDS(day, metric, total)
};

struct DailyUsageBetweenParams {
  Uuid tenant_id{};
  Time from{};  // both bounds included
  Time to{};
  VOSTREL_FIELDS(tenant_id, from, to)
};

struct DailyUsageBetweenRow {
  Time day{};
  std::string metric{};
  int64_t total = 0;
  VOSTREL_FIELDS(day, metric, total)
};

// One prefix's measure: kind "assets" or "live", the owner's id, the bytes
// found and when the listing began.
struct RecordStoredPrefixParams {
  Uuid tenant_id{};
  std::string kind{};
  Uuid owner_id{};
  int64_t bytes = 0;
  Time measured_at{};
  VOSTREL_FIELDS(tenant_id, kind, owner_id, bytes, measured_at)
};

struct DeleteStoredPrefixParams {
  Uuid tenant_id{};
  std::string kind{};
  Uuid owner_id{};
  Time measured_at{};  // the emptying listing's start
  VOSTREL_FIELDS(tenant_id, kind, owner_id, measured_at)
};

// A prefix to measure.
struct StoredPrefixRef {
  Uuid tenant_id{};
  std::string kind{};
  Uuid owner_id{};
  VOSTREL_FIELDS(tenant_id, kind, owner_id)
};

struct ListStoredPrefixesDueParams {
  int32_t limit = 0;  // of each of the two parts
  Time before{};      // measures taken earlier are due again
  VOSTREL_FIELDS(limit, before)
};

}  // namespace vostrel::store
