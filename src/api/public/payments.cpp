/*
 * Lets payment events from outside change a tenant's plan, and lists the public plans. A gateway
 * webhook is verified by the gateway its path names and passed to the billing service's event
 * processing. Patreon works in two stages: the callback ties a Patreon account to a tenant and
 * applies a plan, and later webhooks find the tenant through that link and update tier and plan.
 * Both stages write link and plan in one tenant transaction and drop the tenant's cache entry only
 * after it has succeeded.
 */
#include "api/public/payments.h"

#include <chrono>

#include "api/answers/public.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/platform/plans.h"
#include "api/tenant/patreon.h"
#include "auth/auth.h"
#include "auth/codec.h"
#include "base/strings.h"
#include "billing/planapply.h"
#include "billing/service.h"
#include "http/cookie.h"
#include "ratelimit/ratelimit.h"
#include "settingcache/settingcache.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
// 1,048,576 bytes. It bounds what both webhooks read, as a signature over the body can be checked
// only once the whole body is in memory.
constexpr int64_t kHookBodyCap = 1 << 20;
}  // namespace

void PaymentHooksGroup::Mount(Routes& routes) {
  // Wraps a member function as a handler. The handlers keep a plain this, so the group must
  // outlive the routes.
  auto h = [this](void (PaymentHooksGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("POST /v1/billing/webhook/{gateway}", {}, h(&PaymentHooksGroup::GatewayWebhook));
  routes.Handle("GET /v1/patreon/callback", {}, h(&PaymentHooksGroup::PatreonCallback));
  routes.Handle("POST /v1/patreon/webhook", {}, h(&PaymentHooksGroup::PatreonWebhook));
}

void PaymentHooksGroup::GatewayWebhook(ResponseWriter& w, Request& r) {
  std::string name = r.PathValue("gateway");
  // The path's name picks the verifier and is also the name Process gets, so an event is filed
  // under the gateway whose check it passed. An unknown name ends here, before the limiter and the
  // body read.
  const billing::PaymentGateway* gw = billing_->Gateways().Get(name);
  if (!gw) return kit::WriteError(w, 404, "not found");
  const Context& ctx = r.Context();
  // Checked before the body is read, so a refused call costs no reading and no signature check.
  // The key holds no gateway name: one address has 60 calls a minute for all gateways together.
  if (limiter_ &&
      !limiter_->Allow(ctx, ratelimit::Key({"webhook", "ip", kit::ClientIP(r)}), 60, std::chrono::seconds(60))) {
    w.Header().Set("Retry-After", "60");
    return kit::WriteError(w, 429, "rate limited");
  }
  auto read = kit::ReadBody(r, kHookBodyCap);
  if (!read) return kit::WriteError(w, 400, "bad body");
  const std::string& body = *read;
  // A refused signature is not retried into success by the same bytes; the
  // gateway signs each delivery afresh.
  auto ev = gw->VerifyWebhook(r.Header(), body);
  if (!ev) return kit::WriteError(w, 400, "bad signature");
  auto out = billing_->Events().Process(ctx, name, *ev);
  if (!out) {
    // Nothing was recorded: a non-2xx answer makes the gateway deliver it again.
    log_.Error("webhook process failed", {{"gateway", name}, {"event", ev->id}, {"err", out.error()}});
    return kit::WriteError(w, 500, "processing failed");
  }
  w.WriteHeader(200);
}

// Each exit of PatreonCallback ends here, so a nonce serves one attempt whatever its outcome. The
// word goes into the query unescaped and must be URL-safe; the callers pass fixed literals.
void PaymentHooksGroup::FinishCallback(ResponseWriter& w, const char* word) {
  http::Cookie c;
  // Name, path and domain must equal those the cookie was set with, or the browser treats this as
  // another cookie and keeps the old one.
  c.name = kPatreonNonceCookie;
  c.path = kPatreonCallbackPath;
  c.domain = domain_;
  // A negative age and an expiry at the clock's epoch both mark the cookie as already expired.
  c.max_age = -1;
  c.expires = std::chrono::system_clock::time_point{};
  c.http_only = true;
  c.secure = secure_;
  c.same_site = http::SameSite::kLax;
  http::SetCookie(w, c);
  std::string base = app_base_;
  // Cut to the trimmed length, so that a base ending in "/" does not give "//app/billing".
  base.resize(TrimSlashes(base).size());
  w.Header().Set("Location", base + "/app/billing?patreon=" + word);
  w.WriteHeader(302);
}

void PaymentHooksGroup::PatreonCallback(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  std::string code = r.Query("code"), state = r.Query("state");
  // The state is verified before its payload is split; the part up to the first colon is the
  // tenant id.
  auto [payload, valid] = jwt_->VerifyState(state);
  if (!valid || code.empty()) return FinishCallback(w, "invalid");
  auto dot = payload.find(':');
  auto tenant = Uuid::Parse(payload.substr(0, dot));
  // Without a colon, find returns npos and substr takes the whole payload, so a bare UUID would
  // parse. The second test refuses it.
  if (!tenant || dot == std::string::npos) return FinishCallback(w, "invalid");
  // The round trip must come back to the browser that started it.
  auto nonce = r.Cookie(kPatreonNonceCookie);
  // A valid signature shows only that the state was issued here. The payload is therefore rebuilt
  // from its tenant part and this browser's cookie and compared whole; a state carried to another
  // browser fails.
  if (!nonce || nonce->value.empty() ||
      !auth::detail::ConstEq(PatreonStatePayload(payload.substr(0, dot), nonce->value), payload))
    return FinishCallback(w, "invalid");
  auto cfg = billing_->PatreonConfig(ctx);
  if (!cfg.Configured()) return FinishCallback(w, "unavailable");
  auto client = billing_->PatreonClient(cfg);
  auto tokens = client.ExchangeCode(ctx, code);
  if (!tokens) {
    log_.Warn("patreon: code exchange failed", {{"tenant", *tenant}, {"err", tokens.error()}});
    return FinishCallback(w, "denied");
  }
  auto m = client.FetchMembership(ctx, tokens->access_token);
  // The Patreon user id is the key by which webhooks later find the tenant, so a membership
  // without one cannot be linked.
  if (!m || m->user_id.empty()) {
    log_.Warn("patreon: identity failed",
              {{"tenant", *tenant}, {"err", m ? std::string("no user id") : m.error().message()}});
    return FinishCallback(w, "error");
  }
  std::optional<Time> expires;
  // With no positive lifetime the expiry stays empty rather than being stored as already past;
  // 3600 gives one hour from the billing service's clock.
  if (tokens->expires_in > 0) expires = billing_->Now() + std::chrono::seconds(tokens->expires_in);
  // Three results matter: a link to this tenant goes on and is refreshed by the upsert, a link to
  // another tenant is refused, and no row means a first link.
  auto existing = store_->queries.GetPatreonLinkByUser(ctx, m->user_id);
  if (existing && existing->tenant_id != *tenant) {
    log_.Warn("patreon: account already linked to another tenant",
              {{"patreon_user", m->user_id}, {"existing_tenant", existing->tenant_id}, {"attempted_tenant", *tenant}});
    return FinishCallback(w, "account_in_use");
  }
  if (!existing && !existing.error().is(store::kNoRows)) {
    // Unknown is not "free": linking on would let one account hold several tenants.
    log_.Warn("patreon: link lookup failed", {{"patreon_user", m->user_id}, {"err", existing.error()}});
    return FinishCallback(w, "error");
  }
  std::string plan = billing::PlanForTier(billing_->PatreonTierMap(ctx), *m);
  // If the plan cannot be applied, the link is not kept either, so no tenant is left linked with
  // its old plan.
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.UpsertPatreonLink(ctx, {.tenant_id = *tenant,
                                          .patreon_user_id = m->user_id,
                                          .patreon_member_id = m->member_id,
                                          .tier_id = m->tier_id,
                                          .tier_title = m->tier_title,
                                          .patron_status = m->patron_status,
                                          .access_token = tokens->access_token,
                                          .refresh_token = tokens->refresh_token,
                                          .token_expires_at = expires}));
    return billing::ApplyCatalogPlan(ctx, q, plan, *tenant);
  });
  if (!st) {
    log_.Warn("patreon: link/plan apply failed", {{"tenant", *tenant}, {"plan", plan}, {"err", st.error()}});
    return FinishCallback(w, "error");
  }
  // Only after the commit: dropped earlier, the entry could be refilled with the old plan by a
  // read in between.
  if (caps_) caps_->Invalidate(*tenant);
  kit::AuditTenant(audit_, r, *tenant, "patreon.link", m->tier_title,
                   wire::Json::Map({{"tier", m->tier_id}, {"status", m->patron_status}, {"plan", plan}}));
  FinishCallback(w, "linked");
}

void PaymentHooksGroup::PatreonWebhook(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  auto read = kit::ReadBody(r, kHookBodyCap);
  if (!read) return w.WriteHeader(400);
  const std::string& body = *read;
  auto cfg = billing_->PatreonConfig(ctx);
  // Checked over the raw body before any parsing; a failure answers 401 and looks nothing up.
  if (!billing::patreon::VerifyWebhook(cfg.webhook_secret, body, r.Header().Get("X-Patreon-Signature")))
    return w.WriteHeader(401);
  auto m = billing::patreon::ParseWebhookMembership(body);
  if (!m || m->user_id.empty()) return w.WriteHeader(400);
  auto link = store_->queries.GetPatreonLinkByUser(ctx, m->user_id);
  // An account without a link gets 200, as sending the event again would not help. A failed read
  // gets 500, so the event is not acknowledged and lost.
  if (!link) {
    if (link.error().is(store::kNoRows)) return w.WriteHeader(200);  // never linked here
    log_.Warn("patreon webhook: link lookup failed", {{"patreon_user", m->user_id}, {"err", link.error()}});
    return w.WriteHeader(500);
  }
  std::string plan = billing::PlanForTier(billing_->PatreonTierMap(ctx), *m);
  // Patreon sends no delivery id; a signed body seen before is a replay (or a
  // redelivery) and changes nothing. Recorded in the same transaction as the
  // change, so a failed apply can be delivered again.
  std::string delivery = auth::detail::SHA256Hex(body);
  bool replay = false;
  auto st = store_->WithTenantTx(ctx, link->tenant_id, [&](store::Queries& q) -> Status {
    // A count of 0 means this hash was already recorded. The transaction then ends in success with
    // nothing changed, and replay carries that result out, since the status alone cannot tell the
    // two cases apart.
    VOSTREL_ASSIGN(int64_t fresh, q.RecordWebhookEvent(ctx, {.gateway = "patreon", .event_id = delivery}));
    if (fresh == 0) {
      replay = true;
      return Ok();
    }
    VOSTREL_TRY(q.SetPatreonTier(ctx, {.patreon_user_id = m->user_id,
                                       .tier_id = m->tier_id,
                                       .tier_title = m->tier_title,
                                       .patron_status = m->patron_status}));
    return billing::ApplyCatalogPlan(ctx, q, plan, link->tenant_id);
  });
  if (!st) {
    log_.Warn("patreon webhook: tier/plan sync failed",
              {{"tenant", link->tenant_id}, {"plan", plan}, {"err", st.error()}});
    return w.WriteHeader(500);
  }
  if (replay) {
    log_.Info("patreon webhook: delivery seen before, ignored", {{"patreon_user", m->user_id}});
    return w.WriteHeader(200);
  }
  // Reached only when tier and plan were written; a replay has returned above and leaves the cache
  // as it is.
  if (caps_) caps_->Invalidate(link->tenant_id);
  w.WriteHeader(200);
}

void PublicPlansGroup::Mount(Routes& routes) {
  // Which plans are public is left to the query; the rows go out through PublicPlanJSON, not as
  // stored.
  routes.Handle("GET /v1/public/plans", {}, [this](ResponseWriter& w, Request& r) {
    answers::PublicPlans out;
    auto rows = store_->queries.ListPublicPlans(r.Context());
    if (rows)
      for (const auto& p : *rows) out.plans.push_back(PublicPlanJSON(p));
    kit::WriteJSON(w, 200, out);
  });
}

}  // namespace vostrel::api
