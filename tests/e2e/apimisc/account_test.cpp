// The tenant's embed access list and custom domain through the running API.
#include "e2e/apimisc/api_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_apimisc_account_test {

using namespace vostrel;
using namespace vostrel::apitest;
using apitest::Api;
using apitest::Reply;

namespace {
Reply put_embed(const Api& api, const std::string& token, const json& body) {
  return api.Do("PUT", "/v1/account/embed", token, body.dump());
}
}  // namespace

// Writes go through one role and are read back through another, or from the database, so a value
// merely echoed by the PUT would not pass. The steps share one tenant, and each PUT replaces the
// list left by the one before.
TEST(EmbedAccessApi, StoresTheNormalisedListAndGuardsWrites) {
  APIMISC_SETUP();
  Uuid t = fx.Tenant("Embed Co");
  auto owner = fx.User(t, "owner");
  auto member = fx.User(t, "member");
  auto viewer = fx.User(t, "viewer");

  // A new tenant starts enabled with an empty list, and the lowest role used here may read it.
  // This must run before the first PUT. Comparing the raw text also pins the key order and the
  // final newline.
  EXPECT_EQ(api.Get("/v1/account/embed", viewer.token).raw, "{\"embed_enabled\":true,\"embed_domains\":\"\"}\n");

  struct Case {
    std::string sent, stored;
  };
  std::vector<Case> cases = {
      {"HTTPS://Sub.Example.COM/videos/page?x=1", "sub.example.com"},
      {"a.com,b.com\r\n\r\n\nc.com,,\r", "a.com\nb.com\nc.com"},
      {"  one.com two.com  \n*.wild.com\nhost.com:8080\n//evil.com\nhttp://https://x.org",
       "one.com two.com\n*.wild.com\nhost.com:8080\nhttps:"},
      {" , \n\r\n ,, ", ""},
      {"http://dup.com\ndup.com", "dup.com\ndup.com"},
  };
  for (auto& c : cases) {
    auto r = put_embed(api, member.token, {{"embed_enabled", true}, {"embed_domains", c.sent}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["embed_domains"], c.stored) << c.sent;
    EXPECT_EQ(r.body["embed_enabled"], true);
    auto g = api.Get("/v1/account/embed", owner.token);
    EXPECT_EQ(g.body["embed_domains"], c.stored);
  }
  // The 8000-byte cap counts the text as sent.
  auto long_ok = put_embed(api, owner.token, {{"embed_enabled", true}, {"embed_domains", std::string(8000, ',')}});
  EXPECT_EQ(long_ok.status, 200);
  // 8000 commas are accepted yet store nothing. The 8001 spaces below would also reduce to
  // nothing, so their refusal shows that the length is checked before normalising.
  EXPECT_EQ(long_ok.body["embed_domains"], "");
  auto too_long = put_embed(api, owner.token, {{"embed_enabled", true}, {"embed_domains", std::string(8001, ' ')}});
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.error(), "domain list too long");

  // A missing switch counts as off.
  auto off = put_embed(api, owner.token, {{"embed_domains", "site.com"}});
  EXPECT_EQ(off.raw, "{\"embed_enabled\":false,\"embed_domains\":\"site.com\"}\n");
  EXPECT_EQ(
      fx.Scalar("SELECT embed_enabled::text || '|' || embed_domains FROM tenants WHERE id = '" + t.String() + "'"),
      "false|site.com");
  // The audit row records the switch but not the domain list. Earlier PUTs in this test use the
  // same action, hence the newest row for this tenant.
  EXPECT_EQ(fx.Scalar("SELECT metadata::text FROM audit_events WHERE action = 'account.embed' AND tenant_id = '" +
                      t.String() + "' ORDER BY created_at DESC LIMIT 1"),
            "{\"enabled\": false}");

  // A switch of the wrong type is an error, unlike a missing one, which is stored as false.
  auto bad = api.Do("PUT", "/v1/account/embed", owner.token, "{\"embed_enabled\":\"yes\"}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid body");
  auto refused = put_embed(api, viewer.token, {{"embed_enabled", true}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "insufficient role");
  EXPECT_EQ(api.Get("/v1/account/embed").status, 401);

  // Cookie sessions need the CSRF header on writes.
  auto csrf = api.Do("PUT", "/v1/account/embed", "", "{}", {{"Cookie", "vl_access=" + owner.token}});
  EXPECT_EQ(csrf.status, 403);
  EXPECT_EQ(csrf.error(), "csrf cookie missing");
  // The write passes once the vl_csrf cookie and the X-CSRF-Token header carry the same value.
  auto with_csrf = api.Do("PUT", "/v1/account/embed", "", "{\"embed_enabled\":true}",
                          {{"Cookie", "vl_access=" + owner.token + "; vl_csrf=abc"}, {"X-CSRF-Token", "abc"}});
  EXPECT_EQ(with_csrf.status, 200) << with_csrf.raw;
}

namespace {
// An empty method leaves the key out of the body altogether, so the API's own default applies.
Reply post_domain(const Api& api, const std::string& token, const std::string& domain, const std::string& method = "") {
  json b = {{"domain", domain}};
  if (!method.empty()) b["method"] = method;
  return api.Post("/v1/account/domain", token, b);
}
// Must run before a tenant's first domain call, which otherwise gets 403
// custom_domain_not_enabled. The ASSERT leaves only this helper, so after a failure the calling
// test still runs on.
void enable_domains(Fixture& fx, const Uuid& t) {
  auto st = fx.Store().queries.SetTenantCapabilities(Context::Background(),
                                                     {t, store::RawJSON{"{\"custom_domain\": true, \"store\": true}"}});
  ASSERT_TRUE(st.has_value());
}
// Accepts the URL-safe alphabet without "=" padding. An empty string passes too, so callers check
// the length as well. The cast matters because isalnum is undefined for negative char values.
bool base64url(const std::string& s) {
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}
}  // namespace

TEST(CustomDomainApi, RegistersChecksAndRestartsVerification) {
  APIMISC_SETUP();
  Uuid t = fx.Tenant("Domain Co");
  enable_domains(fx, t);
  auto owner = fx.User(t, "owner");
  auto member = fx.User(t, "member");
  Uuid op_id;
  std::string op = fx.Operator(op_id);

  EXPECT_EQ(api.Get("/v1/account/domain", member.token).raw, "{\"domain\":null}\n");
  // Deleting when nothing is registered gives the same answer as a real removal.
  EXPECT_EQ(api.Do("DELETE", "/v1/account/domain", owner.token).raw, "{\"status\":\"removed\"}\n");

  const std::string bad_msg = "enter a valid domain (e.g. video.example.com)";
  std::string long_label(64, 'a');
  // 253 bytes pass, 254 do not.
  std::string at_limit =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253. Adding one "d" makes the last label 62 long, still within
  // 63, so only the total length can refuse too_long.
  ASSERT_EQ(at_limit.size(), 253u);
  std::string too_long = at_limit + "d";
  // The final dot is dropped only when it is the very last byte: "video.example.org. " is refused
  // for the space after it, and of two dots only one would go.
  std::vector<std::string> refused = {
      "localhost", "example.c0m", "example.co-",  long_label + ".com",   "-abc.com",
      "abc-.com",  "a_b.com",     too_long,       "video.example.org. ", "video.example.org..",
      "",          "   ",         "exa mple.com", "http://x.com"};
  for (auto& d : refused) {
    auto r = post_domain(api, owner.token, d);
    EXPECT_EQ(r.status, 400) << d;
    EXPECT_EQ(r.error(), bad_msg) << d;
  }
  // The last label is bounded only by the total length.
  auto long_tld = post_domain(api, owner.token, "x." + std::string(70, 'z'));
  EXPECT_EQ(long_tld.status, 200) << long_tld.raw;
  EXPECT_EQ(post_domain(api, owner.token, at_limit).status, 200);

  // Upper case, outer spaces and one final dot are normalised away; odd methods become cname.
  auto r = post_domain(api, owner.token, "  Video.Example.ORG.", "NAMESERVERS");
  ASSERT_EQ(r.status, 200) << r.raw;
  auto d = r.body["domain"];
  EXPECT_EQ(d["domain"], "video.example.org");
  EXPECT_EQ(d["method"], "cname");
  EXPECT_EQ(d["status"], "pending");
  EXPECT_EQ(d["cname_target"], "app.vostrel.test:8443");
  // The answer carries only the instructions for the chosen method: cname_target here, nameservers
  // after the second registration below.
  EXPECT_FALSE(d.contains("nameservers"));
  EXPECT_EQ(d["verify_txt_name"], "_vostrel.video.example.org");
  std::string token1 = d["verify_txt_value"];
  EXPECT_EQ(token1.size(), 32u);
  EXPECT_TRUE(base64url(token1)) << token1;
  EXPECT_FALSE(d.contains("id"));
  std::string created = d["created_at"];
  // The audit row holds the normalised name and the method actually used, not the text that was
  // sent.
  EXPECT_EQ(fx.Scalar("SELECT target || '|' || (metadata->>'method') || '|' || actor_id::text FROM audit_events WHERE "
                      "action = 'account.custom_domain' AND tenant_id = '" +
                      t.String() + "' ORDER BY created_at DESC LIMIT 1"),
            "video.example.org|cname|" + owner.user.String());

  // The operator sees it, without DNS instructions, and moves it on.
  auto list = api.Get("/v1/platform/domains", op);
  ASSERT_EQ(list.status, 200);
  // The operator's list spans tenants, so the entry is picked by tenant id. If none matches, mine
  // stays null and the is_object check stops the test before its fields are read.
  json mine;
  for (auto& x : list.body["domains"])
    if (x["tenant_id"] == t.String()) mine = x;
  ASSERT_TRUE(mine.is_object()) << list.raw;
  EXPECT_EQ(mine["tenant_name"], "Domain Co");
  EXPECT_EQ(mine["domain"], "video.example.org");
  EXPECT_FALSE(mine.contains("verify_txt_value"));
  // The tenant's own answer leaves this id out, so the operator list is where the test gets it for
  // the status route.
  std::string id = mine["id"];
  auto st = api.Post("/v1/platform/domains/" + id + "/status", op, {{"status", "active"}});
  EXPECT_EQ(st.raw, "{\"status\":\"active\"}\n");
  EXPECT_EQ(api.Get("/v1/account/domain", member.token).body["domain"]["status"], "active");
  EXPECT_EQ(fx.Scalar("SELECT count(*) FROM platform_audit_events WHERE action = 'platform.custom_domain.status' AND "
                      "target = '" +
                      id + "'"),
            "1");

  // Posting again returns the domain to pending with a fresh token; the record keeps its birth time.
  auto again = post_domain(api, owner.token, "video.example.org", "nameservers");
  ASSERT_EQ(again.status, 200);
  auto d2 = again.body["domain"];
  EXPECT_EQ(d2["status"], "pending");
  // A new token means the TXT value handed out earlier is no longer the current one.
  EXPECT_NE(d2["verify_txt_value"], token1);
  EXPECT_EQ(d2["created_at"], created);
  // Lower-case "nameservers" is honoured where "NAMESERVERS" fell back to cname. The names are
  // ns1. and ns2. put before the same host and port that cname_target showed.
  EXPECT_EQ(d2["nameservers"], json::array({"ns1.app.vostrel.test:8443", "ns2.app.vostrel.test:8443"}));
  EXPECT_FALSE(d2.contains("cname_target"));

  // Another tenant cannot take it, whatever the letter case.
  Uuid t2 = fx.Tenant("Rival Co");
  // Without the capability the rival would be stopped with 403 and never reach the 409 conflict.
  enable_domains(fx, t2);
  auto rival = fx.User(t2, "owner");
  // The owner's domain is back to pending at this point, so an unverified claim already blocks
  // other tenants.
  auto taken = post_domain(api, rival.token, "VIDEO.example.org");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.error(), "that domain is already connected");

  // Owners only write; members read.
  for (auto method : {"POST", "DELETE"}) {
    // This tenant has the capability, so the 403 comes from the role alone; the error text tells
    // the two refusals apart.
    auto m = api.Do(method, "/v1/account/domain", member.token, "{\"domain\":\"m.example.org\"}");
    EXPECT_EQ(m.status, 403);
    EXPECT_EQ(m.error(), "insufficient role");
  }
  EXPECT_EQ(api.Do("DELETE", "/v1/account/domain", owner.token).raw, "{\"status\":\"removed\"}\n");
  EXPECT_EQ(api.Get("/v1/account/domain", owner.token).raw, "{\"domain\":null}\n");
  // Removal frees the name: the rival refused above can now register it.
  EXPECT_EQ(post_domain(api, rival.token, "video.example.org").status, 200);
}

TEST(CustomDomainApi, CapabilityGateAndOperatorStatusChecks) {
  APIMISC_SETUP();
  // An owner without enable_domains, so the role cannot be the reason for the refusals. Even GET
  // is refused here, rather than answering with a null domain.
  auto plain = fx.User(fx.Tenant("No Domains Co"), "owner");
  for (auto method : {"GET", "POST", "DELETE"}) {
    auto r = api.Do(method, "/v1/account/domain", plain.token, "{\"domain\":\"a.example.org\"}");
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.error(), "custom_domain_not_enabled");
  }
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  };
  // A fresh random id matches no domain, so a 400 for it shows that the body is checked before the
  // lookup.
  std::string any = "/v1/platform/domains/" + Uuid::New().String() + "/status";
  // Status names are case-sensitive. The padded body has a valid status and fails on its size
  // alone. "verified" is an accepted status, so that request gets as far as the lookup and its
  // 404.
  std::vector<Case> cases = {
      {any, "{\"status\":\"Active\"}", 400, "{\"error\":\"invalid status\"}\n"},
      {any, "{}", 400, "{\"error\":\"invalid status\"}\n"},
      {any, "[1]", 400, "{\"error\":\"invalid body\"}\n"},
      {any, "{\"status\":\"active\",\"pad\":\"" + std::string(17000, 'p') + "\"}", 400,
       "{\"error\":\"invalid body\"}\n"},
      {"/v1/platform/domains/nope/status", "{\"status\":\"active\"}", 400, "{\"error\":\"invalid id\"}\n"},
      {any, "{\"status\":\"verified\"}", 404, "{\"error\":\"domain not found\"}\n"},
  };
  for (auto& c : cases) {
    auto r = api.Do("POST", c.path, op, c.body);
    // Only the first 30 bytes are printed, which keeps the 17000 bytes of padding out of the
    // failure message.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 30);
    EXPECT_EQ(r.raw, c.answer);
  }
  EXPECT_EQ(api.Get("/v1/platform/domains").status, 401);
}

}  // namespace e2e_apimisc_account_test
