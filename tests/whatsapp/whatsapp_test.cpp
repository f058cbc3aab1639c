/*
 * Sends messages to a loopback gateway that keeps the last target and form body, then checks the
 * encoding and the error texts. The gateway answers with the current value of status, so each
 * change must come before the send it is meant for.
 */
#include "whatsapp/whatsapp.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testproc/tinyserver.h"

using namespace vostrel;
using testproc::HttpAnswer;
using testproc::TinyServer;

TEST(WhatsApp, FormAndStatuses) {
  std::mutex mu;
  std::string last;
  int status = 201;
  TinyServer gw([&](const std::string& target, const std::string& raw) {
    std::lock_guard lk(mu);
    last = target + "\n" + raw.substr(raw.find("\r\n\r\n") + 4);
    if (status == 302) return HttpAnswer(302, "", "Location: http://10.0.0.1/x\r\n");
    return HttpAnswer(status, "{}");
  });
  auto ctx = Context::Background();
  auto s = whatsapp::NewForTest({"key 1", "", "http://127.0.0.1:" + std::to_string(gw.port())}, true);
  ASSERT_TRUE(s->Configured());
  ASSERT_TRUE(s->Send(ctx, "6281234567", "hello world & more").has_value());
  // A space becomes "+" and "&" becomes "%26". The empty second setting leaves out "from", which
  // the next sender includes.
  EXPECT_EQ(last, "/api/v1/message/send\napikey=key+1&message=hello+world+%26+more&to=6281234567");

  auto withdev = whatsapp::NewForTest({"k", "dev", "http://127.0.0.1:" + std::to_string(gw.port())}, true);
  ASSERT_TRUE(withdev->Send(ctx, "1", "m").has_value());
  EXPECT_EQ(last, "/api/v1/message/send\napikey=k&from=dev&message=m&to=1");

  EXPECT_EQ(s->Send(ctx, "  ", "m").error().message(), "whatsapp: empty recipient");
  status = 500;
  EXPECT_EQ(s->Send(ctx, "1", "m").error().message(), "whatsapp: gateway returned 500");
  // The redirect points to a private address, so the send must fail on following it, although the
  // loopback gateway itself was reachable.
  status = 302;
  auto r = s->Send(ctx, "1", "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("whatsapp: send: safehttp: destination address is not permitted", 0), 0u)
      << r.error().message();

  // A key of spaces counts as unset, and sending then succeeds without a gateway.
  auto noop = whatsapp::New({"   ", "", ""});
  EXPECT_FALSE(noop->Configured());
  EXPECT_TRUE(noop->Send(ctx, "1", "m").has_value());
}
