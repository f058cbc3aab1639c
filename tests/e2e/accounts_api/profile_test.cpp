// The principal's own identity, password and two-factor codes, through the
// real server.
#include <gtest/gtest.h>

#include "auth/auth.h"
#include "auth/refresh.h"
#include "redis/redis.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_api_profile_test {

using namespace accounts_test;
using namespace vostrel;

// Drives the profile routes over HTTP and checks the answers against the user rows in the store
// and the refresh tokens in Redis. The tests open the shared server with ACCOUNTS_API, make a
// fresh tenant, then send requests with the owner's token, an API key or session cookies. Steps
// within a test depend on their order: a password accepted by one call is the current password for
// the next, and a two-factor code fits just one stage of enrolment. Routes that need a real user
// row are also tried with an API key, which has none.
TEST(Profile, MeReportsClaimsAndExactlyTheEightConsoleFlags) {
  ACCOUNTS_API(a);
  // Only a JSON true counts; the two server-side flags are never reported.
  auto t = newTenant(R"({"live":true,"stream":null,"store":false,"autotranscode":true,"ip_unbound_playback":true})");
  auto me = get("/v1/me", t.owner.token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.str("user_id"), t.owner.id.String());
  EXPECT_EQ(me.str("tenant_id"), t.id.String());
  EXPECT_EQ(me.str("role"), "owner");
  EXPECT_EQ(me.str("impersonated_by"), "");
  const auto* caps = me.json.get("capabilities");
  ASSERT_TRUE(caps && caps->is_object()) << me.body;
  // The keys are compared as an ordered list, so an extra, missing or reordered flag fails here,
  // including autotranscode and ip_unbound_playback, which are true in the document above.
  EXPECT_EQ(keys(*caps), (std::vector<std::string>{"custom_domain", "live", "passthrough", "public_counts_hidden",
                                                   "rendition_downloads", "store", "stream", "webhooks"}));
  // Null, false and absent keys such as webhooks all read as false; live is the one reported flag
  // given as true.
  for (const auto& m : caps->members()) EXPECT_EQ(m.value.as_bool(), m.key == "live") << m.key;
  // A document that is not an object of booleans counts as all off (the
  // shared reading of capabilities, as everywhere else in the server).
  auto odd = newTenant(R"({"live":true,"stream":"yes"})");
  auto me2 = get("/v1/me", odd.owner.token);
  ASSERT_EQ(me2.status, 200) << me2.body;
  // Here live is true as well, but the string beside it turns the whole document off, whereas the
  // null in the first document left just its own flag off.
  for (const auto& m : me2.json.get("capabilities")->members()) EXPECT_FALSE(m.value.as_bool()) << m.key;

  // An operator signed in as the user is named in the answer.
  auto op = Uuid::New().String();
  // The token is signed directly with the server's own signer. The operator id is random and has
  // no user row, so the answer can take it from nowhere but the token.
  auto imp = a->jwt->IssueImpersonation(t.owner.id, t.id, "owner", op, std::chrono::minutes(5));
  ASSERT_TRUE(imp.has_value());
  EXPECT_EQ(get("/v1/me", *imp).str("impersonated_by"), op);

  EXPECT_EQ(get("/v1/me", "").status, 401);
  EXPECT_EQ(get("/v1/me", "not-a-token").str("error"), "invalid token");
}

TEST(Profile, PasswordChangeChecksLengthAndCurrentPassword) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto& u = t.owner;
  // The same access token signs each change made through this helper. It goes on working after a
  // password change, which the second accepted change below relies on.
  auto change = [&](const std::string& cur, const std::string& next) {
    return post("/v1/me/password", u.token,
                wire::Marshal(wire::Json::Map({{"current_password", cur}, {"new_password", next}})));
  };
  // Each row breaks one rule: the first has the right current password but a new one of 7
  // characters, the second a long enough new password but a wrong current one.
  struct Case {
    std::string current, next;
    int status;
    std::string error;
  } cases[] = {
      {u.password, "1234567", 400, "password must be at least 8 characters"},
      {"wrong-password", "long-enough-1", 401, "current password is incorrect"},
  };
  for (const auto& c : cases) {
    auto r = change(c.current, c.next);
    EXPECT_EQ(r.status, c.status) << c.next;
    EXPECT_EQ(r.str("error"), c.error);
  }
  EXPECT_EQ(post("/v1/me/password", u.token, "{not json").str("error"), "invalid body");
  // Leading spaces are legal JSON whitespace, so these 71,680 bytes followed by {} would parse;
  // the refusal comes from the size of the body.
  EXPECT_EQ(post("/v1/me/password", u.token, std::string(70 * 1024, ' ') + "{}").str("error"), "invalid body");

  // Three 3-byte characters are 9 bytes: long enough.
  auto ok = change(u.password, "\u20ac\u20ac\u20ac");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.str("status"), "changed");
  // Reads the stored hash as well, because the answer alone would not show which password was
  // saved.
  auto row = a->st.queries.GetUserByID(Context::Background(), {u.id, t.id});
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(*auth::VerifyPassword("\u20ac\u20ac\u20ac", row->password_hash));
  // Exactly 8 ASCII characters; the old password no longer counts.
  EXPECT_EQ(change(u.password, "12345678").status, 401);
  EXPECT_EQ(change("\u20ac\u20ac\u20ac", "12345678").status, 200);

  // The key's id stands in for a user: there is no password to check.
  auto key = post("/v1/api-keys", u.token);
  ASSERT_EQ(key.status, 201) << key.body;
  // The current password sent is the owner's real one by now, so the refusal shows that a key is
  // not matched against the password of the user who made it.
  auto viaKey = post("/v1/me/password", key.str("key"),
                     wire::Marshal(wire::Json::Map({{"current_password", "12345678"}, {"new_password", "abcdefghi"}})));
  EXPECT_EQ(viaKey.status, 401);
  EXPECT_EQ(viaKey.str("error"), "current password is incorrect");
}

// Takes one user from off through pending and enabled back to off, reading the state between the
// transitions. The second argument of totpNow shifts the code by whole time steps of 30 seconds,
// so -1 is the previous code and 2 the one a minute ahead.
TEST(Profile, TwoFactorEnrolConfirmAndDisable) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto& u = t.owner;
  auto code = [](const std::string& c) { return wire::Marshal(wire::Json::Map({{"code", c}})); };

  EXPECT_EQ(get("/v1/me/totp", u.token).body, "{\"enabled\":false}\n");
  auto early = post("/v1/me/totp/confirm", u.token, code("123456"));
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.str("error"), "no pending enrollment; start enroll first");

  // Only the latest enrolment's secret confirms.
  auto first = post("/v1/me/totp/enroll", u.token);
  auto second = post("/v1/me/totp/enroll", u.token);
  ASSERT_EQ(second.status, 200) << second.body;
  std::string secret = second.str("secret");
  // 32 base32 characters carry 160 bits, a secret of 20 bytes.
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_NE(first.str("secret"), secret);
  // Compared as text, so the order of the query parameters counts: they come sorted by name.
  EXPECT_EQ(second.str("uri"),
            "otpauth://totp/Vostrel:" + u.email + "?algorithm=SHA1&digits=6&issuer=Vostrel&period=30&secret=" + secret);
  EXPECT_EQ(get("/v1/me/totp", u.token).body, "{\"enabled\":false}\n");  // pending reads as off

  // Four near misses: a code of the replaced secret, one of five digits, one of seven, and one two
  // steps ahead, beyond the accepted window. None of them ends the pending enrolment, since the
  // confirmation after the loop still succeeds.
  for (const std::string& bad :
       {totpNow(first.str("secret")), totpNow(secret).substr(0, 5), totpNow(secret) + "0", totpNow(secret, 2)}) {
    auto r = post("/v1/me/totp/confirm", u.token, code(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.str("error"), "invalid_totp") << bad;
  }
  // The code of the previous step is still accepted, and blanks around it are dropped. Using step
  // -1 here also leaves the current step's code unspent for the disable call below, as a code is
  // taken once.
  auto confirmed = post("/v1/me/totp/confirm", u.token, code("  " + totpNow(secret, -1) + " "));
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.str("status"), "enabled");
  EXPECT_EQ(get("/v1/me/totp", u.token).body, "{\"enabled\":true}\n");

  auto again = post("/v1/me/totp/enroll", u.token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.str("error"), "2fa already enabled; disable it first");
  // The refused enrolment must not have replaced the secret, or the user's authenticator would
  // stop matching.
  auto stored = a->st.queries.GetUserTOTP(Context::Background(), u.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->totp_secret, secret);

  // Picks a six-digit code that differs from the current one even when that happens to be 000000.
  auto wrong = post("/v1/me/totp/disable", u.token, code("000000" == totpNow(secret) ? "111111" : "000000"));
  EXPECT_EQ(wrong.str("error"), "invalid_totp");
  auto off = post("/v1/me/totp/disable", u.token, code(totpNow(secret)));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.str("status"), "disabled");
  EXPECT_EQ(get("/v1/me/totp", u.token).body, "{\"enabled\":false}\n");
  // The code is right for the old secret, so this refusal shows that disabling does not put the
  // account back into a pending enrolment.
  EXPECT_EQ(post("/v1/me/totp/confirm", u.token, code(totpNow(secret))).str("error"),
            "no pending enrollment; start enroll first");
  // Off already: any code, nothing changes.
  EXPECT_EQ(post("/v1/me/totp/disable", u.token, code("")).str("status"), "disabled");
  // The body is parsed even when two-factor is off, so malformed JSON is still an error.
  EXPECT_EQ(post("/v1/me/totp/disable", u.token, "[").str("error"), "invalid body");
}

// A key reports its own id as user_id. No user row has that id, so the claims route works while
// routes that look the user up answer 404.
TEST(Profile, ApiKeyPrincipalOnProfileRoutes) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto key = post("/v1/api-keys", t.owner.token);
  ASSERT_EQ(key.status, 201) << key.body;
  std::string k = key.str("key");

  auto me = get("/v1/me", k);
  EXPECT_EQ(me.str("user_id"), key.str("id"));
  EXPECT_EQ(me.str("role"), "owner");
  // A key has no two-factor state: once a 500 "lookup failed".
  auto totp = get("/v1/me/totp", k);
  EXPECT_EQ(totp.status, 404) << totp.body;
  EXPECT_EQ(totp.str("error"), "user not found");
  EXPECT_EQ(post("/v1/me/totp/disable", k, R"({"code":"123456"})").status, 404);
  // Nor an enrolment: a secret answered for it would be stored nowhere.
  auto enrol = post("/v1/me/totp/enroll", k);
  EXPECT_EQ(enrol.status, 404) << enrol.body;
  EXPECT_EQ(enrol.str("error"), "user not found");
  EXPECT_EQ(enrol.str("secret"), "");
  // Confirm answers as it does for a user with nothing pending, unlike the 404 of the three calls
  // above.
  EXPECT_EQ(post("/v1/me/totp/confirm", k, R"({"code":"123456"})").str("error"),
            "no pending enrollment; start enroll first");

  // A read-only key acts as a viewer.
  auto ro = auth::GenerateAPIKey("live");
  ASSERT_TRUE(ro.has_value());
  // Writes the key straight to the store to give it the readonly scope. The row takes the prefix
  // and hash; the plain key stays in ro and signs the request below.
  ASSERT_TRUE(a->st.WithTenantTx(Context::Background(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.CreateAPIKey(Context::Background(),
                                            {t.id, "ro", ro->prefix, ro->hash, {"readonly"}, std::nullopt}));
    (void)row;
    return Ok();
  }));
  EXPECT_EQ(get("/v1/me", ro->key).str("role"), "viewer");
}

TEST(Profile, CookieSessionsNeedTheCsrfToken) {
  ACCOUNTS_API(a);
  auto t = newTenant();
  auto viewer = addUser(t, "viewer");
  // The requests below leave the token field of call empty, so the vl_access cookie alone
  // identifies the user. The CSRF check then compares the vl_csrf cookie with the X-CSRF-Token
  // header.
  auto cookie = [](const User& u, const std::string& csrf) {
    return std::vector<std::pair<std::string, std::string>>{{"Cookie", "vl_access=" + u.token + "; vl_csrf=" + csrf}};
  };
  auto h = cookie(t.owner, "tok");
  EXPECT_EQ(call({"POST", "/v1/me/totp/enroll", "", "", h}).str("error"), "csrf token mismatch");
  h.push_back({"X-CSRF-Token", "tok"});
  EXPECT_EQ(call({"POST", "/v1/me/totp/enroll", "", "", h}).status, 200);
  // The role guard answers before the CSRF check.
  EXPECT_EQ(call({"POST", "/v1/api-keys", "", "", cookie(viewer, "x")}).str("error"), "insufficient role");
  // A GET passes with an empty vl_csrf and no header: reading is not held to the CSRF check.
  EXPECT_EQ(call({"GET", "/v1/me", "", "", cookie(viewer, "")}).str("role"), "viewer");
}

TEST(Profile, PasswordChangeEndsOtherSessionsAndRenewsTheCallersCookies) {
  ACCOUNTS_API(a);
  auto ctx = Context::Background();
  auto t = newTenant();
  auto& u = t.owner;
  auto rdb = redis::Connect(ctx, a->db->RedisURL());
  ASSERT_TRUE(rdb.has_value()) << rdb.error().message();
  // Opened on the same Redis as the server, so tokens issued here count there, and the effects of
  // a password change can be seen here.
  auth::RefreshStore rs(*rdb, std::chrono::hours(1));
  auto mine = rs.Issue(ctx, u.id, t.id), other = rs.Issue(ctx, u.id, t.id);
  ASSERT_TRUE(mine && other);
  auto bystander = addUser(t, "member");
  // The bystander belongs to the same tenant, which tells ending one user's tokens apart from
  // ending the tenant's.
  auto theirs = rs.Issue(ctx, bystander.id, t.id);

  auto body = wire::Marshal(wire::Json::Map({{"current_password", u.password}, {"new_password", "second-pass"}}));
  auto r =
      call({"POST",
            "/v1/me/password",
            "",
            body,
            {{"Cookie", "vl_access=" + u.token + "; vl_refresh=" + *mine + "; vl_csrf=c1"}, {"X-CSRF-Token", "c1"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string renewed;
  // The prefix is 11 characters long. For "vl_refresh=abc; Path=/" the semicolon is at 14, so 3
  // characters from 11 give "abc". Without a semicolon the length is huge and substr stops at the
  // end of the string.
  for (const auto& c : r.headers.Values("Set-Cookie"))
    if (c.rfind("vl_refresh=", 0) == 0) renewed = c.substr(11, c.find(';') - 11);
  ASSERT_FALSE(renewed.empty()) << "no new refresh cookie";
  EXPECT_TRUE(rs.Validate(ctx, renewed).has_value());
  // The caller's old token ends too; the session goes on with the renewed one alone.
  EXPECT_FALSE(rs.Validate(ctx, *mine).has_value());
  EXPECT_FALSE(rs.Validate(ctx, *other).has_value());
  EXPECT_TRUE(rs.Validate(ctx, *theirs).has_value());  // other users keep theirs

  // A bearer client gets no cookies; its user's refresh tokens end as well.
  auto third = rs.Issue(ctx, u.id, t.id);
  body = wire::Marshal(wire::Json::Map({{"current_password", "second-pass"}, {"new_password", "third-pass"}}));
  auto b = post("/v1/me/password", u.token, body);
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(b.headers.Values("Set-Cookie").empty());
  EXPECT_FALSE(rs.Validate(ctx, *third).has_value());
  EXPECT_FALSE(rs.Validate(ctx, renewed).has_value());
}

}  // namespace e2e_accounts_api_profile_test
