/*
 * Serves a tenant's webhook subscriptions and the read-only listings of its events and audit rows.
 * The subscription handlers first pass the capability gate, which writes the refusal itself; the
 * two log listings do not use it. Each handler then takes the tenant from the request context,
 * runs its queries in a transaction for that tenant, and copies the rows into view structs that
 * fix which fields reach the client. Creating and deleting a subscription are audited after their
 * transaction has succeeded.
 */
#include "auth/auth.h"
#include "capabilities/capabilities.h"
#include "api/acct.h"
#include "api/server.h"
#include "safehttp/safehttp.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "tenantstatus/tenantstatus.h"

namespace vostrel::api {

namespace {

// The identity of the subscription-limit refusal inside the create transaction.
constexpr ErrorKind kWebhookLimit{"webhook limit reached"};
// Counts a tenant's existing subscriptions: with 49 stored one more is accepted, with 50 the next
// is refused with 409.
constexpr size_t kMaxWebhooks = 50;

// The events list is stored as sent; only the url is checked by the create handler.
struct createWebhookRequest {
  std::string url;
  std::vector<std::string> events;
  VOSTREL_FIELDS(url, events)
};

// The only view with a secret field, used for the answer to a successful create.
struct createdWebhookView {
  Uuid id;
  std::string secret;
  VOSTREL_FIELDS(id, secret)
};
// The secret is shown once, at creation; never in a listing.
struct webhookView {
  Uuid id;
  std::string url;
  std::vector<std::string> events;
  bool active = false;
  Time created_at{};
  VOSTREL_FIELDS(id, url, events, active, created_at)
};
// The payload is stored JSON passed on as raw JSON, not as parsed fields.
struct eventView {
  Uuid id;
  std::string type;
  store::RawJSON payload;
  Time created_at{};
  VOSTREL_FIELDS(id, type, payload, created_at)
};
struct auditView {
  Uuid id;
  std::string action, target;
  store::RawJSON metadata;
  std::string ip;
  Time created_at{};
  // Optional because the audit logger leaves the actor unset when it is given an all-zero id.
  wire::OmitEmpty<std::optional<Uuid>> actor_id;
  VOSTREL_FIELDS(id, action, target, metadata, ip, created_at, actor_id)
};

// 32 random bytes, unpadded base64url: 43 characters.
Result<std::string> newWebhookSecret() { return auth::RandToken(32); }

}  // namespace

// Registers nothing when JWT is not configured. Changing a subscription needs the member role and
// the CSRF check; the listings need only a login.
void Server::mount_webhooks() {
  if (!deps_.JWT) return;
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto member = requireRole("member");
  handle("POST /v1/webhooks", chain(h(&Server::createWebhookHandler), {acct::auth(*this), member, acct::csrf()}));
  handle("GET /v1/webhooks", chain(h(&Server::listWebhooksHandler), {acct::auth(*this)}));
  handle("DELETE /v1/webhooks/{id}",
         chain(h(&Server::deleteWebhookHandler), {acct::auth(*this), member, acct::csrf()}));
  handle("GET /v1/events", chain(h(&Server::listEventsHandler), {acct::auth(*this)}));
  handle("GET /v1/audit", chain(h(&Server::listAuditHandler), {acct::auth(*this)}));
}

// When this returns false the answer has already been written, so the caller must return without
// writing another. With no capability cache configured it lets every request through.
bool Server::requireWebhooks(ResponseWriter& w, Request& r) {
  if (!deps_.Capabilities) return true;
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) {
    writeError(w, 401, "unauthorized");
    return false;
  }
  auto caps = deps_.Capabilities->Status(r.Context(), tid);
  // A failed lookup is treated like a missing capability: the request falls through to the 403.
  if (caps && capabilities::Has(*caps, capabilities::kWebhooks)) return true;
  writeError(w, 403, "webhooks_not_enabled");
  return false;
}

// Validates the body and makes the secret before opening the transaction, so a bad request or a
// failed generator never reaches the database.
void Server::createWebhookHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!requireWebhooks(w, r)) return;
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  createWebhookRequest req;
  if (!acct::decodeBody(r, req)) return writeError(w, 400, "invalid body");
  if (req.url.empty()) return writeError(w, 400, "url required");
  if (!safehttp::ValidateURL(req.url)) return writeError(w, 400, "url must be http or https");
  auto secret = newWebhookSecret();
  if (!secret) return writeError(w, 500, "secret gen failed");
  store::Webhook hook;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto existing, q.ListWebhooks(r.Context(), tid));
    // Counted in the same transaction as the insert. The failure carries its own error kind so
    // that the code after the transaction can answer 409 instead of 500.
    if (existing.size() >= kMaxWebhooks) return Fail(kWebhookLimit.name, &kWebhookLimit);
    VOSTREL_ASSIGN(hook, q.CreateWebhook(r.Context(), {tid, req.url, *secret, req.events, true}));
    return Ok();
  });
  if (!st) {
    if (st.error().is(kWebhookLimit)) return writeError(w, 409, "webhook limit reached");
    return writeError(w, 500, "create webhook failed");
  }
  // The audit row records the url but not the secret, which would otherwise be readable through
  // the audit listing.
  acct::audit(*this, r, tid, "webhook.create", hook.id.String(), wire::Json::Map({{"url", req.url}}));
  acct::writeJSON(w, 201, createdWebhookView{hook.id, *secret});
}

void Server::listWebhooksHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!requireWebhooks(w, r)) return;
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  std::vector<store::Webhook> rows;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListWebhooks(r.Context(), tid));
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  std::vector<webhookView> out;
  out.reserve(rows.size());
  for (const auto& h : rows) out.push_back({h.id, h.url, h.events, h.active, h.created_at});
  acct::writeJSON(w, 200, wire::Json::Map({{"webhooks", wire::Json::Of(out)}}));
}

// Answers 204 with no body on success, and audits only a delete that succeeded.
void Server::deleteWebhookHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  if (!requireWebhooks(w, r)) return;
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) {
    // The tenant is passed along with the id, so an id alone does not select a row. matchedRow
    // turns a delete that hit nothing into the not-found status tested below.
    return matchedRow(q.DeleteWebhook(r.Context(), {*id, tid}));
  });
  if (notFound(st)) return writeError(w, 404, "webhook not found");
  if (!st) return writeError(w, 500, "delete failed");
  acct::audit(*this, r, tid, "webhook.delete", id->String());
  acct::writeNoContent(w);
}

// Makes no capability check, so a tenant without webhooks can still read its events. Paging comes
// from listParams and is applied by the query, not here.
void Server::listEventsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto [limit, offset] = listParams(r);
  std::vector<store::Event> rows;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListEvents(r.Context(), {tid, limit, offset}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  std::vector<eventView> out;
  out.reserve(rows.size());
  for (const auto& e : rows) out.push_back({e.id, e.type, e.payload, e.created_at});
  acct::writeJSON(w, 200, wire::Json::Map({{"events", wire::Json::Of(out)}}));
}

// Follows the same steps as the event listing, and likewise works without the webhooks capability.
void Server::listAuditHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  auto [limit, offset] = listParams(r);
  std::vector<store::AuditEvent> rows;
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(rows, q.ListAuditEvents(r.Context(), {tid, limit, offset}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  std::vector<auditView> out;
  out.reserve(rows.size());
  // The inner braces wrap the optional actor in its OmitEmpty field.
  for (const auto& a : rows) out.push_back({a.id, a.action, a.target, a.metadata, a.ip, a.created_at, {a.actor_id}});
  acct::writeJSON(w, 200, wire::Json::Map({{"audit", wire::Json::Of(out)}}));
}

}  // namespace vostrel::api
