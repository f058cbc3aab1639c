/*
 * Lets operators page through two audit trails and purge old tenant events. Each route is bound to
 * a member function behind the operator guard; the lists copy store rows into typed answers, while
 * the purge deletes by age and then records itself as an audited action.
 */
#include "api/platform/audit.h"

#include "api/answers/platform_a.h"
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
// Also catches a missing parameter, since Purge reads that as 0.
constexpr int64_t kMinPurgeDays = 7;

// Text that is not a UUID gives no value, so the filter is passed on as unset and the request is
// not refused.
std::optional<Uuid> UuidFilter(const Request& r, const char* key) { return Uuid::Parse(kit::TrimSpace(r.Query(key))); }

// The stored JSON itself (not a string), or nothing when none was stored.
std::optional<Json> MetadataOf(const store::RawJSON& m) {
  if (m.data.empty()) return std::nullopt;
  auto j = wire::Parse(m.data);
  // Stored text that does not parse is treated like none, so one bad row cannot fail the whole
  // list.
  if (!j) return std::nullopt;
  return *j;
}
}  // namespace

void AuditGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Turns a member function pointer into a handler. The handler keeps this, so the group must
  // outlive the routes.
  auto h = [this](void (AuditGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/audit", {g.Operator()}, h(&AuditGroup::ListTenantEvents));
  routes.Handle("GET /v1/platform/audit/own", {g.Operator()}, h(&AuditGroup::ListOwn));
  routes.Handle("DELETE /v1/platform/audit", {g.Operator(), Guards::CSRF()}, h(&AuditGroup::Purge));
}

void AuditGroup::ListTenantEvents(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->queries.ListPlatformAuditEvents(
      r.Context(), {UuidFilter(r, "actor"), UuidFilter(r, "tenant"), kit::TrimSpace(r.Query("action")), limit, offset});
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::PlatformAuditEvents out;
  out.events.reserve(rows->size());
  for (const auto& e : *rows)
    out.events.push_back({e.id, e.tenant_id, e.tenant_name, e.actor_id, e.actor_email, e.actor_name, e.actor_role,
                          e.action, e.target, MetadataOf(e.metadata), e.ip, e.user_agent, e.created_at});
  kit::WriteJSON(w, 200, out);
}

void AuditGroup::ListOwn(ResponseWriter& w, Request& r) {
  auto [limit, offset] = Window(r, 100, 500);
  auto rows = store_->queries.ListPlatformOwnActions(r.Context(), kit::TrimSpace(r.Query("action")), limit, offset);
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::PlatformOwnAuditEvents out;
  out.events.reserve(rows->size());
  // Fields are filled by position. admin_email appears twice on purpose of layout, filling two
  // adjacent fields; dropping one would shift those after it.
  for (const auto& e : *rows)
    out.events.push_back({e.id, e.admin_id, e.admin_email, e.admin_email, e.action, e.target, MetadataOf(e.metadata),
                          e.ip, e.created_at});
  kit::WriteJSON(w, 200, out);
}

void AuditGroup::Purge(ResponseWriter& w, Request& r) {
  int64_t days = kit::AtoiDefault(r.Query("older_than_days"), 0);
  if (days < kMinPurgeDays) return kit::WriteError(w, 400, "older_than_days must be at least 7");
  // Capped before the narrowing cast: 3000000000 does not fit in 32 bits and becomes 2147483647.
  // The audit entry records the capped number.
  if (days > INT32_MAX) days = INT32_MAX;
  auto n = store_->queries.DeleteAuditEventsOlderThan(r.Context(), static_cast<int32_t>(days));
  if (!n) return kit::WriteError(w, 500, "purge failed");
  // Written after the delete because it reports how many rows went; a failed purge leaves no
  // entry.
  kit::AuditPlatform(*store_, log_, r, "platform.audit.purge", "",
                     Json::Object({{"deleted", *n}, {"older_than_days", days}}));
  kit::WriteJSON(w, 200, answers::AuditPurged{*n});
}

}  // namespace vostrel::api::platform
