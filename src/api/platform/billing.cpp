/*
 * Gives operators the billing side of the platform: prices, gateways, manual payment, plan texts,
 * Patreon settings, payment requests and dashboards. Settings are mostly kept as JSON text under
 * one key each, so a save decodes the body, checks or filters it, writes it back as a whole, then
 * audits and answers. Deciding a payment request is the one step that spans several tables, and it
 * runs in a tenant transaction. The two dashboard handlers log a failed query and still answer 200
 * with what they have.
 */
#include "api/platform/billing.h"

#include <map>

#include "api/answers/platform_b.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "billing/service.h"
#include "plans/plans.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

// Optional, so that a body without prices can be told from one with an empty table; SetPrices
// turns the former into "null".
struct PricesRequest {
  std::optional<billing::PriceTable> prices;
  VOSTREL_FIELDS(prices)
};

// The tier map is optional because leaving it out means keeping the stored one. The plain strings
// have no such state: a missing one looks the same as a blank one.
struct PatreonRequest {
  std::string client_id, client_secret, redirect_uri, webhook_secret;
  std::optional<billing::TierMap> tier_map;
  VOSTREL_FIELDS(client_id, client_secret, redirect_uri, webhook_secret, tier_map)
};

struct ActionRequest {
  std::string action;
  VOSTREL_FIELDS(action)
};

// Methods are copied only when the config has them; otherwise the answer keeps its own default for
// that field.
answers::ManualConfig ManualAnswer(const billing::ManualConfig& c) {
  answers::ManualConfig out{.enabled = c.enabled, .instructions = c.instructions};
  if (c.methods) out.methods = answers::FromRows<answers::ManualMethod>(*c.methods);
  return out;
}

answers::PlanMetaMap PlanMetaAnswer(const billing::PlanMetaMap& metas) {
  answers::PlanMetaMap out;
  for (const auto& [plan, meta] : metas) out.emplace(plan, answers::FromRow<answers::PlanMeta>(meta));
  return out;
}

const answers::Status kSaved{"saved"};

}  // namespace

void PlatformBillingGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Adapts a member function to a handler. It captures this, so the group has to live as long as
  // the routes do.
  auto h = [this](void (PlatformBillingGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Every route below takes the operator guard, and those that write, PUT and POST, add the CSRF
  // guard. A new route should follow the same split.
  auto op = g.Operator();
  auto csrf = Guards::CSRF();
  routes.Handle("GET /v1/platform/billing/prices", {op}, h(&PlatformBillingGroup::ListPrices));
  routes.Handle("PUT /v1/platform/billing/prices", {op, csrf}, h(&PlatformBillingGroup::SetPrices));
  routes.Handle("GET /v1/platform/payments/gateways", {op}, h(&PlatformBillingGroup::ListGateways));
  routes.Handle("PUT /v1/platform/payments/gateways", {op, csrf}, h(&PlatformBillingGroup::SetGateways));
  routes.Handle("GET /v1/platform/billing/manual", {op}, h(&PlatformBillingGroup::GetManual));
  routes.Handle("PUT /v1/platform/billing/manual", {op, csrf}, h(&PlatformBillingGroup::SetManual));
  routes.Handle("GET /v1/platform/billing/plan-meta", {op}, h(&PlatformBillingGroup::GetPlanMeta));
  routes.Handle("PUT /v1/platform/billing/plan-meta", {op, csrf}, h(&PlatformBillingGroup::SetPlanMeta));
  routes.Handle("GET /v1/platform/payments/requests", {op}, h(&PlatformBillingGroup::ListRequests));
  routes.Handle("POST /v1/platform/payments/requests/{id}/decide", {op, csrf}, h(&PlatformBillingGroup::DecideRequest));
  routes.Handle("GET /v1/platform/patreon", {op}, h(&PlatformBillingGroup::GetPatreon));
  routes.Handle("PUT /v1/platform/patreon", {op, csrf}, h(&PlatformBillingGroup::SetPatreon));
  routes.Handle("GET /v1/platform/billing/overview", {op}, h(&PlatformBillingGroup::Overview));
  routes.Handle("GET /v1/platform/billing/invoices", {op}, h(&PlatformBillingGroup::Invoices));
}

void PlatformBillingGroup::ListPrices(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  std::string raw = billing_->Setting(ctx, billing::kPricesKey);
  // A stored table that does not parse is no error here: the answer is still 200, with corrupt set
  // and an empty price table, so the operator can see the state and save a new one.
  auto table = billing::ParsePriceTable(raw);
  // Only plans with a price above zero are offered as seeds, so free plans do not show up among
  // them.
  std::vector<answers::PlanSeed> seeds;
  for (const auto& p : plans::PurchasablePlans(ctx, store_->queries))
    if (p.price_cents > 0) seeds.push_back({p.plan, p.price_cents});
  answers::PriceList out{.corrupt = !table.has_value(),
                         .prices = table.value_or(billing::PriceTable{}),
                         .zero_decimal = billing::ZeroDecimalCurrencies()};
  if (!seeds.empty()) out.plans = std::move(seeds);
  kit::WriteJSON(w, 200, out);
}

void PlatformBillingGroup::SetPrices(ResponseWriter& w, Request& r) {
  PricesRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  // What is checked and stored is the table written again, keys sorted.
  std::string text = req.prices ? wire::Marshal(*req.prices) : "null";
  const Context& ctx = r.Context();
  // Validation runs on the very text that will be stored, and takes the current seeds into
  // account. It comes before the write, so a refused table leaves the stored one as it was.
  if (auto s = billing::Validate(text, billing_->Seeds(ctx)); !s) return kit::WriteError(w, 400, s.error().message());
  if (!store_->queries.SetSetting(ctx, {.key = billing::kPricesKey, .value = text}))
    return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.billing.prices", "");
  kit::WriteJSON(w, 200, kSaved);
}

void PlatformBillingGroup::ListGateways(ResponseWriter& w, Request& r) {
  auto views = billing_->Gateways().ViewsFromJSON(billing_->Setting(r.Context(), billing::kGatewaysKey));
  answers::Gateways out;
  if (!views.empty()) out.gateways = answers::FromRows<answers::GatewayView>(views);
  kit::WriteJSON(w, 200, out);
}

void PlatformBillingGroup::SetGateways(ResponseWriter& w, Request& r) {
  std::vector<billing::GatewaySetting> items;
  if (!kit::DecodeBody(r, items)) return kit::WriteError(w, 400, "invalid body");
  std::vector<billing::GatewaySetting> kept;
  // Entries naming an unknown gateway are dropped without an error: of three items with one
  // unknown name, two are stored and the answer is still "saved". The name is read before the item
  // is moved from.
  for (auto& it : items)
    if (billing_->Gateways().Get(it.name)) kept.push_back(std::move(it));
  // Covers both an empty list and one whose entries were all dropped; either is stored as "null",
  // not as an empty array.
  std::string text = kept.empty() ? "null" : wire::Marshal(kept);
  if (!store_->queries.SetSetting(r.Context(), {.key = billing::kGatewaysKey, .value = text}))
    return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.payments.gateways", "");
  kit::WriteJSON(w, 200, kSaved);
}

void PlatformBillingGroup::GetManual(ResponseWriter& w, Request& r) {
  kit::WriteJSON(w, 200, ManualAnswer(billing_->Manual(r.Context())));
}

void PlatformBillingGroup::SetManual(ResponseWriter& w, Request& r) {
  billing::ManualConfig cfg;
  if (!kit::DecodeBody(r, cfg)) return kit::WriteError(w, 400, "invalid body");
  // Here a value means failure, as it holds the message, the reverse of billing::Validate in
  // SetPrices.
  if (auto msg = billing::CheckManualConfig(cfg)) return kit::WriteError(w, 400, *msg);
  if (!store_->queries.SetSetting(r.Context(), {.key = billing::kManualKey, .value = wire::Marshal(cfg)}))
    return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.billing.manual", "");
  // Echoes the decoded config in the shape GetManual uses, so the client can show it without a
  // second request.
  kit::WriteJSON(w, 200, ManualAnswer(cfg));
}

void PlatformBillingGroup::GetPlanMeta(ResponseWriter& w, Request& r) {
  kit::WriteJSON(w, 200, answers::PlanMetas{PlanMetaAnswer(billing_->PlanMetas(r.Context()))});
}

// Replaces the whole map: a plan left out of the body loses its stored label and description.
void PlatformBillingGroup::SetPlanMeta(ResponseWriter& w, Request& r) {
  billing::PlanMetaMap metas;
  if (!kit::DecodeBody(r, metas)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // All entries are checked before the single write below, so one bad plan refuses the full body
  // and nothing is saved.
  for (const auto& [plan, meta] : metas) {
    if (!store_->queries.GetPlanCatalog(ctx, plan)) return kit::WriteError(w, 400, "unknown plan");
    // Both limits are in bytes: a label of 60 passes and one of 61 is refused.
    if (meta.label.size() > 60 || meta.description.size() > 300) return kit::WriteError(w, 400, "meta field too long");
  }
  if (!store_->queries.SetSetting(ctx, {.key = billing::kPlanMetaKey, .value = wire::Marshal(metas)}))
    return kit::WriteError(w, 500, "save failed");
  kit::AuditPlatform(*store_, log_, r, "platform.billing.plan_meta", "");
  kit::WriteJSON(w, 200, PlanMetaAnswer(metas));
}

void PlatformBillingGroup::ListRequests(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListAllPaymentRequests(r.Context(), 200, 0);
  if (!rows) return kit::WriteError(w, 500, "list failed");
  answers::PaymentRequests out;
  for (const auto& row : *rows) {
    const auto& p = row.payment_request;
    // Filled by position, so the order must follow the answer type. The tenant's name sits beside
    // the embedded payment request, not inside it.
    out.requests.push_back({p.id, p.tenant_id, row.tenant_name, p.requested_plan, p.method, p.sender_number, p.txn_id,
                            p.amount, p.currency, p.status, p.created_at});
  }
  kit::WriteJSON(w, 200, out);
}

// Approving turns a payment request into a paid invoice and a tenant plan; rejecting only records
// the decision. The id and action are checked before anything is read from the store.
void PlatformBillingGroup::DecideRequest(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  // PathID was handed w, so no further answer is written here.
  if (!id) return;
  ActionRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  if (req.action != "approve" && req.action != "reject") return kit::WriteError(w, 400, "invalid action");
  const Context& ctx = r.Context();
  // Read outside the transaction because its tenant_id is needed to open one.
  auto pr = store_->queries.GetPaymentRequestByID(ctx, *id);
  if (!pr) return kit::WriteError(w, 404, "not found");
  const bool approve = req.action == "approve";
  // The decision, the invoice and the plan belong in one transaction, so that a request is not
  // marked approved while the tenant goes without the plan. Each macro leaves the lambda early
  // with the error.
  auto st = store_->WithTenantTx(ctx, pr->tenant_id, [&](store::Queries& q) -> Status {
    // Has to come first: if the request cannot be decided, the steps after it are skipped, so no
    // invoice is created for it. They then work from the returned row, not from the earlier read.
    VOSTREL_ASSIGN(auto decided, q.DecidePaymentRequest(ctx, {.id = pr->id,
                                                              .tenant_id = pr->tenant_id,
                                                              .status = approve ? "approved" : "rejected",
                                                              .decided_by = PlatformAdminId(r)}));
    // A rejection ends here, with no invoice and no change of plan.
    if (!approve) return Ok();
    VOSTREL_ASSIGN(auto inv, q.CreateInvoice(ctx, {.tenant_id = decided.tenant_id,
                                                   .plan = decided.requested_plan,
                                                   .amount_cents = decided.amount,
                                                   .currency = decided.currency,
                                                   .gateway = "manual"}));
    // The payment was made outside a gateway, so the invoice is marked paid at once, using the id
    // just created.
    VOSTREL_TRY(q.MarkInvoicePaid(ctx, {.id = inv.id, .tenant_id = inv.tenant_id}));
    // Looked up through q, inside the transaction, and then copied onto the tenant's plan row
    // along with the plan's name.
    plans::Limits l = plans::LimitsFor(ctx, q, decided.requested_plan);
    VOSTREL_TRY(q.UpsertTenantPlan(ctx, {.tenant_id = decided.tenant_id,
                                         .plan = decided.requested_plan,
                                         .transcode_seconds = l.transcode_seconds,
                                         .egress_bytes = l.egress_bytes,
                                         .storage_bytes = l.storage_bytes}));
    return Ok();
  });
  // Any failure inside the transaction ends in this one 409, which is why the message names both
  // causes.
  if (!st) return kit::WriteError(w, 409, "already decided or failed");
  // Only two actions get this far, so the event is either platform.payment.approve or
  // platform.payment.reject.
  kit::AuditPlatform(*store_, log_, r, "platform.payment." + req.action, id->String());
  kit::WriteJSON(w, 200, answers::Status{approve ? "approved" : "rejected"});
}

void PlatformBillingGroup::GetPatreon(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  auto cfg = billing_->PatreonConfig(ctx);
  // The two secrets are reported only as set or not set; their text stays out of the answer.
  kit::WriteJSON(w, 200,
                 answers::PatreonSettings{.client_id = cfg.client_id,
                                          .client_secret_set = !cfg.client_secret.empty(),
                                          .configured = cfg.Configured(),
                                          .redirect_uri = cfg.redirect_uri,
                                          .tier_map = billing_->PatreonTierMap(ctx),
                                          .webhook_secret_set = !cfg.webhook_secret.empty()});
}

void PlatformBillingGroup::SetPatreon(ResponseWriter& w, Request& r) {
  PatreonRequest req;
  if (!kit::DecodeBody(r, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Starts from the stored config, because that is where a secret left blank in the request gets
  // its value.
  auto cfg = billing_->PatreonConfig(ctx);
  // The client id and redirect address are overwritten even when blank, unlike the secrets below.
  // A client that wants to change one must send the other again.
  cfg.client_id = kit::TrimSpace(req.client_id);
  cfg.redirect_uri = kit::TrimSpace(req.redirect_uri);
  if (auto s = kit::TrimSpace(req.client_secret); !s.empty()) cfg.client_secret = s;  // blank keeps the stored one
  if (auto s = kit::TrimSpace(req.webhook_secret); !s.empty()) cfg.webhook_secret = s;
  if (auto s = billing_->SavePatreonConfig(ctx, cfg); !s) {
    log_.Warn("platform: patreon settings not saved", {{"err", s.error()}});
    return kit::WriteError(w, 500, "save failed");
  }
  // A separate write after the credentials. If it fails, the credentials saved above stay saved,
  // and the error text says that only the tier map is concerned.
  if (req.tier_map) {
    if (!store_->queries.SetSetting(ctx, {.key = billing::kPatreonTierMapKey, .value = wire::Marshal(*req.tier_map)}))
      return kit::WriteError(w, 500, "tier map save failed");
  }
  kit::AuditPlatform(*store_, log_, r, "platform.patreon.config", "");
  kit::WriteJSON(w, 200, kSaved);
}

void PlatformBillingGroup::Overview(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  int64_t months = kit::AtoiDefault(r.Query("months"), 12);
  // A missing value becomes 12, 0 becomes 1 and 100 becomes 36. The range also makes the narrowing
  // casts below lossless, and the answer reports the clamped number.
  months = std::clamp<int64_t>(months, 1, 36);
  answers::BillingOverview out{.months = months};
  // Logs the failure and leaves the section at its default, so one failing query does not take the
  // others down with it.
  auto omitted = [&](const char* section, const Error& e) {
    log_.Warn("platform dashboard: section omitted", {{"section", section}, {"err", e}});
  };
  if (auto rows = store_->queries.InvoiceStatusCurrencyTotals(ctx)) {
    std::vector<answers::InvoiceStatusCount> counts;
    for (const auto& row : *rows) {
      // Opens a new group whenever the status differs from the previous row, so rows must arrive
      // ordered by status. Rows of paid USD 3, paid EUR 2 and open USD 1 give paid with count 5
      // and two currencies, then open with count 1. Unsorted rows would split a status into
      // several groups.
      if (counts.empty() || counts.back().status != row.status) counts.push_back({row.status, 0, {}});
      counts.back().count += row.count;
      counts.back().by_currency.push_back({row.currency, row.count, row.cents});
    }
    // Set only once the query has succeeded, so an empty result can be told from an omitted
    // section.
    out.status_counts = std::move(counts);
  } else {
    omitted("billing status counts", rows.error());
  }
  if (auto rows = store_->queries.RevenueByMonth(ctx, int32_t(months)))
    out.revenue_by_month = answers::FromRows<answers::MonthRevenue>(*rows);
  else omitted("billing revenue by month", rows.error());
  if (auto rows = store_->queries.PayingTenantsByMonth(ctx, int32_t(months)))
    out.paying_tenants_by_month = answers::FromRows<answers::PayingTenantsMonth>(*rows);
  else omitted("billing paying tenants by month", rows.error());
  if (auto rows = store_->queries.EstimatedEarningsByCurrency(ctx))
    out.estimated_monthly = answers::EstimatedMonthly{"last_30d", answers::FromRows<answers::CurrencyEarnings>(*rows)};
  else omitted("billing estimated earnings", rows.error());
  kit::WriteJSON(w, 200, out);
}

void PlatformBillingGroup::Invoices(ResponseWriter& w, Request& r) {
  // A limit of 0 becomes 1 and 1000 becomes 200; a negative offset becomes 0. The upper bound on
  // the offset keeps the cast to 32 bits exact.
  int64_t limit = std::clamp<int64_t>(kit::AtoiDefault(r.Query("limit"), 50), 1, 200);
  int64_t offset = std::clamp<int64_t>(kit::AtoiDefault(r.Query("offset"), 0), 0, INT32_MAX);
  // Carries the clamped values, so the client pages on from what was really used and not from what
  // it asked for.
  answers::InvoicePage out{.limit = limit, .offset = offset};
  auto rows = store_->queries.ListAllInvoices(r.Context(), {.limit = int32_t(limit), .offset = int32_t(offset)});
  // When the query fails, the page keeps its limit and offset but has no invoices, and the reason
  // goes to the log.
  if (rows) {
    for (const auto& i : *rows)
      out.invoices.push_back({i.id, i.tenant_id, i.tenant_name, i.plan, i.amount_cents, i.currency, i.gateway, i.status,
                              i.created_at, i.paid_at});
  } else {
    log_.Warn("platform dashboard: section omitted", {{"section", "billing invoices list"}, {"err", rows.error()}});
  }
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
