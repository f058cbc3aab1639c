/*
 * Carries job leases between the broker and the store. BrokerLease is the full record, while the
 * two smaller types name a lease by job and node together, which lets a query tell the current
 * holder from an earlier node.
 */
#pragma once
// Records of the worker broker's job leases.
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct BrokerLease {
  Uuid job_id{};
  std::string entry_id{};
  Uuid node_id{};
  Uuid tenant_id{};
  Uuid asset_id{};
  std::string key_hex{};
  std::string iv_hex{};
  Time active_at{};
  VOSTREL_FIELDS(job_id, entry_id, node_id, tenant_id, asset_id, key_hex, iv_hex, active_at)
};

struct BrokerLeaseRef {
  Uuid job_id{};
  Uuid node_id{};
  VOSTREL_FIELDS(job_id, node_id)
};

struct TouchBrokerLeaseParams {
  Uuid job_id{};
  Uuid node_id{};
  // The caller supplies the time instead of leaving it to the store.
  Time active_at{};
  VOSTREL_FIELDS(job_id, node_id, active_at)
};

}  // namespace vostrel::store
