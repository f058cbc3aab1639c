// Webhook subscriptions and the tenant's event and audit logs through the
// real server.
#include <gtest/gtest.h>

#include <set>

#include "events/events.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_api_webhooks_test {

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_api_webhooks_test {

using namespace accounts_test;
using namespace vostrel;

namespace {
// Follows webhook subscriptions from creation to the deliveries they receive, and reads the
// tenant's event and audit lists. HTTP requests create and delete subscriptions; an Emitter,
// working on the server's store, turns one event into deliveries, which are then read both from
// the store and over HTTP. Bulk rows and audit rows are written directly in a tenant transaction,
// which is quicker than sending requests and allows exact contents. The store calls share one
// background context, made on first use.
const Context& bg() {
  static const Context c = Context::Background();
  return c;
}
constexpr const char* kHooksOn = R"({"webhooks":true})";

Resp createHook(const std::string& token, const std::string& body) { return post("/v1/webhooks", token, body); }
Resp deleteHook(const std::string& token, const std::string& id) {
  return call({"DELETE", "/v1/webhooks/" + id, token, "", {}});
}
// Reads the rows from the store, past the HTTP route and its capability check. A failed read is
// recorded as a failed expectation without ending the test.
std::vector<store::WebhookDelivery> deliveries(const Tenant& t) {
  std::vector<store::WebhookDelivery> out;
  EXPECT_TRUE(api()->st.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(out, q.ListDeliveriesForTenant(bg(), {t.id, 100, 0}));
    return Ok();
  }));
  return out;
}
}  // namespace

TEST(Webhooks, CapabilityGateCoversOnlyTheSubscriptionRoutes) {
  ACCOUNTS_API(a);
  auto t = newTenant(R"({"webhooks":"true"})");  // not a JSON true
  // The four requests are sent while the list is built. Deleting a random id answers 403 and not
  // 404, so the gate comes before the lookup.
  for (const auto& r :
       {createHook(t.owner.token, R"({"url":"https://x.test/h"})"), get("/v1/webhooks", t.owner.token),
        deleteHook(t.owner.token, Uuid::New().String()), get("/v1/webhooks/deliveries", t.owner.token)}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.str("error"), "webhooks_not_enabled");
  }
  EXPECT_EQ(get("/v1/events", t.owner.token).body, "{\"events\":[]}\n");
  EXPECT_EQ(get("/v1/audit", addUser(t, "viewer").token).status, 200);
}

TEST(Webhooks, CreateListDeleteAndDeliveriesOfEmittedEvents) {
  ACCOUNTS_API(a);
  auto t = newTenant(kHooksOn);
  auto viewer = addUser(t, "viewer");
  auto member = addUser(t, "member");

  struct Case {
    std::string body, error;
  } bad[] = {
      {R"({"events":[]})", "url required"},
      {R"({"url":""})", "url required"},
      {R"({"url":"ftp://x.test/h"})", "url must be http or https"},
      {R"({"url":"http://"})", "url must be http or https"},
      {R"({"url":"https://x.test","events":"asset.ingested"})", "invalid body"},
      {"", "invalid body"},
  };
  for (const auto& c : bad) {
    auto r = createHook(member.token, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.str("error"), c.error) << c.body;
  }
  EXPECT_EQ(createHook(viewer.token, R"({"url":"https://x.test/h"})").str("error"), "insufficient role");

  // Null for events subscribes to everything, and is listed below as an empty array.
  auto all = createHook(member.token, R"({"url":"https://hooks.example.test/all","events":null})");
  ASSERT_EQ(all.status, 201) << all.body;
  EXPECT_EQ(keys(all.json), (std::vector<std::string>{"id", "secret"}));
  std::string secret = all.str("secret");
  // 43 characters of unpadded URL-safe base64 hold 32 bytes: 256 bits at 6 per character round up
  // to 43.
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Accepted although no event has this spelling: names are not checked on creation, and matching
  // is by exact case, so this subscription gets no delivery below.
  auto typo = createHook(t.owner.token, R"({"url":"http://hooks.example.test/typo","events":["Asset.Ingested"]})");
  auto exact = createHook(t.owner.token,
                          R"({"url":"http://hooks.example.test/x","events":["asset.ingested","asset.ingested"]})");
  ASSERT_EQ(typo.status, 201);
  ASSERT_EQ(exact.status, 201);

  auto list = get("/v1/webhooks", viewer.token);
  ASSERT_EQ(list.status, 200) << list.body;
  // The secret is handed out on creation and kept out of the list; the next check rules out the
  // field name as well as the value.
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  const auto& hooks = list.json.get("webhooks")->items();
  // Created in the order all, typo, exact, so the list reads exact at 0, typo at 1 and all at 2.
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(keys(hooks[2]), (std::vector<std::string>{"id", "url", "events", "active", "created_at"}));
  EXPECT_EQ(hooks[2].get("id")->as_string(), all.str("id"));  // newest first
  EXPECT_TRUE(hooks[2].get("events")->items().empty());
  EXPECT_TRUE(hooks[2].get("active")->as_bool());
  EXPECT_EQ(hooks[0].get("events")->items().size(), 2u);  // stored as sent

  // An emitted event reaches the catch-all and the exact subscription once each.
  events::Emitter em(a->st, nullptr);
  ASSERT_TRUE(em.Emit(bg(), t.id, "asset.ingested", wire::Json::Map({{"asset_id", "a1"}, {"n", 3}})));
  auto ds = deliveries(t);
  // Three subscriptions but two deliveries: typo does not match, and exact names the type twice
  // yet gets a single delivery.
  ASSERT_EQ(ds.size(), 2u);
  // A set, so the order of the deliveries does not matter; with two rows, equality also shows that
  // they belong to different subscriptions.
  std::set<std::string> to;
  for (const auto& d : ds) to.insert(d.webhook_id.String());
  EXPECT_EQ(to, (std::set<std::string>{all.str("id"), exact.str("id")}));

  // Each delivery is listed with its outcome, without the payload; another tenant sees none of them.
  auto dl = get("/v1/webhooks/deliveries", viewer.token);
  ASSERT_EQ(dl.status, 200) << dl.body;
  const auto& rows = dl.json.get("deliveries")->items();
  ASSERT_EQ(rows.size(), 2u) << dl.body;
  // The exact list of keys also shows that the payload is left out.
  EXPECT_EQ(keys(rows[0]),
            (std::vector<std::string>{"id", "webhook_id", "event_id", "event_type", "status", "attempts", "last_status",
                                      "last_error", "next_retry_at", "created_at", "updated_at"}));
  std::set<std::string> listed;
  for (const auto& d : rows) {
    listed.insert(d.get("webhook_id")->as_string());
    EXPECT_EQ(d.get("event_type")->as_string(), "asset.ingested");
    EXPECT_EQ(d.get("status")->as_string(), "pending");
  }
  EXPECT_EQ(listed, to);
  EXPECT_EQ(get("/v1/webhooks/deliveries?limit=1", viewer.token).json.get("deliveries")->items().size(), 1u);

  auto ev = get("/v1/events", viewer.token);
  ASSERT_EQ(ev.status, 200) << ev.body;
  const auto& items = ev.json.get("events")->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].get("type")->as_string(), "asset.ingested");
  ASSERT_TRUE(items[0].get("payload")->is_object()) << ev.body;  // embedded, not a string
  EXPECT_EQ(items[0].get("payload")->get("asset_id")->as_string(), "a1");

  // Delete: roles, malformed and foreign ids; the deliveries go with it.
  EXPECT_EQ(deleteHook(viewer.token, all.str("id")).str("error"), "insufficient role");
  EXPECT_EQ(deleteHook(member.token, "nope").str("error"), "invalid id");
  auto other = newTenant(kHooksOn);
  auto foreign = createHook(other.owner.token, R"({"url":"https://other.test/h"})");
  // An id of another tenant reads as not found, and the next check shows that the subscription is
  // still there.
  EXPECT_EQ(deleteHook(member.token, foreign.str("id")).status, 404);
  EXPECT_EQ(get("/v1/webhooks", other.owner.token).json.get("webhooks")->items().size(), 1u);
  EXPECT_EQ(get("/v1/webhooks/deliveries", other.owner.token).body, "{\"deliveries\":[]}\n");
  auto gone = deleteHook(member.token, all.str("id"));
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(get("/v1/webhooks", viewer.token).json.get("webhooks")->items().size(), 2u);
  // Of the two deliveries, the one for the deleted subscription is gone and the one for exact
  // remains.
  EXPECT_EQ(deliveries(t).size(), 1u);
}

// Fills the tenant to one below the limit in the store, then crosses it over HTTP: 49 rows and one
// request make 50, and the next request is refused.
TEST(Webhooks, FiftySubscriptionsAtMost) {
  ACCOUNTS_API(a);
  auto t = newTenant(kHooksOn);
  ASSERT_TRUE(a->st.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    for (int i = 0; i < 49; ++i)
      VOSTREL_TRY(q.CreateWebhook(bg(), {t.id, "https://bulk.test/" + std::to_string(i), "s", {}, false}));
    return Ok();
  }));
  auto last = createHook(t.owner.token, R"({"url":"https://bulk.test/last"})");
  ASSERT_EQ(last.status, 201) << last.body;
  auto over = createHook(t.owner.token, R"({"url":"https://bulk.test/over"})");
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.str("error"), "webhook limit reached");
  // Deleting one brings the count back to 49, so the creation after it fits again.
  EXPECT_EQ(deleteHook(t.owner.token, last.str("id")).status, 204);
  EXPECT_EQ(createHook(t.owner.token, R"({"url":"https://bulk.test/again"})").status, 201);
}

TEST(Webhooks, EventAndAuditListsPageAndShowActorsOnlyWhenKnown) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  // 210 rows exceed the largest page of 200, so the cap and a short last page can both be seen.
  ASSERT_TRUE(a->st.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    for (int i = 1; i <= 210; ++i)
      VOSTREL_TRY(q.CreateEvent(bg(), {t.id, "job.completed", store::RawJSON{"{\"i\":" + std::to_string(i) + "}"}}));
    return Ok();
  }));
  auto count = [&](const std::string& path) {
    auto r = get(path, t.owner.token);
    EXPECT_EQ(r.status, 200) << r.body;
    // Takes the name of the list from the path: "/v1/" is 4 characters, and in
    // "/v1/events?limit=0" the question mark is at 10, so 6 characters from 4 give "events". The
    // path must therefore have a query.
    const auto* v = r.json.get(path.substr(4, path.find('?') - 4));
    return v ? v->items().size() : 0u;
  };
  // Zero and text that is not a number fall back to the default of 50, and 1000 is cut to 200.
  // Offset 200 leaves 10 of the 210 rows, and a negative offset is no error.
  EXPECT_EQ(count("/v1/events?limit=0"), 50u);
  EXPECT_EQ(count("/v1/events?limit=ten"), 50u);
  EXPECT_EQ(count("/v1/events?limit=1000"), 200u);
  EXPECT_EQ(count("/v1/events?limit=20&offset=200"), 10u);
  EXPECT_EQ(count("/v1/events?limit=3&offset=-3"), 3u);

  // One row with an actor, one without; the user agent is not listed.
  ASSERT_TRUE(a->st.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(
        q.CreateAuditEvent(bg(), {t.id, std::nullopt, "job.completed", "j1", store::RawJSON{"null"}, "", "agent/1"}));
    return q.CreateAuditEvent(
        bg(), {t.id, t.owner.id, "asset.rename", "a1", store::RawJSON{R"({"name":"x"})"}, "10.0.0.1", "agent/2"});
  }));
  auto au = get("/v1/audit", addUser(t, "viewer").token);
  ASSERT_EQ(au.status, 200) << au.body;
  // Both user agents written above begin with "agent/", so one search covers the two rows.
  EXPECT_EQ(au.body.find("agent/"), std::string::npos);
  const auto& rows = au.json.get("audit")->items();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& row : rows) {
    bool actor = row.get("action")->as_string() == "asset.rename";
    // For a row without an actor the key is absent, not null, so get returns a null pointer.
    EXPECT_EQ(row.get("actor_id") != nullptr, actor) << au.body;
    if (actor) {
      EXPECT_EQ(row.get("actor_id")->as_string(), t.owner.id.String());
      EXPECT_EQ(row.get("metadata")->get("name")->as_string(), "x");
    } else {
      // The stored text "null" comes back as a JSON null and not as a string.
      EXPECT_TRUE(row.get("metadata")->is_null());
    }
  }
  EXPECT_EQ(count("/v1/audit?limit=1"), 1u);
  // Another tenant sees none of it.
  EXPECT_EQ(get("/v1/audit", newTenant().owner.token).body, "{\"audit\":[]}\n");
}

}  // namespace e2e_accounts_api_webhooks_test

}  // namespace e2e_accounts_api_webhooks_test
