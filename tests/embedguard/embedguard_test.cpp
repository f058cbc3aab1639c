#include "embedguard/embedguard.h"

#include <gtest/gtest.h>

using vostrel::embedguard::Check;
using vostrel::embedguard::ParseDomains;

TEST(EmbedGuard, Decisions) {
  struct Case {
    const char *origin, *referer, *host;
    bool enabled;
    const char *domains, *want;
  } cases[] = {
      {"", "", "play.example.com", false, "", ""},                               // direct visit
      {"null", "", "play.example.com", false, "", ""},                           // opaque origin
      {"https://play.example.com:8443", "", "play.example.com", false, "", ""},  // own host, any port
      {"https://other.site", "", "play.example.com", false, "", "embedding_disabled"},
      {"https://other.site", "", "play.example.com", true, "", ""},  // on, unrestricted
      {"https://blog.site", "", "x", true, "site", ""},
      {"https://sub.blog.site:444", "", "x", true, "site", ""},                            // subdomain with port
      {"https://evilsite", "", "x", true, "site", "domain_not_allowed"},                   // same letters, no dot
      {"", "https://blog.site/post/1", "x", true, "site", ""},                             // referer when no origin
      {"https://a.other", "https://blog.site/", "x", true, "site", "domain_not_allowed"},  // origin wins
      {"https://blog.site", "", "x", true, " HTTPS://Blog.Site/embed ", ""},
      {"https://blog.site", "", "x", true, "blog.site:443", "domain_not_allowed"},  // ports never match
      {"https://b.site", "", "x", true, "a.site\r\nb.site,c.site", ""},
  };
  for (auto& c : cases)
    EXPECT_EQ(Check(c.origin, c.referer, c.host, c.enabled, c.domains), c.want) << c.origin << " " << c.domains;
}

TEST(EmbedGuard, ParseDomainsNormalises) {
  auto d = ParseDomains("https://A.com/x, http://b.com ,\n\n,c.com,c.com");
  std::vector<std::string> want = {"a.com", "b.com", "c.com", "c.com"};
  EXPECT_EQ(d, want);
}
