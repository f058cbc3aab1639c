/*
 * Checks the known codec names and the two functions that fit a JSON list of rungs to a tenant's
 * allowed codecs. Tables of cases feed NormalizeRungCodecs, which gives back rewritten JSON and a
 * dropped flag, and ValidateRungs, which gives the same result or an error naming a rung left
 * without a codec. JSON is compared as text, so key order, number form and escapes are held fixed
 * too. For valid input the two functions must agree on the JSON.
 */
#include "codecs/codecs.h"

#include <gtest/gtest.h>

namespace vostrel::codecs {
namespace {

using List = std::vector<std::string>;

// Names match exactly, in lower case, and the list has a fixed order with h264 first.
TEST(Codecs, Names) {
  EXPECT_TRUE(IsCodec("h264"));
  EXPECT_TRUE(IsCodec("av1"));
  EXPECT_FALSE(IsCodec("H264"));
  EXPECT_FALSE(IsCodec("vp9"));
  EXPECT_EQ(All(), (List{"h264", "av1"}));
}

// Three rules meet here. Absent or null codecs become ["h264"] without a look at the allow-list; a
// list is filtered by it, keeping order and duplicates; any other value becomes an empty list. An
// empty allow-list counts as h264 alone. The wanted texts have their keys sorted and no spaces,
// whatever the input looked like.
TEST(Codecs, NormalizeRungCodecs) {
  struct Case {
    const char* name;
    const char* rungs;
    List allowed;
    const char* want;
    // Tells that filtering removed something from a list. Turning a text or an object into [] does
    // not set it, nor does filling in the default.
    bool dropped;
  } cases[] = {
      {"absent codecs give h264 even when not allowed",
       R"([{"name":"720p"}])",
       {"av1"},
       R"([{"codecs":["h264"],"name":"720p"}])",
       false},
      {"null codecs", R"([{"name":"a","codecs":null}])", {}, R"([{"codecs":["h264"],"name":"a"}])", false},
      {"empty allow-list means h264", R"([{"codecs":["h264","av1"]}])", {}, R"([{"codecs":["h264"]}])", true},
      {"order and duplicates kept",
       R"([{"codecs":["av1","h264","av1"]}])",
       {"h264", "av1"},
       R"([{"codecs":["av1","h264","av1"]}])",
       false},
      {"unknown codec dropped", R"([{"codecs":["vp9","h264"]}])", {"h264", "av1"}, R"([{"codecs":["h264"]}])", true},
      {"mixed values", R"([{"codecs":["av1",7,null,"h264"]}])", {"av1"}, R"([{"codecs":["av1"]}])", true},
      {"a single text is no list", R"([{"codecs":"h264"}])", {"h264"}, R"([{"codecs":[]}])", false},
      {"an object is no list", R"([{"codecs":{"h264":1}}])", {"h264"}, R"([{"codecs":[]}])", false},
      {"empty list stays empty", R"([{"codecs":[]}])", {"h264"}, R"([{"codecs":[]}])", false},
      {"unknown keys pass through",
       R"([{"name":"x","height":720,"crf":{"av1":30},"extra":{"k":[1,2.5]},"codecs":["av1"]}])",
       {"av1"},
       R"([{"codecs":["av1"],"crf":{"av1":30},"extra":{"k":[1,2.5]},"height":720,"name":"x"}])",
       false},
      {"floats that are whole numbers", R"([{"height":720.0}])", {}, R"([{"codecs":["h264"],"height":720}])", false},
      {"numbers written as float64",
       R"([{"a":1e21,"b":12345678901234567890,"c":0.000001}])",
       {},
       R"([{"a":1e+21,"b":12345678901234567000,"c":0.000001,"codecs":["h264"]}])",
       false},
      {"line separators escaped", "[{\"n\":\"a\u2028b\"}]", {}, R"([{"codecs":["h264"],"n":"a\u2028b"}])", false},
      {"html characters escaped",
       R"([{"name":"<b>&"}])",
       {},
       R"([{"codecs":["h264"],"name":"\u003cb\u003e\u0026"}])",
       false},
      {"no rungs", "[]", {}, "[]", false},
      {"null rungs", "null", {}, "[]", false},
      {"several rungs keep their order",
       R"([{"name":"b"},{"name":"a","codecs":["av1"]}])",
       {"h264"},
       R"([{"codecs":["h264"],"name":"b"},{"codecs":[],"name":"a"}])",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NormalizeRungCodecs(c.rungs, c.allowed);
    // Stops the test at the first refused case, since r has no value to read then.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->json, c.want);
    EXPECT_EQ(r->dropped, c.dropped);
  }
}

// Broken JSON, a top level that is no list, and list members that are no objects are errors. Plain
// null is not among them: the table above turns it into [].
TEST(Codecs, NormalizeRefusesWhatIsNoRungList) {
  for (const char* bad : {"", "{", "{\"name\":\"x\"}", "[1]", "[[]]", "\"h264\""}) {
    auto r = NormalizeRungCodecs(bad, {});
    EXPECT_FALSE(r) << bad;
  }
}

// A rung fails when normalizing leaves it no codec. The message quotes its name, or "rung N"
// counted from 0 when the name is absent or empty, so the third rung is "rung 2".
TEST(Codecs, ValidateRungs) {
  struct Case {
    const char* name;
    const char* rungs;
    List allowed;
    const char* error;  // "" when valid
    // Read for valid rows alone, as a refused call gives back no result to compare.
    bool dropped;
  } cases[] = {
      {"h264 kept from a mixed rung", R"([{"name":"720p","codecs":["h264","av1"]}])", {"h264"}, "", true},
      {"av1 rung refused for an h264 tenant",
       R"([{"name":"720p","codecs":["av1"]}])",
       {"h264"},
       "codecs: \"720p\" has no codec allowed for this tenant",
       true},
      {"rung without codecs passes for av1 alone", R"([{"name":"x"}])", {"av1"}, "", false},
      {"a codec text instead of a list fails",
       R"([{"name":"solo","codecs":"h264"}])",
       {"h264", "av1"},
       "codecs: \"solo\" has no codec allowed for this tenant",
       false},
      {"unnamed third rung",
       R"([{"name":"a"},{"name":"b"},{"codecs":["vp9"]}])",
       {"h264", "av1"},
       "codecs: \"rung 2\" has no codec allowed for this tenant",
       true},
      {"empty name counts as none",
       R"([{"name":"","codecs":[]}])",
       {},
       "codecs: \"rung 0\" has no codec allowed for this tenant",
       false},
      {"first failing rung is named",
       R"([{"name":"a","codecs":[]},{"name":"b","codecs":[]}])",
       {},
       "codecs: \"a\" has no codec allowed for this tenant",
       false},
      {"name quoted with escapes",
       R"([{"name":"a\"b\n","codecs":[]}])",
       {},
       "codecs: \"a\\\"b\\n\" has no codec allowed for this tenant",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateRungs(c.rungs, c.allowed);
    // Tests the first character: an empty text marks a row that must pass.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->dropped, c.dropped);
      // Validation must not change the JSON in its own way, so its output is held against the
      // normalizer's for the same input.
      auto n = NormalizeRungCodecs(c.rungs, c.allowed);
      ASSERT_TRUE(n);
      EXPECT_EQ(r->json, n->json);
    }
  }
}

}  // namespace
}  // namespace vostrel::codecs
