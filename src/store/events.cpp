/*
 * Stores events, webhooks and webhook deliveries, one named query per call. Webhook secrets are
 * sealed before they are written and opened after they are read, so callers handle only plain
 * text. Delivery records pass through unchanged, and the outcome of an attempt is recorded by a
 * separate call, MarkDelivered or ScheduleRetry.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<Event> EventsQueries::CreateEvent(const Context& ctx, const CreateEventParams& arg) const {
  return one<Event>(ctx, q::CreateEvent, arg);
}
Result<std::vector<Event>> EventsQueries::ListEvents(const Context& ctx, const ListEventsParams& arg) const {
  return many<Event>(ctx, q::ListEvents, arg);
}
Result<int64_t> EventsQueries::DeleteWebhook(const Context& ctx, const DeleteWebhookParams& arg) const {
  return execrows(ctx, q::DeleteWebhook, arg);
}
Status EventsQueries::SetWebhookActive(const Context& ctx, const SetWebhookActiveParams& arg) const {
  return exec(ctx, q::SetWebhookActive, arg);
}
Status EventsQueries::CreateDelivery(const Context& ctx, const CreateDeliveryParams& arg) const {
  return exec(ctx, q::CreateDelivery, arg);
}
Result<std::vector<WebhookDelivery>> EventsQueries::ClaimDueDeliveries(const Context& ctx, int32_t limit) const {
  // Read with many because the claimed rows themselves are needed; limit caps the batch through
  // the query's placeholder.
  return many<WebhookDelivery>(ctx, q::ClaimDueDeliveries, limit);
}
Result<std::vector<WebhookDelivery>> EventsQueries::ListDeliveriesForTenant(
    const Context& ctx, const ListDeliveriesForTenantParams& arg) const {
  return many<WebhookDelivery>(ctx, q::ListDeliveriesForTenant, arg);
}
Status EventsQueries::MarkDelivered(const Context& ctx, const MarkDeliveredParams& arg) const {
  return exec(ctx, q::MarkDelivered, arg);
}
Status EventsQueries::ScheduleRetry(const Context& ctx, const ScheduleRetryParams& arg) const {
  return exec(ctx, q::ScheduleRetry, arg);
}

// The webhook secret is held encrypted at rest.
namespace {
Status OpenAll(const Queries& q, std::vector<Webhook>& hooks) {
  // Opens in place and stops at the first failure, leaving later entries sealed; callers therefore
  // return the error and drop the list.
  for (Webhook& w : hooks) VOSTREL_TRY(q.OpenSecret(w.secret));
  return Ok();
}
}  // namespace

Result<Webhook> EventsQueries::CreateWebhook(const Context& ctx, const CreateWebhookParams& arg) const {
  // The secret is sealed in a copy, before the insert, so a failed encryption creates no webhook.
  CreateWebhookParams sealed = arg;
  VOSTREL_ASSIGN(sealed.secret, EncryptSecret(arg.secret));
  VOSTREL_ASSIGN(Webhook w, one<Webhook>(ctx, q::CreateWebhook, sealed));
  // The returned row carries the sealed text, so the plain secret is put back from arg, which
  // spares a decryption.
  w.secret = arg.secret;
  return w;
}
Result<std::vector<Webhook>> EventsQueries::ListActiveWebhooksForTenant(const Context& ctx, Uuid tenant_id) const {
  VOSTREL_ASSIGN(std::vector<Webhook> hooks, many<Webhook>(ctx, q::ListActiveWebhooksForTenant, tenant_id));
  // Must run before the list is returned, or callers would take sealed text for the secret. One
  // secret that won't open fails the call for all the tenant's hooks.
  VOSTREL_TRY(OpenAll(self(), hooks));
  return hooks;
}
Result<std::vector<Webhook>> EventsQueries::ListWebhooks(const Context& ctx, Uuid tenant_id) const {
  VOSTREL_ASSIGN(std::vector<Webhook> hooks, many<Webhook>(ctx, q::ListWebhooks, tenant_id));
  VOSTREL_TRY(OpenAll(self(), hooks));
  return hooks;
}

}  // namespace vostrel::store
