// Checkout, subscriptions and gateway webhooks through the API server, against
// a fake Stripe: one-time and monthly payments completed by signed webhooks,
// replayed, tampered and stale webhooks, dunning to the plan's end, and
// cancellation at period end.
#include <gtest/gtest.h>

#include "api/billing_support.h"
#include "billing/stripe.h"
#include "store/store.h"

namespace billing_test {
namespace {

// Each test opens its environment with BILLING_ENV, adds plans to the catalogue and creates a
// tenant whose viewer, member and owner tokens have different rights. A checkout or subscribe call
// returns a redirect URL; the session id cut from it goes into a webhook body, and delivering that
// body is what moves the invoice, subscription and plan. The catalogue and gateway must be set up
// before the checkout, and the checkout must precede its webhook. Results are read back through
// the API and through planOf and capsOf.
std::string checkoutBody(const std::string& plan, const std::string& currency = "") {
  return wire::Marshal(wire::Json::Map({{"plan", plan}, {"gateway", "stripe"}, {"currency", currency}}));
}

// The session id is whatever follows the last slash. Without a slash, rfind gives npos, npos + 1
// wraps to 0 and the whole string comes back, so a failed response yields an empty id.
std::string sessionFrom(const Resp& r) {
  std::string url = r.str("redirect_url");
  return url.substr(url.rfind('/') + 1);
}

// Null when the list is absent or empty. The pointer leads into the response, so r must outlive
// it; with a temporary response it is good only until the end of the full expression.
const wire::Json* firstInvoice(const Resp& r) {
  const auto* list = r.get("invoices");
  return list && !list->items().empty() ? &list->items()[0] : nullptr;
}

TEST(BillingAPI, OneTimeCheckoutCompletedBySignedWebhook) {
  BILLING_ENV(e);
  catalog("pro", 1900, "combo");
  enableStripe();
  Tenant t = newTenant();

  EXPECT_EQ(post("/v1/billing/checkout", t.viewer, checkoutBody("pro")).status, 403);
  // The currency code is matched as written: "usd" is refused here, while leaving it empty below
  // succeeds with the catalogue's own currency.
  EXPECT_EQ(post("/v1/billing/checkout", t.member, checkoutBody("pro", "usd")).str("error"),
            "plan/currency not available");
  EXPECT_EQ(post("/v1/billing/checkout", t.member, checkoutBody("nope")).str("error"), "plan/currency not available");
  EXPECT_EQ(post("/v1/billing/checkout", t.member, "{").str("error"), "invalid body");

  auto r = post("/v1/billing/checkout", t.member, checkoutBody("pro"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string session = sessionFrom(r);
  std::string invoice = r.str("invoice_id");
  auto [target, form] = e->stripe.last();
  EXPECT_EQ(target, "/v1/checkout/sessions");
  // The invoice id travels to the gateway as the client reference. The form is percent-encoded, so
  // %5D in the next check is the closing bracket of a nested field name.
  EXPECT_NE(form.find("client_reference_id=" + invoice), std::string::npos);
  EXPECT_NE(form.find("unit_amount%5D=1900"), std::string::npos);
  EXPECT_NE(form.find("success_url=https%3A%2F%2Fapp.test%2Fbilling%3Fpaid%3D1"), std::string::npos);
  auto inv = get("/v1/billing/invoices", t.viewer);
  ASSERT_TRUE(firstInvoice(inv));
  EXPECT_EQ(firstInvoice(inv)->get("status")->as_string(), "pending");
  EXPECT_EQ(firstInvoice(inv)->get("paid_at"), nullptr);  // no key at all while unpaid
  EXPECT_EQ(firstInvoice(inv)->get("gateway_ref"), nullptr);

  // Tampered and stale deliveries change nothing.
  std::string body = checkoutCompleted(session, 1900, "usd");
  // The signature covers the exact bytes of the body at the current time, so the one added space
  // is the only reason for the refusal that follows.
  std::string sig = billing::StripeSignatureHeader(kStripeWebhookSecret, e->now_unix, body);
  auto tampered = call({"POST", "/v1/billing/webhook/stripe", "", body + " ", {{"Stripe-Signature", sig}}});
  EXPECT_EQ(tampered.status, 400);
  EXPECT_EQ(tampered.str("error"), "bad signature");
  // The offset is in seconds: 301 seconds old is refused, while the same body at exactly 300 is
  // accepted below, so the tolerance includes its limit.
  EXPECT_EQ(stripeHook(body, -301).status, 400);
  EXPECT_EQ(call({"POST", "/v1/billing/webhook/stripe", "", body, {}}).status, 400);
  // A gateway name without a webhook is a 404, even with a valid Stripe signature.
  EXPECT_EQ(call({"POST", "/v1/billing/webhook/paypal", "", body, {{"Stripe-Signature", sig}}}).status, 404);
  EXPECT_EQ(planOf(t.id), "");

  // The signed delivery settles the invoice and puts the tenant on the plan.
  EXPECT_EQ(stripeHook(body, -300).status, 200);
  inv = get("/v1/billing/invoices", t.viewer);
  EXPECT_EQ(firstInvoice(inv)->get("status")->as_string(), "paid");
  EXPECT_NE(firstInvoice(inv)->get("paid_at"), nullptr);
  EXPECT_EQ(planOf(t.id), "pro");
  auto overview = get("/v1/billing", t.viewer);
  EXPECT_EQ(overview.str("plan"), "pro");
  EXPECT_EQ(overview.get("limits")->get("transcode_seconds")->as_int(), 7200);
  // Payments copy limits, not the plan's kind.
  EXPECT_EQ(capsOf(t.id), R"({"live": true})");

  // A replay is answered 200 and applies nothing twice.
  auto before = e->st.queries.GetTenantPlan(Context::Background(), t.id)->updated_at;
  EXPECT_EQ(stripeHook(body).status, 200);
  EXPECT_EQ(e->st.queries.GetTenantPlan(Context::Background(), t.id)->updated_at, before);
}

TEST(BillingAPI, WebhookThatCannotBeAppliedIsRedelivered) {
  BILLING_ENV(e);
  catalog("pro", 1900);
  enableStripe();
  Tenant t = newTenant();
  auto r = post("/v1/billing/checkout", t.member, checkoutBody("pro"));
  ASSERT_EQ(r.status, 200);
  std::string body = checkoutCompleted(sessionFrom(r), 1900, "usd");
  // Without this right the plan update fails inside the database, after the signature has been
  // accepted. The right is granted back before the checks so that the redelivery can succeed.
  admin("REVOKE UPDATE ON tenant_plans FROM vostrel_app");
  auto failed = stripeHook(body);
  admin("GRANT UPDATE ON tenant_plans TO vostrel_app");
  EXPECT_EQ(failed.status, 500);  // the gateway will deliver it again
  // The invoice must stay pending when the plan could not be written. Were it already marked paid,
  // the redelivery could pass for a replay and the tenant would never get the plan.
  EXPECT_EQ(firstInvoice(get("/v1/billing/invoices", t.owner))->get("status")->as_string(), "pending");
  EXPECT_NE(e->logs->Text().find("webhook process failed"), std::string::npos);
  EXPECT_EQ(stripeHook(body).status, 200);
  EXPECT_EQ(firstInvoice(get("/v1/billing/invoices", t.owner))->get("status")->as_string(), "paid");
  EXPECT_EQ(planOf(t.id), "pro");
}

TEST(BillingAPI, RefusedPageAndMismatchedPaymentLeaveThePlan) {
  BILLING_ENV(e);
  catalog("pro", 1900);
  enableStripe();
  Tenant t = newTenant();
  {
    // The fake's settings are guarded by mu. The block ends before the request so that the lock is
    // not held while the fake answers.
    std::lock_guard lk(e->stripe.mu);
    e->stripe.refuse_status = 402;
  }
  auto r = post("/v1/billing/checkout", t.member, checkoutBody("pro"));
  {
    std::lock_guard lk(e->stripe.mu);
    e->stripe.refuse_status = 0;
  }
  // The gateway's 402 is not passed on to the client: it becomes a 502, and the invoice already
  // created is closed as failed.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.str("error"), "checkout unavailable");
  EXPECT_EQ(firstInvoice(get("/v1/billing/invoices", t.owner))->get("status")->as_string(), "failed");

  // Paid in another currency than invoiced: failed, plan untouched.
  r = post("/v1/billing/checkout", t.member, checkoutBody("pro"));
  ASSERT_EQ(r.status, 200);
  // The amount matches the invoice, so the currency alone causes the failure. The delivery is
  // still answered 200, since sending it again could not change the outcome.
  EXPECT_EQ(stripeHook(checkoutCompleted(sessionFrom(r), 1900, "eur")).status, 200);
  EXPECT_EQ(firstInvoice(get("/v1/billing/invoices", t.owner))->get("status")->as_string(), "failed");
  EXPECT_EQ(planOf(t.id), "");

  // A disabled gateway takes no checkout but still delivers.
  admin("UPDATE platform_settings SET value = '[]' WHERE key = 'payments.gateways'");
  EXPECT_EQ(post("/v1/billing/checkout", t.member, checkoutBody("pro")).str("error"), "gateway not available");
  // With no gateway enabled the list is null, not an empty array.
  EXPECT_EQ(get("/v1/billing/gateways", t.viewer).body, "{\"gateways\":null}\n");
  // An event for a subscription that no tenant holds is acknowledged as well.
  EXPECT_EQ(stripeHook(invoiceEvent("invoice.paid", "sub_nobody")).status, 200);
}

TEST(BillingAPI, SubscriptionWithDunningToThePlansEnd) {
  BILLING_ENV(e);
  catalog("pro", 1900);
  enableStripe();
  Tenant t = newTenant();
  // Take empties the mailbox, so the later counts cover only mail sent from here on.
  e->mail.Take();

  auto r = post("/v1/billing/subscribe", t.member, checkoutBody("pro"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Subscribing creates no invoice of the tenant's own, and the invoice list is still empty after
  // the period is paid.
  EXPECT_EQ(r.get("invoice_id"), nullptr);
  std::string session = sessionFrom(r);
  auto [target, form] = e->stripe.last();
  EXPECT_NE(form.find("mode=subscription"), std::string::npos);
  EXPECT_NE(form.find("recurring%5D%5Binterval%5D=month"), std::string::npos);
  auto sub = get("/v1/billing/subscription", t.viewer);
  EXPECT_EQ(sub.get("subscription")->get("status")->as_string(), "pending");
  EXPECT_TRUE(sub.get("subscription")->get("current_period_end")->is_null());

  // The period's payment comes before the completed checkout: kept, then applied.
  std::string sub_ref = "sub_" + t.id.String().substr(0, 8);
  // Thirty days are 2,592,000 seconds; from the test clock at 2026-05-28T20:26:40Z that gives the
  // 2026-06-27T20:26:40Z expected below.
  const int64_t period_end = e->now_unix + 30 * 86400;
  EXPECT_EQ(stripeHook(invoiceEvent("invoice.paid", sub_ref, period_end)).status, 200);
  EXPECT_EQ(planOf(t.id), "");
  // This event carries both the session and the subscription reference, which links the payment
  // kept earlier to the tenant's pending subscription.
  EXPECT_EQ(stripeHook(checkoutCompleted(session, 1900, "usd", sub_ref)).status, 200);
  sub = get("/v1/billing/subscription", t.viewer);
  EXPECT_EQ(sub.get("subscription")->get("status")->as_string(), "active");
  EXPECT_EQ(sub.get("subscription")->get("current_period_end")->as_string(), "2026-06-27T20:26:40Z");
  EXPECT_EQ(planOf(t.id), "pro");
  EXPECT_EQ(post("/v1/billing/subscribe", t.member, checkoutBody("pro")).str("error"),
            "you already have a subscription; cancel it first");
  EXPECT_TRUE(get("/v1/billing/invoices", t.viewer).get("invoices")->items().empty());

  // A renewal fails: past due, owner mailed, the plan holds until the end.
  EXPECT_EQ(stripeHook(invoiceEvent("invoice.payment_failed", sub_ref)).status, 200);
  sub = get("/v1/billing/subscription", t.viewer);
  EXPECT_EQ(sub.get("subscription")->get("status")->as_string(), "past_due");
  EXPECT_EQ(sub.get("subscription")->get("current_period_end")->as_string(), "2026-06-27T20:26:40Z");
  EXPECT_EQ(planOf(t.id), "pro");
  auto mails = e->mail.Take();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].first, t.owner_id.String() + "@member.test");
  EXPECT_EQ(mails[0].second, "Your Vostrel payment failed");

  // Retries fail too and the gateway ends the subscription.
  EXPECT_EQ(stripeHook(subscriptionDeleted(sub_ref)).status, 200);
  EXPECT_EQ(get("/v1/billing/subscription", t.viewer).get("subscription")->get("status")->as_string(), "canceled");
  // An ended subscription leaves the tenant on "free", not on the empty plan it had before paying.
  EXPECT_EQ(planOf(t.id), "free");
  mails = e->mail.Take();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].second, "Your Vostrel subscription was canceled");
  // Nothing revives it; a new subscription may start.
  EXPECT_EQ(stripeHook(invoiceEvent("invoice.paid", sub_ref, period_end)).status, 200);
  EXPECT_EQ(planOf(t.id), "free");
  EXPECT_EQ(post("/v1/billing/subscribe", t.member, checkoutBody("pro")).status, 200);
}

TEST(BillingAPI, CancellationAtPeriodEnd) {
  BILLING_ENV(e);
  catalog("pro", 1900);
  enableStripe();
  Tenant t = newTenant();
  EXPECT_EQ(post("/v1/billing/subscription/cancel", t.owner).str("error"), "no active subscription to cancel");
  auto r = post("/v1/billing/subscribe", t.member, checkoutBody("pro"));
  ASSERT_EQ(r.status, 200);
  // The slash in the reference shows whether it is escaped: it must reach the gateway as sub%2F,
  // or it would split the request path in two.
  std::string sub_ref = "sub/" + t.id.String().substr(0, 8);
  ASSERT_EQ(stripeHook(checkoutCompleted(sessionFrom(r), 1900, "usd", sub_ref)).status, 200);
  // Here the payment follows the completed checkout, and it uses the other event name for a paid
  // invoice.
  ASSERT_EQ(stripeHook(invoiceEvent("invoice.payment_succeeded", sub_ref, e->now_unix + 86400)).status, 200);

  // A member may subscribe, but cancelling takes the owner.
  EXPECT_EQ(post("/v1/billing/subscription/cancel", t.member).status, 403);
  r = post("/v1/billing/subscription/cancel", t.owner);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("status"), "canceling");
  auto [target, form] = e->stripe.last();
  EXPECT_EQ(target, "/v1/subscriptions/sub%2F" + t.id.String().substr(0, 8));
  EXPECT_EQ(form, "cancel_at_period_end=true");
  // The response is kept in a variable because sub points into it.
  auto read = get("/v1/billing/subscription", t.viewer);
  auto sub = read.get("subscription");
  EXPECT_EQ(sub->get("status")->as_string(), "canceling");
  EXPECT_TRUE(sub->get("cancel_at_period_end")->as_bool());
  EXPECT_EQ(planOf(t.id), "pro");  // paid up to the period's end
  // A subscription that is being cancelled still counts as the current one, so a second cancel and
  // a new subscribe both conflict until the gateway reports its end.
  EXPECT_EQ(post("/v1/billing/subscription/cancel", t.owner).status, 409);
  EXPECT_EQ(post("/v1/billing/subscribe", t.member, checkoutBody("pro")).status, 409);

  EXPECT_EQ(stripeHook(subscriptionDeleted(sub_ref)).status, 200);
  EXPECT_EQ(get("/v1/billing/subscription", t.viewer).get("subscription")->get("status")->as_string(), "canceled");
  EXPECT_EQ(planOf(t.id), "free");
}

TEST(BillingAPI, FreePlanSwitchAndOffers) {
  BILLING_ENV(e);
  catalog("pro", 1900);
  // A price of 0 is what lets the owner switch to this plan directly; the same request for "pro"
  // is answered 402.
  catalog("hobby", 0, "stream", 60);
  Tenant t = newTenant();
  EXPECT_EQ(post("/v1/billing/plan", t.member, R"({"plan":"hobby"})").status, 403);
  EXPECT_EQ(post("/v1/billing/plan", t.owner, R"({"plan":"  "})").str("error"), "plan is required");
  EXPECT_EQ(post("/v1/billing/plan", t.owner, R"({"plan":"ghost"})").str("error"), "unknown plan");
  EXPECT_EQ(post("/v1/billing/plan", t.owner, R"({"plan":"pro"})").status, 402);
  // The name is trimmed before the lookup, which is also why a blank one counts as missing above.
  auto r = post("/v1/billing/plan", t.owner, R"({"plan":" hobby "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("plan"), "hobby");
  EXPECT_EQ(planOf(t.id), "hobby");
  // Unlike a payment, the switch applies the plan's kind: "stream" turns stream on and store off,
  // while live is kept.
  EXPECT_EQ(capsOf(t.id), R"({"live": true, "store": false, "stream": true})");

  // The offer list, with the plan's table prices and its catalogue USD last.
  admin(R"(INSERT INTO platform_settings (key, value) VALUES ('billing.prices', '{"pro":{"EUR":1700}}')
           ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value)");
  auto cur = get("/v1/billing/currencies?plan=pro", t.member);
  EXPECT_EQ(cur.body,
            "{\"currencies\":[\"EUR\",\"USD\"],\"options\":[{\"currency\":\"EUR\",\"amount_cents\":1700},"
            "{\"currency\":\"USD\",\"amount_cents\":1900}]}\n");
  // An unknown plan gives empty arrays here, not an error.
  EXPECT_EQ(get("/v1/billing/currencies?plan=ghost", t.member).body, "{\"currencies\":[],\"options\":[]}\n");
  EXPECT_EQ(get("/v1/billing/currencies?plan=pro", t.viewer).status, 403);
  auto offers = get("/v1/billing/plans", t.viewer);
  // The catalogue may list other plans, so hobby is looked up by name; without the flag, a missing
  // hobby would skip the checks and pass.
  bool saw_hobby = false;
  for (const auto& p : offers.get("plans")->items()) {
    if (p.get("plan")->as_string() != "hobby") continue;
    saw_hobby = true;
    EXPECT_EQ(p.get("label")->as_string(), "Hobby");
    EXPECT_TRUE(p.get("prices")->items().empty());
  }
  EXPECT_TRUE(saw_hobby);
  // The price table is a platform-wide setting, not the tenant's, so it is removed lest it change
  // prices for later tests.
  admin("DELETE FROM platform_settings WHERE key = 'billing.prices'");
}

}  // namespace
}  // namespace billing_test
