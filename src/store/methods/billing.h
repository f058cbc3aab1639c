/*
 * Declares the statements on invoices, subscriptions, their gateway references and incoming
 * gateway events. References are created and looked up through calls of their own, separate from
 * the invoice or subscription record, so storing both takes two calls, in one transaction if they
 * must not come apart.
 */
#pragma once
// Invoices, subscriptions, gateway references and gateway events.
#include "store/family.h"
#include "store/models/billing.h"

namespace vostrel::store {

class BillingQueries : public Family<BillingQueries> {
 public:
  Result<Invoice> CreateInvoice(const Context& ctx, const CreateInvoiceParams& arg) const;
  Status SetInvoiceRef(const Context& ctx, const SetInvoiceRefParams& arg) const;
  Result<std::vector<Invoice>> ListInvoices(const Context& ctx, Uuid tenant_id) const;
  // Locks taken by a FOR UPDATE read end with the transaction, so the read and the status change
  // that depends on it belong in the same one.
  Result<Invoice> GetInvoiceForUpdate(const Context& ctx, const GetInvoiceForUpdateParams& arg) const;
  Status MarkInvoicePaid(const Context& ctx, const MarkInvoicePaidParams& arg) const;
  Status MarkInvoiceFailed(const Context& ctx, const MarkInvoiceFailedParams& arg) const;
  Status CreateInvoiceRef(const Context& ctx, const CreateInvoiceRefParams& arg) const;
  Result<InvoiceRef> GetInvoiceRef(const Context& ctx, const GetInvoiceRefParams& arg) const;
  Result<Subscription> UpsertSubscription(const Context& ctx, const UpsertSubscriptionParams& arg) const;
  Result<Subscription> GetSubscriptionByTenant(const Context& ctx, Uuid tenant_id) const;
  Result<Subscription> GetSubscriptionForUpdate(const Context& ctx, const GetSubscriptionForUpdateParams& arg) const;
  Status SetSubscriptionRef(const Context& ctx, const SetSubscriptionRefParams& arg) const;
  Status SetSubscriptionStatus(const Context& ctx, const SetSubscriptionStatusParams& arg) const;
  Status SetSubscriptionCanceling(const Context& ctx, const SetSubscriptionCancelingParams& arg) const;
  Status CreateSubscriptionRef(const Context& ctx, const CreateSubscriptionRefParams& arg) const;
  Result<SubscriptionRef> GetSubscriptionRef(const Context& ctx, const GetSubscriptionRefParams& arg) const;
  // Yields a number, so a caller can tell an event that added no row (0) from a new one before
  // acting on it.
  Result<int64_t> RecordWebhookEvent(const Context& ctx, const RecordWebhookEventParams& arg) const;
};

}  // namespace vostrel::store
