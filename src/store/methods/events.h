/*
 * Declares the database calls for events, webhooks and webhook deliveries as const methods on top
 * of the CRTP base Family, so the class adds no state of its own. Rows come back by value inside
 * Result, and writes with nothing to hand back use Status. A delivery is created, claimed in a
 * batch, and then either marked delivered or scheduled for a retry.
 */
#pragma once
// Queries of events.
#include "store/family.h"
#include "store/models/events.h"

namespace vostrel::store {

class EventsQueries : public Family<EventsQueries> {
 public:
  Result<Event> CreateEvent(const Context& ctx, const CreateEventParams& arg) const;
  Result<std::vector<Event>> ListEvents(const Context& ctx, const ListEventsParams& arg) const;
  Result<Webhook> CreateWebhook(const Context& ctx, const CreateWebhookParams& arg) const;
  Result<int64_t> DeleteWebhook(const Context& ctx, const DeleteWebhookParams& arg) const;
  Result<std::vector<Webhook>> ListActiveWebhooksForTenant(const Context& ctx, Uuid tenant_id) const;
  Result<std::vector<Webhook>> ListWebhooks(const Context& ctx, Uuid tenant_id) const;
  Status SetWebhookActive(const Context& ctx, const SetWebhookActiveParams& arg) const;
  Status CreateDelivery(const Context& ctx, const CreateDeliveryParams& arg) const;
  // The batch size is the sole filter a caller passes; unlike the tenant listing below, the claim
  // cannot be narrowed to a tenant through its arguments.
  Result<std::vector<WebhookDelivery>> ClaimDueDeliveries(const Context& ctx, int32_t limit) const;
  Result<std::vector<WebhookDelivery>> ListDeliveriesForTenant(const Context& ctx,
                                                               const ListDeliveriesForTenantParams& arg) const;
  Status MarkDelivered(const Context& ctx, const MarkDeliveredParams& arg) const;
  Status ScheduleRetry(const Context& ctx, const ScheduleRetryParams& arg) const;
};

}  // namespace vostrel::store
