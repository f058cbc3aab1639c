/*
 * Runs the queries for payment locks, parked payment events, usage sums and invoice totals, each
 * through a shared helper and a store::q constant.
 */
#include "store/queries.h"

namespace vostrel::store {

Status PaymentEventsQueries::LockPaymentRef(const Context& ctx, const std::string& key) const {
  // Call this on the same transaction handle as the work it guards: on a pool handle, later calls
  // may run on another connection.
  return exec(ctx, q::LockPaymentRef, key);
}
Result<int64_t> PaymentEventsQueries::ParkPaymentEvent(const Context& ctx, const ParkPaymentEventParams& arg) const {
  // A result of 0 means no row was written.
  return execrows(ctx, q::ParkPaymentEvent, arg);
}
Result<std::vector<ParkedPaymentEvent>> PaymentEventsQueries::TakeParkedPaymentEvents(
    const Context& ctx, const TakeParkedPaymentEventsParams& arg) const {
  return many<ParkedPaymentEvent>(ctx, q::TakeParkedPaymentEvents, arg);
}
Result<std::vector<SumUsageBetweenRow>> PaymentEventsQueries::SumUsageBetween(const Context& ctx,
                                                                              const SumUsageBetweenParams& arg) const {
  return many<SumUsageBetweenRow>(ctx, q::SumUsageBetween, arg);
}
Result<std::vector<InvoiceStatusCurrencyTotal>> PaymentEventsQueries::InvoiceStatusCurrencyTotals(
    const Context& ctx) const {
  return many<InvoiceStatusCurrencyTotal>(ctx, q::InvoiceStatusCurrencyTotals);
}

}  // namespace vostrel::store
