#include "store/queries.h"

namespace vostrel::store {

Result<Event> Queries::CreateEvent(const Context& ctx, const CreateEventParams& arg) const {
  return one<Event>(ctx, "CreateEvent", arg);
}
Result<std::vector<Event>> Queries::ListEvents(const Context& ctx, const ListEventsParams& arg) const {
  return many<Event>(ctx, "ListEvents", arg);
}
Result<int64_t> Queries::DeleteWebhook(const Context& ctx, const DeleteWebhookParams& arg) const {
  return execrows(ctx, "DeleteWebhook", arg);
}
Status Queries::SetWebhookActive(const Context& ctx, const SetWebhookActiveParams& arg) const {
  return exec(ctx, "SetWebhookActive", arg);
}
Status Queries::CreateDelivery(const Context& ctx, const CreateDeliveryParams& arg) const {
  return exec(ctx, "CreateDelivery", arg);
}
Result<std::vector<WebhookDelivery>> Queries::ClaimDueDeliveries(const Context& ctx, int32_t limit) const {
  return many<WebhookDelivery>(ctx, "ClaimDueDeliveries", limit);
}
Result<std::vector<WebhookDelivery>> Queries::ListDeliveriesForTenant(const Context& ctx, const ListDeliveriesForTenantParams& arg) const {
  return many<WebhookDelivery>(ctx, "ListDeliveriesForTenant", arg);
}
Status Queries::MarkDelivered(const Context& ctx, const MarkDeliveredParams& arg) const {
  return exec(ctx, "MarkDelivered", arg);
}
Status Queries::ScheduleRetry(const Context& ctx, const ScheduleRetryParams& arg) const {
  return exec(ctx, "ScheduleRetry", arg);
}

// The webhook secret is held encrypted at rest.
namespace {
Status openAll(const Queries& q, std::vector<Webhook>& hooks) {
  for (Webhook& w : hooks) VOSTREL_TRY(q.OpenSecret(w.secret));
  return Ok();
}
}  // namespace

Result<Webhook> Queries::CreateWebhook(const Context& ctx, const CreateWebhookParams& arg) const {
  CreateWebhookParams sealed = arg;
  VOSTREL_ASSIGN(sealed.secret, EncryptSecret(arg.secret));
  VOSTREL_ASSIGN(Webhook w, one<Webhook>(ctx, "CreateWebhook", sealed));
  w.secret = arg.secret;
  return w;
}
Result<std::vector<Webhook>> Queries::ListActiveWebhooksForTenant(const Context& ctx, Uuid tenant_id) const {
  VOSTREL_ASSIGN(std::vector<Webhook> hooks, many<Webhook>(ctx, "ListActiveWebhooksForTenant", tenant_id));
  VOSTREL_TRY(openAll(*this, hooks));
  return hooks;
}
Result<std::vector<Webhook>> Queries::ListWebhooks(const Context& ctx, Uuid tenant_id) const {
  VOSTREL_ASSIGN(std::vector<Webhook> hooks, many<Webhook>(ctx, "ListWebhooks", tenant_id));
  VOSTREL_TRY(openAll(*this, hooks));
  return hooks;
}

}  // namespace vostrel::store
