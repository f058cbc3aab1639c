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

// What the embed page's frame-ancestors lets a browser frame: the same
// pages Check lets through, and nothing that could break out of the header.
TEST(EmbedGuard, FrameAncestorsFollowTheSettings) {
  using vostrel::embedguard::FrameAncestors;
  struct Case {
    bool enabled;
    const char *domains, *want;
  } cases[] = {
      {false, "", "'self'"},
      {false, "blog.site", "'self'"},
      {true, "", "*"},
      {true, " ,\n", "*"},
      {true, "HTTPS://Blog.Site/embed", "'self' blog.site:* *.blog.site:*"},
      {true, "a.site\nb.site", "'self' a.site:* *.a.site:* b.site:* *.b.site:*"},
      {true, "127.0.0.2", "'self' 127.0.0.2:*"},
      // A port or a wildcard never matches in Check; a space or a semicolon
      // would end the source or the directive.
      {true, "blog.site:443,*.x.site,a.site;script-src *,b site,.c.site", "'self'"},
  };
  for (auto& c : cases) EXPECT_EQ(FrameAncestors(c.enabled, c.domains), c.want) << c.domains;
}
