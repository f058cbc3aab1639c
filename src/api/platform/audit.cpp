#include "api/platform/audit.h"

#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/platform/common.h"
#include "store/store.h"

namespace vostrel::api::platform {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {
constexpr int64_t kMinPurgeDays = 7;

std::optional<Uuid> uuidFilter(const Request& r, const char* key) { return Uuid::Parse(kit::TrimSpace(r.Query(key))); }

// The stored JSON itself (not a string), or nothing when none was stored.
std::optional<Json> metadataOf(const store::RawJSON& m) {
  if (m.data.empty()) return std::nullopt;
  auto j = wire::Parse(m.data);
  if (!j) return std::nullopt;
  return *j;
}
}  // namespace

void AuditGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (AuditGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/audit", {g.Operator()}, h(&AuditGroup::ListTenantEvents));
  routes.Handle("GET /v1/platform/audit/own", {g.Operator()}, h(&AuditGroup::ListOwn));
  routes.Handle("DELETE /v1/platform/audit", {g.Operator(), Guards::CSRF()}, h(&AuditGroup::Purge));
}

void AuditGroup::ListTenantEvents(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->Queries.ListPlatformAuditEvents(
      r.Context(), {uuidFilter(r, "actor"), uuidFilter(r, "tenant"), kit::TrimSpace(r.Query("action")), limit, offset});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  Json list = Json::Array();
  for (const auto& e : *rows) {
    Json v = Json::Object({{"id", e.id.String()}});
    if (e.tenant_id) v.add("tenant_id", e.tenant_id->String());
    v.add("tenant_name", e.tenant_name);
    if (e.actor_id) v.add("actor_id", e.actor_id->String());
    v.add("actor_email", e.actor_email);
    v.add("actor_name", e.actor_name);
    v.add("actor_role", e.actor_role);
    v.add("action", e.action);
    v.add("target", e.target);
    if (auto m = metadataOf(e.metadata)) v.add("metadata", *m);
    v.add("ip", e.ip);
    v.add("user_agent", e.user_agent);
    v.add("created_at", e.created_at ? Json(*e.created_at) : Json());
    list.push(std::move(v));
  }
  kit::WriteJSON(w, 200, Json::Map({{"events", list}}));
}

void AuditGroup::ListOwn(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->Queries.ListPlatformOwnActions(r.Context(), kit::TrimSpace(r.Query("action")), limit, offset);
  if (!rows) return kit::WriteError(w, 500, "list failed");
  Json list = Json::Array();
  for (const auto& e : *rows) {
    Json v = Json::Object({{"id", e.id.String()}});
    if (e.admin_id) v.add("admin_id", e.admin_id->String());
    v.add("admin_email", e.admin_email);
    v.add("actor_email", e.admin_email);
    v.add("action", e.action);
    v.add("target", e.target);
    if (auto m = metadataOf(e.metadata)) v.add("metadata", *m);
    v.add("ip", e.ip);
    v.add("created_at", e.created_at);
    list.push(std::move(v));
  }
  kit::WriteJSON(w, 200, Json::Map({{"events", list}}));
}

void AuditGroup::Purge(ResponseWriter& w, Request& r) {
  int64_t days = kit::AtoiDefault(r.Query("older_than_days"), 0);
  if (days < kMinPurgeDays) return kit::WriteError(w, 400, "older_than_days must be at least 7");
  if (days > INT32_MAX) days = INT32_MAX;
  auto n = store_->Queries.DeleteAuditEventsOlderThan(r.Context(), static_cast<int32_t>(days));
  if (!n) return kit::WriteError(w, 500, "purge failed");
  kit::AuditPlatform(*store_, log_, r, "platform.audit.purge", "",
                     Json::Object({{"deleted", *n}, {"older_than_days", days}}));
  kit::WriteJSON(w, 200, Json::Map({{"deleted", *n}}));
}

}  // namespace vostrel::api::platform
