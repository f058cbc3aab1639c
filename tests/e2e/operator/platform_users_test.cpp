// The user directory and signing in as a user through the real server: the
// filters and windows, actions, the two-factor reset, and an impersonation
// session that is audited before it is handed out and names the operator in
// the tenant's own audit rows.
#include "e2e/operator/platform_fixture.h"

using namespace vostrel;
using platformtest::Count;
using platformtest::One;
using platformtest::PlatformAPI;
using wire::Json;

// The tests insert their users straight into the database with 'x' as the password hash. Those
// accounts are not meant for a password login; the operator's calls act on them by id.
class Users : public PlatformAPI {
 protected:
  static void SetUpTestSuite() { StartAPI(); }
};

TEST_F(Users, DirectoryFiltersAndWindows) {
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  // The process id makes the tag specific to this run, so the email filter finds just the rows
  // made here and exact counts can be expected.
  std::string tag = "dir" + std::to_string(getpid());
  // User 0 is an owner and users 1 and 2 are viewers, which gives the counts below: 3 without a
  // role filter, 1 for owner.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(db_->Admin("INSERT INTO users (tenant_id, email, password_hash, role) VALUES ('" + t->id.String() +
                           "', '" + tag + "-" + std::to_string(i) + "@example.com', 'x', '" +
                           (i == 0 ? "owner" : "viewer") + "')"));
  auto upper = tag;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The filter is part of an address in capitals, yet it finds the lowercase rows: matching
  // ignores case and does not need the whole address.
  auto all = op_->call("GET", "/v1/platform/users?email=" + upper);
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.json.get("users")->items().size(), 3u);
  EXPECT_EQ(op_->call("GET", "/v1/platform/users?email=" + tag + "&role=owner").json.get("users")->items().size(), 1u);
  // An unknown role filter is dropped.
  EXPECT_EQ(op_->call("GET", "/v1/platform/users?email=" + tag + "&role=admin").json.get("users")->items().size(), 3u);
  // Limits out of range or not a number, and a negative offset, do not cause an error: the three
  // rows still come back.
  for (const char* lim : {"0", "201", "abc"})
    EXPECT_EQ(op_->call("GET", "/v1/platform/users?email=" + tag + "&limit=" + lim + "&offset=-4")
                  .json.get("users")
                  ->items()
                  .size(),
              3u)
        << lim;
  EXPECT_EQ(op_->call("GET", "/v1/platform/users?email=" + tag + "&limit=2").json.get("users")->items().size(), 2u);
}

TEST_F(Users, ActionsResetAndTheUserPage) {
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  // The user starts with two-factor on and was last seen 100 seconds ago. The reset and the active
  // flag on the user page depend on these values.
  std::string uid = One(db_,
                        "INSERT INTO users (tenant_id, email, password_hash, role, totp_secret, totp_enabled, "
                        "last_seen_at) VALUES ('" +
                            t->id.String() + "', '" + testproc::UniqueEmail("act") +
                            "', 'x', 'member', 'SECRET', true, now() - interval '100 seconds') RETURNING id");
  EXPECT_EQ(op_->call("POST", "/v1/platform/users/" + uid + "/action", R"({"action":"Suspend"})").err(),
            "action must be activate, suspend, or verify");
  EXPECT_EQ(op_->call("POST", "/v1/platform/users/" + uid + "/action", R"({"action":"suspend"})").body,
            "{\"status\":\"ok\"}\n");
  EXPECT_EQ(One(db_, "SELECT status FROM users WHERE id = '" + uid + "'"), "suspended");
  ASSERT_EQ(op_->call("POST", "/v1/platform/users/" + uid + "/action", R"({"action":"verify"})").status, 200);
  // PostgreSQL prints a selected boolean as t, but joining it to text spells it out, hence
  // "/false" in the reset check below.
  EXPECT_EQ(One(db_, "SELECT email_verified FROM users WHERE id = '" + uid + "'"), "t");
  EXPECT_EQ(Audited("platform.user.suspend", uid), 1);

  EXPECT_EQ(op_->call("POST", "/v1/platform/users/" + uid + "/reset-totp").body, "{\"status\":\"2fa reset\"}\n");
  // Nothing before the slash means the secret is an empty string. A NULL there would make the
  // whole joined value NULL.
  EXPECT_EQ(One(db_, "SELECT totp_secret || '/' || totp_enabled FROM users WHERE id = '" + uid + "'"), "/false");
  // The reset must show up in audit_events, the trail the tenant has, and not just in the
  // platform's own.
  EXPECT_EQ(Count(db_, "SELECT count(*) FROM audit_events WHERE action = 'auth.totp_reset_by_admin' AND target = '" +
                           uid + "'"),
            1);

  auto page = op_->call("GET", "/v1/platform/users/" + uid);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_TRUE(page.json.get("active")->as_bool());
  EXPECT_TRUE(page.json.get("plan")->is_object());
  EXPECT_TRUE(page.json.get("login_history")->is_array());
  EXPECT_EQ(op_->call("GET", "/v1/platform/users/" + Uuid::New().String()).err(), "user not found");
  // No mail server here: the new link cannot be sent, and the answer says so.
  EXPECT_EQ(op_->call("POST", "/v1/platform/users/nope/resend-verification").err(), "invalid id");
  auto resend = op_->call("POST", "/v1/platform/users/" + uid + "/resend-verification");
  EXPECT_EQ(resend.status, 500) << resend.body;
  EXPECT_EQ(resend.err(), "resend failed (check SMTP config)");
  // The failed send leaves no audit row, so the trail does not claim a mail that did not go out.
  EXPECT_EQ(Audited("platform.user.resend_verification", uid), 0);
}

TEST_F(Users, SignInAsAUserIsAuditedAndNamesTheOperator) {
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  std::string email = testproc::UniqueEmail("imp");
  std::string uid = One(db_, "INSERT INTO users (tenant_id, email, password_hash, role) VALUES ('" + t->id.String() +
                                 "', '" + email + "', 'x', 'owner') RETURNING id");
  std::string op_id = One(db_, "SELECT id FROM platform_admins WHERE email = '" + op_email_ + "'");

  // With the platform trail unwritable the session is refused, not handed out unrecorded.
  ASSERT_TRUE(
      db_->Admin("CREATE OR REPLACE FUNCTION vostrel_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                 "$$ BEGIN RAISE EXCEPTION 'refused'; END $$"));
  // Makes inserts into the platform trail fail, for all actions and not just this one, so the
  // trigger must be gone before the next audited call.
  ASSERT_TRUE(
      db_->Admin("CREATE TRIGGER refuse_audit BEFORE INSERT ON platform_audit_events FOR EACH ROW "
                 "EXECUTE FUNCTION vostrel_test_refuse()"));
  auto refused = op_->call("POST", "/v1/platform/users/" + uid + "/login-as");
  // Dropped before the answer is checked, so a failed check cannot leave the trail blocked for
  // later tests.
  ASSERT_TRUE(db_->Admin("DROP TRIGGER refuse_audit ON platform_audit_events"));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_FALSE(refused.cookie("vl_access"));

  auto r = op_->call("POST", "/v1/platform/users/" + uid + "/login-as");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.str("status"), "impersonating");
  EXPECT_EQ(r.json.get("expires_in")->as_int(), 1800);
  // The cookie must end with the session: 1800 seconds, or 30 minutes, in both the body and
  // Max-Age.
  EXPECT_NE(r.cookieLine("vl_access").find("Max-Age=1800"), std::string::npos) << r.cookieLine("vl_access");
  // An absent cookie would give "x" and fail. The answer has to set vl_refresh, and set it to
  // empty.
  EXPECT_EQ(r.cookie("vl_refresh").value_or("x"), "");
  // Exactly one row: the attempt refused above left none.
  EXPECT_EQ(Audited("platform.user.login_as", uid), 1);
  // The start is recorded in the tenant's trail as well, with the operator's id.
  EXPECT_EQ(One(db_,
                "SELECT metadata->>'admin_id' FROM audit_events WHERE action = 'auth.impersonate.start' AND "
                "target = '" +
                    uid + "'"),
            op_id);

  // What the operator does as the user is recorded with the operator's id.
  std::string access = r.cookie("vl_access").value_or(""), csrf = r.cookie("vl_csrf").value_or("");
  // The plain client is used, so the request is identified by the impersonation cookies alone. The
  // CSRF value goes in both the cookie and the header.
  auto made = api_->call("POST", "/v1/api-keys", R"({"name":"made while impersonating"})",
                         {{"Cookie", "vl_access=" + access + "; vl_csrf=" + csrf}, {"X-CSRF-Token", csrf}});
  ASSERT_LT(made.status, 300) << made.body;
  // An ordinary tenant action must carry the operator's id too, so the session has to hold it
  // beyond the sign-in itself. The newest matching row is the key just made.
  EXPECT_EQ(One(db_, "SELECT metadata->>'impersonated_by' FROM audit_events WHERE tenant_id = '" + t->id.String() +
                         "' AND action = 'apikey.create' ORDER BY created_at DESC LIMIT 1"),
            op_id);
}
