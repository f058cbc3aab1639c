/*
 * Serves the tenant's Patreon routes: reading the state of the link, starting the consent round
 * trip and removing the link. Starting writes nothing to the store; it leaves a random nonce in a
 * cookie and hands out an authorize URL whose signed state carries only the nonce's hash, so the
 * two halves travel apart and meet again at the callback path. Unlinking deletes the link and sets
 * the plan in one transaction, and only then touches the capabilities cache.
 */
#include "api/tenant/patreon.h"

#include <chrono>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "auth/auth.h"
#include "auth/codec.h"
#include "billing/planapply.h"
#include "billing/service.h"
#include "http/cookie.h"
#include "settingcache/settingcache.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

// The state travels in a URL, so it carries the hash while the raw nonce stays in the cookie.
// Whoever checks it must build the same text from the tenant and the cookie's nonce. The hex part
// holds no colon, so the last colon separates the two.
std::string PatreonStatePayload(const std::string& tenant, const std::string& nonce) {
  return tenant + ":" + auth::detail::SHA256Hex(nonce);
}

void PatreonGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (PatreonGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto owner = Guards::Role("owner");
  routes.Handle("GET /v1/patreon/status", {g.User()}, h(&PatreonGroup::Status));
  routes.Handle("POST /v1/patreon/link", {g.User(), owner, Guards::CSRF()}, h(&PatreonGroup::LinkStart));
  routes.Handle("POST /v1/patreon/unlink", {g.User(), owner, Guards::CSRF()}, h(&PatreonGroup::Unlink));
}

void PatreonGroup::Status(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  // Set before the link is read, so a tenant without a link still learns whether linking is
  // possible.
  answers::PatreonStatus out{.available = billing_->PatreonConfig(ctx).Configured()};
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> vostrel::Status {
    // A missing row leaves the lambda here with kNoRows and out.linked still false; the check
    // below takes that as the answer "not linked", not as a failure.
    VOSTREL_ASSIGN(auto link, q.GetPatreonLink(ctx, *tenant));
    out.linked = true;
    out.tier_title = link.tier_title;
    out.patron_status = link.patron_status;
    out.last_synced_at = link.last_synced_at;
    return Ok();
  });
  if (!st && !st.error().is(store::kNoRows)) {
    log_.Warn("patreon status: link lookup failed", {{"tenant", *tenant}, {"err", st.error()}});
    return kit::WriteError(w, 500, "status unavailable");
  }
  kit::WriteJSON(w, 200, out);
}

void PatreonGroup::LinkStart(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto cfg = billing_->PatreonConfig(r.Context());
  if (!cfg.Configured()) return kit::WriteError(w, 503, "patreon not configured by the platform");
  // The state alone could be replayed into another browser (a link forced
  // onto someone else's tenant): the callback also wants this nonce back.
  std::string nonce = auth::RandToken(24);
  http::Cookie c;
  c.name = kPatreonNonceCookie;
  c.value = nonce;
  c.path = kPatreonCallbackPath;
  c.domain = domain_;
  // 900 seconds, the same lifetime as the signed state below, since neither half is of use without
  // the other.
  c.max_age = 15 * 60;
  c.http_only = true;
  c.secure = secure_;
  c.same_site = http::SameSite::kLax;  // sent on the top-level redirect back from Patreon
  http::SetCookie(w, c);
  std::string state = jwt_->SignState(PatreonStatePayload(tenant->String(), nonce), std::chrono::minutes(15));
  kit::WriteJSON(w, 200, answers::PatreonAuthorize{billing_->PatreonClient(cfg).AuthorizeURL(state)});
}

void PatreonGroup::Unlink(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  // Only a link that exists gave the tenant its plan; without one the plan
  // came from elsewhere (checkout, the operator) and stays.
  bool linked = true;
  // Lookup, delete and plan change share one transaction, so the link and the plan change
  // together.
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> vostrel::Status {
    if (auto link = q.GetPatreonLink(ctx, *tenant); !link) {
      if (!link.error().is(store::kNoRows)) return Fail(link.error());
      linked = false;
      return Ok();
    }
    VOSTREL_TRY(q.DeletePatreonLink(ctx, *tenant));
    return billing::ApplyCatalogPlan(ctx, q, "free", *tenant);
  });
  if (!st) {
    log_.Warn("patreon: unlink failed", {{"tenant", *tenant}, {"err", st.error()}});
    return kit::WriteError(w, 500, "unlink failed");
  }
  // Runs after the transaction: dropped earlier, the entry could be filled again from the old
  // plan. Without a link nothing changed, yet the call is still audited and answered "unlinked",
  // so repeating it succeeds.
  if (linked && caps_) caps_->Invalidate(*tenant);
  kit::AuditTenant(audit_, r, "patreon.unlink", tenant->String());
  kit::WriteJSON(w, 200, answers::Status{"unlinked"});
}

}  // namespace vostrel::api
