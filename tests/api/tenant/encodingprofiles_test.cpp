// The encoding-profile view, the entitlement filter and the validation the
// operator's profile routes use.
#include "api/encodingprofiles.h"

#include <gtest/gtest.h>

#include "wire/times.h"

using namespace vostrel;
using namespace vostrel::api;

namespace {

// Puts the rungs in as raw text without parsing, so a case can store broken JSON. The id and time
// are fixed to let the whole view be compared as one string, and the tenant id stays unset, which
// the view reports as is_system.
store::EncodingProfile Row(std::string name, std::string kind, std::string rungs) {
  store::EncodingProfile p;
  p.id = *Uuid::Parse("0f0e0d0c-0b0a-4908-8706-050403020100");
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.renditions.data = std::move(rungs);
  p.created_at = *wire::ParseRFC3339("2026-03-04T05:06:07.120Z");
  p.per_title = true;
  return p;
}

// The defaults pass validation, so a case that changes one argument fails for that reason alone.
transcode::Rendition Rung(int height, std::string vb = "1400k", std::string ab = "128k") {
  transcode::Rendition r;
  r.height = height;
  r.video_bitrate = std::move(vb);
  r.audio_bitrate = std::move(ab);
  return r;
}

}  // namespace

// The top-level codecs are the union over all rungs in a fixed order: h264 comes first although
// the av1 rung is stored first. The rungs keep their own order and key order and lose only their
// whitespace.
TEST(EncodingProfiles, ViewHasNineSortedKeysAndTheStoredRungs) {
  auto p = Row("Mixed", "ladder", R"([ {"name":"a", "codecs":["av1"]},
      {"name":"b","codecs":["h264"]} ])");
  EXPECT_EQ(
      wire::Marshal(ProfileJson(p)),
      R"({"codecs":["h264","av1"],"created_at":"2026-03-04T05:06:07.12Z","id":"0f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("is_default":false,"is_system":true,"kind":"ladder","name":"Mixed","per_title":true,)"
      R"("renditions":[{"name":"a","codecs":["av1"]},{"name":"b","codecs":["h264"]}]})");
  // No stored text at all must still become an empty array, and setting a tenant id turns
  // is_system off.
  auto empty = Row("Empty", "ladder", "");
  empty.tenant_id = Uuid::New();
  auto v = ProfileJson(empty);
  EXPECT_EQ(wire::Marshal(v.renditions), "[]");
  EXPECT_FALSE(v.is_system);
  // Rungs that do not parse give an empty codec list, not an error. A passthrough profile also
  // lists none, even when its stored rungs name av1.
  EXPECT_EQ(wire::Marshal(ProfileJson(Row("Broken", "ladder", "{x")).codecs), "[]");
  EXPECT_EQ(wire::Marshal(ProfileJson(Row("Pass", "passthrough", R"([{"codecs":["av1"]}])")).codecs), "[]");
}

// A ladder stays only if every codec it uses is entitled. The rung with just a height counts as
// h264, so b-h264 goes when only av1 is granted.
TEST(EncodingProfiles, FilterKeepsEntitledRowsInOrder) {
  std::vector<store::EncodingProfile> rows = {
      Row("a-av1", "ladder", R"([{"codecs":["av1"]}])"),
      Row("b-h264", "ladder", R"([{"height":720}])"),
      Row("c-pass", "passthrough", "[]"),
      Row("d-broken", "ladder", "{x"),
      Row("e-mixed", "ladder", R"([{"codecs":["av1","h264"]}])"),
  };
  auto names = [](const std::vector<store::EncodingProfile>& in) {
    std::vector<std::string> out;
    for (auto& p : in) out.push_back(p.name);
    return out;
  };
  using V = std::vector<std::string>;
  // e-mixed needs both codecs, so it is dropped here and in the av1 call and appears only in the
  // third. c-pass needs none and stays in all three, while d-broken stays in none because its
  // codecs cannot be known.
  EXPECT_EQ(names(FilterEntitledProfiles(rows, {"h264"})), (V{"b-h264", "c-pass"}));
  EXPECT_EQ(names(FilterEntitledProfiles(rows, {"av1"})), (V{"a-av1", "c-pass"}));
  EXPECT_EQ(names(FilterEntitledProfiles(rows, {"h264", "av1"})), (V{"a-av1", "b-h264", "c-pass", "e-mixed"}));
}

// The name is measured in bytes after trimming: two spaces on each side of 80 letters still pass,
// and 81 letters do not. Kinds are case-sensitive, and both ends of the height range are allowed.
TEST(EncodingProfiles, Validation) {
  std::vector<transcode::Rendition> one = {Rung(720)};
  std::vector<transcode::Rendition> many(17, Rung(720));
  // Constant-quality mode does not excuse a missing video bitrate, so this rung is refused
  // although its crf value is filled in.
  transcode::Rendition crf = Rung(720, "");
  crf.quality_mode = "crf";
  crf.crf = {{"h264", 23}};
  struct Case {
    const char* name;
    std::string pname, kind;
    std::vector<transcode::Rendition> rungs;
    const char* want;  // "" when valid
  } cases[] = {
      {"valid", "Standard", "ladder", one, ""},
      {"80 bytes", std::string(80, 'n'), "ladder", one, ""},
      {"81 bytes", std::string(81, 'n'), "ladder", one, "name required (1-80 chars)"},
      {"blank", " \t ", "ladder", one, "name required (1-80 chars)"},
      {"trimmed to 80", "  " + std::string(80, 'n') + "  ", "ladder", one, ""},
      {"kind", "x", "Ladder", one, "kind must be ladder or passthrough"},
      {"no rungs", "x", "ladder", {}, "ladder needs 1-16 renditions"},
      {"17 rungs", "x", "ladder", many, "ladder needs 1-16 renditions"},
      {"16 rungs", "x", "ladder", std::vector<transcode::Rendition>(16, Rung(720)), ""},
      {"height 144", "x", "ladder", {Rung(144)}, ""},
      {"height 4320", "x", "ladder", {Rung(4320)}, ""},
      {"height 143", "x", "ladder", {Rung(143)}, "rendition height out of range (144-4320)"},
      {"height 4321", "x", "ladder", {Rung(4321)}, "rendition height out of range (144-4320)"},
      {"capital K", "x", "ladder", {Rung(720, "1400K")}, "bitrate must look like 1400k"},
      {"decimal", "x", "ladder", {Rung(720, "1.5k")}, "bitrate must look like 1400k"},
      {"no unit", "x", "ladder", {Rung(720, "1400")}, "bitrate must look like 1400k"},
      {"audio empty", "x", "ladder", {Rung(720, "1400k", "")}, "bitrate must look like 1400k"},
      {"crf without a bitrate", "x", "ladder", {crf}, "bitrate must look like 1400k"},
      {"height before bitrate", "x", "ladder", {Rung(100, "bad")}, "rendition height out of range (144-4320)"},
      {"passthrough rungs unread", "x", "passthrough", {Rung(1, "?")}, ""},
  };
  for (const auto& c : cases) {
    // The first failing check decides the message. A rung with height 100 and bitrate "bad"
    // reports the height, and a passthrough profile succeeds without its rungs being looked at.
    auto st = ValidateProfile(c.pname, c.kind, c.rungs);
    if (*c.want == 0) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}
