// Platform switches and settings through the real server: defaults with no
// rows, writes with their audit rows, bounds, and the maintenance switch
// reaching tenant requests at once.
#include <chrono>
#include <thread>

#include "e2e/operator/platform_fixture.h"
#include "support/timing.h"

using namespace vostrel;
using platformtest::PlatformAPI;

// googletest runs SetUpTestSuite once for the suite, so rows one test writes are still there for
// the next. Tests that depend on missing rows delete them first.
class Switches : public PlatformAPI {
 protected:
  // Sets the environment default for signup explicitly, because the first test reads it back as
  // env_default.
  static void SetUpTestSuite() { StartAPI({{"VOSTREL_PUBLIC_SIGNUP", "true"}}); }
};

TEST_F(Switches, DefaultsWithoutRowsThenWritesAreReadBackAndAudited) {
  // The defaults show only while no setting row exists, so a row left by another test would change
  // the answers below.
  ASSERT_TRUE(db_->Admin("DELETE FROM platform_settings"));
  EXPECT_EQ(op_->call("GET", "/v1/platform/maintenance").body, "{\"enabled\":false,\"message\":\"\"}\n");
  // With no row, enabled follows env_default and overridden is false. After the write further
  // down, enabled is false and overridden true, while env_default stays true.
  EXPECT_EQ(op_->call("GET", "/v1/platform/public-signup").body,
            "{\"enabled\":true,\"overridden\":false,\"env_default\":true}\n");
  // These four are on when nothing is stored, unlike maintenance, which starts off.
  for (const char* p : {"/v1/platform/require-email-verification", "/v1/platform/workers/local",
                        "/v1/platform/edges/local", "/v1/platform/storage/parent-writes"})
    EXPECT_EQ(op_->call("GET", p).body, "{\"enabled\":true}\n") << p;
  EXPECT_EQ(op_->call("GET", "/v1/platform/store/settings").body, "{\"abuse_ratio\":3,\"pow_difficulty\":18}\n");

  // One row per switch: the request, then the setting key and audit action it must produce. The
  // worker, edge and storage actions are their key with "platform." in front; the other two keys
  // already start that way and serve as the action unchanged.
  struct Case {
    const char* path;
    const char* body;
    const char* key;
    // The second case sends an extra field, "other", and expects only enabled to be stored.
    const char* stored;
    const char* action;
  } cases[] = {
      {"/v1/platform/public-signup", R"({"enabled":false})", "platform.public_signup", R"({"enabled":false})",
       "platform.public_signup"},
      {"/v1/platform/require-email-verification", R"({"enabled":false,"other":1})",
       "platform.require_email_verification", R"({"enabled":false})", "platform.require_email_verification"},
      {"/v1/platform/workers/local", R"({"enabled":false})", "worker.local_enabled", R"({"enabled":false})",
       "platform.worker.local_enabled"},
      {"/v1/platform/edges/local", R"({"enabled":false})", "edge.local_enabled", R"({"enabled":false})",
       "platform.edge.local_enabled"},
      {"/v1/platform/storage/parent-writes", R"({"enabled":false})", "storage.parent_writes", R"({"enabled":false})",
       "platform.storage.parent_writes"},
  };
  for (const auto& c : cases) {
    auto r = op_->call("PUT", c.path, c.body);
    EXPECT_EQ(r.body, "{\"status\":\"saved\"}\n") << c.path;
    EXPECT_EQ(platformtest::One(db_, std::string("SELECT value FROM platform_settings WHERE key = '") + c.key + "'"),
              c.stored);
    // These switches belong to no tenant or user, so the target is empty where other tests pass an
    // id.
    EXPECT_EQ(Audited(c.action, ""), 1) << c.action;
    // The row records the value the switch was set to.
    EXPECT_EQ(
        platformtest::One(db_, std::string("SELECT metadata->>'enabled' FROM platform_audit_events WHERE action = '") +
                                   c.action + "'"),
        "false")
        << c.action;
    EXPECT_EQ(op_->call("GET", c.path).json.get("enabled")->as_bool(), false) << c.path;
  }
  EXPECT_EQ(op_->call("GET", "/v1/platform/public-signup").body,
            "{\"enabled\":false,\"overridden\":true,\"env_default\":true}\n");
  EXPECT_EQ(op_->call("PUT", "/v1/platform/workers/local", "{nope").err(), "invalid body");
  // A write needs the CSRF header.
  EXPECT_EQ(api_->call("PUT", "/v1/platform/workers/local", "{}", {{"Cookie", "vl_platform=" + op_->token()}}).status,
            403);
}

// `{}` once turned a switch off: a body that does not say which way is
// refused, and the setting stays as it was.
TEST_F(Switches, ABodyWithoutEnabledChangesNothing) {
  // The row count of 0 at the end holds only if the table starts empty.
  ASSERT_TRUE(db_->Admin("DELETE FROM platform_settings"));
  for (const char* p :
       {"/v1/platform/maintenance", "/v1/platform/public-signup", "/v1/platform/require-email-verification",
        "/v1/platform/workers/local", "/v1/platform/edges/local", "/v1/platform/storage/parent-writes"})
    for (const char* body : {"{}", R"({"enabled":null})", R"({"message":"back soon"})"}) {
      auto r = op_->call("PUT", p, body);
      EXPECT_EQ(r.status, 400) << p << " " << body;
      EXPECT_EQ(r.err(), "enabled is required") << p << " " << body;
    }
  EXPECT_EQ(platformtest::One(db_, "SELECT count(*) FROM platform_settings"), "0");
  // A value of the wrong type is told apart from a missing one: "yes" gives "invalid body", null
  // gives "enabled is required".
  EXPECT_EQ(op_->call("PUT", "/v1/platform/workers/local", R"({"enabled":"yes"})").err(), "invalid body");
  EXPECT_EQ(op_->call("GET", "/v1/platform/workers/local").body, "{\"enabled\":true}\n");
}

TEST_F(Switches, StoreSettingsBoundsAndUnreadableValues) {
  // The first case sits on both bounds, lowest ratio and highest difficulty. The next two each go
  // one step outside one bound, and the last leaves out a field.
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {R"({"abuse_ratio":1,"pow_difficulty":28})", 200},
      {R"({"abuse_ratio":0,"pow_difficulty":18})", 400},
      {R"({"abuse_ratio":3,"pow_difficulty":29})", 400},
      {R"({"abuse_ratio":3})", 400},
  };
  // The accepted write comes first, so the read after the loop, still 1 and 28, shows that the
  // three refused ones changed nothing.
  for (const auto& c : cases) {
    auto r = op_->call("PUT", "/v1/platform/store/settings", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.err(), "abuse_ratio>=1, pow_difficulty 1..28");
    }
  }
  EXPECT_EQ(op_->call("GET", "/v1/platform/store/settings").body, "{\"abuse_ratio\":1,\"pow_difficulty\":28}\n");
  // The rows exist because of the accepted write above. One now holds a string, the other a number
  // below its bound, and each setting falls back to its default, 18 and 3, instead of failing the
  // read.
  ASSERT_TRUE(db_->Admin("UPDATE platform_settings SET value = '\"x\"' WHERE key = 'store.pow_difficulty'"));
  ASSERT_TRUE(db_->Admin("UPDATE platform_settings SET value = '0' WHERE key = 'store.abuse_ratio'"));
  EXPECT_EQ(op_->call("GET", "/v1/platform/store/settings").body, "{\"abuse_ratio\":3,\"pow_difficulty\":18}\n");
}

TEST_F(Switches, MaintenanceReachesTenantRequestsAtOnce) {
  // The last check joins every maintenance row into one string, so older rows would make it longer
  // than "true,false".
  ASSERT_TRUE(db_->Admin("DELETE FROM platform_audit_events WHERE action = 'platform.maintenance'"));
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  // Shows that the token works beforehand, so the 503 that follows comes from the switch.
  auto before = api_->call("GET", "/v1/assets", "", {{"Authorization", "Bearer " + t->member}});
  EXPECT_EQ(before.status, 200) << before.body;
  ASSERT_EQ(op_->call("PUT", "/v1/platform/maintenance", R"({"enabled":true})").status, 200);
  auto during = api_->call("GET", "/v1/assets", "", {{"Authorization", "Bearer " + t->member}});
  EXPECT_EQ(during.status, 503);
  // No message was given, so the tenant gets a stock sentence, while the operator's read below
  // shows the empty message as stored.
  EXPECT_EQ(during.body, "{\"error\":\"maintenance\",\"message\":\"the platform is undergoing maintenance\"}\n");
  EXPECT_EQ(op_->call("GET", "/v1/platform/maintenance").body, "{\"enabled\":true,\"message\":\"\"}\n");
  // The message is kept even when the switch goes off. This write also reopens the server for the
  // tests that follow.
  ASSERT_EQ(op_->call("PUT", "/v1/platform/maintenance", R"({"enabled":false,"message":"back soon"})").status, 200);
  EXPECT_EQ(api_->call("GET", "/v1/assets", "", {{"Authorization", "Bearer " + t->member}}).status, 200);
  EXPECT_EQ(op_->call("GET", "/v1/platform/maintenance").body, "{\"enabled\":false,\"message\":\"back soon\"}\n");
  // Each audit row says which way the switch went.
  EXPECT_EQ(
      platformtest::One(db_,
                        "SELECT string_agg(metadata->>'enabled', ',' ORDER BY created_at) FROM platform_audit_events "
                        "WHERE action = 'platform.maintenance'"),
      "true,false");
}

// Behind a load balancer: the switch made through one API process closes
// another at once, though that one had just read the state and cached it.
TEST_F(Switches, MaintenanceReachesAnotherAPIProcessAtOnce) {
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  // A second server on the same database. The switch is set through op_, while the tenant's
  // requests go to this one.
  testproc::ApiProc other(db_, platformtest::TmpDir("api-other"), {{"VOSTREL_ACCESS_TOKEN_TTL", "15m"}});
  ASSERT_TRUE(other.up()) << other.log();
  auto assets = [&] { return other.call("GET", "/v1/assets", "", {{"Authorization", "Bearer " + t->member}}).status; };
  // Makes the other process read the state while it is off. Without this request its first read
  // could come after the switch, and the test would pass even if a cached state were kept.
  ASSERT_EQ(assets(), 200);
  ASSERT_EQ(op_->call("PUT", "/v1/platform/maintenance", R"({"enabled":true})").status, 200);
  // Well inside the cache's 15 s.
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(3));
  // Asks once at once, then every 50 ms, about 60 times in the unscaled 3 s. The last status stays
  // in got, so a failure prints what the server really answered.
  int got = assets();
  while (got != 503 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    got = assets();
  }
  EXPECT_EQ(got, 503);
  ASSERT_EQ(op_->call("PUT", "/v1/platform/maintenance", R"({"enabled":false})").status, 200);
  // A fresh deadline, since the first wait may have used up the old one.
  until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(3));
  while ((got = assets()) != 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(got, 200);
}
