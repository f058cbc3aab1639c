/*
 * Runs the broker lease statements, keeping key_hex and iv_hex sealed in the database and plain in
 * the caller's hands.
 */
#include "store/queries.h"

namespace vostrel::store {

// A lease carries the job's new content key until finalisation: sealed at rest.
Status BrokerLeasesQueries::PutBrokerLease(const Context& ctx, const BrokerLease& arg) const {
  // The argument is const, so both secrets are sealed in a copy; if either sealing fails, nothing
  // is written.
  BrokerLease sealed = arg;
  VOSTREL_ASSIGN(sealed.key_hex, EncryptSecret(arg.key_hex));
  VOSTREL_ASSIGN(sealed.iv_hex, EncryptSecret(arg.iv_hex));
  return exec(ctx, q::PutBrokerLease, sealed);
}
Status BrokerLeasesQueries::DeleteBrokerLease(const Context& ctx, const BrokerLeaseRef& arg) const {
  return exec(ctx, q::DeleteBrokerLease, arg);
}
Status BrokerLeasesQueries::TouchBrokerLease(const Context& ctx, const TouchBrokerLeaseParams& arg) const {
  return exec(ctx, q::TouchBrokerLease, arg);
}
Result<std::vector<BrokerLease>> BrokerLeasesQueries::ListBrokerLeases(const Context& ctx) const {
  VOSTREL_ASSIGN(auto rows, many<BrokerLease>(ctx, q::ListBrokerLeases));
  // Opens the secrets of each row in place; one that fails to open fails the whole list.
  for (auto& l : rows) {
    VOSTREL_TRY(OpenSecret(l.key_hex));
    VOSTREL_TRY(OpenSecret(l.iv_hex));
  }
  return rows;
}

}  // namespace vostrel::store
