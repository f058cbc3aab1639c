/*
 * Supports payment handling with a lock on a payment reference, parking for gateway events that
 * cannot be applied yet, and sums for billing. An event is parked in one step and taken back later
 * in a batch.
 */
#pragma once
// Parked gateway events, the reference lock and the bounded billing sums.
#include "store/family.h"
#include "store/models/payment_events.h"

namespace vostrel::store {

class PaymentEventsQueries : public Family<PaymentEventsQueries> {
 public:
  // Gives back no handle, and this class declares no matching unlock, so the caller does not
  // release the lock through it.
  Status LockPaymentRef(const Context& ctx, const std::string& key) const;
  Result<int64_t> ParkPaymentEvent(const Context& ctx, const ParkPaymentEventParams& arg) const;
  Result<std::vector<ParkedPaymentEvent>> TakeParkedPaymentEvents(const Context& ctx,
                                                                  const TakeParkedPaymentEventsParams& arg) const;
  Result<std::vector<SumUsageBetweenRow>> SumUsageBetween(const Context& ctx, const SumUsageBetweenParams& arg) const;
  Result<std::vector<InvoiceStatusCurrencyTotal>> InvoiceStatusCurrencyTotals(const Context& ctx) const;
};

}  // namespace vostrel::store
