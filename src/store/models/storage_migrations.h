/*
 * Describes moving an asset's files from one storage node to another, and the writes that follow
 * the move. A migration is created with its source, destination and totals, then reports progress
 * and status by id until it is finished. The totals are fixed at creation, since no later record
 * here carries them.
 */
#pragma once
// Records of the storage-migration queue and the tenant storage sums.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct StorageMigration {
  Uuid id{};
  Uuid asset_id{};
  Uuid tenant_id{};
  Uuid src_node_id{};
  Uuid dst_node_id{};
  std::string status{};
  int64_t total_bytes = 0;
  int32_t files_total = 0;
  // Compared with files_total to show progress; that total can be 0, so check it before dividing.
  int32_t files_done = 0;
  std::string error{};
  Time created_at{};
  std::optional<Time> started_at{};
  std::optional<Time> finished_at{};
  VOSTREL_FIELDS(id, asset_id, tenant_id, src_node_id, dst_node_id, status, total_bytes, files_total, files_done, error,
                 created_at, started_at, finished_at)
};

struct CreateStorageMigrationParams {
  Uuid asset_id{};
  Uuid tenant_id{};
  Uuid src_node_id{};
  Uuid dst_node_id{};
  int64_t total_bytes = 0;
  int32_t files_total = 0;
  VOSTREL_FIELDS(asset_id, tenant_id, src_node_id, dst_node_id, total_bytes, files_total)
};

struct SetStorageMigrationStatusParams {
  Uuid id{};
  std::string status{};
  std::string error{};
  VOSTREL_FIELDS(id, status, error)
};

// Carries the count reached so far as files_done, not a step to add: after the third file the
// value is 3.
struct SetStorageMigrationProgressParams {
  Uuid id{};
  int32_t files_done = 0;
  VOSTREL_FIELDS(id, files_done)
};

// Has no error text; a failure message has to go through SetStorageMigrationStatusParams.
struct FinishStorageMigrationParams {
  Uuid id{};
  std::string status{};
  VOSTREL_FIELDS(id, status)
};

}  // namespace vostrel::store
