/*
 * Checks how a profile's kind and its JSON text of rungs become needed codecs, decoded renditions
 * and a yes or no on whether a tenant may use them. The same kind and text go to RequiredCodecs,
 * Ladder and Entitled, so the tests also pin where the three agree: passthrough does not depend on
 * the rungs, and broken ladder text is an error. Most cases sit in tables whose rows carry a name
 * for the failure output, and no state passes from one test to another.
 */
#include "profiles/profiles.h"

#include <gtest/gtest.h>

#include <set>

namespace vostrel::profiles {
namespace {

using List = std::vector<std::string>;

TEST(Profiles, RequiredCodecs) {
  // The order in want matters, since lists are compared element by element: h264 comes before av1
  // even when the rungs name av1 first, and a codec named twice appears once.
  struct Case {
    const char* name;
    const char* kind;
    const char* rungs;
    List want;
  } cases[] = {
      {"passthrough needs nothing", "passthrough", R"([{"codecs":["av1"]}])", {}},
      {"passthrough ignores broken rungs", "passthrough", "{not json", {}},
      {"empty array", "ladder", "[]", {}},
      {"no bytes", "ladder", "", {}},
      {"null", "ladder", "null", {}},
      {"fixed order whatever the rungs",
       "ladder",
       R"([{"codecs":["av1"]},{"codecs":["h264","av1"]}])",
       {"h264", "av1"}},
      {"av1 first in the rung", "ladder", R"([{"codecs":["av1","h264"]}])", {"h264", "av1"}},
      {"av1 alone", "ladder", R"([{"name":"x","codecs":["av1"]}])", {"av1"}},
      {"unknown codec counts as h264", "ladder", R"([{"codecs":["vp9"]}])", {"h264"}},
      {"absent codecs count as h264", "ladder", R"([{"name":"720p","height":720}])", {"h264"}},
      {"any other kind is a ladder", "custom", R"([{"codecs":["av1"]}])", {"av1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RequiredCodecs(c.kind, c.rungs);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(Profiles, LadderDecodesRungsInOrder) {
  // The first rung carries an unknown key, extra, which must not fail the decode. The second
  // leaves out codecs, quality_mode, crf and max_bitrate.
  auto l = Ladder("ladder", R"([{"name":"1080p","height":1080,"codecs":["h264"],"quality_mode":"crf",
      "crf":{"h264":21},"max_bitrate":"8M","video_bitrate":"5000k","audio_bitrate":"192k","extra":true},
      {"name":"360p","height":360,"video_bitrate":"800k","audio_bitrate":"96k"}])");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->renditions.size(), 2u);
  const auto& a = l->renditions[0];
  EXPECT_EQ(a.name, "1080p");
  EXPECT_EQ(a.height, 1080);
  EXPECT_EQ(a.codecs, (List{"h264"}));
  EXPECT_EQ(a.quality_mode, "crf");
  EXPECT_EQ(a.crf.at("h264"), 21);
  EXPECT_EQ(a.max_bitrate, "8M");
  EXPECT_EQ(a.video_bitrate, "5000k");
  EXPECT_EQ(a.audio_bitrate, "192k");
  EXPECT_EQ(l->renditions[1].name, "360p");
  // The decoded rung keeps its codec list empty. The h264 default shows up in RequiredCodecs
  // instead, where a rung without codecs yields h264.
  EXPECT_TRUE(l->renditions[1].codecs.empty());

  auto pass = Ladder("passthrough", R"([{"name":"x"}])");
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->renditions.empty());
}

TEST(Profiles, BadRungsFailWithTheDecodePrefix) {
  // One text is broken JSON and one is an object where an array belongs; the last two are
  // well-formed arrays with a string in place of the height number and of the codec list.
  for (const char* bad : {"{not json", "{\"name\":\"x\"}", R"([{"height":"tall"}])", R"([{"codecs":"h264"}])"}) {
    SCOPED_TRACE(bad);
    auto l = Ladder("ladder", bad);
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with("profiles: decode renditions: ")) << l.error().message();
    auto r = RequiredCodecs("ladder", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), l.error().message());
  }
}

TEST(Profiles, CodecEntitlement) {
  using Set = std::set<std::string>;
  // An empty set never comes out of these inputs: with no known name in the list, h264 is the
  // fallback. A list naming av1 alone does not gain h264.
  EXPECT_EQ(AllowedCodecSet({}), (Set{"h264"}));
  EXPECT_EQ(AllowedCodecSet({"vp9", "H264", " av1"}), (Set{"h264"}));  // only the exact names count
  EXPECT_EQ(AllowedCodecSet({"av1"}), (Set{"av1"}));
  EXPECT_EQ(AllowedCodecSet({"av1", "h264", "av1"}), (Set{"h264", "av1"}));
  struct Case {
    const char* name;
    const char* kind;
    const char* rungs;
    Set allowed;
    bool want;
  } cases[] = {
      {"rung without codecs is h264", "ladder", R"([{"height":720}])", {"h264"}, true},
      {"av1-only tenant, rung without codecs", "ladder", R"([{"height":720}])", {"av1"}, false},
      {"av1-only tenant, av1 rungs", "ladder", R"([{"codecs":["av1"]}])", {"av1"}, true},
      {"mixed ladder needs both", "ladder", R"([{"codecs":["av1"]},{"codecs":["h264"]}])", {"av1"}, false},
      {"mixed ladder, both allowed", "ladder", R"([{"codecs":["av1","h264"]}])", {"h264", "av1"}, true},
      {"passthrough always", "passthrough", R"([{"codecs":["av1"]}])", {"h264"}, true},
      {"passthrough's rungs are not read", "passthrough", "{broken", {"h264"}, true},
  };
  for (const Case& c : cases) {
    auto r = Entitled(c.kind, c.rungs, c.allowed);
    // This asserts that an answer came back, not that it is yes; the answer itself is *r, which is
    // false in two of the rows.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // Unreadable rungs give an error rather than a plain no: a result holding false would count as
  // true here and fail the line.
  EXPECT_FALSE(Entitled("ladder", "{broken", {"h264"}));
}

}  // namespace
}  // namespace vostrel::profiles
