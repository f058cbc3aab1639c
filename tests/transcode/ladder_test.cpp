/*
 * Pins down the transcoding ladder from presets to output: which rungs a preset gives, how a rung
 * settles its codecs and quality, which encoder arguments follow, and how renditions are written
 * to JSON and read back. The tests are mostly tables of input and exact expected result, so a
 * changed default shows up here first. TextsAndNames also changes environment variables of the
 * test process.
 */
#include "transcode/ladder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

using namespace vostrel::transcode;
using Args = std::vector<std::string>;

namespace {
std::vector<std::string> names(const std::vector<Rendition>& l) {
  std::vector<std::string> n;
  for (auto& r : l) n.push_back(r.name);
  return n;
}
// Every other field keeps its default, so the tests below see the fallback values.
Rendition rung(std::vector<std::string> codecs) {
  Rendition r;
  r.name = "x";
  r.codecs = std::move(codecs);
  return r;
}
}  // namespace

TEST(Ladder, Presets) {
  using N = std::vector<std::string>;
  struct Case {
    const char* id;
    N want;
  } cases[] = {{"", {"360p", "480p", "720p", "1080p"}},
               {"default", {"360p", "480p", "720p", "1080p"}},
               {"pertitle", {"360p", "480p", "720p", "1080p"}},
               {"1080p", {"360p", "480p", "720p", "1080p"}},
               {"720p", {"360p", "480p", "720p"}},
               {"480p", {"360p", "480p"}},
               {"audio", {"360p"}}};
  // The empty id, "default", "pertitle" and "1080p" all give the full ladder; "720p" and "480p"
  // cut it from the top, and "audio" keeps a single rung.
  for (auto& c : cases) EXPECT_EQ(names(*LadderForPreset(c.id)), c.want) << c.id;
  // Ids are matched by exact case, and the error quotes the id as given.
  EXPECT_EQ(LadderForPreset("Default").error().message(), "transcode: unknown preset \"Default\"");
  EXPECT_TRUE(IsValidPreset(""));
  EXPECT_FALSE(IsValidPreset("4k"));
  // Six matches the named ids of the table, without the empty one.
  EXPECT_EQ(Presets().size(), 6u);
  auto a = DefaultLadder(), b = DefaultLadder();
  a[0].crf["h264"] = 1;
  EXPECT_EQ(b[0].crf["h264"], 23);  // fresh copies
}

TEST(Ladder, CodecsAndEncodeSettings) {
  // Neither name is recognised, "AV1" because of its case, and a rung left without a codec falls
  // back to h264. The next line shows that order and duplicates are kept.
  EXPECT_EQ(rung({"vp9", "AV1"}).CodecList(), (Args{"h264"}));
  EXPECT_EQ(rung({"av1", "h264", "av1"}).CodecList(), (Args{"av1", "h264", "av1"}));
  Rendition crf = rung({"h264"});
  crf.max_bitrate = "1200k";
  EXPECT_EQ(crf.EncodeFor("av1"), (RungEncode{30, "1200k", ""}));
  // Zero counts as not set, so the av1 default of 30 still applies, as 21 does for h264; a
  // negative value is passed through as it is.
  crf.crf["av1"] = 0;
  EXPECT_EQ(crf.EncodeFor("av1").crf, 30);
  EXPECT_EQ(crf.EncodeFor("h264").crf, 21);
  crf.crf["h264"] = -1;
  EXPECT_EQ(crf.EncodeFor("h264").crf, -1);
  Rendition br = rung({"h264"});
  br.quality_mode = "bitrate";
  br.video_bitrate = "2800k";
  // In bitrate mode the target rate is filled in, while the crf stays 0 and the maximum stays
  // empty.
  EXPECT_EQ(br.EncodeFor("h264"), (RungEncode{0, "", "2800k"}));

  Ladder def{DefaultLadder()};
  // The default rungs offer just h264, so nothing remains for av1.
  EXPECT_TRUE(def.RestrictCodecs({"av1"}).empty());
  Ladder mixed{{rung({"av1", "h264"}), rung({"h264"})}};
  auto both = mixed.RestrictCodecs({"h264", "av1"});
  ASSERT_EQ(both.size(), 2u);
  // The rung's own order wins over the order of the request.
  EXPECT_EQ(both[0].codecs, (Args{"av1", "h264"}));
  auto only_av1 = mixed.RestrictCodecs({"av1"});
  // The second rung has no av1 and is dropped whole.
  ASSERT_EQ(only_av1.size(), 1u);
  EXPECT_EQ(only_av1[0].codecs, (Args{"av1"}));
  EXPECT_EQ(mixed.renditions[0].codecs.size(), 2u);      // input untouched
  EXPECT_EQ(mixed.CodecsUsed(), (Args{"h264", "av1"}));  // fixed order, not rung order
}

TEST(Ladder, OutputArgs) {
  struct Case {
    const char* codec;
    Encoder enc;
    RungEncode s;
    Args want;
  } cases[] = {
      {"h264",
       {"cpu", "libx264", "", "", "h264"},
       {23, "1200k", ""},
       {"-c:v:0", "libx264", "-crf:v:0", "23", "-maxrate:v:0", "1200k", "-bufsize:v:0", "2400k", "-preset:v:0",
        "veryfast"}},
      {"av1",
       {"cpu", "libsvtav1", "", "", "av1"},
       {30, "", ""},
       {"-c:v:0", "libsvtav1", "-crf:v:0", "30", "-preset:v:0", "6", "-svtav1-params", "tune=0:scd=1"}},
      {"h264",
       {"nvenc", "h264_nvenc", "", "", "h264"},
       {0, "", "2800k"},
       {"-c:v:0", "h264_nvenc", "-b:v:0", "2800k", "-preset:v:0", "p4"}},
      {"h264", {"qsv", "h264_qsv", "", "", "h264"}, {0, "", ""}, {"-c:v:0", "h264_qsv", "-preset:v:0", "p4"}},
      {"av1", {"nvenc", "av1_nvenc", "", "", "av1"}, {-1, "", ""}, {"-c:v:0", "av1_nvenc", "-preset:v:0", "p4"}},
  };
  // The "0" ends up in the stream specifiers, as in -c:v:0. A maximum rate brings a buffer of
  // twice its size, 1200k to 2400k, and a crf of 0 or -1 adds no quality argument in the hardware
  // cases.
  for (auto& c : cases) EXPECT_EQ(OutputArgs(c.codec, c.enc, "0", c.s), c.want) << c.enc.codec;

  Encoder vaapi{"vaapi", "h264_vaapi", "", "", "h264"};
  EXPECT_EQ(vaapi.GlobalArgs(), (Args{"-vaapi_device", "/dev/dri/renderD128"}));
  EXPECT_EQ(vaapi.UploadPrefix(), "format=nv12,hwupload");
  // The -2 lets the scaler derive an even width from the aspect ratio.
  EXPECT_EQ(vaapi.ScaleFilter(720), "scale_vaapi=-2:720");
  EXPECT_TRUE(vaapi.ExtraVideoArgs("0").empty());
  Encoder qsv{"qsv", "h264_qsv", "", "", "h264"};
  // These arguments differ from those of OutputArgs(), where the same encoder gets p4.
  EXPECT_EQ(qsv.ExtraVideoArgs("1"), (Args{"-preset:v:1", "medium"}));
  // The software encoder of a live variant runs for real time.
  Encoder x264{"cpu", "libx264", "", "", "h264"};
  EXPECT_EQ(x264.ExtraVideoArgs("1"), (Args{"-preset:v:1", "superfast", "-tune:v:1", "zerolatency"}));
  EXPECT_EQ(Encoder{}.ScaleFilter(480), "scale=-2:480");
}

TEST(Ladder, TextsAndNames) {
  struct B {
    const char* in;
    int64_t kbps;
    const char* dbl;
  } bs[] = {{"1200k", 1200, "2400k"}, {" 750 ", 750, "1500k"}, {"2800K", 0, "2800K"},
            {"2M", 0, "2M"},          {"0k", 0, "0k"},         {"", 0, ""}};
  // Only a positive number with a lower-case k is understood, spaces around it allowed. Anything
  // else parses as 0, and doubling returns the text unchanged.
  for (auto& b : bs) {
    EXPECT_EQ(ParseKbps(b.in), b.kbps) << b.in;
    EXPECT_EQ(DoubleBitrate(b.in), b.dbl) << b.in;
  }
  EXPECT_EQ(CodecsTag("h264", 1080), "avc1.640028");
  EXPECT_EQ(CodecsTag("av1", 1080), "av01.0.08M.08");
  // 1080 is the last height with the lower tag; one line more moves both codecs up.
  EXPECT_EQ(CodecsTag("h264", 1081), "avc1.640033");
  EXPECT_EQ(CodecsTag("av1", 1081), "av01.0.12M.08");
  // The last literal is split because "b" and "e" are hex digits and would otherwise be read as
  // part of \x9c.
  struct N {
    const char *in, *out;
  } ns[] = {{"1080p", "1080p.mp4"},
            {"HD Ready!", "hd-ready.mp4"},
            {"a  b", "a--b.mp4"},
            {"***", "rendition.mp4"},
            {"\xc3\x9c"
             "ber",
             "ber.mp4"}};
  // Letters become lower case, each space turns into a dash and other characters here are dropped;
  // if nothing is left, the name is "rendition".
  for (auto& n : ns) EXPECT_EQ(RenditionMP4FileName(n.in), n.out) << n.in;

  setenv("VOSTREL_PACKAGER_BIN", "/nonexistent/packager", 1);
  // A path set by the variable is returned although no such file exists.
  EXPECT_EQ(ResolvePackagerBin(), "/nonexistent/packager");
  // An empty value counts as not set, so the search moves on to PATH, which is emptied of real
  // folders for this check and restored afterwards for later tests.
  setenv("VOSTREL_PACKAGER_BIN", "", 1);
  std::string saved = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(ResolvePackagerBin(), "");
  setenv("PATH", saved.c_str(), 1);
}

TEST(Ladder, JSONRoundTripAndOmissions) {
  auto d = DefaultLadder();
  EXPECT_EQ(
      RenditionJSON(d[0]),
      R"({"name":"360p","height":360,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":23},"max_bitrate":"1200k","video_bitrate":"","audio_bitrate":"96k"})");
  Rendition bare;
  bare.name = "a<b";
  // Empty codecs, quality mode, crf and maximum bitrate are left out, while name, height and the
  // other two bitrates are written even when empty or 0. The "<" is escaped.
  EXPECT_EQ(RenditionJSON(bare), R"({"name":"a\u003cb","height":0,"video_bitrate":"","audio_bitrate":""})");
  auto back = ParseRenditions(RenditionsJSON(d));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  // Unknown keys are ignored, but a value of the wrong type or cut-off JSON is an error, as the
  // last two checks show.
  auto extra = ParseRendition(R"({"name":"x","height":240,"unknown":1})");
  ASSERT_TRUE(extra.has_value());
  EXPECT_EQ(extra->height, 240);
  EXPECT_FALSE(ParseRendition(R"({"height":"tall"})").has_value());
  EXPECT_FALSE(ParseRenditions("{").has_value());
}
