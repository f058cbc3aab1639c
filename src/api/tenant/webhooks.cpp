/*
 * Manages a tenant's webhook subscriptions and lists its deliveries, events and audit trail. The
 * subscription and delivery handlers first pass RequireWebhooks, which writes the refusal itself;
 * events and audit stay readable without that capability. Each handler then settles the tenant,
 * runs its queries under it and copies the rows into an answer struct. The signing secret leaves
 * this group once, in the answer to Create.
 */
#include "api/tenant/webhooks.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/rows.h"
#include "auth/auth.h"
#include "capabilities/capabilities.h"
#include "safehttp/safehttp.h"
#include "settingcache/settingcache.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

// The identity of the subscription-limit refusal inside the create transaction.
constexpr ErrorKind kWebhookLimit{"webhook limit reached"};
// Checked before the insert: with 49 subscriptions another is accepted, with 50 it is refused with
// 409.
constexpr size_t kMaxWebhooks = 50;

// Create requires the url and stores the events as they were sent, without checking their names.
struct CreateWebhookRequest {
  std::string url;
  std::vector<std::string> events;
  VOSTREL_FIELDS(url, events)
};

// 32 random bytes, unpadded base64url: 43 characters.
Result<std::string> NewWebhookSecret() { return auth::RandToken(32); }

}  // namespace

// Creating also gets the no-store middleware, because its answer carries the secret and must not
// stay in a cache. The handlers keep a pointer to this group, so it must outlive the routes.
void WebhooksGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (WebhooksGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto member = Guards::Role("member");
  routes.Handle("POST /v1/webhooks", {g.User(), member, Guards::CSRF(), kit::NoStore()}, h(&WebhooksGroup::Create));
  routes.Handle("GET /v1/webhooks", {g.User()}, h(&WebhooksGroup::List));
  routes.Handle("DELETE /v1/webhooks/{id}", {g.User(), member, Guards::CSRF()}, h(&WebhooksGroup::Delete));
  routes.Handle("GET /v1/webhooks/deliveries", {g.User()}, h(&WebhooksGroup::ListDeliveries));
  routes.Handle("GET /v1/events", {g.User()}, h(&WebhooksGroup::ListEvents));
  routes.Handle("GET /v1/audit", {g.User()}, h(&WebhooksGroup::ListAudit));
}

// False means the answer has already been written, and the caller must return at once. Without a
// capability cache every tenant passes. With one, a lookup that fails counts as not enabled and
// gives 403.
bool WebhooksGroup::RequireWebhooks(ResponseWriter& w, Request& r) {
  if (!capabilities_) return true;
  auto tid = kit::TenantOf(r);
  if (!tid) {
    kit::WriteError(w, 401, "unauthorized");
    return false;
  }
  auto caps = capabilities_->Status(r.Context(), *tid);
  if (caps && capabilities::Has(*caps, capabilities::kWebhooks)) return true;
  kit::WriteError(w, 403, "webhooks_not_enabled");
  return false;
}

// The body, the url and the secret are settled before the transaction opens, so a bad request
// never reaches the store.
void WebhooksGroup::Create(ResponseWriter& w, Request& r) {
  if (!RequireWebhooks(w, r)) return;
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  CreateWebhookRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  if (req.url.empty()) return kit::WriteError(w, 400, "url required");
  if (!safehttp::ValidateURL(req.url)) return kit::WriteError(w, 400, "url must be http or https");
  auto secret = NewWebhookSecret();
  if (!secret) return kit::WriteError(w, 500, "secret gen failed");
  store::Webhook hook;
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) -> Status {
    // Counting and inserting share one transaction, and the limit leaves it as an error of its own
    // kind, so it can be answered with 409 while other failures are 500.
    VOSTREL_ASSIGN(auto existing, q.ListWebhooks(r.Context(), *tid));
    if (existing.size() >= kMaxWebhooks) return Fail(kWebhookLimit.name, &kWebhookLimit);
    VOSTREL_ASSIGN(hook, q.CreateWebhook(r.Context(), {*tid, req.url, *secret, req.events, true}));
    return Ok();
  });
  if (!st) {
    if (st.error().is(kWebhookLimit)) return kit::WriteError(w, 409, "webhook limit reached");
    return kit::WriteError(w, 500, "create webhook failed");
  }
  // The audit row names the url but not the secret.
  kit::AuditTenant(audit_, r, *tid, "webhook.create", hook.id.String(), wire::Json::Map({{"url", req.url}}));
  // The client has to keep the secret from this answer, since List leaves it out.
  kit::WriteJSON(w, 201, answers::CreatedWebhook{hook.id, *secret});
}

void WebhooksGroup::List(ResponseWriter& w, Request& r) {
  if (!RequireWebhooks(w, r)) return;
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  std::vector<store::Webhook> rows;
  auto st = store_->WithTenantRead(r.Context(), *tid, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListWebhooks(r.Context(), *tid));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "list failed");
  answers::Webhooks out;
  out.webhooks.reserve(rows.size());
  // The rows come from the same query Create counts with. The secret is deliberately not among the
  // copied fields.
  for (const auto& h : rows) out.webhooks.push_back({h.id, h.url, h.events, h.active, h.created_at});
  kit::WriteJSON(w, 200, out);
}

void WebhooksGroup::Delete(ResponseWriter& w, Request& r) {
  if (!RequireWebhooks(w, r)) return;
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  // A delete that matched no row is turned into a not-found error, so an unknown id gives 404
  // instead of 204. The tenant is passed along with the id, which keeps the delete within the
  // tenant's own subscriptions.
  auto st = store_->WithTenantTx(r.Context(), *tid, [&](store::Queries& q) {
    return kit::MatchedRow(q.DeleteWebhook(r.Context(), {*id, *tid}));
  });
  if (kit::NotFound(st)) return kit::WriteError(w, 404, "webhook not found");
  if (!st) return kit::WriteError(w, 500, "delete failed");
  kit::AuditTenant(audit_, r, *tid, "webhook.delete", id->String());
  kit::WriteNoContent(w);
}

// Not gated by RequireWebhooks: a tenant without webhooks can still read its events.
void WebhooksGroup::ListEvents(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto [limit, offset] = kit::ListParams(r);
  std::vector<store::Event> rows;
  // Limit and offset come from a structured binding, which a lambda cannot portably capture by
  // reference before C++20, so they are copied in under the same names. The two listings below do
  // the same.
  auto st =
      store_->WithTenantRead(r.Context(), *tid, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(rows, q.ListEvents(r.Context(), {*tid, limit, offset}));
        return Ok();
      });
  if (!st) return kit::WriteError(w, 500, "list failed");
  answers::TenantEvents out;
  out.events.reserve(rows.size());
  for (const auto& e : rows) out.events.push_back({e.id, e.type, {e.payload.data}, e.created_at});
  kit::WriteJSON(w, 200, out);
}

// Covers the deliveries of all the tenant's webhooks in one page; each entry carries its webhook
// and event ids, so a client can group them.
void WebhooksGroup::ListDeliveries(ResponseWriter& w, Request& r) {
  if (!RequireWebhooks(w, r)) return;
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto [limit, offset] = kit::ListParams(r);
  std::vector<store::WebhookDelivery> rows;
  auto st =
      store_->WithTenantRead(r.Context(), *tid, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(rows, q.ListDeliveriesForTenant(r.Context(), {*tid, limit, offset}));
        return Ok();
      });
  if (!st) return kit::WriteError(w, 500, "list failed");
  answers::Deliveries out;
  out.deliveries.reserve(rows.size());
  for (const auto& d : rows)
    out.deliveries.push_back({d.id, d.webhook_id, d.event_id, d.event_type, d.status, d.attempts, d.last_status,
                              d.last_error, d.next_retry_at, d.created_at, d.updated_at});
  kit::WriteJSON(w, 200, out);
}

// Open to any signed-in user of the tenant, with neither the member role nor the webhooks
// capability required. The entries include the actor's email and IP address, which matters when
// this route's guards are changed.
void WebhooksGroup::ListAudit(ResponseWriter& w, Request& r) {
  auto tid = kit::RequestTenant(w, r);
  if (!tid) return;
  auto [limit, offset] = kit::ListParams(r);
  std::vector<store::ListAuditEventsRow> rows;
  auto st =
      store_->WithTenantRead(r.Context(), *tid, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(rows, q.ListAuditEvents(r.Context(), {*tid, limit, offset}));
        return Ok();
      });
  if (!st) return kit::WriteError(w, 500, "list failed");
  answers::AuditLog out;
  out.audit.reserve(rows.size());
  for (const auto& a : rows)
    out.audit.push_back(
        {a.id, a.action, a.target, {a.metadata.data}, a.ip, a.created_at, {a.actor_id}, {a.actor_email}});
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
