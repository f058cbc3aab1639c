// The support conversation through the running API: tenant and operator
// sides, read receipts, limits and the per-tenant send rate.
#include "e2e/apimisc/api_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_apimisc_support_test {

using namespace vostrel;
using namespace vostrel::apitest;
using apitest::Reply;

// Follows one conversation from the first message to the operator's reply. Reading changes state
// here: listing messages marks them as read for the side that lists, so the unread checks depend
// on the order of the requests.
TEST(SupportApi, ConversationBetweenTenantAndOperator) {
  APIMISC_SETUP();
  Uuid t = fx.Tenant("Support Co");
  auto owner = fx.User(t, "owner");
  auto viewer = fx.User(t, "viewer");
  Uuid op_id;
  std::string op = fx.Operator(op_id);

  EXPECT_EQ(api.Get("/v1/support/messages").status, 401);
  // The tenant is new, so its conversation is empty, and that must be an empty array, not null.
  auto empty = api.Get("/v1/support/messages", owner.token);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.raw, "{\"messages\":[]}\n");

  // Outer white space goes, inner line breaks stay; the send answer carries no author names.
  auto sent = api.Post("/v1/support/messages", owner.token, {{"body", " \n hello\nthere \r\n"}});
  ASSERT_EQ(sent.status, 201) << sent.raw;
  EXPECT_EQ(sent.body["body"], "hello\nthere");
  EXPECT_EQ(sent.body["sender"], "tenant");
  EXPECT_EQ(sent.body["author_email"], "");
  EXPECT_EQ(sent.body["author_name"], "");
  EXPECT_EQ(sent.body["author_id"], owner.user.String());
  // 36 is the length of a UUID in text form with its hyphens.
  EXPECT_EQ(sent.body["id"].get<std::string>().size(), 36u);
  // The tenant audit log records the message with its author and no metadata.
  EXPECT_EQ(fx.Scalar("SELECT tenant_id::text || '|' || actor_id::text || '|' || metadata::text FROM audit_events "
                      "WHERE action = 'support.message' AND target = '" +
                      sent.body["id"].get<std::string>() + "'"),
            t.String() + "|" + owner.user.String() + "|null");

  // A viewer writes too.
  auto v = api.Post("/v1/support/messages", viewer.token, {{"body", "from the viewer"}});
  EXPECT_EQ(v.status, 201) << v.raw;

  // The conversation belongs to the tenant, not to one user: the viewer also gets the owner's
  // message. Entries come oldest first, and here the author's email and name are filled in.
  auto list = api.Get("/v1/support/messages", viewer.token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["messages"].size(), 2u);
  EXPECT_EQ(list.body["messages"][0]["author_email"], owner.email);
  EXPECT_EQ(list.body["messages"][0]["author_name"], owner.name);
  EXPECT_EQ(list.body["messages"][1]["body"], "from the viewer");

  // The operator's thread list shows the tenant's unread messages and the newest text.
  auto find_thread = [&](const Reply& r) -> json {
    for (auto& th : r.body["threads"])
      if (th["tenant_id"] == t.String()) return th;
    return json();
  };
  auto threads = api.Get("/v1/platform/support", op);
  ASSERT_EQ(threads.status, 200) << threads.raw;
  auto th = find_thread(threads);
  ASSERT_TRUE(th.is_object()) << threads.raw;
  EXPECT_EQ(th["tenant_name"], "Support Co");
  EXPECT_EQ(th["total"], 2);
  // Both messages count as unread because the operator has not opened the thread; fetching the
  // thread list alone marks nothing.
  EXPECT_EQ(th["unread_for_admin"], 2);
  EXPECT_EQ(th["last_body"], "from the viewer");
  EXPECT_TRUE(th.contains("tenant_slug") && th.contains("last_at"));

  auto thread = api.Get("/v1/platform/support/" + t.String(), op);
  ASSERT_EQ(thread.status, 200);
  EXPECT_EQ(thread.body["messages"].size(), 2u);
  // Opening the thread just before marked both messages as read for the operator.
  EXPECT_EQ(find_thread(api.Get("/v1/platform/support", op))["unread_for_admin"], 0);

  // The operator's reply is unread for the tenant until the tenant lists the conversation.
  auto reply = api.Post("/v1/platform/support/" + t.String(), op, {{"body", "  we are on it  "}});
  ASSERT_EQ(reply.status, 201) << reply.raw;
  EXPECT_EQ(reply.body["sender"], "admin");
  EXPECT_EQ(reply.body["body"], "we are on it");
  EXPECT_EQ(reply.body["author_id"], op_id.String());
  // Has to be asked before the tenant lists the messages, since that listing resets the count to 0
  // as checked below.
  EXPECT_EQ(api.Get("/v1/support/unread", owner.token).raw, "{\"unread\":1}\n");
  auto after = api.Get("/v1/support/messages", owner.token);
  ASSERT_EQ(after.body["messages"].size(), 3u);
  EXPECT_EQ(after.body["messages"][2]["author_email"], "");  // an operator names no user
  EXPECT_EQ(api.Get("/v1/support/unread", owner.token).raw, "{\"unread\":0}\n");

  // The reply is in the operator audit log with the tenant in its metadata.
  EXPECT_EQ(fx.Scalar("SELECT metadata->>'tenant_id' FROM platform_audit_events WHERE action = "
                      "'platform.support.reply' AND target = '" +
                      reply.body["id"].get<std::string>() + "' AND admin_id = '" + op_id.String() + "'"),
            t.String());
}

// Sends the same bodies from both sides, because tenant and operator must follow the same limits,
// then covers oversized requests, unknown tenants and tokens of the wrong kind.
TEST(SupportApi, RefusesBadMessagesAndUnknownTenants) {
  APIMISC_SETUP();
  Uuid t = fx.Tenant("Limits Co");
  auto owner = fx.User(t, "owner");
  Uuid op_id;
  std::string op = fx.Operator(op_id);

  // The body is raw text and not json, so that malformed and empty requests fit in the same table.
  struct Case {
    std::string body;
    int status;
  };
  // 2001 characters of two bytes each make 4002 bytes. The message is refused although it has far
  // fewer than 4000 characters, so the limit counts bytes.
  std::string two_byte;
  for (int i = 0; i < 2001; ++i) two_byte += "\xc3\xa9";
  std::vector<Case> cases = {
      {json{{"body", "   \n\t "}}.dump(), 400},
      {json{{"body", std::string(4001, 'a')}}.dump(), 400},
      {json{{"body", two_byte}}.dump(), 400},
      {json{{"body", std::string(4000, 'a')}}.dump(), 201},
      {"{\"body\": 5}", 400},
      {"not json", 400},
      {"", 400},
  };
  for (auto& c : cases) {
    for (auto side : {std::string("tenant"), std::string("operator")}) {
      auto r = side == "tenant" ? api.Do("POST", "/v1/support/messages", owner.token, c.body)
                                : api.Do("POST", "/v1/platform/support/" + t.String(), op, c.body);
      EXPECT_EQ(r.status, c.status) << side << ": " << c.body.substr(0, 40);
      if (c.status == 400) {
        // Picks the expected message from the text: dump() output with a string body starts with
        // {"body":" and fails on length. The number 5, the plain text and the empty request lack
        // that prefix and fail while decoding.
        bool decodes = c.body.rfind("{\"body\":\"", 0) == 0;
        EXPECT_EQ(r.error(), decodes ? "message required (1-4000 chars)" : "invalid body") << c.body.substr(0, 40);
      }
    }
  }
  // A body over the 64 KiB cap is not read.
  auto big =
      api.Do("POST", "/v1/support/messages", owner.token, "{\"body\":\"a\",\"x\":\"" + std::string(70000, 'x') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.error(), "invalid body");

  // A well-formed id without a tenant: sending to it fails with 500, while reading it gives an
  // empty list and no error.
  Uuid nobody = Uuid::New();
  auto r = api.Post("/v1/platform/support/" + nobody.String(), op, {{"body", "hi"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "send failed");
  EXPECT_EQ(api.Get("/v1/platform/support/" + nobody.String(), op).raw, "{\"messages\":[]}\n");
  // The body is valid, so the malformed id is the only reason to refuse, for reading and for
  // writing.
  for (auto method : {"GET", "POST"}) {
    auto bad = api.Do(method, "/v1/platform/support/not-a-uuid", op, "{\"body\":\"x\"}");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "invalid tenant id");
  }
  // The operator routes want an operator token, not a tenant one.
  EXPECT_EQ(api.Get("/v1/platform/support", owner.token).status, 401);
  EXPECT_EQ(api.Get("/v1/support/messages", op).status, 401);
}

// Fills the tenant's window with exactly 20 accepted messages, checks that the next one is
// refused, then shows that neither the operator nor another tenant is held back.
TEST(SupportApi, TenantSendingIsRateLimitedOperatorIsNot) {
  APIMISC_SETUP();
  Uuid t = fx.Tenant("Chatty Co");
  auto owner = fx.User(t, "owner");
  auto member = fx.User(t, "member");
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  // Refused messages do not count against the window.
  EXPECT_EQ(api.Post("/v1/support/messages", owner.token, {{"body", " "}}).status, 400);
  // Member and owner take turns and send ten each. The 21st message is refused although neither
  // user sent more than ten, so the limit is shared by the tenant.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(api.Post("/v1/support/messages", i % 2 ? owner.token : member.token, {{"body", "m" + std::to_string(i)}})
                  .status,
              201)
        << i;
  auto r = api.Post("/v1/support/messages", member.token, {{"body", "one too many"}});
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.error(), "too many messages, try again later");
  EXPECT_EQ(r.headers.Get("Retry-After"), "60");
  // 25 replies go beyond the tenant's limit of 20, in the same conversation.
  for (int i = 0; i < 25; ++i)
    ASSERT_EQ(api.Post("/v1/platform/support/" + t.String(), op, {{"body", "r"}}).status, 201) << i;
  // Another tenant has its own window.
  auto other = fx.User(fx.Tenant("Quiet Co"), "owner");
  EXPECT_EQ(api.Post("/v1/support/messages", other.token, {{"body", "hello"}}).status, 201);
}

// Fills a thread with one message more than a listing returns, then checks that read marks and
// thread totals cover all rows and not just the listed ones.
TEST(SupportApi, ListingsHoldTheOldest500) {
  APIMISC_SETUP();
  Uuid t = fx.Tenant("Long Thread Co");
  auto owner = fx.User(t, "owner");
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  // Written straight to the table, because the send limit would stop 501 requests. Odd numbers
  // come from the tenant and even ones from the operator, each read by its own side only. The
  // times start an hour ago and are one second apart, so the order is clear and the last one, 501
  // seconds on, is still in the past.
  fx.Admin(
      "INSERT INTO support_messages (tenant_id, sender, body, read_by_admin, read_by_tenant, created_at) "
      "SELECT '" +
      t.String() +
      "', CASE WHEN g % 2 = 0 THEN 'admin' ELSE 'tenant' END, 'msg ' || g, "
      "g % 2 = 0, g % 2 = 1, now() - interval '1 hour' + g * interval '1 second' FROM generate_series(1, 501) g");
  auto tl = api.Get("/v1/support/messages", owner.token);
  ASSERT_EQ(tl.status, 200);
  ASSERT_EQ(tl.body["messages"].size(), 500u);
  EXPECT_EQ(tl.body["messages"][0]["body"], "msg 1");
  EXPECT_EQ(tl.body["messages"][499]["body"], "msg 500");
  // Marking covers the unlisted newest message too.
  EXPECT_EQ(api.Get("/v1/support/unread", owner.token).body["unread"], 0);
  // Message 501 is odd, so it comes from the tenant and starts unread for the operator. This
  // listing leaves it out as well, yet unread_for_admin must be 0 below.
  auto ol = api.Get("/v1/platform/support/" + t.String(), op);
  EXPECT_EQ(ol.body["messages"].size(), 500u);
  auto threads = api.Get("/v1/platform/support", op);
  // Without this flag the loop would pass silently if the tenant's thread were missing.
  bool seen = false;
  for (auto& th : threads.body["threads"]) {
    if (th["tenant_id"] != t.String()) continue;
    // The preview and the total come from the whole thread: message 501 is shown here although no
    // listing returned it.
    EXPECT_EQ(th["last_body"], "msg 501");
    EXPECT_EQ(th["total"], 501);
    EXPECT_EQ(th["unread_for_admin"], 0);
    seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace e2e_apimisc_support_test
