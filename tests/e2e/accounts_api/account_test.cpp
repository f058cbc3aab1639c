// The tenant's account and API keys through the real server.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "auth/auth.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_api_account_test {

using namespace accounts_test;
using namespace vostrel;

namespace {
// The function-local static is built once, on the first call, and lives until the program ends, so
// the returned reference can be passed to any store call in this file.
const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// Keys straight into the table (argon2 for each would only slow the test).
void insertKeys(const Tenant& t, int n, bool revoked) {
  // All n rows go through one tenant transaction. A failed ASSERT returns from this helper only,
  // and the calling test runs on.
  ASSERT_TRUE(api()->st.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    for (int i = 0; i < n; ++i) {
      // The prefix has the shape the API hands out, 8 fixed characters plus 10 random ones, and
      // the random part keeps the rows apart.
      std::string prefix = "vk_test_" + auth::RandAlnum(10);
      VOSTREL_ASSIGN(auto k, q.CreateAPIKey(bg(), {t.id, "bulk", prefix, "x", {}, std::nullopt}));
      if (revoked) VOSTREL_TRY(q.RevokeAPIKey(bg(), {k.id, t.id}));
    }
    return Ok();
  }));
}

// An empty string passes, so callers must check the length separately. The cast matters because
// std::isalnum is undefined for negative char values.
bool alnum(const std::string& s) {
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}
}  // namespace

TEST(Account, ReadRenameAndTakedowns) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto viewer = addUser(t, "viewer");
  auto acc = get("/v1/account", viewer.token);
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(keys(acc.json), (std::vector<std::string>{"id", "name", "slug", "status"}));
  EXPECT_EQ(acc.str("id"), t.id.String());
  EXPECT_EQ(acc.str("slug"), t.slug);
  EXPECT_EQ(acc.str("status"), "active");

  auto patch = [&](const std::string& token, const std::string& body) {
    return call({"PATCH", "/v1/account", token, body, {}});
  };
  // In the raw literal \t stays as two characters, which the JSON parser turns into a tab. The
  // expected name therefore shows that tabs are trimmed as well as spaces.
  auto ren = patch(t.owner.token, R"({"name":"  New Name \t"})");
  ASSERT_EQ(ren.status, 200) << ren.body;
  // Here "status" reports the outcome of the call, unlike the account status "active" read above.
  EXPECT_EQ(ren.body, "{\"name\":\"New Name\",\"status\":\"renamed\"}\n");
  EXPECT_EQ(get("/v1/account", viewer.token).str("name"), "New Name");
  EXPECT_EQ(get("/v1/account", viewer.token).str("slug"), t.slug);
  // A name of blanks is trimmed to nothing and counts as missing, while an empty body already
  // fails as JSON.
  EXPECT_EQ(patch(t.owner.token, R"({"name":"   "})").str("error"), "name required");
  EXPECT_EQ(patch(t.owner.token, "").str("error"), "invalid body");
  EXPECT_EQ(patch(viewer.token, R"({"name":"x"})").str("error"), "insufficient role");
  EXPECT_EQ(patch(addUser(t, "member").token, R"({"name":"x"})").str("error"), "insufficient role");

  // Takedowns: the reverted one carries its time, the active one none; no complainant.
  auto& q = a->st.queries;
  auto active = q.CreateDmcaTakedown(bg(), {t.id, Uuid::New(), "clip.mp4", "Someone", "copyright"});
  auto reverted = q.CreateDmcaTakedown(bg(), {t.id, Uuid::New(), "old.mp4", "Someone", "mistake"});
  // Both results must hold a value before reverted is dereferenced below.
  ASSERT_TRUE(active && reverted);
  ASSERT_TRUE(q.RevertDmcaTakedown(bg(), reverted->id).has_value());
  auto td = get("/v1/account/takedowns", viewer.token);
  ASSERT_EQ(td.status, 200) << td.body;
  const auto& items = td.json.get("takedowns")->items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(td.body.find("Someone"), std::string::npos);
  // Entries are matched by status, not position, so the test does not depend on the list order.
  for (const auto& it : items) {
    bool rev = it.get("status")->as_string() == "reverted";
    EXPECT_EQ(it.get("reverted_at") != nullptr, rev) << td.body;
    EXPECT_EQ(it.get("asset_name")->as_string(), rev ? "old.mp4" : "clip.mp4");
  }
  // A new tenant gets an empty array, not null, and sees none of the takedowns created above.
  EXPECT_EQ(get("/v1/account/takedowns", newTenant().owner.token).body, "{\"takedowns\":[]}\n");
}

TEST(Account, SuspendedTenantIsRefusedByTheMiddleware) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  // The status changes after newTenant() has issued the token, so a session that began while the
  // tenant was active is refused too, with 403 rather than 401.
  ASSERT_TRUE(a->st.queries.SetTenantStatus(bg(), {t.id, "suspended"}).has_value());
  auto r = get("/v1/account", t.owner.token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.str("error"), "tenant suspended");
}

TEST(Account, ApiKeysCreatedUsedAndRevoked) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto member = addUser(t, "member");

  // Creation is lenient: an empty or broken body still yields a key with the default name and live
  // prefix. The env value is case-sensitive, so "TEST" falls back to live.
  struct Case {
    std::string body, name, prefix_start;
  } cases[] = {
      {"", "api key", "vk_live_"},
      {R"({"name":"  ci  ","env":"test"})", "ci", "vk_test_"},
      {R"({"env":"TEST"})", "api key", "vk_live_"},
      {"{broken", "api key", "vk_live_"},
  };
  std::string live_key, live_id;
  for (const auto& c : cases) {
    auto r = post("/v1/api-keys", t.owner.token, c.body);
    ASSERT_EQ(r.status, 201) << c.body << ": " << r.body;
    std::string key = r.str("key"), prefix = r.str("prefix");
    EXPECT_EQ(r.str("name"), c.name);
    EXPECT_EQ(prefix.rfind(c.prefix_start, 0), 0u) << prefix;
    // After the 8-character start come 10 characters of public prefix, one separator and 32 of
    // secret: 10 + 1 + 32 = 43, or 51 in total.
    EXPECT_EQ(key.size(), c.prefix_start.size() + 43) << key;
    EXPECT_EQ(prefix.size(), c.prefix_start.size() + 10);
    EXPECT_EQ(key.substr(0, prefix.size()), prefix);
    // The + 1 skips the separator, which is not checked itself.
    EXPECT_TRUE(alnum(key.substr(prefix.size() + 1)));
    EXPECT_FALSE(r.has("last_used_at"));
    EXPECT_FALSE(r.json.get("revoked")->as_bool());
    EXPECT_TRUE(r.json.get("permissions")->items().empty());
    // Keeps the first live key, from the empty-body case. It is the one used as a credential and
    // revoked below.
    if (c.prefix_start == "vk_live_" && live_key.empty()) {
      live_key = key;
      live_id = r.str("id");
    }
  }

  // The key is a bearer credential acting as owner; its use is recorded.
  auto acc = get("/v1/account", live_key);
  ASSERT_EQ(acc.status, 200) << acc.body;
  EXPECT_EQ(acc.str("id"), t.id.String());
  // A key cannot mint keys (they would outlive it): that takes a user's session.
  auto by_key = post("/v1/api-keys", live_key, R"({"name":"made by key"})");
  ASSERT_EQ(by_key.status, 403) << by_key.body;
  auto made = post("/v1/api-keys", t.owner.token, R"({"name":"made by key"})");
  ASSERT_EQ(made.status, 201) << made.body;

  auto list = get("/v1/api-keys", member.token);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body.find("key_hash"), std::string::npos);
  // The quotes are part of the search, so "api_keys" and the name "made by key" do not match.
  EXPECT_EQ(list.body.find("\"key\""), std::string::npos);
  const auto& ks = list.json.get("api_keys")->items();
  // Four keys from the table plus the one made by the owner's session; the refused attempt left no
  // row.
  ASSERT_EQ(ks.size(), 5u);
  EXPECT_EQ(ks[0].get("name")->as_string(), "made by key");  // newest first
  // Only live_key has been sent as a credential so far, so it alone may carry a time of use.
  for (const auto& k : ks) EXPECT_EQ(k.get("last_used_at") != nullptr, k.get("id")->as_string() == live_id);

  // Roles: members and viewers may read but not write.
  EXPECT_EQ(post("/v1/api-keys", member.token).str("error"), "insufficient role");
  EXPECT_EQ(call({"DELETE", "/v1/api-keys/" + live_id, member.token, "", {}}).str("error"), "insufficient role");

  auto del = [&](const std::string& id) { return call({"DELETE", "/v1/api-keys/" + id, t.owner.token, "", {}}); };
  EXPECT_EQ(del("not-a-uuid").str("error"), "invalid id");
  EXPECT_EQ(del(Uuid::New().String()).status, 404);
  auto other = newTenant();
  auto foreign = post("/v1/api-keys", other.owner.token);
  // Another tenant's key gets the same 404 as an unknown id, so the answer does not reveal that it
  // exists.
  EXPECT_EQ(del(foreign.str("id")).status, 404);
  EXPECT_EQ(get("/v1/account", foreign.str("key")).status, 200);  // another tenant's key is untouched

  auto rv = del(live_id);
  EXPECT_EQ(rv.status, 204);
  EXPECT_EQ(rv.body, "");
  auto refused = get("/v1/account", live_key);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.str("error"), "invalid api key");
  // Revoking keeps the row: the key stays in the list, and only its flag changes.
  auto after = get("/v1/api-keys", t.owner.token);
  for (const auto& k : after.json.get("api_keys")->items())
    EXPECT_EQ(k.get("revoked")->as_bool(), k.get("id")->as_string() == live_id);
  // A key with a wrong secret part is refused like an unknown one.
  auto mangled = foreign.str("key");
  // The swap always changes the last character but keeps length and prefix. The unaltered key was
  // accepted above, so the secret alone causes the refusal.
  mangled.back() = mangled.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(get("/v1/account", mangled).str("error"), "invalid api key");
}

TEST(Account, ApiKeyLimitCountsOnlyLiveKeys) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  insertKeys(t, 60, true);  // revoked keys never count
  insertKeys(t, 49, false);
  // With 49 live keys this one reaches the limit of 50, although the table then holds 110 rows.
  auto fiftieth = post("/v1/api-keys", t.owner.token);
  ASSERT_EQ(fiftieth.status, 201) << fiftieth.body;
  auto over = post("/v1/api-keys", t.owner.token);
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.str("error"), "api key limit reached");
  // Revoking one key frees its place at once, so the next creation succeeds.
  EXPECT_EQ(call({"DELETE", "/v1/api-keys/" + fiftieth.str("id"), t.owner.token, "", {}}).status, 204);
  EXPECT_EQ(post("/v1/api-keys", t.owner.token).status, 201);

  // Paging of the list.
  auto count = [&](const std::string& q) {
    return get("/v1/api-keys" + q, t.owner.token).json.get("api_keys")->items().size();
  };
  // A zero or unparsable limit falls back to a page of 50.
  EXPECT_EQ(count("?limit=0"), 50u);
  EXPECT_EQ(count("?limit=abc"), 50u);
  // The list includes revoked keys: 60 + 49 + the fiftieth + its replacement = 111.
  EXPECT_EQ(count("?limit=500"), 111u);
  EXPECT_EQ(count("?limit=5&offset=-3"), 5u);
  // Skipping 100 of the 111 rows leaves 11, fewer than the limit asks for.
  EXPECT_EQ(count("?limit=200&offset=100"), 11u);
}

}  // namespace e2e_accounts_api_account_test
