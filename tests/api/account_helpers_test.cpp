// The account helpers that playback routes and handlers share: the embed
// check on a real tenant row, slugs, custom-domain checks and CNAME targets.
#include <gtest/gtest.h>

#include "http/request.h"
#include "api/kit/text.h"
#include "api/misc_common.h"
#include "api/tenant/about.h"
#include "api/tenant/domains.h"
#include "store/store.h"
#include "support/testdb.h"

using namespace vostrel;
using namespace vostrel::api;

namespace {
// Builds requests with chosen Host, Origin and Referer headers, leaving out those given as empty,
// and asks the server whether embedding is refused. The tenant's settings are written before each
// case, and the answer is a reason code, or an empty string when the request may go on. The second
// test needs no database and compares text helpers with fixed results.
http::Request req(const std::string& host, const std::string& origin, const std::string& referer) {
  http::Request::Init in;
  in.method = "GET";
  in.target = "/v1/play/x";
  if (!host.empty()) in.header.Set("Host", host);
  if (!origin.empty()) in.header.Set("Origin", origin);
  if (!referer.empty()) in.header.Set("Referer", referer);
  return *http::Request::FromInit(std::move(in));
}
}  // namespace

TEST(EmbedRequestBlocked, FollowsTheTenantsStoredSettings) {
  VOSTREL_TEST_DB(db);
  store::Store st = db->Store();
  auto t = st.Queries.CreateTenant(Context::Background(), {"Embedder", "embedder-" + Uuid::New().String().substr(0, 8)});
  ASSERT_TRUE(t.has_value());
  Deps deps;
  deps.Store = &st;
  // embedRequestBlocked is called directly on this object, so no client has to connect.
  Server srv("127.0.0.1:0", std::nullopt, deps);
  auto set = [&](bool on, const std::string& list) {
    ASSERT_TRUE(st.Queries.SetEmbedAccess(Context::Background(), {t->id, on, list}).has_value());
  };
  // A listed domain matches itself and its subdomains: cdn.partner.com:8443 loses its port and
  // passes, while notpartner.com fails because no dot comes before the listed name. Entries are
  // taken literally, so "*.partner.com" and "partner.com:443" match nothing here, and a space
  // doesn't separate two entries.
  struct Case {
    bool on;
    std::string list, origin, referer, want;
  };
  std::vector<Case> cases = {
      {false, "", "https://other.site", "", "embedding_disabled"},
      {false, "", "", "", ""},                                        // neither header
      {false, "", "https://api.vostrel.test", "", ""},                // the API's own pages
      {false, "", "", "http://API.vostrel.test:9000/watch/1", ""},    // own host, port ignored
      {true, "", "https://anyone.example", "", ""},                   // empty list: everyone
      {true, "partner.com", "https://partner.com", "", ""},
      {true, "partner.com", "https://cdn.partner.com:8443", "", ""},  // subdomains, port removed
      {true, "partner.com", "https://notpartner.com", "", "domain_not_allowed"},
      {true, "partner.com", "", "https://evil.org/page", "domain_not_allowed"},
      {true, "*.partner.com", "https://cdn.partner.com", "", "domain_not_allowed"},
      {true, "partner.com:443", "https://partner.com", "", "domain_not_allowed"},
      {true, "a.com b.com", "https://a.com", "", "domain_not_allowed"},
  };
  for (auto& c : cases) {
    set(c.on, c.list);
    // The host carries a port, so the cases for the API's own pages also show that ports and
    // letter case don't count.
    auto r = req("api.vostrel.test:9000", c.origin, c.referer);
    EXPECT_EQ(srv.embedRequestBlocked(r, t->id), c.want) << c.list << " " << c.origin << c.referer;
  }
  // A tenant whose settings cannot be read is not blocked.
  set(false, "");
  // With embedding off this origin would give "embedding_disabled" for t, so the empty answers
  // below come from the unknown tenant and the absent store.
  auto r = req("api.vostrel.test", "https://other.site", "");
  EXPECT_EQ(srv.embedRequestBlocked(r, Uuid::New()), "");
  Server no_store("127.0.0.1:0", std::nullopt, Deps{});
  EXPECT_EQ(no_store.embedRequestBlocked(r, t->id), "");
}

TEST(AccountHelpers, SlugsDomainsAndTargets) {
  struct Slug {
    std::string in, out;
  };
  // Runs of other characters become one hyphen and none stay at the ends: "--My__Slug--" gives
  // "my-slug". Non-ASCII letters are dropped, not transliterated, so a title made only of them
  // gives an empty slug.
  for (auto& c : std::vector<Slug>{{"  Getting Started! ", "getting-started"},
                                   {"--My__Slug--", "my-slug"},
                                   {"\xc3\x9c" "ber uns", "ber-uns"},
                                   {"\xc3\x84\xc3\x96", ""},
                                   {"A1  B2", "a1-b2"},
                                   {"\xe2\x80\x83 x \xe2\x80\x83", "x"},  // Unicode spaces are trimmed
                                   {"!!!", ""}})
    EXPECT_EQ(SlugifyAbout(c.in), c.out) << c.in;

  // Outer spaces and one final dot are removed, but the dot must be the very last character:
  // "x.com. " with a space after it is refused.
  EXPECT_EQ(NormalizeCustomDomain(" Video.Example.ORG."), "video.example.org");
  EXPECT_EQ(NormalizeCustomDomain("a.b.co"), "a.b.co");
  EXPECT_EQ(NormalizeCustomDomain("\xc3\xa9x.com"), std::nullopt);
  EXPECT_EQ(NormalizeCustomDomain("x.com. "), std::nullopt);

  // The first address wins and the second is used only when it is empty. Scheme and path are
  // dropped, the port stays, and a bare host is accepted.
  EXPECT_EQ(CNAMETarget("https://app.host:8443/path/x", "http://edge.host"), "app.host:8443");
  EXPECT_EQ(CNAMETarget("", "http://edge.host:81/"), "edge.host:81");
  EXPECT_EQ(CNAMETarget("app.host/", ""), "app.host");
  EXPECT_EQ(CNAMETarget("", ""), "");

  // Commas and line breaks separate entries, and empty ones are skipped.
  EXPECT_EQ(parseDomains("HTTPS://A.com/x, b.org\r\n\n"), (std::vector<std::string>{"a.com", "b.org"}));
  EXPECT_EQ(kit::TrimSpace("\xc2\xa0 a b \t\xe3\x80\x80"), "a b");
  // The literal is split because 'B' is a hex digit and would otherwise be read as part of the
  // \x9c escape.
  EXPECT_EQ(kit::ToLower("\xc3\x9c" "BER"), "\xc3\xbc" "ber");
}
