/*
 * Checks how a tenant's capabilities, kept as JSON text, are read and rewritten. Has and HasEach
 * treat text that is not an object of booleans as granting nothing, while ApplyPlanKind repairs
 * such text and sets the store and stream flags from the plan kind. PlaybackIPBound reads the same
 * text the other way round, staying true unless a valid object lifts it. Outputs are compared as
 * exact text, so key order and escaping count too.
 */
#include "capabilities/capabilities.h"

#include <gtest/gtest.h>

namespace vostrel::capabilities {
namespace {

TEST(Capabilities, Has) {
  struct Case {
    const char* caps;
    const char* key;
    bool want;
  } cases[] = {
      {"", "live", false},
      {"null", "live", false},
      {"[true]", "live", false},
      {"not json", "live", false},
      {"{\"live\":true}", "live", true},
      {"{\"live\":true}", "store", false},
      {"{\"live\":false}", "live", false},
      {"{\"live\":null,\"store\":true}", "live", false},
      {"{\"live\":null,\"store\":true}", "store", true},
      // One value that is not a boolean spoils the whole object.
      {"{\"live\":true,\"store\":\"yes\"}", "live", false},
      {"{\"live\":true,\"n\":1}", "live", false},
      {"{\"live\":true,\"o\":{}}", "live", false},
      {" { \"stream\" : true } ", "stream", true},
      {"{\"Live\":true}", "live", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Has(c.caps, c.key), c.want) << c.caps << " " << c.key;
  // HasEach reads the text once and answers as Has does for every key.
  const std::string_view keys[] = {"live", "store", "stream", "absent"};
  // Reuses the table above with four fixed keys, so the malformed and mixed objects also go
  // through HasEach. Results come back in the order of the keys, and "absent" appears in none of
  // the objects.
  for (const Case& c : cases) {
    auto each = HasEach(c.caps, keys);
    ASSERT_EQ(each.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(each[i], Has(c.caps, keys[i])) << c.caps << " " << keys[i];
  }
}

TEST(Capabilities, DefaultForNewTenants) {
  EXPECT_EQ(DefaultTenantCaps(), "{\"store\":true,\"stream\":false}");
  EXPECT_EQ(DefaultTenantCaps().size(), 29u);
  EXPECT_TRUE(Has(DefaultTenantCaps(), kStore));
  EXPECT_FALSE(Has(DefaultTenantCaps(), kStream));
}

// The kind overwrites both flags whatever they were: a stream flag that was true turns false under
// "store". An unknown kind such as "gold" gives the same result as "store".
TEST(Capabilities, ApplyPlanKind) {
  struct Case {
    const char* caps;
    const char* kind;
    const char* want;
  } cases[] = {
      {"", "combo", "{\"store\":true,\"stream\":true}"},
      {"", "stream", "{\"store\":false,\"stream\":true}"},
      {"", "store", "{\"store\":true,\"stream\":false}"},
      {"", "gold", "{\"store\":true,\"stream\":false}"},
      {"{\"live\":true,\"stream\":true}", "store", "{\"live\":true,\"store\":true,\"stream\":false}"},
      {"not json", "stream", "{\"store\":false,\"stream\":true}"},
      {"[1,2]", "combo", "{\"store\":true,\"stream\":true}"},
      // Values that are not booleans become false; the other keys stay.
      {"{\"webhooks\":\"yes\",\"live\":true,\"x\":null}", "stream",
       "{\"live\":true,\"store\":false,\"stream\":true,\"webhooks\":false,\"x\":false}"},
      // Keys in byte order, upper case first.
      {"{\"b\":true,\"B\":true,\"a\":false}", "store",
       "{\"B\":true,\"a\":false,\"b\":true,\"store\":true,\"stream\":false}"},
      {"{\"a<b&c\":true}", "store", "{\"a\\u003cb\\u0026c\":true,\"store\":true,\"stream\":false}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplyPlanKind(c.caps, c.kind), c.want) << c.caps << " " << c.kind;
}

// The restriction holds by default, so empty or broken text keeps it. In the case with "live":1
// the flag is true, but the number spoils the whole object and playback stays bound.
TEST(Capabilities, PlaybackIPBound) {
  EXPECT_TRUE(PlaybackIPBound(""));
  EXPECT_TRUE(PlaybackIPBound("{}"));
  EXPECT_TRUE(PlaybackIPBound("{broken"));
  EXPECT_TRUE(PlaybackIPBound("{\"ip_unbound_playback\":false}"));
  EXPECT_TRUE(PlaybackIPBound("{\"ip_unbound_playback\":true,\"live\":1}"));
  EXPECT_FALSE(PlaybackIPBound("{\"ip_unbound_playback\":true}"));
}

}  // namespace
}  // namespace vostrel::capabilities
