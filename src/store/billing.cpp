/*
 * Stores invoices, subscriptions, their reference records and webhook events through the shared
 * query helpers. Each method passes its arguments unchanged to the statement of the same name in
 * q::, and no billing rule is applied on the way. Callers therefore decide which status changes
 * are allowed and in what order to make them.
 */
#include "store/queries.h"

namespace vostrel::store {

// Hands back the stored Invoice, so the caller has the complete row without a second query.
Result<Invoice> BillingQueries::CreateInvoice(const Context& ctx, const CreateInvoiceParams& arg) const {
  return one<Invoice>(ctx, q::CreateInvoice, arg);
}
Status BillingQueries::SetInvoiceRef(const Context& ctx, const SetInvoiceRefParams& arg) const {
  return exec(ctx, q::SetInvoiceRef, arg);
}
Result<std::vector<Invoice>> BillingQueries::ListInvoices(const Context& ctx, Uuid tenant_id) const {
  return many<Invoice>(ctx, q::ListInvoices, tenant_id);
}
// Yields the same Invoice type as CreateInvoice and ListInvoices, so the three statements must
// agree on their columns.
Result<Invoice> BillingQueries::GetInvoiceForUpdate(const Context& ctx, const GetInvoiceForUpdateParams& arg) const {
  return one<Invoice>(ctx, q::GetInvoiceForUpdate, arg);
}
// Reports only whether the statement ran, not whether an invoice matched; MarkInvoiceFailed
// behaves the same way.
Status BillingQueries::MarkInvoicePaid(const Context& ctx, const MarkInvoicePaidParams& arg) const {
  return exec(ctx, q::MarkInvoicePaid, arg);
}
Status BillingQueries::MarkInvoiceFailed(const Context& ctx, const MarkInvoiceFailedParams& arg) const {
  return exec(ctx, q::MarkInvoiceFailed, arg);
}
Status BillingQueries::CreateInvoiceRef(const Context& ctx, const CreateInvoiceRefParams& arg) const {
  return exec(ctx, q::CreateInvoiceRef, arg);
}
// InvoiceRef is a record of its own, written by CreateInvoiceRef, and not a field of the Invoice
// that SetInvoiceRef updates.
Result<InvoiceRef> BillingQueries::GetInvoiceRef(const Context& ctx, const GetInvoiceRefParams& arg) const {
  return one<InvoiceRef>(ctx, q::GetInvoiceRef, arg);
}
// Returns the resulting Subscription, the type that GetSubscriptionByTenant and
// GetSubscriptionForUpdate also read, so code can go on with it directly.
Result<Subscription> BillingQueries::UpsertSubscription(const Context& ctx, const UpsertSubscriptionParams& arg) const {
  return one<Subscription>(ctx, q::UpsertSubscription, arg);
}
Result<Subscription> BillingQueries::GetSubscriptionByTenant(const Context& ctx, Uuid tenant_id) const {
  return one<Subscription>(ctx, q::GetSubscriptionByTenant, tenant_id);
}
Result<Subscription> BillingQueries::GetSubscriptionForUpdate(const Context& ctx,
                                                              const GetSubscriptionForUpdateParams& arg) const {
  return one<Subscription>(ctx, q::GetSubscriptionForUpdate, arg);
}
Status BillingQueries::SetSubscriptionRef(const Context& ctx, const SetSubscriptionRefParams& arg) const {
  return exec(ctx, q::SetSubscriptionRef, arg);
}
Status BillingQueries::SetSubscriptionStatus(const Context& ctx, const SetSubscriptionStatusParams& arg) const {
  return exec(ctx, q::SetSubscriptionStatus, arg);
}
Status BillingQueries::SetSubscriptionCanceling(const Context& ctx, const SetSubscriptionCancelingParams& arg) const {
  return exec(ctx, q::SetSubscriptionCanceling, arg);
}
Status BillingQueries::CreateSubscriptionRef(const Context& ctx, const CreateSubscriptionRefParams& arg) const {
  return exec(ctx, q::CreateSubscriptionRef, arg);
}
Result<SubscriptionRef> BillingQueries::GetSubscriptionRef(const Context& ctx,
                                                           const GetSubscriptionRefParams& arg) const {
  return one<SubscriptionRef>(ctx, q::GetSubscriptionRef, arg);
}
// The only method here that returns a row count. It lets the caller tell an event that was stored
// from a call that wrote no row, which a Status could not show.
Result<int64_t> BillingQueries::RecordWebhookEvent(const Context& ctx, const RecordWebhookEventParams& arg) const {
  return execrows(ctx, q::RecordWebhookEvent, arg);
}

}  // namespace vostrel::store
