#include "version/version.h"

#include <gtest/gtest.h>

namespace {
using vostrel::version::FromBuildText;

// This binary compiles the version source with a build text of spaces only.
TEST(Version, SpacesOnlyBuildGivesFallback) { EXPECT_EQ(vostrel::version::Version(), "1.0.0"); }

TEST(Version, BuildTextIsTrimmed) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"1.0.1", "1.0.1"}, {"  2.3.4\n", "2.3.4"}, {"\t\r\n ", "1.0.0"}, {"", "1.0.0"}, {"1.0.1 beta", "1.0.1 beta"}};
  for (const auto& c : cases) EXPECT_EQ(FromBuildText(c.in), c.want) << c.in;
}
}  // namespace
