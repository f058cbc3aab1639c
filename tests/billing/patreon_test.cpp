// The Patreon client against a fake Patreon on loopback.
#include "billing/patreon.h"

#include <gtest/gtest.h>

#include <mutex>

#include "auth/codec.h"
#include "base/strings.h"
#include "testproc/tinyserver.h"

namespace vostrel::billing::patreon {
namespace {

using testproc::HttpAnswer;
using testproc::TinyServer;

const Config kCfg{"cid", "csecret", "https://app.example/v1/patreon/callback", "whsec"};

TEST(Patreon, ConfiguredAndAuthorizeURL) {
  EXPECT_TRUE(kCfg.Configured());
  // The webhook secret may be missing; the other three fields are required.
  EXPECT_TRUE((Config{"a", "b", "c", ""}).Configured());
  EXPECT_FALSE((Config{"", "b", "c", "d"}).Configured());
  EXPECT_FALSE((Config{"a", "", "c", "d"}).Configured());
  EXPECT_FALSE((Config{"a", "b", "", "d"}).Configured());
  Client c(kCfg, "https://patreon.test");
  // The query is form encoded: the space in "st 1" becomes a plus sign, and the colon and slashes
  // of the callback address become percent codes.
  EXPECT_EQ(c.AuthorizeURL("st 1"),
            "https://patreon.test/oauth2/authorize?client_id=cid&redirect_uri=https%3A%2F%2Fapp.example%2Fv1%2Fpatreon%"
            "2Fcallback&response_type=code&scope=identity+identity.memberships&state=st+1");
}

TEST(Patreon, ExchangeAndIdentity) {
  std::mutex mu;
  // The handler fills these in, and the test reads them once the client call that caused the
  // request has returned.
  std::string token_body, identity_target, auth_line;
  int token_status = 200;
  // The token path gets its own answer; any other target is recorded and answered with the
  // identity document.
  TinyServer srv([&](const std::string& target, const std::string& raw) {
    std::lock_guard lk(mu);
    if (target == "/api/oauth2/token") {
      // The body starts four bytes after the position of the blank line that ends the headers.
      token_body = raw.substr(raw.find("\r\n\r\n") + 4);
      // The two-line text lets the test check that only the first line reaches the error message.
      if (token_status != 200) return HttpAnswer(token_status, "invalid_grant\nmore detail");
      return HttpAnswer(200, R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":2678400})");
    }
    identity_target = target;
    auto a = raw.find("Authorization: ");
    auth_line = raw.substr(a, raw.find("\r\n", a) - a);
    // The reply links its parts by id: the user lists members m0 and m1, whose details sit under
    // "included". Only m1 has a tier, t5, and the title "Gold" has to be looked up in a third
    // entry.
    return HttpAnswer(200, R"({"data":{"id":"u1","relationships":{"memberships":{"data":[
        {"type":"member","id":"m0"},{"type":"member","id":"m1"}]}}},
      "included":[
        {"type":"member","id":"m0","attributes":{"patron_status":"former_patron"},
         "relationships":{"currently_entitled_tiers":{"data":[]}}},
        {"type":"member","id":"m1","attributes":{"patron_status":"active_patron"},
         "relationships":{"currently_entitled_tiers":{"data":[{"type":"tier","id":"t5"}]}}},
        {"type":"tier","id":"t5","attributes":{"title":"Gold"}}]})");
  });
  Client c(kCfg, srv.base());
  auto ctx = Context::Background();
  auto t = c.ExchangeCode(ctx, "code 1");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->access_token, "at-1");
  EXPECT_EQ(t->refresh_token, "rt-1");
  EXPECT_EQ(t->expires_in, 2678400);
  // Compared as one string, so the order of the fields counts as well as their encoding.
  EXPECT_EQ(token_body,
            "client_id=cid&client_secret=csecret&code=code+1&grant_type=authorization_code&redirect_uri=https%3A%2F%"
            "2Fapp.example%2Fv1%2Fpatreon%2Fcallback");
  // The handler holds this variable by reference, so the next request is already answered with
  // 201.
  token_status = 201;  // only 200 is a success
  EXPECT_EQ(c.ExchangeCode(ctx, "x").error().message(), "patreon: token exchange status 201: invalid_grant");

  auto m = c.FetchMembership(ctx, "at-1");
  ASSERT_TRUE(m) << m.error().message();
  // The brackets in the field names travel as %5B and %5D.
  EXPECT_EQ(identity_target,
            "/api/oauth2/v2/identity?fields%5Bmember%5D=patron_status&fields%5Btier%5D=title&include=memberships."
            "currently_entitled_tiers");
  EXPECT_EQ(auth_line, "Authorization: Bearer at-1");
  EXPECT_EQ(m->user_id, "u1");
  EXPECT_EQ(m->member_id, "m1");  // the first membership with a tier
  EXPECT_EQ(m->tier_id, "t5");
  EXPECT_EQ(m->tier_title, "Gold");
  EXPECT_EQ(m->patron_status, "active_patron");
}

// A user without memberships is a valid result with empty member fields, not an error.
TEST(Patreon, IdentityWithoutMemberships) {
  auto m = ParseIdentity(R"({"data":{"id":"u2"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_id, "u2");
  EXPECT_EQ(m->member_id, "");
  // Long text is cut at 200 characters even when it has no line break.
  EXPECT_EQ(FirstLine(std::string(500, 'x')), std::string(200, 'x'));
  EXPECT_EQ(FirstLine("a\nb"), "a");
}

TEST(Patreon, WebhookSignatureAndBody) {
  // The signature covers these exact bytes, line breaks and indentation included, so the same
  // string must be both signed and verified.
  const std::string body = R"({"data":{"id":"m1","attributes":{"patron_status":"declined_patron"},
    "relationships":{"user":{"data":{"type":"user","id":"u1"}},
    "currently_entitled_tiers":{"data":[{"type":"tier","id":"t9"}]}}},"included":[]})";
  // Builds the expected signature independently of VerifyWebhook: an MD5 HMAC is 16 bytes, hence
  // 32 hex digits. The rows below with 30 and 34 digits therefore fail on length.
  std::string hex = HexLower(auth::detail::HMAC("md5", "whsec", body));
  std::string upper = hex;
  for (char& ch : upper) ch = char(toupper(ch));
  // Letter case and surrounding white space are forgiven; a wrong length, a digit that is not
  // hexadecimal or a different secret is not.
  struct Case {
    std::string secret, sig;
    bool ok;
  } cases[] = {
      {"whsec", hex, true},
      {"whsec", upper, true},
      {"whsec", "  " + hex + "\n", true},
      {"whsec", hex.substr(0, 30), false},
      {"whsec", hex + "00", false},
      {"whsec", "", false},
      {"", hex, false},
      {"other", hex, false},
      {"whsec", "zz" + hex.substr(2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyWebhook(c.secret, body, c.sig), c.ok) << c.secret << " " << c.sig;

  // Here "data" is the member and the user hangs below it, the reverse of the identity reply, so
  // the two parsers read the ids from different places.
  auto m = ParseWebhookMembership(body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->user_id, "u1");
  EXPECT_EQ(m->member_id, "m1");
  EXPECT_EQ(m->tier_id, "t9");
  EXPECT_EQ(m->tier_title, "");  // not among included
  EXPECT_EQ(m->patron_status, "declined_patron");
  // Broken JSON must give an error, not an empty membership.
  EXPECT_FALSE(ParseWebhookMembership("{"));
}

}  // namespace
}  // namespace vostrel::billing::patreon
