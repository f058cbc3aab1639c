// The account helpers that handlers share: slugs, custom-domain checks and
// CNAME targets.
#include <gtest/gtest.h>

#include "http/request.h"
#include "api/misc_common.h"
#include "store/store.h"
#include "support/testdb.h"

using namespace vostrel;
using namespace vostrel::api;

TEST(AccountHelpers, SlugsDomainsAndTargets) {
  struct Slug {
    std::string in, out;
  };
  // Letters outside ASCII are dropped, not transliterated, and runs of other characters become one
  // hyphen. The literal is split after \x9c because the following b would be read as another hex
  // digit.
  for (auto& c : std::vector<Slug>{{"  Getting Started! ", "getting-started"},
                                   {"--My__Slug--", "my-slug"},
                                   {"\xc3\x9c" "ber uns", "ber-uns"},
                                   {"\xc3\x84\xc3\x96", ""},
                                   {"A1  B2", "a1-b2"},
                                   {"\xe2\x80\x83 x \xe2\x80\x83", "x"},  // Unicode spaces are trimmed
                                   {"!!!", ""}})
    EXPECT_EQ(slugifyAbout(c.in), c.out) << c.in;

  // One closing dot is removed, but only as the very last character: a space after it gets the
  // name refused.
  EXPECT_EQ(normalizeCustomDomain(" Video.Example.ORG."), "video.example.org");
  EXPECT_EQ(normalizeCustomDomain("a.b.co"), "a.b.co");
  EXPECT_EQ(normalizeCustomDomain("\xc3\xa9x.com"), std::nullopt);
  EXPECT_EQ(normalizeCustomDomain("x.com. "), std::nullopt);

  // Scheme and path go while the port stays; the second address counts only when the first is
  // empty.
  EXPECT_EQ(cnameTarget("https://app.host:8443/path/x", "http://edge.host"), "app.host:8443");
  EXPECT_EQ(cnameTarget("", "http://edge.host:81/"), "edge.host:81");
  EXPECT_EQ(cnameTarget("app.host/", ""), "app.host");
  EXPECT_EQ(cnameTarget("", ""), "");

  EXPECT_EQ(parseDomains("HTTPS://A.com/x, b.org\r\n\n"), (std::vector<std::string>{"a.com", "b.org"}));
  // Trimming covers the no-break and ideographic spaces but leaves inner spaces alone.
  EXPECT_EQ(misc::trimSpace("\xc2\xa0 a b \t\xe3\x80\x80"), "a b");
  EXPECT_EQ(misc::toLower("\xc3\x9c" "BER"), "\xc3\xbc" "ber");
}
