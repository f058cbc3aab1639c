/*
 * Carries invoices, subscriptions and their links to payment gateways between callers and the
 * store. Invoice and Subscription are the stored rows; InvoiceRef and SubscriptionRef lead from a
 * gateway's own reference back to the tenant and the local id. A gateway event that knows just the
 * outside reference can thus be resolved first and then used to address the row by id and tenant.
 */
#pragma once
// Records of invoices, subscriptions, gateway references and gateway events.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct Invoice {
  Uuid id{};
  Uuid tenant_id{};
  std::string plan{};
  // Whole cents avoid the rounding of binary fractions: 12.50 is held as 1250. The amount means
  // nothing without currency beside it.
  int64_t amount_cents = 0;
  std::string currency{};
  std::string gateway{};
  std::string gateway_ref{};
  std::string status{};
  Time created_at{};
  // Empty while no payment time is recorded, so test it instead of comparing with a zero time.
  std::optional<Time> paid_at{};
  VOSTREL_FIELDS(id, tenant_id, plan, amount_cents, currency, gateway, gateway_ref, status, created_at, paid_at)
};

struct CreateInvoiceParams {
  Uuid tenant_id{};
  std::string plan{};
  int64_t amount_cents = 0;
  std::string currency{};
  std::string gateway{};
  VOSTREL_FIELDS(tenant_id, plan, amount_cents, currency, gateway)
};

struct SetInvoiceRefParams {
  Uuid id{};
  std::string gateway_ref{};
  // The tenant follows the reference here, not the id, so positional initialisers need care.
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, gateway_ref, tenant_id)
};

// An invoice named by id and tenant together.
struct GetInvoiceForUpdateParams {
  // The two aliases below are this same type, so a member added here reaches the paid and failed
  // calls too, and overloads cannot tell the three names apart.
  Uuid id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, tenant_id)
};
using MarkInvoicePaidParams = GetInvoiceForUpdateParams;
using MarkInvoiceFailedParams = GetInvoiceForUpdateParams;

// One record serves as the stored row and, through its alias, as the argument that creates it.
// Gateway and reference belong together, since two gateways could issue the same reference text.
struct InvoiceRef {
  std::string gateway{};
  std::string gateway_ref{};
  Uuid tenant_id{};
  Uuid invoice_id{};
  VOSTREL_FIELDS(gateway, gateway_ref, tenant_id, invoice_id)
};
using CreateInvoiceRefParams = InvoiceRef;

struct GetInvoiceRefParams {
  std::string gateway{};
  std::string gateway_ref{};
  VOSTREL_FIELDS(gateway, gateway_ref)
};

struct Subscription {
  Uuid id{};
  Uuid tenant_id{};
  std::string plan{};
  std::string gateway{};
  std::string gateway_ref{};
  std::string status{};
  // Optional, so a subscription can exist before a period end is known.
  std::optional<Time> current_period_end{};
  // Separate from status, so a subscription can be marked to end later while its present status
  // stays as it is.
  bool cancel_at_period_end = false;
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, tenant_id, plan, gateway, gateway_ref, status, current_period_end, cancel_at_period_end,
                 created_at, updated_at)
};

// Names no subscription id, status or reference; the caller gives the tenant, plan and gateway.
struct UpsertSubscriptionParams {
  Uuid tenant_id{};
  std::string plan{};
  std::string gateway{};
  VOSTREL_FIELDS(tenant_id, plan, gateway)
};

// A subscription named by id and tenant together.
struct GetSubscriptionForUpdateParams {
  Uuid id{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, tenant_id)
};
using SetSubscriptionCancelingParams = GetSubscriptionForUpdateParams;

struct SetSubscriptionRefParams {
  Uuid id{};
  std::string gateway_ref{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, gateway_ref, tenant_id)
};

struct SetSubscriptionStatusParams {
  Uuid id{};
  std::string status{};
  // Sent along with the status, so one change carries both. An empty value must be meant as such,
  // since this type cannot mark a period end as left unchanged.
  std::optional<Time> current_period_end{};
  Uuid tenant_id{};
  VOSTREL_FIELDS(id, status, current_period_end, tenant_id)
};

struct SubscriptionRef {
  std::string gateway{};
  std::string gateway_ref{};
  Uuid tenant_id{};
  Uuid subscription_id{};
  VOSTREL_FIELDS(gateway, gateway_ref, tenant_id, subscription_id)
};
using CreateSubscriptionRefParams = SubscriptionRef;

struct GetSubscriptionRefParams {
  std::string gateway{};
  std::string gateway_ref{};
  VOSTREL_FIELDS(gateway, gateway_ref)
};

// Pairs the event id with its gateway, so equal ids from two gateways remain distinct events.
struct RecordWebhookEventParams {
  std::string gateway{};
  std::string event_id{};
  VOSTREL_FIELDS(gateway, event_id)
};

}  // namespace vostrel::store
