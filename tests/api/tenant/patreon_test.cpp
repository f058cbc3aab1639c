// Patreon membership through the API server against a fake Patreon: the
// operator's settings, linking bound to the starting browser, tier changes by
// webhook, one link per Patreon account, and unlinking.
#include "api/tenant/patreon.h"

#include <gtest/gtest.h>

#include "api/billing_support.h"
#include "auth/codec.h"
#include "base/strings.h"
#include "billing/planapply.h"
#include "store/codec.h"
#include "store/store.h"
#include "wire/url.h"

namespace billing_test {
namespace {

// The two halves of one link attempt: the state travels in the authorize URL and the nonce in a
// cookie. A callback is accepted only when both come from the same start.
struct Start {
  std::string state, nonce;
};

// Starts a link as the given owner and takes both halves from the answer, checking on the way that
// the URL leads to the fake Patreon and that scripts cannot read the cookie.
Start linkStart(const std::string& owner_token) {
  auto r = post("/v1/patreon/link", owner_token);
  EXPECT_EQ(r.status, 200) << r.body;
  std::string url = r.str("authorize_url");
  EXPECT_EQ(url.rfind(env()->patreon.srv.base() + "/oauth2/authorize?client_id=cid&", 0), 0u) << url;
  Start s;
  auto q = wire::ParseQuery(url.substr(url.find('?') + 1));
  if (q.count("state")) s.state = q["state"][0];
  std::string cookie = r.headers.Get("Set-Cookie");
  std::string prefix = std::string(api::kPatreonNonceCookie) + "=";
  EXPECT_EQ(cookie.rfind(prefix, 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/v1/patreon/callback"), std::string::npos);
  // The value ends at the first semicolon, where the cookie's attributes begin.
  s.nonce = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  return s;
}

// The result word of a callback.
std::string callback(const std::string& code, const std::string& state, const std::string& nonce) {
  std::vector<std::pair<std::string, std::string>> h;
  // An empty nonce sends no cookie at all, which stands for a different browser.
  if (!nonce.empty()) h.emplace_back("Cookie", std::string(api::kPatreonNonceCookie) + "=" + nonce);
  auto r = call({"GET", "/v1/patreon/callback?code=" + code + "&state=" + wire::QueryEscape(state), "", "", h});
  // Refusals redirect as well, so the status says nothing about the outcome; only the word in the
  // Location does.
  EXPECT_EQ(r.status, 302);
  std::string loc = r.headers.Get("Location");
  EXPECT_EQ(loc.rfind("https://app.test/app/billing?patreon=", 0), 0u) << loc;
  // The prefix checked above holds exactly one equals sign, its last character, so everything
  // after the first one is the result word.
  return loc.substr(loc.find('=') + 1);
}

// The member id is always pm-x, while the fake knows the member as "pm-" plus the user. A delivery
// still reaches its link, so matching must not depend on the member id.
std::string memberHook(const std::string& user, const std::string& tier, const std::string& status) {
  return R"({"data":{"id":"pm-x","attributes":{"patron_status":")" + status +
         R"("},"relationships":{"user":{"data":{"type":"user","id":")" + user +
         R"("}},"currently_entitled_tiers":{"data":[{"type":"tier","id":")" + tier +
         R"("}]}}},"included":[{"type":"tier","id":")" + tier + R"(","attributes":{"title":"T"}}]})";
}

// Signs the exact body bytes with HMAC-MD5 in lower-case hex, the form Patreon uses. Passing
// another secret gives a well-formed signature that must be refused.
Resp patreonHook(const std::string& body, const std::string& secret = kPatreonWebhookSecret) {
  std::string sig = HexLower(auth::detail::HMAC("md5", secret, body));
  return call({"POST", "/v1/patreon/webhook", "", body, {{"X-Patreon-Signature", sig}}});
}

TEST(PatreonAPI, SettingsNeverShowSecrets) {
  BILLING_ENV(e);
  catalog("gold", 900, "combo");
  catalog("basic", 300);
  std::string op = operatorToken();
  Tenant t = newTenant();
  // A tenant owner's token does not count as a login on operator routes, hence 401 and not 403.
  EXPECT_EQ(get("/v1/platform/patreon", t.owner).status, 401);
  auto r =
      put("/v1/platform/patreon", op,
          R"({"client_id":" cid ","client_secret":"cs-secret-1","redirect_uri":"https://app.test/v1/patreon/callback",
                   "webhook_secret":")" +
              std::string(kPatreonWebhookSecret) + R"(","tier_map":{"t-gold":"gold","default":"basic"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A blank secret and a missing tier map keep what is stored.
  ASSERT_EQ(
      put("/v1/platform/patreon", op, R"({"client_id":"cid","redirect_uri":"https://app.test/v1/patreon/callback"})")
          .status,
      200);
  // The answer only says whether each secret is set. Both flags staying true after the second
  // write, which sent neither secret, shows that the stored values were kept.
  auto g = get("/v1/platform/patreon", op);
  EXPECT_EQ(g.body.find("cs-secret-1"), std::string::npos);
  EXPECT_EQ(g.body.find(kPatreonWebhookSecret), std::string::npos);
  EXPECT_TRUE(g.get("client_secret_set")->as_bool());
  EXPECT_TRUE(g.get("webhook_secret_set")->as_bool());
  EXPECT_TRUE(g.get("configured")->as_bool());
  EXPECT_EQ(g.str("client_id"), "cid");
  EXPECT_EQ(wire::Marshal(*g.get("tier_map")), R"({"default":"basic","t-gold":"gold"})");
  // Reads the setting straight from the store, past the API that would hide the secret anyway.
  std::string stored = *e->st.queries.GetSetting(Context::Background(), "patreon.config");
  EXPECT_EQ(stored.find("cs-secret-1"), std::string::npos);  // sealed at rest
  // Even a viewer may see whether linking is available.
  EXPECT_TRUE(get("/v1/patreon/status", t.viewer).get("available")->as_bool());
}

TEST(PatreonAPI, LinkTierChangeAndUnlink) {
  BILLING_ENV(e);
  catalog("gold", 900, "combo");
  catalog("basic", 300);
  std::string op = operatorToken();
  ASSERT_EQ(put("/v1/platform/patreon", op,
                R"({"client_id":"cid","client_secret":"cs","redirect_uri":"https://app.test/v1/patreon/callback",
                    "webhook_secret":")" +
                    std::string(kPatreonWebhookSecret) + R"(","tier_map":{"t-gold":"gold","default":"basic"}})")
                .status,
            200);
  // A Patreon account can belong to one tenant only, so a fresh id keeps a link left by another
  // test from turning "linked" into "account_in_use".
  std::string user = "pu-" + Uuid::New().String().substr(0, 8);
  // The code "good" leads to this account whichever tenant sends it, which is what lets the second
  // tenant collide with the first below.
  e->patreon.set(user, "pm-" + user, "t-gold", "active_patron");
  Tenant a = newTenant(), b = newTenant();
  EXPECT_EQ(post("/v1/patreon/link", a.member).status, 403);

  // Both attempts start before any callback, so the second nonce is a real one that merely belongs
  // to another tenant.
  Start sa = linkStart(a.owner), sb = linkStart(b.owner);
  // The state only counts in the browser that started the round trip.
  EXPECT_EQ(callback("good", sa.state, ""), "invalid");
  // A genuine nonce from someone else's attempt is as useless as none.
  EXPECT_EQ(callback("good", sa.state, sb.nonce), "invalid");
  // The extra text in front changes what was signed, so the state no longer verifies.
  EXPECT_EQ(callback("good", "forged." + sa.state, sa.nonce), "invalid");
  EXPECT_EQ(callback("", sa.state, sa.nonce), "invalid");
  // State and nonce are right here and only the code is refused, hence a different word. The
  // attempt is not used up: the same pair links successfully further down.
  EXPECT_EQ(callback("bad", sa.state, sa.nonce), "denied");
  // Signs the right payload with an expiry one second in the past, so age is the only thing wrong
  // with it.
  std::string expired = e->jwt->SignState(api::PatreonStatePayload(a.id.String(), sa.nonce), -std::chrono::seconds(1));
  EXPECT_EQ(callback("good", expired, sa.nonce), "invalid");
  // None of the six refusals may leave a plan behind.
  EXPECT_EQ(planOf(a.id), "");

  EXPECT_EQ(callback("good", sa.state, sa.nonce), "linked");
  // The tier map turns t-gold into gold, and the combo plan switches on streaming as well as
  // storage.
  EXPECT_EQ(planOf(a.id), "gold");
  EXPECT_EQ(capsOf(a.id), R"({"live": true, "store": true, "stream": true})");
  auto st = get("/v1/patreon/status", a.viewer);
  EXPECT_TRUE(st.get("linked")->as_bool());
  EXPECT_EQ(st.str("tier_title"), "Gold");
  EXPECT_EQ(st.str("patron_status"), "active_patron");
  EXPECT_EQ(st.body.find("at-secret"), std::string::npos);
  // Plain SQL shows the column as it is stored, without the decoding a normal read may apply.
  auto raw = e->st.Pool().Query(Context::Background(),
                                "SELECT access_token FROM patreon_links WHERE patreon_user_id = '" + user + "'");
  ASSERT_TRUE(raw && raw->Next());
  std::string at_rest;
  ASSERT_TRUE(store::DecodeColumn(*raw, 0, at_rest));
  EXPECT_EQ(at_rest.rfind("v1:", 0), 0u);  // the token is sealed, not "at-secret"

  // The same Patreon account cannot be linked to a second tenant.
  EXPECT_EQ(callback("good", sb.state, sb.nonce), "account_in_use");
  // The refused link must not have given the second tenant the plan either.
  EXPECT_EQ(planOf(b.id), "");

  // Tier changes arrive signed; an unmapped tier gets the default plan.
  EXPECT_EQ(patreonHook(memberHook(user, "t-silver", "active_patron"), "wrong").status, 401);
  // A missing signature is treated like a wrong one.
  EXPECT_EQ(call({"POST", "/v1/patreon/webhook", "", memberHook(user, "t-silver", "active_patron"), {}}).status, 401);
  // t-silver is not in the tier map, so the default entry applies and the tenant moves to basic,
  // which loses streaming.
  EXPECT_EQ(patreonHook(memberHook(user, "t-silver", "active_patron")).status, 200);
  EXPECT_EQ(planOf(a.id), "basic");
  EXPECT_EQ(capsOf(a.id), R"({"live": true, "store": true, "stream": false})");
  // The patron status outranks the tier: t-gold is still listed as entitled, yet a declined
  // payment drops the tenant to free.
  EXPECT_EQ(patreonHook(memberHook(user, "t-gold", "declined_patron")).status, 200);
  EXPECT_EQ(planOf(a.id), "free");
  // A signed delivery for an account nobody has linked is acknowledged and changes nothing.
  EXPECT_EQ(patreonHook(memberHook("pu-never-linked", "t-gold", "active_patron")).status, 200);
  // The signature over this body is correct, so the 400 comes from the JSON and not from the
  // signature check.
  EXPECT_EQ(patreonHook("{").status, 400);

  // Unlinking returns the tenant to free; a second unlink is still fine.
  EXPECT_EQ(post("/v1/patreon/unlink", a.member).status, 403);
  auto u = post("/v1/patreon/unlink", a.owner);
  EXPECT_EQ(u.status, 200);
  EXPECT_EQ(u.str("status"), "unlinked");
  EXPECT_FALSE(get("/v1/patreon/status", a.viewer).get("linked")->as_bool());
  EXPECT_EQ(post("/v1/patreon/unlink", a.owner).status, 200);
  // Now the account is free for the other tenant.
  Start sb2 = linkStart(b.owner);
  EXPECT_EQ(callback("good", sb2.state, sb2.nonce), "linked");
  // Linking asks Patreon for the membership afresh. The fake still holds t-gold as active, so the
  // declined status from the last webhook does not carry over.
  EXPECT_EQ(planOf(b.id), "gold");
}

// A signed delivery counts once: replaying an older tier change (or the same
// one twice) after a newer one leaves the newer plan in place.
TEST(PatreonAPI, ReplayedWebhookAppliesOnce) {
  BILLING_ENV(e);
  catalog("gold", 900, "combo");
  catalog("basic", 300);
  std::string op = operatorToken();
  ASSERT_EQ(put("/v1/platform/patreon", op,
                R"({"client_id":"cid","client_secret":"cs","redirect_uri":"https://app.test/v1/patreon/callback",
                    "webhook_secret":")" +
                    std::string(kPatreonWebhookSecret) + R"(","tier_map":{"t-gold":"gold","default":"basic"}})")
                .status,
            200);
  std::string user = "pu-" + Uuid::New().String().substr(0, 8);
  e->patreon.set(user, "pm-" + user, "t-gold", "active_patron");
  Tenant a = newTenant();
  Start s = linkStart(a.owner);
  ASSERT_EQ(callback("good", s.state, s.nonce), "linked");
  ASSERT_EQ(planOf(a.id), "gold");

  // Each body is built once and sent again unchanged, so the replays match the first deliveries
  // byte for byte, signature included.
  std::string silver = memberHook(user, "t-silver", "active_patron");
  std::string declined = memberHook(user, "t-gold", "declined_patron");
  ASSERT_EQ(patreonHook(silver).status, 200);
  EXPECT_EQ(planOf(a.id), "basic");
  ASSERT_EQ(patreonHook(declined).status, 200);
  EXPECT_EQ(planOf(a.id), "free");
  // Applying silver again would move the plan back to basic, so free after every round shows that
  // both replays were ignored. They still get 200, as a first delivery does.
  for (const auto& replayed : {silver, declined, silver}) {
    EXPECT_EQ(patreonHook(replayed).status, 200);
    EXPECT_EQ(planOf(a.id), "free");
  }
  // The stored patron status must survive the replays too, not just the plan.
  EXPECT_EQ(get("/v1/patreon/status", a.viewer).str("patron_status"), "declined_patron");
  // A delivery that is new (here: another tier) still applies.
  ASSERT_EQ(patreonHook(memberHook(user, "t-gold", "active_patron")).status, 200);
  EXPECT_EQ(planOf(a.id), "gold");
}

// A plan that did not come from Patreon outlives an unlink of nothing: the
// plan row (its limits) and the capabilities stay as they were.
TEST(PatreonAPI, UnlinkWithoutLinkChangesNothing) {
  BILLING_ENV(e);
  catalog("gold", 900, "combo");
  Tenant a = newTenant();
  auto ctx = Context::Background();
  // Applies the plan directly from the catalog, so the tenant has gold without any Patreon link.
  ASSERT_TRUE(e->st.WithTenantTx(
      ctx, a.id, [&](store::Queries& q) -> Status { return billing::ApplyCatalogPlan(ctx, q, "gold", a.id); }));
  // Returns the whole plan row as JSON text, so a change in any column shows up in the comparison.
  // Without a row it returns an empty string.
  auto row = [&] {
    auto rs = e->st.Pool().Query(
        ctx, "SELECT row_to_json(p)::text FROM tenant_plans p WHERE tenant_id = '" + a.id.String() + "'");
    std::string out;
    if (rs && rs->Next()) {
      EXPECT_TRUE(store::DecodeColumn(*rs, 0, out));
    }
    return out;
  };
  const std::string plan = row(), caps = capsOf(a.id);
  // Two empty strings would also compare equal below, so the test first makes sure that a plan was
  // read.
  ASSERT_NE(plan.find("\"gold\""), std::string::npos) << plan;
  ASSERT_EQ(caps, R"({"live": true, "store": true, "stream": true})");

  auto u = post("/v1/patreon/unlink", a.owner);
  EXPECT_EQ(u.status, 200) << u.body;
  EXPECT_EQ(row(), plan);
  EXPECT_EQ(capsOf(a.id), caps);
}

}  // namespace
}  // namespace billing_test
