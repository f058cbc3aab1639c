// The pure rules behind beacons and the analytics window.
#include <gtest/gtest.h>

#include "api/analytics_rules.h"

using namespace vostrel;
using namespace vostrel::api;

namespace {
// Builds GET requests in memory and checks how headers, a user agent and a query string become a
// country, a device class and a number of days. Unusable input gives a fallback value instead of
// an error: an empty country or 30 days.
http::Request req(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = http::Request::New("GET", target);
  EXPECT_TRUE(r);
  for (auto& [k, v] : headers) r->Header().Add(k, v);
  return std::move(*r);
}
}  // namespace

// CF-IPCountry is preferred, but XX and T1 count as no answer and let the next header decide.
// Values are trimmed, cut to two characters and upper-cased, so " USA " gives "US"; "U1" and "u"
// fail because two letters are needed.
TEST(MediaRules, CountryFromTheFirstUsableHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"CF-IPCountry", "us"}}, "US"},
      {{{"CF-IPCountry", " USA "}}, "US"},
      {{{"CF-IPCountry", "XX"}, {"X-Country", "de"}}, "DE"},
      {{{"CF-IPCountry", "T1"}, {"Fly-Client-Country", "nl"}}, "NL"},
      {{{"CF-IPCountry", "FR"}, {"X-Country", "de"}}, "FR"},
      {{{"CF-IPCountry", "U1"}}, ""},
      {{{"CF-IPCountry", "u"}}, ""},
      {{{"cf-ipcountry", "jp"}}, "JP"},
      {{}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(DetectCountry(req("/", c.headers)), c.want);
}

TEST(MediaRules, DeviceClassAndWindow) {
  // This agent names both Android and SmartTV, so the TV rule has to win over the mobile one.
  EXPECT_EQ(DeviceClass("Mozilla/5.0 (Linux; Android 9; SmartTV)"), "tv");
  EXPECT_EQ(DeviceClass("Mozilla/5.0 (iPad; CPU OS 16_0)"), "mobile");
  EXPECT_EQ(DeviceClass("Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"), "desktop");
  EXPECT_EQ(DeviceClass(""), "unknown");
  // Only an empty agent is unknown; blanks fall through to desktop.
  EXPECT_EQ(DeviceClass("   "), "desktop");
  // The accepted range ends at 365 inclusive; 0 and 366 are replaced by the default of 30, not
  // clamped to the nearest bound.
  for (auto [q, want] : std::vector<std::pair<std::string, int>>{{"/?days=7", 7},
                                                                 {"/?days=365", 365},
                                                                 {"/?days=0", 30},
                                                                 {"/?days=366", 30},
                                                                 {"/?days=-1", 30},
                                                                 {"/?days=abc", 30},
                                                                 {"/", 30}})
    EXPECT_EQ(AnalyticsDays(req(q)), want) << q;
}
