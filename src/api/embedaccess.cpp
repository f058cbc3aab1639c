/*
 * Lets a tenant read and replace its embed switch and domain list, and checks requests against
 * them. A saved list is parsed and rejoined with line feeds before it is stored, so the reply to a
 * PUT may differ from the text sent. The check for a request reads the same stored row and leaves
 * the verdict to embedguard. The tenant for the two account routes comes from the request context,
 * which the auth middleware must have filled first.
 */
#include "embedguard/embedguard.h"
#include "api/misc_common.h"
#include "store/queries.h"
#include "store/store.h"
#include "tenant/tenant.h"

namespace vostrel::api {

namespace {
constexpr size_t kMaxDomainList = 8000;

struct EmbedAccessBody {
  bool embed_enabled = false;
  std::string embed_domains;
  VOSTREL_FIELDS(embed_enabled, embed_domains)
};
}  // namespace

// The allow-list as entries: split at line feeds, carriage returns and commas,
// lower-cased, trimmed, scheme and path removed, empty ones dropped.
std::vector<std::string> parseDomains(std::string_view text) { return embedguard::ParseDomains(text); }

void Server::mount_embedaccess() {
  // Both routes depend on authentication, so without a JWT service neither is registered.
  if (!deps_.JWT) return;
  Middleware auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  handle("GET /v1/account/embed",
         chain([this](ResponseWriter& w, Request& r) { getEmbedAccessHandler(w, r); }, {auth}));
  handle("PUT /v1/account/embed", chain([this](ResponseWriter& w, Request& r) { setEmbedAccessHandler(w, r); },
                                        {auth, requireRole("member"), csrfMiddleware}));
}

void Server::getEmbedAccessHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto row = deps_.Store->Queries.GetEmbedAccess(r.Context(), tid);
  if (!row) return writeError(w, 500, "load failed");
  misc::answer(w, 200, wire::Json::Object({{"embed_enabled", row->embed_enabled}, {"embed_domains", row->embed_domains}}));
}

void Server::setEmbedAccessHandler(ResponseWriter& w, Request& r) {
  auto [tid, ok] = tenant::FromContext(r.Context());
  if (!ok) return writeError(w, 401, "no tenant");
  EmbedAccessBody in;
  if (!misc::readBody(r, misc::kBodyCap, in)) return writeError(w, 400, "invalid body");
  // The limit applies to the raw text in bytes, before parsing: 8000 passes and 8001 is refused,
  // even if the parsed list would be shorter.
  if (in.embed_domains.size() > kMaxDomainList) return writeError(w, 400, "domain list too long");
  std::string list;
  for (auto& d : parseDomains(in.embed_domains)) {
    // The separator goes before each entry but the first, so a, b and c become "a\nb\nc" with no
    // trailing line feed.
    if (!list.empty()) list.push_back('\n');
    list += d;
  }
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto st = deps_.Store->WithTenantTx(r.Context(), tid, [&](store::Queries& q) {
    return q.SetEmbedAccess(r.Context(), {tid, in.embed_enabled, list});
  });
  if (!st) return writeError(w, 500, "save failed");
  misc::tenantAudit(*this, r, "account.embed", "", wire::Json::Object({{"enabled", in.embed_enabled}}));
  misc::answer(w, 200, wire::Json::Object({{"embed_enabled", in.embed_enabled}, {"embed_domains", list}}));
}

std::string Server::embedRequestBlocked(const Request& r, const Uuid& tenant_id) const {
  if (!deps_.Store) return "";
  auto row = deps_.Store->Queries.GetEmbedAccess(r.Context(), tenant_id);
  if (!row) return "";
  // The switch and the list go in as stored, so embedguard::Check alone weighs them against the
  // Origin, Referer and Host of the request.
  return embedguard::Check(r.Header().Get("Origin"), r.Header().Get("Referer"), r.Host(), row->embed_enabled,
                           row->embed_domains);
}

}  // namespace vostrel::api
