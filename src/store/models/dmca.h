/*
 * Carries takedowns and abuse reports between callers and the store. A report records what
 * somebody claims about an asset, and a takedown records the measure against it; neither type
 * links to the other by id. The stored records have a wider sibling that adds the tenant's name,
 * and takedowns have a narrower one for the tenant.
 */
#pragma once
// Records of DMCA takedowns and abuse reports.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct DmcaTakedown {
  Uuid id{};
  Uuid tenant_id{};
  Uuid asset_id{};
  // Handed over at creation beside asset_id, so the record carries its own copy of the name.
  std::string asset_name{};
  std::string complainant{};
  std::string reason{};
  std::string status{};
  Time created_at{};
  // Empty while the takedown has not been reverted. Status is held separately, so code that
  // changes one has to consider the other.
  std::optional<Time> reverted_at{};
  VOSTREL_FIELDS(id, tenant_id, asset_id, asset_name, complainant, reason, status, created_at, reverted_at)
};

struct DmcaTakedownRow {
  Uuid id{};
  Uuid tenant_id{};
  // Inserted after tenant_id, which shifts the later members by one place compared with
  // DmcaTakedown.
  std::string tenant_name{};
  Uuid asset_id{};
  std::string asset_name{};
  std::string complainant{};
  std::string reason{};
  std::string status{};
  Time created_at{};
  std::optional<Time> reverted_at{};
  VOSTREL_FIELDS(id, tenant_id, tenant_name, asset_id, asset_name, complainant, reason, status, created_at, reverted_at)
};

// The tenant's own view: no takedown id, tenant or complainant.
struct DmcaTenantTakedownRow {
  Uuid asset_id{};
  std::string asset_name{};
  std::string reason{};
  std::string status{};
  Time created_at{};
  std::optional<Time> reverted_at{};
  VOSTREL_FIELDS(asset_id, asset_name, reason, status, created_at, reverted_at)
};

struct DmcaReport {
  Uuid id{};
  Uuid asset_id{};
  // Optional, unlike in a takedown, so a report can be kept even when no tenant is known for the
  // asset.
  std::optional<Uuid> tenant_id{};
  std::string asset_name{};
  std::string reporter{};
  std::string reason{};
  std::string reporter_ip{};
  std::string status{};
  Time created_at{};
  std::optional<Time> handled_at{};
  VOSTREL_FIELDS(id, asset_id, tenant_id, asset_name, reporter, reason, reporter_ip, status, created_at, handled_at)
};

struct ListDmcaReportsRow {
  Uuid id{};
  Uuid asset_id{};
  std::optional<Uuid> tenant_id{};
  // Not optional, although tenant_id above is. A report without a tenant therefore has no way to
  // mark the name as absent, so test the id instead.
  std::string tenant_name{};
  std::string asset_name{};
  std::string reporter{};
  std::string reason{};
  std::string reporter_ip{};
  std::string status{};
  Time created_at{};
  std::optional<Time> handled_at{};
  VOSTREL_FIELDS(id, asset_id, tenant_id, tenant_name, asset_name, reporter, reason, reporter_ip, status, created_at,
                 handled_at)
};

// Omits id, status and both times, so the caller does not choose them.
struct CreateDmcaTakedownParams {
  Uuid tenant_id{};
  Uuid asset_id{};
  std::string asset_name{};
  std::string complainant{};
  std::string reason{};
  VOSTREL_FIELDS(tenant_id, asset_id, asset_name, complainant, reason)
};

// Narrows the list to one tenant, whereas ListDmcaReportsParams pages over reports with no tenant
// given.
struct ListDmcaTakedownsByTenantParams {
  Uuid tenant_id{};
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};

struct CreateDmcaReportParams {
  Uuid asset_id{};
  std::optional<Uuid> tenant_id{};
  std::string asset_name{};
  std::string reporter{};
  std::string reason{};
  std::string reporter_ip{};
  VOSTREL_FIELDS(asset_id, tenant_id, asset_name, reporter, reason, reporter_ip)
};

struct ListDmcaReportsParams {
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(limit, offset)
};

struct MarkDmcaReportHandledParams {
  Uuid id{};
  // The caller picks the closing status, so one call can express different outcomes. The handling
  // time is not part of the argument.
  std::string status{};
  VOSTREL_FIELDS(id, status)
};

}  // namespace vostrel::store
