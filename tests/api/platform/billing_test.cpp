// The operator's billing routes, manual payments from request to approval,
// the tenant usage report and the platform billing reports, on fixed data
// whose totals are worked out by hand below.
#include <gtest/gtest.h>

#include <set>

#include "api/billing_support.h"
#include "store/store.h"

namespace billing_test {
namespace {

// Sends requests to the billing routes as tenants of several roles and as the operator, then
// checks the replies and what they left in the database. A test opens its environment with
// BILLING_ENV, sets up plans and tenants, and builds on its own earlier requests, so the order of
// steps inside a test matters. Settings, plans and invoices are platform-wide, so a test that
// needs a known start deletes or overwrites those rows itself. The readers str and num give an
// empty string or -1 for a missing field, and the comparing expectation then reports the mismatch.
std::string str(const wire::Json* j, std::string_view key) {
  const wire::Json* v = j ? j->get(key) : nullptr;
  return v && v->is_string() ? v->as_string() : "";
}
// Declared ahead of its body because numOf on the next line calls it.
int64_t num(const wire::Json* j, std::string_view key);
int64_t numOf(const Resp& r, std::string_view key) { return num(&r.json, key); }
// A null object, a missing key and a value that as_int cannot read all give -1, so a check against
// 0 does not pass on a missing field.
int64_t num(const wire::Json* j, std::string_view key) {
  const wire::Json* v = j ? j->get(key) : nullptr;
  return v ? v->as_int().value_or(-1) : -1;
}

// Follows one payment request from filing through the operator's queue to approval, then rejects a
// second one. The single invoice left by the approval is the baseline that shows the rejection
// added none.
TEST(PlatformBillingAPI, ManualPaymentFromRequestToApproval) {
  BILLING_ENV(e);
  catalog("pro", 1900, "combo");
  std::string op = operatorToken();
  Tenant t = newTenant();
  // Without the stored row the route shows its defaults: disabled, no instructions, and methods as
  // null, not as an empty list.
  admin("DELETE FROM platform_settings WHERE key = 'billing.manual'");
  auto m = get("/v1/billing/manual", t.viewer);
  EXPECT_EQ(m.body, "{\"enabled\":false,\"instructions\":\"\",\"methods\":null}\n");
  // The same plan and method are accepted further down, so this refusal comes from manual payments
  // being off and not from the body.
  EXPECT_EQ(post("/v1/billing/payments", t.member, R"({"plan":"pro","method":"bank"})").str("error"),
            "manual payments not available");

  // Ids are compared after trimming: " bank " becomes "bank" and collides with the first entry.
  EXPECT_EQ(put("/v1/platform/billing/manual", op,
                R"({"enabled":true,"methods":[{"id":"bank","label":"Bank"},{"id":" bank ","label":"Other"}]})")
                .str("error"),
            "duplicate method id");
  // The id, label and account are padded with spaces here and come back trimmed in the read below,
  // so " 0123 " is returned as "0123".
  auto saved = put("/v1/platform/billing/manual", op,
                   R"({"enabled":true,"instructions":"Transfer, then file the reference.",
                       "methods":[{"id":" bank ","label":" Bank transfer ","account":" 0123 "}]})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(get("/v1/billing/manual", t.viewer).body,
            "{\"enabled\":true,\"instructions\":\"Transfer, then file the reference.\",\"methods\":[{\"id\":\"bank\","
            "\"label\":\"Bank transfer\",\"account\":\"0123\"}]}\n");

  // A tenant's method id is matched exactly as sent: " bank" with its leading space is unknown,
  // although the operator's own padded id was trimmed on saving. The "usd" row shows that currency
  // codes are not raised to upper case either.
  struct Case {
    std::string body, error;
  } refused[] = {
      {R"({"plan":"pro","method":"cash"})", "unknown payment method"},
      {R"({"plan":"pro","method":" bank"})", "unknown payment method"},
      {R"({"plan":"free","method":"bank"})", "plan is not purchasable"},
      {R"({"plan":"pro","method":"bank","currency":"usd"})", "price not available"},
      {R"({"plan":"pro","method":1})", "invalid body"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(post("/v1/billing/payments", t.member, c.body).str("error"), c.error) << c.body;
  // A viewer may read the payment settings but not file a payment, so a body that works for a
  // member gives 403 here.
  EXPECT_EQ(post("/v1/billing/payments", t.viewer, R"({"plan":"pro","method":"bank"})").status, 403);

  auto sub =
      post("/v1/billing/payments", t.member, R"({"plan":"pro","method":"bank","txn_id":"TX-9","sender_number":"555"})");
  ASSERT_EQ(sub.status, 201) << sub.body;
  // The request names neither amount nor currency. The amount is the catalogue price of 1900, and
  // USD is used when no currency is given.
  EXPECT_EQ(num(&sub.json, "amount"), 1900);
  EXPECT_EQ(sub.str("currency"), "USD");
  EXPECT_EQ(sub.str("status"), "pending");
  EXPECT_EQ(sub.get("txn_id"), nullptr);  // the tenant's view leaves it out
  std::string id = sub.str("id");

  // The queue spans all tenants and may hold requests from other tests, so the entry is found by
  // id, not by position. The pointer refers into the JSON owned by queue, which has to stay alive
  // while mine is used.
  auto queue = get("/v1/platform/payments/requests", op);
  const wire::Json* mine = nullptr;
  for (const auto& r : queue.get("requests")->items())
    if (str(&r, "id") == id) mine = &r;
  ASSERT_NE(mine, nullptr);
  // The operator needs the reference and the sender's number to match the transfer, so this view
  // includes what the tenant's reply withheld.
  EXPECT_EQ(str(mine, "txn_id"), "TX-9");
  EXPECT_EQ(str(mine, "sender_number"), "555");
  EXPECT_EQ(str(mine, "tenant_name").rfind("Tenant bill-", 0), 0u);

  // None of the three refused calls may decide the request, because the approval that follows
  // needs it still pending.
  EXPECT_EQ(post("/v1/platform/payments/requests/" + id + "/decide", op, R"({"action":"maybe"})").str("error"),
            "invalid action");
  EXPECT_EQ(post("/v1/platform/payments/requests/nope/decide", op, R"({"action":"approve"})").str("error"),
            "invalid id");
  // A well-formed id that matches no request gives 404, whereas the malformed "nope" above is
  // refused as an invalid id.
  EXPECT_EQ(
      post("/v1/platform/payments/requests/" + Uuid::New().String() + "/decide", op, R"({"action":"approve"})").status,
      404);
  auto ok = post("/v1/platform/payments/requests/" + id + "/decide", op, R"({"action":"approve"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.str("status"), "approved");
  // A decision is final: once approved, the request cannot be turned into a rejection by a second
  // call.
  EXPECT_EQ(post("/v1/platform/payments/requests/" + id + "/decide", op, R"({"action":"reject"})").str("error"),
            "already decided or failed");
  EXPECT_EQ(planOf(t.id), "pro");
  // The plan is of kind combo, yet no store or stream flag appears. The bulk plan change tested
  // further down does set those flags for the same kind.
  EXPECT_EQ(capsOf(t.id), R"({"live": true})");  // approval copies limits only
  // The JSON is kept in a local because i0 below is a reference into it. The size is asserted
  // first, so that taking element 0 is valid.
  auto inv = get("/v1/billing/invoices", t.viewer).json;
  ASSERT_EQ(inv.get("invoices")->items().size(), 1u);
  const auto& i0 = inv.get("invoices")->items()[0];
  EXPECT_EQ(str(&i0, "gateway"), "manual");
  EXPECT_EQ(str(&i0, "status"), "paid");
  EXPECT_EQ(num(&i0, "amount_cents"), 1900);
  // The tenant sees the decision on its own list too, where the approved request is the only one
  // so far.
  auto mine_now = get("/v1/billing/payments", t.viewer);
  EXPECT_EQ(str(&mine_now.get("requests")->items()[0], "status"), "approved");

  // A rejection records nothing else.
  auto second = post("/v1/billing/payments", t.member, R"({"plan":"pro","method":"bank"})");
  EXPECT_EQ(post("/v1/platform/payments/requests/" + second.str("id") + "/decide", op, R"({"action":"reject"})")
                .str("status"),
            "rejected");
  EXPECT_EQ(get("/v1/billing/invoices", t.viewer).get("invoices")->items().size(), 1u);
}

// A transfer reference already claimed was accepted again, so one payment
// could buy a plan twice: it is refused (409) per method and reference, from
// any tenant, until the claim is rejected.
TEST(PlatformBillingAPI, AClaimedTransactionIDIsRefusedPerMethod) {
  BILLING_ENV(e);
  catalog("pro", 1900, "combo");
  std::string op = operatorToken();
  Tenant t = newTenant(), other = newTenant();
  // Two methods are enabled so that one reference can be tried under each of them.
  ASSERT_EQ(put("/v1/platform/billing/manual", op,
                R"({"enabled":true,"methods":[{"id":"bank","label":"Bank"},{"id":"wallet","label":"Wallet"}]})")
                .status,
            200);
  // The random part keeps this reference apart from those of earlier runs on the same database,
  // which would otherwise turn the first request into a 409.
  std::string txn = "TX-" + Uuid::New().String().substr(0, 8);
  auto body = [&](const std::string& method) {
    return R"({"plan":"pro","method":")" + method + R"(","txn_id":")" + txn + R"("})";
  };
  auto first = post("/v1/billing/payments", t.member, body("bank"));
  ASSERT_EQ(first.status, 201) << first.body;
  // The first pass repeats the claim from the same tenant and the second from another one, which
  // shows that the rule is not limited to a tenant.
  for (const Tenant* who : {&t, &other}) {
    auto again = post("/v1/billing/payments", who->member, body("bank"));
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.str("error"), "transaction id already claimed");
  }
  EXPECT_EQ(post("/v1/billing/payments", other.member, body("wallet")).status, 201);  // another method's reference
  // Requests without a reference claim nothing.
  EXPECT_EQ(post("/v1/billing/payments", t.member, R"({"plan":"pro","method":"bank"})").status, 201);
  // Repeated on purpose: two requests with no reference must not count as duplicates of each
  // other.
  EXPECT_EQ(post("/v1/billing/payments", t.member, R"({"plan":"pro","method":"bank"})").status, 201);
  // Approved, the reference stays taken; rejected, it is free again.
  ASSERT_EQ(post("/v1/platform/payments/requests/" + first.str("id") + "/decide", op, R"({"action":"approve"})").status,
            200);
  // Approval does not release the reference, so the other tenant is still refused after the first
  // request is decided.
  EXPECT_EQ(post("/v1/billing/payments", other.member, body("bank")).status, 409);
  // The rejection half needs a reference of its own, since txn now belongs to an approved payment.
  std::string txn2 = txn + "-b";
  auto second = post("/v1/billing/payments", t.member, R"({"plan":"pro","method":"bank","txn_id":")" + txn2 + "\"}");
  ASSERT_EQ(second.status, 201) << second.body;
  ASSERT_EQ(post("/v1/platform/payments/requests/" + second.str("id") + "/decide", op, R"({"action":"reject"})").status,
            200);
  // The other tenant files it this time, so the reference is free for anyone after the rejection,
  // not just for the tenant that first claimed it.
  EXPECT_EQ(
      post("/v1/billing/payments", other.member, R"({"plan":"pro","method":"bank","txn_id":")" + txn2 + "\"}").status,
      201);
}

// Saves prices, gateways and plan texts as the operator and reads them back from the operator's
// side, the tenant's side and, for the first two, the stored setting. The prices are emptied
// halfway, which decides the offer checked at the end.
TEST(PlatformBillingAPI, PricesGatewaysAndPlanTexts) {
  BILLING_ENV(e);
  catalog("pro", 1900);
  std::string op = operatorToken();
  Tenant t = newTenant();
  EXPECT_EQ(put("/v1/platform/billing/prices", op, R"({"prices":{"free":{"EUR":1}}})").str("error"),
            "pricing: \"free\" is not a purchasable plan");
  // "Eur" has three letters and is still refused, so the code must be in upper case.
  EXPECT_EQ(put("/v1/platform/billing/prices", op, R"({"prices":{"pro":{"Eur":1}}})").str("error"),
            "pricing: \"Eur\" is not a 3-letter currency code");
  EXPECT_EQ(put("/v1/platform/billing/prices", op, R"({"prices":{"pro":{"EUR":-5}}})").str("error"),
            "pricing: amount for pro/EUR must be > 0");
  // Amounts are whole numbers, so 9.5 already fails when the body is decoded and never reaches the
  // check for a positive amount.
  EXPECT_EQ(put("/v1/platform/billing/prices", op, R"({"prices":{"pro":{"EUR":9.5}}})").str("error"), "invalid body");
  ASSERT_EQ(put("/v1/platform/billing/prices", op, R"({"prices":{"pro":{"PKR":85000,"EUR":1700}}})").status, 200);
  // PKR was sent first but EUR is stored first, so the text does not depend on the order of keys
  // in the request.
  EXPECT_EQ(*e->st.queries.GetSetting(Context::Background(), "billing.prices"), R"({"pro":{"EUR":1700,"PKR":85000}})");
  auto p = get("/v1/platform/billing/prices", op);
  EXPECT_FALSE(p.get("corrupt")->as_bool());
  EXPECT_EQ(wire::Marshal(*p.get("prices")), R"({"pro":{"EUR":1700,"PKR":85000}})");
  // The plan list still reports the catalogue price as usd_seed_cents, next to the custom prices,
  // which name no USD amount.
  bool seed = false;
  for (const auto& s : p.get("plans")->items())
    seed = seed || (str(&s, "plan") == "pro" && num(&s, "usd_seed_cents") == 1900);
  EXPECT_TRUE(seed);
  // JPY is reported as a currency without decimals and PKR is not, so a client can tell how to
  // show an amount such as 85000.
  std::string zero = wire::Marshal(*p.get("zero_decimal"));
  EXPECT_NE(zero.find("\"JPY\""), std::string::npos);
  EXPECT_EQ(zero.find("\"PKR\""), std::string::npos);
  // Puts unparsable text in the row saved above. The read still answers, with corrupt set and an
  // empty price map, so the operator can see the state and save over it.
  admin("UPDATE platform_settings SET value = '{broken' WHERE key = 'billing.prices'");
  p = get("/v1/platform/billing/prices", op);
  EXPECT_TRUE(p.get("corrupt")->as_bool());
  EXPECT_EQ(wire::Marshal(*p.get("prices")), "{}");
  // Replaces the broken text with an empty map. With no custom price left, the offer to the tenant
  // further down falls back to the catalogue price.
  ASSERT_EQ(put("/v1/platform/billing/prices", op, R"({"prices":{}})").status, 200);

  // Only registered gateways are kept, in the order sent.
  ASSERT_EQ(put("/v1/platform/payments/gateways", op,
                R"([{"name":"ghost","enabled":true,"order":0},{"name":"stripe","enabled":true,"order":2}])")
                .status,
            200);
  // The unregistered "ghost" is dropped, and "stripe" keeps the order value 2 it was sent with
  // rather than being renumbered.
  EXPECT_EQ(get("/v1/platform/payments/gateways", op).body,
            "{\"gateways\":[{\"name\":\"stripe\",\"configured\":true,\"enabled\":true,\"order\":2}]}\n");
  EXPECT_EQ(get("/v1/billing/gateways", t.viewer).body,
            "{\"gateways\":[{\"name\":\"stripe\",\"configured\":true,\"enabled\":true,\"order\":2}]}\n");
  ASSERT_EQ(put("/v1/platform/payments/gateways", op, R"([{"name":"ghost","enabled":true,"order":0}])").status, 200);
  // Nothing registered was left in the list, so the stored value is the JSON null and the tenant's
  // list is null as well.
  EXPECT_EQ(*e->st.queries.GetSetting(Context::Background(), "payments.gateways"), "null");
  EXPECT_EQ(get("/v1/billing/gateways", t.viewer).body, "{\"gateways\":null}\n");
  // The operator still sees each registered gateway: without a saved entry, "stripe" is shown as
  // disabled with order 0.
  EXPECT_EQ(get("/v1/platform/payments/gateways", op).body,
            "{\"gateways\":[{\"name\":\"stripe\",\"configured\":true,\"enabled\":false,\"order\":0}]}\n");
  // Even a tenant's owner is not an operator. The token is refused with 401, before the harmless
  // empty list matters.
  EXPECT_EQ(put("/v1/platform/payments/gateways", t.owner, "[]").status, 401);

  // Plan texts.
  EXPECT_EQ(put("/v1/platform/billing/plan-meta", op, R"({"ghost":{"label":"x"}})").str("error"), "unknown plan");
  EXPECT_EQ(
      put("/v1/platform/billing/plan-meta", op, R"({"pro":{"label":")" + std::string(61, 'x') + "\"}}").str("error"),
      "meta field too long");
  ASSERT_EQ(put("/v1/platform/billing/plan-meta", op, R"({"pro":{"label":"Pro+","description":"For teams"}})").status,
            200);
  EXPECT_EQ(get("/v1/platform/billing/plan-meta", op).body,
            "{\"plan_meta\":{\"pro\":{\"label\":\"Pro+\",\"description\":\"For teams\"}}}\n");
  auto offers = get("/v1/billing/plans", t.viewer);
  for (const auto& o : offers.get("plans")->items()) {
    if (str(&o, "plan") != "pro") continue;
    EXPECT_EQ(str(&o, "label"), "Pro+");
    EXPECT_EQ(str(&o, "description"), "For teams");
    // The single price is the catalogue's 1900 in USD, because the custom price map was emptied
    // above.
    EXPECT_EQ(wire::Marshal(*o.get("prices")), R"([{"amount_cents":1900,"currency":"USD"}])");
  }
  // Removes the shared settings so that the texts and the gateway choice do not carry over into
  // other tests.
  admin("DELETE FROM platform_settings WHERE key IN ('billing.plan_meta', 'payments.gateways')");
}

// Builds up the plan "team-2" step by step: created, given store limits, saved again, assigned to
// two tenants and then refused deletion because of them. Later checks rely on the state left by
// the earlier ones.
TEST(PlatformBillingAPI, PlanCatalogueAndBulkChange) {
  BILLING_ENV(e);
  std::string op = operatorToken();
  // The names fail for being too short, for an upper-case letter, for a trailing dash and for
  // length: 41 letters is one over the limit of 40. Likewise 61 is one over the label limit, and "
  // store" shows that kind is not trimmed.
  struct Case {
    std::string body, error;
  } refused[] = {
      {R"({"name":"a"})", "name must be 2-40 chars: lowercase letters, digits, - or _"},
      {R"({"name":"Pro"})", "name must be 2-40 chars: lowercase letters, digits, - or _"},
      {R"({"name":"pro-"})", "name must be 2-40 chars: lowercase letters, digits, - or _"},
      {R"({"name":")" + std::string(41, 'a') + "\"}", "name must be 2-40 chars: lowercase letters, digits, - or _"},
      {R"({"name":"ok","label":")" + std::string(61, 'l') + "\"}", "label too long (max 60)"},
      {R"({"name":"ok","price_cents":-1})", "limits and price must be non-negative (0 = unlimited / free)"},
      {R"({"name":"ok","kind":" store"})", "kind must be store, stream or combo"},
      {R"({"name":1})", "invalid body"},
  };
  for (const auto& c : refused) EXPECT_EQ(post("/v1/platform/plans", op, c.body).str("error"), c.error) << c.body;
  auto free =
      post("/v1/platform/plans", op, R"({"name":"free","label":" Free ","archived":true,"transcode_seconds":3600,
      "egress_bytes":10737418240,"storage_bytes":5368709120})");
  ASSERT_EQ(free.status, 200) << free.body;
  // The request asked for archived, but the free plan comes back unarchived, so that flag is
  // ignored for it without an error.
  EXPECT_FALSE(free.get("archived")->as_bool());
  EXPECT_EQ(free.str("label"), "Free");
  auto team = post("/v1/platform/plans", op,
                   R"({"name":"team-2","label":"Team","price_cents":4900,"public":true,"kind":"combo"})");
  ASSERT_EQ(team.status, 200);
  // The request left these three fields out, so they show the defaults: throttle mode at 1048576
  // bytes (1 MiB) per second, with grabs allowed.
  EXPECT_EQ(team.str("over_cap_mode"), "throttle");
  EXPECT_EQ(num(&team.json, "throttle_bytes_per_sec"), 1048576);
  EXPECT_TRUE(team.get("grab_allowed")->as_bool());
  EXPECT_EQ(put("/v1/platform/plans/team-2/store-limits", op, R"({"over_cap_mode":"stop"})").str("error"),
            "over_cap_mode must be \"throttle\" or \"block\"");
  EXPECT_EQ(put("/v1/platform/plans/ghost/store-limits", op, R"({"over_cap_mode":"block"})").status, 404);
  // Sets a mode other than the default, so that the upsert below can show whether it was kept or
  // reset.
  auto lim = put("/v1/platform/plans/team-2/store-limits", op, R"({"over_cap_mode":"block","max_file_size":10})");
  EXPECT_EQ(num(&lim.json, "max_file_size"), 10);
  // A later upsert keeps the file-store limits and resets what it leaves out.
  auto again = post("/v1/platform/plans", op, R"({"name":"team-2","label":"Team","price_cents":4900,"kind":"combo"})");
  EXPECT_EQ(again.str("over_cap_mode"), "block");
  EXPECT_FALSE(again.get("public")->as_bool());

  Tenant a = newTenant(), b = newTenant();
  // An id that cannot be parsed is not reported by itself. It matches no tenant, and the selection
  // is then refused as empty.
  EXPECT_EQ(post("/v1/platform/tenants/bulk-plan", op, R"({"to_plan":"team-2","tenant_ids":["x"]})").str("error"),
            "no tenants matched (provide tenant_ids and/or from_plan)");
  // The selection is empty here too, yet the error names the plan, so the target plan is checked
  // first.
  EXPECT_EQ(post("/v1/platform/tenants/bulk-plan", op, R"({"to_plan":"ghost","tenant_ids":[]})").str("error"),
            "to_plan is not a catalog plan");
  // The plan name and the first id are padded with spaces, and tenant a is listed twice. After
  // trimming and removing the repeat, two tenants remain, which gives changed = 2.
  auto bulk = post("/v1/platform/tenants/bulk-plan", op,
                   R"({"to_plan":" team-2 ","tenant_ids":[" )" + a.id.String() + R"( ",")" + b.id.String() + R"(",")" +
                       a.id.String() + R"("]})");
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(num(&bulk.json, "changed"), 2);
  // With no failures the field is null, not an empty list.
  EXPECT_TRUE(bulk.get("failed")->is_null());
  EXPECT_EQ(planOf(a.id), "team-2");
  // The bulk change also writes the capabilities: kind combo adds store and stream next to live.
  EXPECT_EQ(capsOf(b.id), R"({"live": true, "store": true, "stream": true})");

  // Tenants a and b are on this plan, so it cannot go away under them. The 409 carries their
  // number for the operator to act on.
  auto del = call({"DELETE", "/v1/platform/plans/team-2", op, "", {}});
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(num(&del.json, "tenants_on_plan"), 2);
  EXPECT_EQ(call({"DELETE", "/v1/platform/plans/free", op, "", {}}).str("error"), "the free plan cannot be deleted");
  // Deleting a plan that never existed deletes nothing: 404, not "deleted".
  auto never = call({"DELETE", "/v1/platform/plans/never-was", op, "", {}});
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.str("error"), "plan not found");

  // The public list: public and not archived.
  post("/v1/platform/plans", op, R"({"name":"old-pub","public":true,"archived":true})");
  post("/v1/platform/plans", op, R"({"name":"shown","public":true})");
  // The empty token stands for a caller who is not logged in.
  auto pub = get("/v1/public/plans", "");
  // Plans from other tests may be listed too, so only the presence or absence of given names is
  // checked, not the whole list.
  std::set<std::string> names;
  for (const auto& p : pub.get("plans")->items()) {
    names.insert(str(&p, "name"));
    EXPECT_EQ(p.get("archived"), nullptr);
  }
  EXPECT_TRUE(names.count("shown"));
  EXPECT_FALSE(names.count("old-pub"));
  // The plan was created as public, but the second upsert left the flag out and so reset it.
  EXPECT_FALSE(names.count("team-2"));
}

// Uses fixed dates for the range mode and one row an hour old for the days mode, so that each mode
// has rows the other should leave out.
TEST(PlatformBillingAPI, UsageReportKeepsBothBounds) {
  BILLING_ENV(e);
  Tenant t = newTenant();
  std::string id = t.id.String();
  // By hand, from 2026-03-01T00:00Z to 2026-03-03T00:00Z (both included):
  // transcode 100 + 50 = 150, egress 1000 + 500 = 1500; the row of 03-05 is outside.
  admin(
      "INSERT INTO usage_records (tenant_id, metric, quantity, ref, created_at) VALUES "
      "('" +
      id +
      "', 'transcode_seconds', 100, 'a', '2026-03-01T10:00:00Z'),"
      "('" +
      id +
      "', 'transcode_seconds', 50, 'b', '2026-03-01T23:59:59Z'),"
      "('" +
      id +
      "', 'egress_bytes', 1000, 'c', '2026-03-01T12:00:00Z'),"
      "('" +
      id +
      "', 'egress_bytes', 500, 'd', '2026-03-03T00:00:00Z'),"
      "('" +
      id +
      "', 'transcode_seconds', 7, 'e', '2026-03-05T00:00:00Z'),"
      "('" +
      id + "', 'transcode_seconds', 9, 'f', now() - interval '1 hour')");
  // 05:00 at offset +05:00 is midnight UTC, so the lower bound falls on the start of 1 March. The
  // plus sign is sent as %2B because a bare plus in a query string is read as a space.
  auto r = get("/v1/usage?from=2026-03-01T05:00:00%2B05:00&to=2026-03-03T00:00:00Z", t.viewer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(wire::Marshal(*r.get("totals")), R"({"egress_bytes":1500,"transcode_seconds":150})");
  // The bounds are echoed in UTC, whatever offset they were sent with.
  EXPECT_EQ(r.str("from"), "2026-03-01T00:00:00Z");
  EXPECT_EQ(r.str("to"), "2026-03-03T00:00:00Z");
  // Each entry is flattened to one string and put in a set, so the check does not depend on the
  // order of the rows.
  std::set<std::string> daily;
  for (const auto& d : r.get("daily")->items())
    daily.insert(str(&d, "day") + " " + str(&d, "metric") + " " + std::to_string(num(&d, "total")));
  // 2 March has no usage and therefore no entry: empty days are not filled with zeros.
  EXPECT_EQ(daily, (std::set<std::string>{"2026-03-01 egress_bytes 1000", "2026-03-01 transcode_seconds 150",
                                          "2026-03-03 egress_bytes 500"}));
  EXPECT_EQ(r.get("days"), nullptr);
  // Reversed bounds: nothing.
  r = get("/v1/usage?from=2026-03-03T00:00:00Z&to=2026-03-01T00:00:00Z", t.viewer);
  // An empty result keeps its shape, with an empty list and an empty object in place of nulls.
  EXPECT_EQ(r.body, "{\"daily\":[],\"from\":\"2026-03-03T00:00:00Z\",\"to\":\"2026-03-01T00:00:00Z\",\"totals\":{}}\n");
  // Days mode: only the recent row; bad and large values.
  r = get("/v1/usage", t.viewer);
  EXPECT_EQ(num(&r.json, "days"), 30);
  EXPECT_EQ(wire::Marshal(*r.get("totals")), R"({"transcode_seconds":9})");
  // Large values are cut to 365, while a negative one falls back to the default of 30 rather than
  // to the lowest allowed value.
  EXPECT_EQ(numOf(get("/v1/usage?days=400", t.viewer), "days"), 365);
  EXPECT_EQ(numOf(get("/v1/usage?days=-3", t.viewer), "days"), 30);
  // A lower bound without an upper one does not select the range mode, so the reply reports the
  // default number of days.
  EXPECT_EQ(numOf(get("/v1/usage?from=2026-03-01T00:00:00Z", t.viewer), "days"), 30);
  // A new tenant has no usage, which makes the whole body predictable. The unreadable value falls
  // back to 30 without an error.
  EXPECT_EQ(get("/v1/usage?days=abc", newTenant().viewer).body, "{\"daily\":[],\"days\":30,\"totals\":{}}\n");
}

TEST(PlatformBillingAPI, ReportsTotalPerCurrency) {
  BILLING_ENV(e);
  std::string op = operatorToken();
  Tenant a = newTenant(), b = newTenant();
  std::string ta = a.id.String(), tb = b.id.String();
  // The reports cover the whole platform, so an invoice left by another test would change every
  // total below.
  admin("DELETE FROM invoices");
  // By hand: paid USD 1000 (a, this month, 1 day ago) and EUR 500 (a, this
  // month, 2 days ago); paid USD 2000 (b, created last month, paid 31 days
  // ago: outside the 30-day estimate); pending USD 700 (b, this month);
  // failed USD 300 (a, two months back).
  admin(
      "INSERT INTO invoices (tenant_id, plan, amount_cents, currency, gateway, status, created_at, paid_at) VALUES "
      "('" +
      ta +
      "', 'pro', 1000, 'USD', 'stripe', 'paid', date_trunc('month', now()) + interval '1 second', now() - interval '1 "
      "day'),"
      "('" +
      ta +
      "', 'pro', 500, 'EUR', 'manual', 'paid', date_trunc('month', now()) + interval '2 seconds', now() - interval '2 "
      "days'),"
      "('" +
      tb +
      "', 'pro', 2000, 'USD', 'stripe', 'paid', date_trunc('month', now()) - interval '1 day', now() - interval '31 "
      "days'),"
      "('" +
      tb +
      "', 'pro', 700, 'USD', 'stripe', 'pending', date_trunc('month', now()) + interval '3 seconds', NULL),"
      "('" +
      ta +
      "', 'pro', 300, 'USD', 'stripe', 'failed', date_trunc('month', now()) - interval '1 month' - interval '1 day', "
      "NULL)");
  auto o = get("/v1/platform/billing/overview", op);
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_EQ(num(&o.json, "months"), 12);
  // Paid holds three invoices: EUR 500, and USD 1000 + 2000 = 3000 over two. Searching the raw
  // text also fixes the order, with statuses by name and currencies by code.
  EXPECT_NE(
      o.body.find(
          R"("status_counts":[{"status":"failed","count":1,"by_currency":[{"currency":"USD","count":1,"cents":300}]},)"
          R"({"status":"paid","count":3,"by_currency":[{"currency":"EUR","count":1,"cents":500},{"currency":"USD","count":2,"cents":3000}]},)"
          R"({"status":"pending","count":1,"by_currency":[{"currency":"USD","count":1,"cents":700}]}])"),
      std::string::npos)
      << o.body;
  // A reference into the reply, so o must outlive it. There is one row for each month and
  // currency, which makes four here.
  const auto& rev = o.get("revenue_by_month")->items();
  ASSERT_EQ(rev.size(), 4u);
  auto row = [](const wire::Json& j) {
    return str(&j, "currency") + " " + std::to_string(num(&j, "paid_cents")) + "/" +
           std::to_string(num(&j, "paid_count"));
  };
  // The failed invoice has no paid_at, yet its month has a row, so months are taken from the
  // creation time. The amounts stay zero because only paid invoices count.
  EXPECT_EQ(row(rev[0]), "USD 0/0");     // two months back: created, never paid
  EXPECT_EQ(row(rev[1]), "USD 2000/1");  // last month
  EXPECT_EQ(row(rev[2]), "EUR 500/1");   // this month
  EXPECT_EQ(row(rev[3]), "USD 1000/1");  // this month; the pending 700 is not revenue
  EXPECT_LT(str(&rev[0], "month"), str(&rev[1], "month"));
  // Tenant b paid last month and tenant a this month. Tenant a has two paid invoices in two
  // currencies but counts once, and the month with only a failed invoice has no entry.
  const auto& paying = o.get("paying_tenants_by_month")->items();
  ASSERT_EQ(paying.size(), 2u);
  EXPECT_EQ(num(&paying[0], "tenants"), 1);
  EXPECT_EQ(num(&paying[1], "tenants"), 1);
  // Only payments of the last 30 days count, so the USD 2000 paid 31 days ago is left out. USD is
  // listed before EUR here, the reverse of the status counts.
  EXPECT_NE(o.body.find(R"("estimated_monthly":{"basis":"last_30d","by_currency":[{"currency":"USD","cents":1000},)"
                        R"({"currency":"EUR","cents":500}]})"),
            std::string::npos)
      << o.body;

  // The current month counts as one of the two. That keeps three rows: USD for last month, then
  // EUR and USD for this one.
  EXPECT_EQ(get("/v1/platform/billing/overview?months=2", op).get("revenue_by_month")->items().size(), 3u);
  // Numbers are held between 1 and 36, so 0 becomes 1 and 100 becomes 36, while text that is not a
  // number gives the default of 12.
  EXPECT_EQ(numOf(get("/v1/platform/billing/overview?months=0", op), "months"), 1);
  EXPECT_EQ(numOf(get("/v1/platform/billing/overview?months=100", op), "months"), 36);
  EXPECT_EQ(numOf(get("/v1/platform/billing/overview?months=x", op), "months"), 12);

  auto list = get("/v1/platform/billing/invoices?limit=2", op);
  ASSERT_EQ(list.get("invoices")->items().size(), 2u);
  // The pending invoice was created three seconds into the month, later than the other two of this
  // month, so it leads the list.
  EXPECT_EQ(num(&list.get("invoices")->items()[0], "amount_cents"), 700);  // newest first
  EXPECT_EQ(str(&list.get("invoices")->items()[0], "tenant_name").rfind("Tenant bill-", 0), 0u);
  // Out-of-range paging values are adjusted and echoed back, not refused: limit 0 becomes 1 and
  // offset -4 becomes 0.
  auto one = get("/v1/platform/billing/invoices?limit=0&offset=-4", op);
  EXPECT_EQ(num(&one.json, "limit"), 1);
  EXPECT_EQ(num(&one.json, "offset"), 0);
  EXPECT_EQ(numOf(get("/v1/platform/billing/invoices?limit=500", op), "limit"), 200);
  // The first entry is the pending invoice. Its payment time is present as null, not left out.
  EXPECT_TRUE(list.get("invoices")->items()[0].get("paid_at")->is_null());
}

}  // namespace
}  // namespace billing_test
