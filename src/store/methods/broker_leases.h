/*
 * Declares how job leases are stored, touched, deleted and listed; ListBrokerLeases takes no
 * filter, so its caller gets leases of any job and must select among them.
 */
#pragma once
// The worker broker's job leases.
#include "store/family.h"
#include "store/models/broker_leases.h"

namespace vostrel::store {

class BrokerLeasesQueries : public Family<BrokerLeasesQueries> {
 public:
  Status PutBrokerLease(const Context& ctx, const BrokerLease& arg) const;
  Status DeleteBrokerLease(const Context& ctx, const BrokerLeaseRef& arg) const;
  Status TouchBrokerLease(const Context& ctx, const TouchBrokerLeaseParams& arg) const;
  Result<std::vector<BrokerLease>> ListBrokerLeases(const Context& ctx) const;
};

}  // namespace vostrel::store
