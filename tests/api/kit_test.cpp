// The handler kit's text rules: generated slugs.
#include <gtest/gtest.h>

#include "api/kit/text.h"

using namespace vostrel;
using namespace vostrel::api;

// Pins slugs by exact text, then checks a generated slug by its shape: the slug, a dash and a
// six-character hex tail.
TEST(MediaRules, Slugs) {
  EXPECT_EQ(kit::SlugifyAsset("  My Clip  "), "my-clip");
  // Dashes already present are kept as they are, while the run of two underscores becomes one
  // dash.
  EXPECT_EQ(kit::SlugifyAsset("a--b__c"), "a--b-c");
  EXPECT_EQ(kit::SlugifyAsset("--Ünïcode!--"), "n-code");
  EXPECT_EQ(kit::SlugifyAsset("!!!"), "");
  std::string g = kit::GeneratedAssetSlug("My Clip");
  ASSERT_EQ(g.size(), std::string("my-clip-").size() + 6);
  EXPECT_EQ(g.rfind("my-clip-", 0), 0u);
  EXPECT_EQ(g.find_first_not_of("0123456789abcdef", 8), std::string::npos) << g;
  EXPECT_EQ(kit::GeneratedAssetSlug("***").rfind("video-", 0), 0u);
}
