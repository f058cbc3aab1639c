/*
 * Carries the totals, time series and rankings behind the operator's billing and dashboard pages.
 * The rows are results of grouping: a month, day, tenant, status or other key, followed by the
 * figures for it. Money is in whole cents and counts are 64-bit. Several rows hold neighbouring
 * integers of the same type, so the member order matters when values are given by position.
 */
#pragma once
// Records of the operator's billing and dashboard figures.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct ListAllInvoicesParams {
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(limit, offset)
};

struct ListAllInvoicesRow {
  Uuid id{};
  Uuid tenant_id{};
  std::string tenant_name{};
  std::string plan{};
  std::string currency{};
  std::string gateway{};
  std::string status{};
  // Sits after status here, whereas Invoice puts it before currency; values cannot be copied
  // across by position.
  int64_t amount_cents = 0;
  Time created_at{};
  std::optional<Time> paid_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, plan, currency, gateway, status, amount_cents, created_at, paid_at)
};

// One month can span several rows, one for each currency. A month with 5000 cents in USD and 3000
// in EUR gives two rows, and adding them to 8000 would be meaningless.
struct RevenueByMonthRow {
  Time month{};
  std::string currency{};
  int64_t paid_cents = 0;
  int64_t paid_count = 0;
  VOSTREL_FIELDS(month, currency, paid_cents, paid_count)
};

struct PayingTenantsByMonthRow {
  Time month{};
  int64_t tenants = 0;
  VOSTREL_FIELDS(month, tenants)
};

struct InvoiceStatusCountsRow {
  std::string status{};
  // The count precedes the cents here, but RevenueByCurrencyRow has them the other way round. Both
  // are int64_t, so a mix-up compiles.
  int64_t count = 0;
  int64_t cents = 0;
  VOSTREL_FIELDS(status, count, cents)
};

// Holds an amount without a count, unlike RevenueByCurrencyRow, and should be shown as an estimate
// next to paid revenue.
struct EstimatedEarningsByCurrencyRow {
  std::string currency{};
  int64_t cents = 0;
  VOSTREL_FIELDS(currency, cents)
};

struct EgressByMonthRow {
  Time month{};
  int64_t bytes = 0;
  VOSTREL_FIELDS(month, bytes)
};

struct PlatformOverviewCountsRow {
  int64_t tenants = 0;
  // A part of tenants, not an addition to it: 40 tenants of whom 30 are active are 40 in total.
  int64_t active_tenants = 0;
  int64_t users = 0;
  int64_t active_users = 0;
  int64_t assets = 0;
  int64_t jobs = 0;
  int64_t storage_bytes = 0;
  VOSTREL_FIELDS(tenants, active_tenants, users, active_users, assets, jobs, storage_bytes)
};

// A general shape for a text key and its count, so what the key means depends on the query that
// filled it.
struct CountByStringRow {
  std::string key{};
  int64_t count = 0;
  VOSTREL_FIELDS(key, count)
};

struct TimeseriesCountRow {
  Time day{};
  int64_t count = 0;
  VOSTREL_FIELDS(day, count)
};

// Differs from TimeseriesCountRow just in naming its figure plays, which makes them separate types
// that do not convert into each other.
struct PlaysTimeseriesRow {
  Time day{};
  int64_t plays = 0;
  VOSTREL_FIELDS(day, plays)
};

struct TopTenantsByPlaysParams {
  // Sets the length of the time window, while limit caps the number of tenants. Both are int32_t
  // and start at 0, so set them by name.
  int32_t days = 0;
  int32_t limit = 0;
  VOSTREL_FIELDS(days, limit)
};

struct TopTenantsByPlaysRow {
  Uuid tenant_id{};
  std::string tenant_name{};
  int64_t plays = 0;
  // Fractional, unlike the counts, so compare it with a tolerance.
  double watch_seconds = 0;
  VOSTREL_FIELDS(tenant_id, tenant_name, plays, watch_seconds)
};

struct TopTenantsByStorageRow {
  Uuid tenant_id{};
  std::string tenant_name{};
  int64_t bytes = 0;
  VOSTREL_FIELDS(tenant_id, tenant_name, bytes)
};

struct PlaysDimensionRow {
  std::string key{};
  int64_t plays = 0;
  VOSTREL_FIELDS(key, plays)
};

struct RevenueByCurrencyRow {
  std::string currency{};
  int64_t cents = 0;
  int64_t count = 0;
  VOSTREL_FIELDS(currency, cents, count)
};

struct RecentSignupRow {
  std::string tenant_name{};
  std::string slug{};
  std::string status{};
  Time created_at{};
  VOSTREL_FIELDS(tenant_name, slug, status, created_at)
};

}  // namespace vostrel::store
