// The account routes meeting sign-in and refresh: two-factor codes at sign-in,
// temporary passwords, suspension, password changes, and the audit trail.
#include <gtest/gtest.h>

#include <map>

#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_api_signin_test {

using namespace accounts_test;
using namespace vostrel;

namespace {
// Follows account changes through to their effect on sign-in: the tests change two-factor state, a
// role, a status or a password, then log in or refresh to see what still counts. auditOf reads the
// trail at the end and groups its rows by action, so a test can check how often an action was
// recorded and by whom. The order of steps matters, because a spent code or an ended refresh token
// cannot be used again later in the test.
std::string codeBody(const std::string& c) { return wire::Marshal(wire::Json::Map({{"code", c}})); }

// action -> rows of the tenant's audit listing.
std::multimap<std::string, wire::Json> auditOf(const std::string& token) {
  // The tests here write far fewer than 200 rows, so one page holds the whole trail and its counts
  // are complete.
  auto r = get("/v1/audit?limit=200", token);
  EXPECT_EQ(r.status, 200) << r.body;
  // A multimap, because an action can occur more than once, as team.status does after a suspension
  // and a reactivation. If the answer has no list, the map stays empty and the callers' counts
  // fail.
  std::multimap<std::string, wire::Json> out;
  if (const auto* rows = r.json.get("audit"))
    for (const auto& row : rows->items()) out.emplace(row.get("action")->as_string(), row);
  return out;
}
}  // namespace

// Moves forward one time step per accepted code: confirming spends step -1, signing in step 0 and
// disabling step 1. Reusing a step in between would be refused as a replay.
TEST(SignIn, TwoFactorCodesAreAskedOnceEnabledAndNoLongerOnceDisabled) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto& u = t.owner;
  ASSERT_EQ(login(u.email, u.password).status, 200);

  auto enrol = post("/v1/me/totp/enroll", u.token);
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  std::string secret = enrol.str("secret");
  ASSERT_EQ(login(u.email, u.password).status, 200);  // pending: not asked yet
  // Each code is taken once: the steps used below only go forward.
  ASSERT_EQ(post("/v1/me/totp/confirm", u.token, codeBody(totpNow(secret, -1))).status, 200);

  auto missing = login(u.email, u.password);
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.str("error"), "totp_required");
  // Three steps ahead is 90 seconds, outside the accepted window. The refusal spends nothing, as
  // the current code is still accepted next.
  auto wrong = login(u.email, u.password, totpNow(secret, 3));
  EXPECT_EQ(wrong.str("error"), "invalid_totp");
  // Kept in a variable so that the replay below sends the very same code even if the clock has
  // moved into the next step.
  std::string code = totpNow(secret);
  auto ok = login(u.email, u.password, code);
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The new session works on the profile routes.
  EXPECT_EQ(get("/v1/me/totp", ok.str("access_token")).body, "{\"enabled\":true}\n");
  // A code once accepted was accepted again within its step: a replay, or
  // a code of an earlier step, is refused now.
  for (const auto& again : {code, totpNow(secret, -1)}) {
    auto replay = login(u.email, u.password, again);
    EXPECT_EQ(replay.status, 401) << replay.body;
    EXPECT_EQ(replay.str("error"), "invalid_totp");
    // Disabling refuses the code as well: sign-in and the profile routes share the record of spent
    // steps, so a code used for one is no good for the other.
    EXPECT_EQ(post("/v1/me/totp/disable", ok.str("access_token"), codeBody(again)).str("error"), "invalid_totp");
  }

  // The next step's code is accepted up to one step early, which spares the test a wait of 30
  // seconds after step 0 was spent.
  ASSERT_EQ(post("/v1/me/totp/disable", ok.str("access_token"), codeBody(totpNow(secret, 1))).status, 200);
  EXPECT_EQ(login(u.email, u.password).status, 200);

  auto trail = auditOf(u.token);
  ASSERT_EQ(trail.count("auth.totp_enabled"), 1u);
  ASSERT_EQ(trail.count("auth.totp_disabled"), 1u);
  auto en = trail.find("auth.totp_enabled")->second;
  EXPECT_EQ(en.get("actor_id")->as_string(), u.id.String());
  // The change concerns the actor's own account, and the row carries an empty target and null
  // metadata.
  EXPECT_EQ(en.get("target")->as_string(), "");
  EXPECT_TRUE(en.get("metadata")->is_null());
}

TEST(SignIn, InvitedUsersSignInUntilSuspendedAndAgainAfterReactivation) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  // The random part keeps the address distinct from those of other runs.
  std::string email = "crew-" + Uuid::New().String().substr(0, 6) + "@example.test";
  auto inv = post("/v1/team", t.owner.token,
                  wire::Marshal(wire::Json::Map({{"email", email}, {"name", "Crew"}, {"role", "member"}})));
  ASSERT_EQ(inv.status, 201) << inv.body;
  std::string id = inv.str("id"), pw = inv.str("temp_password");

  auto first = login(email, pw);
  ASSERT_EQ(first.status, 200) << first.body;  // no e-mail verification in the way
  EXPECT_EQ(get("/v1/me", first.str("access_token")).str("role"), "member");

  // Demotion reaches the session at its next refresh.
  ASSERT_EQ(call({"PATCH", "/v1/team/" + id + "/role", t.owner.token, R"({"role":"viewer"})", {}}).status, 200);
  // Refreshing hands out a new pair of tokens; the steps below go on with this pair.
  auto renewed = refresh(first.str("refresh_token"));
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_EQ(get("/v1/me", renewed.str("access_token")).str("role"), "viewer");
  // The body has no url, so this answer shows that the role is judged before the content.
  EXPECT_EQ(post("/v1/webhooks", renewed.str("access_token"), "{}").str("error"), "insufficient role");

  ASSERT_EQ(post("/v1/team/" + id + "/status", t.owner.token, R"({"status":"suspended"})").status, 200);
  // The password is right, so the answer is 403 with the reason, not the 401 of wrong credentials.
  auto refused = login(email, pw);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.str("error"), "account is not active");
  auto stale = refresh(renewed.str("refresh_token"));
  EXPECT_EQ(stale.status, 401);  // ended with the suspension

  ASSERT_EQ(post("/v1/team/" + id + "/status", t.owner.token, R"({"status":"active"})").status, 200);
  EXPECT_EQ(refresh(renewed.str("refresh_token")).status, 401);  // and it stays ended
  EXPECT_EQ(login(email, pw).status, 200);

  auto trail = auditOf(t.owner.token);
  ASSERT_EQ(trail.count("team.invite"), 1u);
  auto invite = trail.find("team.invite")->second;
  EXPECT_EQ(invite.get("target")->as_string(), id);
  EXPECT_EQ(invite.get("metadata")->get("email")->as_string(), email);
  EXPECT_EQ(invite.get("metadata")->get("role")->as_string(), "member");
  EXPECT_EQ(trail.count("team.role"), 1u);
  // One row for the suspension and one for the reactivation.
  EXPECT_EQ(trail.count("team.status"), 2u);
}

// Uses sessions from real sign-ins and tests them by refreshing, so the outcome is what a client
// would meet.
TEST(SignIn, PasswordChangeEndsOtherSessionsButKeepsTheCallers) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto& u = t.owner;
  // Two sign-ins of one user give two separate refresh tokens; the laptop makes the change and the
  // phone stands for a session elsewhere.
  auto laptop = login(u.email, u.password), phone = login(u.email, u.password);
  ASSERT_EQ(laptop.status, 200) << laptop.body;
  ASSERT_EQ(phone.status, 200) << phone.body;

  auto body = wire::Marshal(wire::Json::Map({{"current_password", u.password}, {"new_password", "brand-new-pass"}}));
  auto r = call({"POST",
                 "/v1/me/password",
                 "",
                 body,
                 {{"Cookie", "vl_access=" + laptop.str("access_token") + "; vl_refresh=" + laptop.str("refresh_token") +
                                 "; vl_csrf=k"},
                  {"X-CSRF-Token", "k"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Stays empty if the answer sets no refresh cookie, and the refresh expected to succeed below
  // then fails.
  std::string cookie_refresh;
  for (const auto& c : r.headers.Values("Set-Cookie"))
    if (c.rfind("vl_refresh=", 0) == 0) cookie_refresh = c.substr(11, c.find(';') - 11);

  EXPECT_EQ(refresh(phone.str("refresh_token")).status, 401);
  // The laptop keeps its session through the replacement cookie, not through the token it sent.
  EXPECT_EQ(refresh(laptop.str("refresh_token")).status, 401);
  EXPECT_EQ(refresh(cookie_refresh).status, 200);
  EXPECT_EQ(login(u.email, u.password).str("error"), "invalid credentials");
  EXPECT_EQ(login(u.email, "brand-new-pass").status, 200);
  EXPECT_EQ(auditOf(u.token).count("auth.password_change"), 1u);
}

// Makes five successful changes and one refused one, then compares the whole trail. The key is
// revoked last of the five because it signs the webhook calls.
TEST(SignIn, AuditTrailOfKeysWebhooksAndTheAccount) {
  ACCOUNTS_API(a);
  auto t = newTenant(R"({"webhooks":true})");
  auto key = post("/v1/api-keys", t.owner.token, R"({"name":"deploy","env":"test"})");
  ASSERT_EQ(key.status, 201);
  // Changes made with a key name the key as the actor.
  auto hook = post("/v1/webhooks", key.str("key"), R"({"url":"https://hooks.example.test/in"})");
  ASSERT_EQ(hook.status, 201) << hook.body;
  ASSERT_EQ(call({"DELETE", "/v1/webhooks/" + hook.str("id"), key.str("key"), "", {}}).status, 204);
  ASSERT_EQ(call({"PATCH", "/v1/account", t.owner.token, R"({"name":" Acme "})", {}}).status, 200);
  ASSERT_EQ(call({"DELETE", "/v1/api-keys/" + key.str("id"), t.owner.token, "", {}}).status, 204);
  // Failed changes leave no row.
  ASSERT_EQ(post("/v1/webhooks", t.owner.token, R"({"url":"ftp://x"})").status, 400);

  auto trail = auditOf(t.owner.token);
  // metadata is the expected JSON as text, with "null" for a row that carries none.
  struct Want {
    std::string action, actor, target, metadata;
  } want[] = {
      {"apikey.create", t.owner.id.String(), key.str("id"), R"({"env":"test","name":"deploy"})"},
      {"webhook.create", key.str("id"), hook.str("id"), R"({"url":"https://hooks.example.test/in"})"},
      {"webhook.delete", key.str("id"), hook.str("id"), "null"},
      {"tenant.rename", t.owner.id.String(), t.id.String(), R"({"name":"Acme"})"},
      {"apikey.revoke", t.owner.id.String(), key.str("id"), "null"},
  };
  // The equal size shows that the refused ftp address left no row. The five expected actions
  // differ, so find cannot hit the wrong one of several.
  EXPECT_EQ(trail.size(), std::size(want));
  for (const auto& w : want) {
    auto it = trail.find(w.action);
    ASSERT_NE(it, trail.end()) << w.action;
    EXPECT_EQ(it->second.get("actor_id")->as_string(), w.actor) << w.action;
    EXPECT_EQ(it->second.get("target")->as_string(), w.target) << w.action;
    // Compared as text, so key order counts: env comes before name although the request sent name
    // first. The renamed tenant shows the trimmed "Acme", not the " Acme " that was sent.
    EXPECT_EQ(it->second.get("metadata")->Dump(), w.metadata) << w.action;
    EXPECT_EQ(it->second.get("ip")->as_string(), "127.0.0.1") << w.action;
  }
}

}  // namespace e2e_accounts_api_signin_test
