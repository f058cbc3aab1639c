// The account helpers that handlers share: slugs, custom-domain checks and
// CNAME targets.
#include <gtest/gtest.h>

#include "api/kit/text.h"
#include "api/tenant/about.h"
#include "api/tenant/domains.h"
#include "embedguard/embedguard.h"
#include "http/request.h"
#include "store/store.h"
#include "support/testdb.h"

using namespace vostrel;
using namespace vostrel::api;

// Passes literal inputs through string helpers and compares whole results, so no server or
// database takes part. Non-ASCII input is spelled as UTF-8 byte escapes.
TEST(AccountHelpers, SlugsDomainsAndTargets) {
  struct Slug {
    std::string in, out;
  };
  // The literal is split after \x9c because a hex escape swallows every hex digit that follows,
  // and the b and e of "ber" are hex digits. Non-ASCII letters are dropped, not transliterated, so
  // input made only of them gives an empty slug.
  for (auto& c : std::vector<Slug>{{"  Getting Started! ", "getting-started"},
                                   {"--My__Slug--", "my-slug"},
                                   {"\xc3\x9c"
                                    "ber uns",
                                    "ber-uns"},
                                   {"\xc3\x84\xc3\x96", ""},
                                   {"A1  B2", "a1-b2"},
                                   {"\xe2\x80\x83 x \xe2\x80\x83", "x"},  // Unicode spaces are trimmed
                                   {"!!!", ""}})
    EXPECT_EQ(SlugifyAbout(c.in), c.out) << c.in;

  EXPECT_EQ(NormalizeCustomDomain(" Video.Example.ORG."), "video.example.org");
  EXPECT_EQ(NormalizeCustomDomain("a.b.co"), "a.b.co");
  EXPECT_EQ(NormalizeCustomDomain("\xc3\xa9x.com"), std::nullopt);
  // A final dot is accepted above, but not with a space after it.
  EXPECT_EQ(NormalizeCustomDomain("x.com. "), std::nullopt);

  // The first URL wins and the second is used when it is empty; scheme and path go, the port
  // stays.
  EXPECT_EQ(CNAMETarget("https://app.host:8443/path/x", "http://edge.host"), "app.host:8443");
  EXPECT_EQ(CNAMETarget("", "http://edge.host:81/"), "edge.host:81");
  EXPECT_EQ(CNAMETarget("app.host/", ""), "app.host");
  EXPECT_EQ(CNAMETarget("", ""), "");

  EXPECT_EQ(embedguard::ParseDomains("HTTPS://A.com/x, b.org\r\n\n"), (std::vector<std::string>{"a.com", "b.org"}));
  EXPECT_EQ(kit::TrimSpace("\xc2\xa0 a b \t\xe3\x80\x80"), "a b");
  EXPECT_EQ(kit::ToLower("\xc3\x9c"
                         "BER"),
            "\xc3\xbc"
            "ber");
}
