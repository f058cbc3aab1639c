/*
 * Stores a tenant's event together with the deliveries it causes, then signals the delivery loop.
 * EmitJSON normalises the payload, writes the rows through one store transaction, using Wants to
 * pick the webhooks, and publishes last. An error in the first two steps returns early, so no
 * signal goes out for it.
 */
#include "events/events.h"

#include <algorithm>

#include "redis/redis.h"

namespace vostrel::events {

bool Wants(const std::vector<std::string>& subscribed, std::string_view type) {
  return subscribed.empty() || std::find(subscribed.begin(), subscribed.end(), type) != subscribed.end();
}

Status Emitter::EmitJSON(const Context& ctx, Uuid tenant, std::string_view type, std::string_view payload) const {
  // Done before the transaction opens; the event and its deliveries all carry this one compacted
  // text.
  auto compact = wire::Compact(payload);
  if (!compact) return Wrap(compact.error(), "events: marshal");
  store::CreateEventParams ev{.tenant_id = tenant, .type = std::string(type), .payload = {*compact}};
  // The signal has to wait until this returns: a worker woken earlier could poll before the rows
  // are visible.
  VOSTREL_TRY(store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // The event goes in first because each delivery refers to its id. It is kept even when no
    // webhook wants the type.
    VOSTREL_ASSIGN(store::Event created, q.CreateEvent(ctx, ev));
    VOSTREL_ASSIGN(std::vector<store::Webhook> hooks, q.ListActiveWebhooksForTenant(ctx, tenant));
    for (const store::Webhook& w : hooks) {
      if (!Wants(w.events, type)) continue;
      VOSTREL_TRY(q.CreateDelivery(ctx, {.tenant_id = tenant,
                                         .webhook_id = w.id,
                                         .event_id = created.id,
                                         .event_type = ev.type,
                                         .payload = ev.payload}));
    }
    return Ok();
  }));
  // Only a wake-up: a lost signal means delivery at the worker's next poll.
  if (rdb_) (void)rdb_->Publish(ctx, kDeliverChannel, "1");
  return Ok();
}

}  // namespace vostrel::events
