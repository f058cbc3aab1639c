#include "store/queries.h"

namespace vostrel::store {

Status Queries::LockPaymentRef(const Context& ctx, const std::string& key) const {
  return exec(ctx, "LockPaymentRef", key);
}
Result<int64_t> Queries::ParkPaymentEvent(const Context& ctx, const ParkPaymentEventParams& arg) const {
  return execrows(ctx, "ParkPaymentEvent", arg);
}
Result<std::vector<ParkedPaymentEvent>> Queries::TakeParkedPaymentEvents(
    const Context& ctx, const TakeParkedPaymentEventsParams& arg) const {
  return many<ParkedPaymentEvent>(ctx, "TakeParkedPaymentEvents", arg);
}
Result<std::vector<SumUsageBetweenRow>> Queries::SumUsageBetween(const Context& ctx,
                                                                 const SumUsageBetweenParams& arg) const {
  return many<SumUsageBetweenRow>(ctx, "SumUsageBetween", arg);
}
Result<std::vector<InvoiceStatusCurrencyTotal>> Queries::InvoiceStatusCurrencyTotals(const Context& ctx) const {
  return many<InvoiceStatusCurrencyTotal>(ctx, "InvoiceStatusCurrencyTotals");
}

}  // namespace vostrel::store
