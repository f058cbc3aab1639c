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

}  // namespace vostrel::store
