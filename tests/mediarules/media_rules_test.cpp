// The pure rules behind playback answers, beacons and generated slugs.
#include <gtest/gtest.h>

#include "api/analytics_rules.h"
#include "api/media_helpers.h"
#include "api/playback_rules.h"

using namespace vostrel;
using namespace vostrel::api;

namespace {
http::Request req(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto r = http::Request::New("GET", target);
  EXPECT_TRUE(r);
  for (auto& [k, v] : headers) r->Header().Add(k, v);
  return std::move(*r);
}
}  // namespace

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
  for (auto& c : cases) EXPECT_EQ(detectCountry(req("/", c.headers)), c.want);
}

TEST(MediaRules, DeviceClassAndWindow) {
  EXPECT_EQ(deviceClass("Mozilla/5.0 (Linux; Android 9; SmartTV)"), "tv");
  EXPECT_EQ(deviceClass("Mozilla/5.0 (iPad; CPU OS 16_0)"), "mobile");
  EXPECT_EQ(deviceClass("Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"), "desktop");
  EXPECT_EQ(deviceClass(""), "unknown");
  EXPECT_EQ(deviceClass("   "), "desktop");
  for (auto [q, want] : std::vector<std::pair<std::string, int>>{
           {"/?days=7", 7}, {"/?days=365", 365}, {"/?days=0", 30}, {"/?days=366", 30}, {"/?days=-1", 30},
           {"/?days=abc", 30}, {"/", 30}})
    EXPECT_EQ(analyticsDays(req(q)), want) << q;
}

TEST(MediaRules, PlaybackURLPieces) {
  EXPECT_EQ(playbackBase("https://cdn.example//", "https://edge"), "https://cdn.example");
  EXPECT_EQ(playbackBase("", "https://edge/"), "https://edge");
  EXPECT_EQ(playbackBase("///", ""), "");
  EXPECT_TRUE(sourcePlayable("t/a/assets/b/source.MP4", " H264 "));
  EXPECT_TRUE(sourcePlayable("x.webm", "vp9"));
  EXPECT_FALSE(sourcePlayable("x.mp4", "hevc"));
  EXPECT_FALSE(sourcePlayable("x.mkv", "h264"));
  EXPECT_FALSE(sourcePlayable("dir.mp4/source", "h264"));
  EXPECT_FALSE(sourcePlayable("source", "h264"));
  EXPECT_EQ(thumbFileName("t/a/thumbs/poster.jpg"), "poster.jpg");
  EXPECT_EQ(thumbFileName("poster.jpg"), "poster.jpg");
  EXPECT_EQ(thumbFileName(""), "");
  EXPECT_EQ(thumbFileName("t/a/"), "");
}

TEST(MediaRules, Slugs) {
  EXPECT_EQ(media::slugifyAsset("  My Clip  "), "my-clip");
  EXPECT_EQ(media::slugifyAsset("a--b__c"), "a--b-c");
  EXPECT_EQ(media::slugifyAsset("--Ünïcode!--"), "n-code");
  EXPECT_EQ(media::slugifyAsset("!!!"), "");
  std::string g = media::generatedSlug("My Clip");
  ASSERT_EQ(g.size(), std::string("my-clip-").size() + 6);
  EXPECT_EQ(g.rfind("my-clip-", 0), 0u);
  EXPECT_EQ(g.find_first_not_of("0123456789abcdef", 8), std::string::npos) << g;
  EXPECT_EQ(media::generatedSlug("***").rfind("video-", 0), 0u);
}
