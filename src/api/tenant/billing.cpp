/*
 * Serves a tenant's billing: usage and limits, prices, invoices, the subscription, manual payment
 * requests, switches to free plans, and payment through a gateway. Checkout and Subscribe resolve
 * a price and an active gateway, and Subscribe falls back to OneTimeCheckout when the gateway has
 * no recurring payments. Both paths store a row, ask the gateway for a page, save the gateway's
 * reference, and only then give the client the page address. Cancelling runs the other way,
 * gateway first and row second. Gateway calls are made between transactions, never inside one.
 */
#include "api/tenant/billing.h"

#include <chrono>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "billing/planapply.h"
#include "billing/service.h"
#include "plans/plans.h"
#include "ratelimit/ratelimit.h"
#include "settingcache/settingcache.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

struct PayRequest {  // checkout and subscribe
  // There is no amount here: it comes from ResolvePrice, so the client chooses a plan and a
  // currency but not what it pays.
  std::string plan, gateway, currency;
  VOSTREL_FIELDS(plan, gateway, currency)
};

struct PlanRequest {
  std::string plan;
  VOSTREL_FIELDS(plan)
};

// The method must match a configured one, and the price is resolved from plan and currency. The
// transfer reference and the sender number are stored as given.
struct SubmitRequest {
  std::string plan, method, currency, txn_id, sender_number;
  VOSTREL_FIELDS(plan, method, currency, txn_id, sender_number)
};

// What the tenant sees of its own request: the transfer reference and the sender number are left
// out.
answers::TenantPaymentRequest RequestView(const store::PaymentRequest& p) {
  return {p.id, p.requested_plan, p.method, p.amount, p.currency, p.status, p.created_at};
}

std::vector<answers::PlanPrice> PriceViews(const std::vector<billing::PricedCurrency>& in) {
  std::vector<answers::PlanPrice> out;
  for (const auto& p : in) out.push_back({p.currency, p.amount_cents});
  return out;
}

// Changes a first letter from a to z and nothing else: "pro plus" becomes "Pro plus", while "" and
// "3d" stay as they are.
std::string TitleCase(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 'a' + 'A');
  return s;
}

// For the clean-up writes after a request has failed: they must not end with it.
std::pair<Context, Context::CancelFunc> Detached() {
  // The background context brings no deadline of its own, so ten seconds bound the clean-up.
  return Context::Background().WithTimeout(std::chrono::seconds(10));
}

}  // namespace

void BillingGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (BillingGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Paying, or asking to pay, takes a member; switching the plan or cancelling the subscription
  // takes an owner.
  auto member = Guards::Role("member");
  auto owner = Guards::Role("owner");
  routes.Handle("GET /v1/billing", {g.User()}, h(&BillingGroup::Overview));
  routes.Handle("GET /v1/billing/gateways", {g.User()}, h(&BillingGroup::Gateways));
  routes.Handle("GET /v1/billing/currencies", {g.User(), member}, h(&BillingGroup::Currencies));
  routes.Handle("GET /v1/billing/invoices", {g.User()}, h(&BillingGroup::Invoices));
  routes.Handle("GET /v1/billing/subscription", {g.User()}, h(&BillingGroup::Subscription));
  routes.Handle("GET /v1/billing/plans", {g.User()}, h(&BillingGroup::Plans));
  routes.Handle("GET /v1/billing/manual", {g.User()}, h(&BillingGroup::Manual));
  routes.Handle("GET /v1/billing/payments", {g.User()}, h(&BillingGroup::PaymentRequests));
  routes.Handle("POST /v1/billing/payments", {g.User(), member, Guards::CSRF()},
                h(&BillingGroup::SubmitPaymentRequest));
  routes.Handle("POST /v1/billing/plan", {g.User(), owner, Guards::CSRF()}, h(&BillingGroup::SwitchPlan));
  routes.Handle("POST /v1/billing/checkout", {g.User(), member, Guards::CSRF()}, h(&BillingGroup::Checkout));
  routes.Handle("POST /v1/billing/subscribe", {g.User(), member, Guards::CSRF()}, h(&BillingGroup::Subscribe));
  routes.Handle("POST /v1/billing/subscription/cancel", {g.User(), owner, Guards::CSRF()},
                h(&BillingGroup::CancelSubscription));
}

// Returns true when the handler may go on. After false the 429 has been written and the handler
// must simply return.
bool BillingGroup::allow(ResponseWriter& w, Request& r, const char* what, const Uuid& tenant, int64_t limit,
                         const char* message) {
  // Without a limiter every request passes.
  if (!limiter_) return true;
  // The key joins the action and the tenant: checkout and subscribe are counted apart, and all
  // users of one tenant share a count.
  if (limiter_->Allow(r.Context(), ratelimit::Key({what, "tenant", tenant.String()}), limit, std::chrono::seconds(60)))
    return true;
  // Set before the error is written, because headers cannot be added once the answer is out. The
  // 60 matches the limiter's window.
  w.Header().Set("Retry-After", "60");
  kit::WriteError(w, 429, message);
  return false;
}

// Searches the active gateways from the settings before asking the registry, so one that is
// registered but not active gives nullptr. The caller borrows the pointer and must not free it.
const billing::PaymentGateway* BillingGroup::ActiveGateway(const Context& ctx, const std::string& name) const {
  for (const auto& v : billing_->Gateways().ActiveFromJSON(billing_->Setting(ctx, billing::kGatewaysKey)))
    if (v.name == name) return billing_->Gateways().Get(name);
  return nullptr;
}

void BillingGroup::Overview(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto rep = plans_->Report(r.Context(), *tenant);
  if (!rep) {
    log_.Warn("billing: report failed", {{"tenant", *tenant}, {"err", rep.error()}});
    return kit::WriteError(w, 500, "billing query failed");
  }
  // Refers into the report, which lives until the handler returns.
  const plans::Limits& l = rep->limits;
  // Limits and usage are filled by position, so their order must follow the answer type;
  // neighbouring numbers that changed places could still compile.
  kit::WriteJSON(
      w, 200,
      answers::TenantBilling{
          .limits = {l.plan, l.transcode_seconds, l.egress_bytes, l.storage_bytes, l.price_cents, l.over_cap_mode,
                     l.throttle_bytes_per_sec, l.store_expiry_days, l.hotlink_allowed, l.max_file_size, l.grab_allowed},
          .period_start = rep->period_start,
          .plan = l.plan,
          .usage = {rep->usage.transcode_seconds, rep->usage.egress_bytes, rep->usage.storage_bytes}});
}

void BillingGroup::Gateways(ResponseWriter& w, Request& r) {
  auto active = billing_->Gateways().ActiveFromJSON(billing_->Setting(r.Context(), billing::kGatewaysKey));
  answers::BillingGateways out;
  // With no active gateway the list stays unset instead of becoming an empty one.
  if (!active.empty()) {
    out.gateways.emplace();
    for (const auto& v : active) out.gateways->push_back({v.name, v.configured, v.enabled, v.order});
  }
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::Currencies(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  std::string plan = r.Query("plan");
  auto options = billing::PricedCurrencies(billing_->Setting(ctx, billing::kPricesKey), billing_->Seeds(ctx), plan);
  answers::BillingCurrencies out{.options = PriceViews(options)};
  // Repeats the currency codes of the options in the same order, so the two lists match index by
  // index.
  for (const auto& o : options) out.currencies.push_back(o.currency);
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::Invoices(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  // TenantOf has no writer to answer with, so the 401 is sent here.
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  const Context& ctx = r.Context();
  answers::TenantInvoices out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListInvoices(ctx, *tenant));
    for (const auto& i : rows)
      out.invoices.push_back({i.id, i.plan, i.amount_cents, i.currency, i.gateway, i.status, i.created_at, i.paid_at});
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::Subscription(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  const Context& ctx = r.Context();
  answers::TenantSubscriptionAnswer out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto s, q.GetSubscriptionByTenant(ctx, *tenant));
    // Set only when a row was read, so an unset subscription in the answer means none was found or
    // the read failed.
    out.subscription = answers::TenantSubscription{s.plan,    s.status,    s.current_period_end, s.cancel_at_period_end,
                                                   s.gateway, s.created_at};
    return Ok();
  });
  // Having no subscription is an ordinary case and is not logged. Other read failures are, but the
  // client gets the same 200 without a subscription.
  if (!st && !st.error().is(store::kNoRows))
    log_.Warn("billing: subscription read failed", {{"tenant", *tenant}, {"err", st.error()}});
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::Plans(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  // Prices, descriptions and seeds are read once before the loop, because they serve every plan in
  // it.
  std::string prices = billing_->Setting(ctx, billing::kPricesKey);
  auto metas = billing_->PlanMetas(ctx);
  auto seeds = billing_->Seeds(ctx);
  answers::OfferedPlans out;
  for (const auto& p : plans::PurchasablePlans(ctx, store_->queries)) {
    answers::OfferedPlan o;
    o.plan = p.plan;
    auto meta = metas.find(p.plan);
    // A missing entry and an entry with an empty label are treated alike: plan "starter" is then
    // shown as "Starter".
    o.label = meta != metas.end() && !meta->second.label.empty() ? meta->second.label : TitleCase(p.plan);
    o.description = meta != metas.end() ? meta->second.description : "";
    o.price_cents = p.price_cents;
    o.limits = {p.transcode_seconds, p.egress_bytes, p.storage_bytes};
    o.prices = PriceViews(billing::PricedCurrencies(prices, seeds, p.plan));
    out.plans.push_back(std::move(o));
  }
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::Manual(ResponseWriter& w, Request& r) {
  auto cfg = billing_->Manual(r.Context());
  answers::ManualPayments out{.enabled = cfg.enabled, .instructions = cfg.instructions};
  // Unset methods stay unset in the answer, while a configured but empty list goes out as an empty
  // list.
  if (cfg.methods) {
    out.methods.emplace();
    for (const auto& m : *cfg.methods) out.methods->push_back({m.id, m.label, m.account});
  }
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::PaymentRequests(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  const Context& ctx = r.Context();
  answers::TenantPaymentRequests out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    // The tenant gets at most 50 requests; the route takes no paging parameters.
    VOSTREL_ASSIGN(auto rows, q.ListPaymentRequests(ctx, {.tenant_id = *tenant, .limit = 50, .offset = 0}));
    for (const auto& p : rows) out.requests.push_back(RequestView(p));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void BillingGroup::SubmitPaymentRequest(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  const Context& ctx = r.Context();
  auto cfg = billing_->Manual(ctx);
  // Refused before the body is read, since no input could make the request valid while manual
  // payments are off.
  if (!cfg.enabled) return kit::WriteError(w, 403, "manual payments not available");
  SubmitRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  bool known = false;
  // Unset methods are read as an empty list, so the flag stays false and any method is refused as
  // unknown.
  for (const auto& m : cfg.methods.value_or(std::vector<billing::ManualMethod>{})) known = known || m.id == req.method;
  if (!known) return kit::WriteError(w, 400, "unknown payment method");
  // Plans priced at 0 are turned away here; SwitchPlan is the way to them.
  if (plans::PriceCentsForCtx(ctx, store_->queries, req.plan) <= 0)
    return kit::WriteError(w, 400, "plan is not purchasable");
  // Both the amount and the currency stored below come from this result and not from the request.
  auto price = billing_->ResolvePrice(ctx, req.plan, req.currency);
  if (!price) return kit::WriteError(w, 400, "price not available");
  // Placed after the checks, so refused input does not use up the tenant's ten requests per
  // window. Checkout and Subscribe count earlier.
  if (!allow(w, r, "payreq", *tenant, 10, "too many requests, try again later")) return;
  store::PaymentRequest row;
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.CreatePaymentRequest(ctx, {.tenant_id = *tenant,
                                                     .requested_plan = req.plan,
                                                     .method = req.method,
                                                     .sender_number = req.sender_number,
                                                     .txn_id = req.txn_id,
                                                     .amount = price->amount_cents,
                                                     .currency = price->currency}));
    return Ok();
  });
  // The transfer reference is taken by another request of this method.
  if (!st && st.error().sqlstate() == "23505") return kit::WriteError(w, 409, "transaction id already claimed");
  // What is left here is not a duplicate reference: the cause goes to the log and the client gets
  // a general message.
  if (!st) {
    log_.Warn("billing: payment request failed", {{"tenant", *tenant}, {"err", st.error()}});
    return kit::WriteError(w, 500, "submit failed");
  }
  // Records the resolved amount and currency, the same values the row was created with.
  kit::AuditTenant(audit_, r, "billing.payment_request.submit", row.id.String(),
                   wire::Json::Map({{"plan", req.plan},
                                    {"method", req.method},
                                    {"amount", price->amount_cents},
                                    {"currency", price->currency}}));
  kit::WriteJSON(w, 201, RequestView(row));
}

void BillingGroup::SwitchPlan(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  PlanRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  std::string plan = kit::TrimSpace(req.plan);
  if (plan.empty()) return kit::WriteError(w, 400, "plan is required");
  // Any failure of this read is answered as an unknown plan, not only a missing row.
  auto row = store_->queries.GetPlanCatalog(ctx, plan);
  if (!row) return kit::WriteError(w, 400, "unknown plan");
  // Keeps paid plans from being applied without payment: a price of 500 cents stops here, and 0
  // goes on.
  if (row->price_cents > 0)
    return kit::WriteError(w, 402, "this is a paid plan - subscribe via a payment method or connect Patreon");
  if (row->archived) return kit::WriteError(w, 403, "plan is not available");
  // Runs in one transaction, so whatever ApplyCatalogPlan writes through q takes effect together
  // or not at all.
  auto st = store_->WithTenantTx(ctx, *tenant,
                                 [&](store::Queries& q) { return billing::ApplyCatalogPlan(ctx, q, plan, *tenant); });
  if (!st) {
    log_.Warn("billing: plan switch failed", {{"tenant", *tenant}, {"plan", plan}, {"err", st.error()}});
    return kit::WriteError(w, 500, "plan switch failed");
  }
  // Dropped only after the transaction has ended. Done earlier, another request could fill the
  // entry again from the old plan.
  if (caps_) caps_->Invalidate(*tenant);
  kit::AuditTenant(audit_, r, "billing.plan.switch", plan, wire::Json::Map({{"plan", plan}}));
  kit::WriteJSON(w, 200, answers::PlanSwitched{plan, "switched"});
}

void BillingGroup::Checkout(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  // Counted before the body is decoded, so attempts that fail later use up the allowance too.
  if (!allow(w, r, "checkout", *tenant, 10, "too many checkout attempts, try again later")) return;
  const Context& ctx = r.Context();
  PayRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  auto price = billing_->ResolvePrice(ctx, req.plan, req.currency);
  if (!price) return kit::WriteError(w, 400, "plan/currency not available");
  // Looked up before any invoice is created, so an unavailable gateway leaves no row behind.
  const billing::PaymentGateway* gw = ActiveGateway(ctx, req.gateway);
  if (!gw) return kit::WriteError(w, 400, "gateway not available");
  OneTimeCheckout(w, r, *tenant, req.plan, *price, *gw);
}

// Used by Checkout, and by Subscribe when the gateway has no recurring payments. The caller has
// already checked the rate limit, the price and the gateway. Once the invoice exists, each failure
// on the way to the page marks it failed before answering.
void BillingGroup::OneTimeCheckout(ResponseWriter& w, Request& r, const Uuid& tenant, const std::string& plan,
                                   const billing::Price& price, const billing::PaymentGateway& gw) {
  const Context& ctx = r.Context();
  store::Invoice inv;
  // Ends before the gateway is called, so a slow gateway holds no transaction open. The row must
  // come first because the gateway is given its id.
  auto st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(inv, q.CreateInvoice(ctx, {.tenant_id = tenant,
                                              .plan = plan,
                                              .amount_cents = price.amount_cents,
                                              .currency = price.currency,
                                              .gateway = gw.Name()}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "invoice create failed");
  auto fail = [&] {
    auto [bg, cancel] = Detached();
    // The init-capture gives the lambda a named reference to the structured binding. If marking
    // fails too, that is only logged, since the request is already being answered with an error.
    auto s = store_->WithTenantTx(bg, tenant, [&, &bg = bg](store::Queries& q) {
      return q.MarkInvoiceFailed(bg, {.id = inv.id, .tenant_id = tenant});
    });
    if (!s) log_.Warn("billing: marking invoice failed did not succeed", {{"invoice", inv.id}, {"err", s.error()}});
  };
  // The idempotency key is made from the invoice id, so repeated sends for one invoice carry the
  // same key, while a new checkout has a new invoice and thus a new key.
  auto page = gw.CreateCheckout(ctx, {.invoice_id = inv.id,
                                      .tenant_id = tenant,
                                      .plan = plan,
                                      .amount_cents = price.amount_cents,
                                      .currency = price.currency,
                                      .success_url = billing_->options().success_url,
                                      .cancel_url = billing_->options().cancel_url,
                                      .idempotency_key = "invoice:" + inv.id.String()});
  if (!page) {
    log_.Warn("billing: checkout page refused", {{"gateway", gw.Name()}, {"invoice", inv.id}, {"err", page.error()}});
    fail();
    // 502 and not 500: the refusal came from the gateway, and the invoice has been marked failed
    // by then.
    return kit::WriteError(w, 502, "checkout unavailable");
  }
  // Stores the reference on the invoice and as an entry of its own that ties gateway and reference
  // to the invoice. One transaction keeps either from existing without the other.
  st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.SetInvoiceRef(ctx, {.id = inv.id, .gateway_ref = page->ref, .tenant_id = tenant}));
    return q.CreateInvoiceRef(
        ctx, {.gateway = gw.Name(), .gateway_ref = page->ref, .tenant_id = tenant, .invoice_id = inv.id});
  });
  if (!st) {
    // Without its reference the payment could match nothing: the page is not handed out.
    log_.Warn("billing: invoice ref failed", {{"invoice", inv.id}, {"err", st.error()}});
    fail();
    return kit::WriteError(w, 500, "invoice ref failed");
  }
  kit::WriteJSON(w, 200, answers::CheckoutStarted{inv.id, page->url});
}

void BillingGroup::Subscribe(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  if (!allow(w, r, "subscribe", *tenant, 10, "too many attempts, try again later")) return;
  const Context& ctx = r.Context();
  PayRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  auto price = billing_->ResolvePrice(ctx, req.plan, req.currency);
  if (!price) return kit::WriteError(w, 400, "plan/currency not available");
  // Stays empty when no subscription is found, which lets the request pass the check below.
  std::string status;
  auto read = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto s, q.GetSubscriptionByTenant(ctx, *tenant));
    status = s.status;
    return Ok();
  });
  if (!read && !read.error().is(store::kNoRows))
    log_.Warn("billing: subscription read failed", {{"tenant", *tenant}, {"err", read.error()}});
  // These three statuses block a second subscription, "canceling" included although its end has
  // been requested. With any other status the tenant may start again.
  if (status == "active" || status == "past_due" || status == "canceling")
    return kit::WriteError(w, 409, "you already have a subscription; cancel it first");
  const billing::PaymentGateway* gw = ActiveGateway(ctx, req.gateway);
  if (!gw) return kit::WriteError(w, 400, "gateway not available");
  const billing::RecurringGateway* rg = billing::AsRecurring(gw);
  // The null test has to come first. A gateway can also offer the recurring interface and still
  // report no support; in both cases the tenant pays once through an invoice.
  if (!rg || !rg->SupportsRecurring()) return OneTimeCheckout(w, r, *tenant, req.plan, *price, *gw);

  store::Subscription sub;
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Stored before the gateway call, because the row's id and update time go into that call.
    VOSTREL_ASSIGN(sub, q.UpsertSubscription(ctx, {.tenant_id = *tenant, .plan = req.plan, .gateway = gw->Name()}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "subscription create failed");
  // Each reset of the row is a new attempt with a key of its own.
  auto attempt = std::chrono::duration_cast<std::chrono::microseconds>(sub.updated_at.time_since_epoch()).count();
  // The id alone may repeat between attempts, so the update time in microseconds is added to the
  // key: 1.5 seconds after the epoch ends it in ":1500000".
  auto page = rg->CreateSubscriptionCheckout(
      ctx, {.subscription_id = sub.id,
            .tenant_id = *tenant,
            .plan = req.plan,
            .amount_cents = price->amount_cents,
            .currency = price->currency,
            .success_url = billing_->options().success_url,
            .cancel_url = billing_->options().cancel_url,
            .idempotency_key = "subscription:" + sub.id.String() + ":" + std::to_string(attempt)});
  if (!page) {
    log_.Warn("billing: subscription page refused", {{"gateway", gw->Name()}, {"err", page.error()}});
    return kit::WriteError(w, 502, "subscription checkout unavailable");
  }
  // Page reference "abc" is stored as "session:abc". The same prefixed text goes into both writes
  // below, so a lookup has to use the prefix as well.
  std::string ref = "session:" + page->ref;
  // As for invoices, the reference on the row and its separate entry are written together or not
  // at all.
  st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.SetSubscriptionRef(ctx, {.id = sub.id, .gateway_ref = ref, .tenant_id = *tenant}));
    return q.CreateSubscriptionRef(
        ctx, {.gateway = gw->Name(), .gateway_ref = ref, .tenant_id = *tenant, .subscription_id = sub.id});
  });
  if (!st) {
    log_.Warn("billing: subscription ref failed", {{"tenant", *tenant}, {"err", st.error()}});
    // The page address is held back here, so the client cannot pay on a page whose reference was
    // not stored.
    return kit::WriteError(w, 500, "subscription ref failed");
  }
  kit::WriteJSON(w, 200, answers::SubscribeStarted{page->url});
}

void BillingGroup::CancelSubscription(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "unauthorized");
  const Context& ctx = r.Context();
  // Optional, so that no subscription can be told from one that was read.
  std::optional<store::Subscription> sub;
  auto read = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(sub, q.GetSubscriptionByTenant(ctx, *tenant));
    return Ok();
  });
  if (!read && !read.error().is(store::kNoRows))
    log_.Warn("billing: subscription read failed", {{"tenant", *tenant}, {"err", read.error()}});
  // A subscription that is already "canceling" lands here too, so a second cancel gets 409 and
  // does not reach the gateway again. The emptiness test comes first and guards the reads of the
  // status.
  if (!sub || (sub->status != "active" && sub->status != "past_due"))
    return kit::WriteError(w, 409, "no active subscription to cancel");
  // Asks the registry directly and not ActiveGateway, so a subscription can still be cancelled
  // after its gateway was taken off the active list.
  const billing::RecurringGateway* rg = billing::AsRecurring(billing_->Gateways().Get(sub->gateway));
  if (!rg) return kit::WriteError(w, 400, "gateway cannot cancel");
  // The gateway goes first: if it refuses, the row keeps its status and does not claim a
  // cancellation that never happened.
  if (auto s = rg->CancelSubscription(ctx, sub->gateway_ref); !s) {
    log_.Warn("billing: cancel refused by gateway", {{"gateway", sub->gateway}, {"err", s.error()}});
    return kit::WriteError(w, 502, "cancel failed at gateway");
  }
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) {
    return q.SetSubscriptionCanceling(ctx, {.id = sub->id, .tenant_id = *tenant});
  });
  if (!st) {
    // An error and not a warning, because the gateway and the row now disagree. The row keeps its
    // old status, so a repeated cancel passes the status check and tries both steps again.
    log_.Error("billing: cancel accepted by gateway but not recorded", {{"tenant", *tenant}, {"err", st.error()}});
    return kit::WriteError(w, 500, "cancel state failed");
  }
  // Written only once both the gateway and the row have taken the cancellation.
  kit::AuditTenant(audit_, r, "billing.subscription.cancel", sub->id.String(),
                   wire::Json::Map({{"plan", sub->plan}, {"gateway", sub->gateway}}));
  kit::WriteJSON(w, 200, answers::Status{"canceling"});
}

}  // namespace vostrel::api
