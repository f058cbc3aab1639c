// The shared text helpers: trimming, hexadecimal and the slug rules.
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

using namespace vostrel;

TEST(Strings, Trims) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII only
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimOws(" \tgzip, br\t "), "gzip, br");
  EXPECT_EQ(TrimOws("\r\nx"), "\r\nx");  // no line breaks in optional white space
  EXPECT_EQ(Trim("--a-b--", "-"), "a-b");
  EXPECT_EQ(Trim("", "-"), "");
  EXPECT_EQ(TrimSlashes("https://h.example/base//"), "https://h.example/base");
  EXPECT_EQ(TrimSlashes("/a/b"), "/a/b");  // leading ones stay
  EXPECT_EQ(TrimSlashes("///"), "");
}

TEST(Strings, Hex) {
  EXPECT_EQ(HexLower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(DecodeHex("000FabfF"), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_EQ(DecodeHex(""), "");
  for (const char* bad : {"abc", "0g", "zz", " 0", "0x"}) EXPECT_FALSE(DecodeHex(bad)) << bad;
  EXPECT_EQ(HexDigit('7'), 7);
  EXPECT_EQ(HexDigit('F'), 15);
  EXPECT_EQ(HexDigit('g'), -1);
}

// One rule for every asset name, whichever door names it (upload, pull,
// live recording, the slug and share routes): hyphens in the name stay.
TEST(Strings, AssetSlugs) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"  My Clip (Final).MP4 ", "my-clip-final-mp4"},
      {"a - b", "a---b"},  // the hyphen is kept, the spaces around it become one each
      {"a--b__c", "a--b-c"},
      {"--Hello--", "hello"},
      {"  My Video! (2024)  ", "my-video-2024"},
      {"--Ünïcode!--", "n-code"},  // bytes outside ASCII are replaced like any other
      {"\t\n", ""},
      {"!!!", ""},
      {"***", ""},
      {"  My Clip  ", "my-clip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AssetSlug(c.name), c.slug) << c.name;
    std::string g = GeneratedAssetSlug(c.name);
    std::string base = *c.slug ? c.slug : "video";
    ASSERT_EQ(g.size(), base.size() + 7) << g;
    EXPECT_EQ(g.substr(0, base.size() + 1), base + "-") << g;
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef", base.size() + 1), std::string::npos) << g;
    // A stored slug stays what it is when it is slugified again.
    EXPECT_EQ(AssetSlug(c.slug), c.slug);
  }
  EXPECT_NE(GeneratedAssetSlug("same"), GeneratedAssetSlug("same"));
}

TEST(Strings, SlugsWithoutHyphens) {
  EXPECT_EQ(Slugify("a - b", false), "a-b");
  EXPECT_EQ(Slugify("  Our Team -- 2024 ", false), "our-team-2024");
  EXPECT_EQ(Slugify("---", false), "");
}
