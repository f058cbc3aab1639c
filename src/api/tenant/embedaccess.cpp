/*
 * Keeps a tenant's embedding rule, an on/off switch plus a list of domains, and judges requests
 * against it. Get and Set serve the rule to the tenant's own users, while EmbedRequestBlocked
 * reads the same stored row and hands it to embedguard with the request's headers. Set saves the
 * parsed list, so later reads see that form and not the text that was sent.
 */
#include "api/tenant/embedaccess.h"

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "embedguard/embedguard.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr size_t kMaxDomainList = 8000;

struct EmbedAccessBody {
  bool embed_enabled = false;
  std::string embed_domains;
  VOSTREL_FIELDS(embed_enabled, embed_domains)
};
}  // namespace

std::string EmbedRequestBlocked(const store::Store* store, const Request& r, const Uuid& tenant) {
  if (!store) return "";
  auto row = store->queries.GetEmbedAccess(r.Context(), tenant);
  if (!row) return "";
  return embedguard::Check(r.Header().Get("Origin"), r.Header().Get("Referer"), r.Host(), row->embed_enabled,
                           row->embed_domains);
}

void EmbedAccessGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  routes.Handle("GET /v1/account/embed", {g.User()}, [this](ResponseWriter& w, Request& r) { Get(w, r); });
  routes.Handle("PUT /v1/account/embed", {g.User(), Guards::Role("member"), Guards::CSRF()},
                [this](ResponseWriter& w, Request& r) { Set(w, r); });
}

void EmbedAccessGroup::Get(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto row = store_->queries.GetEmbedAccess(r.Context(), *tenant);
  if (!row) return kit::WriteError(w, 500, "load failed");
  kit::WriteJSON(w, 200, answers::EmbedAccess{row->embed_enabled, row->embed_domains});
}

void EmbedAccessGroup::Set(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  EmbedAccessBody in;
  if (!kit::DecodeBody(r, in)) return kit::WriteError(w, 400, "invalid body");
  // Counts the bytes of the text as sent, before parsing: 8000 pass, 8001 are refused.
  if (in.embed_domains.size() > kMaxDomainList) return kit::WriteError(w, 400, "domain list too long");
  std::string list;
  // Parsed entries are joined by one line break, with none at the end: a.example and b.example
  // give "a.example\nb.example", and no entries give an empty list.
  for (auto& d : embedguard::ParseDomains(in.embed_domains)) {
    if (!list.empty()) list.push_back('\n');
    list += d;
  }
  auto st = store_->WithTenantTx(r.Context(), *tenant, [&](store::Queries& q) {
    return q.SetEmbedAccess(r.Context(), {*tenant, in.embed_enabled, list});
  });
  if (!st) return kit::WriteError(w, 500, "save failed");
  // Follows the save, so a failed save leaves no audit row. The switch is recorded, the domains
  // are not.
  kit::AuditTenant(audit_, r, "account.embed", "", wire::Json::Object({{"enabled", in.embed_enabled}}));
  kit::WriteJSON(w, 200, answers::EmbedAccess{in.embed_enabled, list});
}

}  // namespace vostrel::api
