// The audit trails and the communications log through the real server, and a
// WhatsApp message sent by hand through a fake gateway.
#include <mutex>

#include "e2e/operator/platform_fixture.h"
#include "testproc/tinyserver.h"

using namespace vostrel;
using platformtest::Count;
using platformtest::One;
using platformtest::PlatformAPI;
using wire::Json;

namespace {
// The gateway: answers with the status the test sets, keeps the request bodies.
struct FakeGateway {
  // Held by the handler and by the test body whenever either touches status or bodies.
  std::mutex mu;
  int status = 200;
  std::vector<std::string> bodies;
  // Declared last so that it is destroyed first: members go in reverse order, and the handler uses
  // mu, status and bodies through this.
  testproc::TinyServer srv{[this](const std::string& target, const std::string& raw) {
    std::lock_guard lk(mu);
    // raw is the whole request; the body starts four characters on, after the blank line that ends
    // the headers.
    if (target == "/api/v1/message/send") bodies.push_back(raw.substr(raw.find("\r\n\r\n") + 4));
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  }};
};
}  // namespace

class AuditComms : public PlatformAPI {
 protected:
  static void SetUpTestSuite() {
    // The gateway has to exist before the API program starts, because its address goes into that
    // program's environment.
    gw_ = new FakeGateway();
    StartAPI({{"VOSTREL_WHATSAPP_API_KEY", "test-key"},
              {"VOSTREL_WHATSAPP_BASE_URL", gw_->srv.base()},
              {"VOSTREL_WHATSAPP_ALLOW_LOOPBACK", "true"}});
  }
  static void TearDownTestSuite() {
    // Stops the API program before its gateway is freed.
    PlatformAPI::TearDownTestSuite();
    delete gw_;
  }
  // Shared by the suite and never reset: recorded bodies and the chosen status carry over from one
  // test to the next.
  static inline FakeGateway* gw_ = nullptr;
};

TEST_F(AuditComms, TenantEventsFiltersAndThePurge) {
  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  std::string tid = t->id.String();
  // Two fresh rows and one ten days old: the action filter must drop team.invite, and the purge
  // must take just the old row.
  ASSERT_TRUE(
      db_->Admin("INSERT INTO audit_events (tenant_id, action, target, metadata, created_at) VALUES "
                 "('" +
                 tid +
                 "', 'auth.login', 'a', '{\"k\":1}', now()), "
                 "('" +
                 tid +
                 "', 'team.invite', 'b', 'null', now()), "
                 "('" +
                 tid + "', 'auth.LOGIN_failed', 'c', '{}', now() - interval '10 days')"));
  // "Login" matches auth.login and auth.LOGIN_failed, so the filter looks for a substring and
  // ignores case. The malformed actor neither fails the request nor empties the result.
  auto login = op_->call("GET", "/v1/platform/audit?tenant=" + tid + "&action=Login&actor=not-a-uuid");
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(login.json.get("events")->items().size(), 2u);
  const auto& e = login.json.get("events")->items()[0];
  EXPECT_EQ(e.get("tenant_id")->as_string(), tid);
  EXPECT_FALSE(e.get("actor_id"));
  EXPECT_EQ(e.get("metadata")->get("k")->as_int(), 1);
  EXPECT_EQ(op_->call("GET", "/v1/platform/audit?tenant=" + Uuid::New().String()).json.get("events")->items().size(),
            0u);

  // A missing age is refused just like 6, so a purge without a stated age deletes nothing.
  for (const char* q : {"", "?older_than_days=6"})
    EXPECT_EQ(op_->call("DELETE", std::string("/v1/platform/audit") + q).err(), "older_than_days must be at least 7");
  auto purged = op_->call("DELETE", "/v1/platform/audit?older_than_days=7");
  EXPECT_EQ(purged.body, "{\"deleted\":1}\n");
  // One row is expected after three purge requests: the two refused ones leave no audit entry.
  auto own = op_->call("GET", "/v1/platform/audit/own?action=PURGE");
  ASSERT_EQ(own.json.get("events")->items().size(), 1u) << own.body;
  const auto& p = own.json.get("events")->items()[0];
  EXPECT_EQ(p.get("metadata")->Dump(), "{\"deleted\":1,\"older_than_days\":7}");
  EXPECT_EQ(p.get("admin_email")->as_string(), op_email_);
  EXPECT_EQ(p.get("actor_email")->as_string(), op_email_);
}

TEST_F(AuditComms, ManualWhatsAppIsSentLoggedAndAudited) {
  EXPECT_EQ(op_->call("POST", "/v1/platform/comms/whatsapp", R"({"to":"+4912345","message":"   "})").err(),
            "to and message are required");
  auto sent = op_->call("POST", "/v1/platform/comms/whatsapp", R"({"to":" +4912345 ","message":"Hello there"})");
  EXPECT_EQ(sent.body, "{\"status\":\"sent\"}\n");
  {
    // The lock ends with this block. Held any longer, it would block the handler during the next
    // send. One body shows that the blank message never reached the gateway.
    std::lock_guard lk(gw_->mu);
    ASSERT_EQ(gw_->bodies.size(), 1u);
    EXPECT_NE(gw_->bodies[0].find("apikey=test-key"), std::string::npos) << gw_->bodies[0];
    EXPECT_NE(gw_->bodies[0].find("message=Hello"), std::string::npos);
    gw_->status = 500;
  }
  auto failed = op_->call("POST", "/v1/platform/comms/whatsapp", R"({"to":"+4912345","message":"again"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.err(), "send failed: whatsapp: gateway returned 500");
  // One row for two sends to this number: the failed send is not audited, though the
  // communications log keeps it. The target also shows that the spaces around the first number
  // were trimmed.
  EXPECT_EQ(Audited("platform.comms.whatsapp", "+4912345"), 1);

  // %25 decodes to a single %, which neither recipient contains, yet both rows are expected: it is
  // not compared literally.
  auto log = op_->call("GET", "/v1/platform/comms?channel=whatsapp&recipient=%25");
  ASSERT_EQ(log.status, 200) << log.body;
  ASSERT_EQ(log.json.get("comms")->items().size(), 2u);
  const auto& newest = log.json.get("comms")->items()[0];
  EXPECT_EQ(newest.get("status")->as_string(), "failed");
  EXPECT_EQ(newest.get("purpose")->as_string(), "manual");
  EXPECT_FALSE(newest.get("tenant_id"));
  // Unlike the audit action filter, the channel must match in case.
  EXPECT_EQ(op_->call("GET", "/v1/platform/comms?channel=WhatsApp").json.get("comms")->items().size(), 0u);
}
