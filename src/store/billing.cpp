#include "store/queries.h"

namespace vostrel::store {

Result<Invoice> Queries::CreateInvoice(const Context& ctx, const CreateInvoiceParams& arg) const {
  return one<Invoice>(ctx, "CreateInvoice", arg);
}
Status Queries::SetInvoiceRef(const Context& ctx, const SetInvoiceRefParams& arg) const {
  return exec(ctx, "SetInvoiceRef", arg);
}
Result<std::vector<Invoice>> Queries::ListInvoices(const Context& ctx, Uuid tenant_id) const {
  return many<Invoice>(ctx, "ListInvoices", tenant_id);
}
Result<Invoice> Queries::GetInvoiceForUpdate(const Context& ctx, const GetInvoiceForUpdateParams& arg) const {
  return one<Invoice>(ctx, "GetInvoiceForUpdate", arg);
}
Status Queries::MarkInvoicePaid(const Context& ctx, const MarkInvoicePaidParams& arg) const {
  return exec(ctx, "MarkInvoicePaid", arg);
}
Status Queries::MarkInvoiceFailed(const Context& ctx, const MarkInvoiceFailedParams& arg) const {
  return exec(ctx, "MarkInvoiceFailed", arg);
}
Status Queries::CreateInvoiceRef(const Context& ctx, const CreateInvoiceRefParams& arg) const {
  return exec(ctx, "CreateInvoiceRef", arg);
}
Result<InvoiceRef> Queries::GetInvoiceRef(const Context& ctx, const GetInvoiceRefParams& arg) const {
  return one<InvoiceRef>(ctx, "GetInvoiceRef", arg);
}
Result<Subscription> Queries::UpsertSubscription(const Context& ctx, const UpsertSubscriptionParams& arg) const {
  return one<Subscription>(ctx, "UpsertSubscription", arg);
}
Result<Subscription> Queries::GetSubscriptionByTenant(const Context& ctx, Uuid tenant_id) const {
  return one<Subscription>(ctx, "GetSubscriptionByTenant", tenant_id);
}
Result<Subscription> Queries::GetSubscriptionForUpdate(const Context& ctx, const GetSubscriptionForUpdateParams& arg) const {
  return one<Subscription>(ctx, "GetSubscriptionForUpdate", arg);
}
Status Queries::SetSubscriptionRef(const Context& ctx, const SetSubscriptionRefParams& arg) const {
  return exec(ctx, "SetSubscriptionRef", arg);
}
Status Queries::SetSubscriptionStatus(const Context& ctx, const SetSubscriptionStatusParams& arg) const {
  return exec(ctx, "SetSubscriptionStatus", arg);
}
Status Queries::SetSubscriptionCanceling(const Context& ctx, const SetSubscriptionCancelingParams& arg) const {
  return exec(ctx, "SetSubscriptionCanceling", arg);
}
Status Queries::CreateSubscriptionRef(const Context& ctx, const CreateSubscriptionRefParams& arg) const {
  return exec(ctx, "CreateSubscriptionRef", arg);
}
Result<SubscriptionRef> Queries::GetSubscriptionRef(const Context& ctx, const GetSubscriptionRefParams& arg) const {
  return one<SubscriptionRef>(ctx, "GetSubscriptionRef", arg);
}
Result<int64_t> Queries::RecordWebhookEvent(const Context& ctx, const RecordWebhookEventParams& arg) const {
  return execrows(ctx, "RecordWebhookEvent", arg);
}

}  // namespace vostrel::store
