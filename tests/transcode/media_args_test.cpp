// Argument tables and pure rules of the media pipeline.
#include <gtest/gtest.h>

#include <algorithm>

#include "jobs/assetkey.h"
#include "probe/probe.h"
#include "transcode/encoders.h"
#include "transcode/ffmpeg.h"
#include "transcode/mezzanine.h"
#include "transcode/mp4.h"
#include "transcode/package.h"
#include "transcode/pertitle.h"
#include "transcode/thumbs.h"
#include "worker/media.h"

using namespace vostrel;
using namespace vostrel::transcode;
using Args = std::vector<std::string>;

namespace {
// An empty codecs list is a meaningful default: FilterByCodec below counts such a rung as h264.
// The rung also starts in "crf" mode without a crf table, which is how the AV1 case gets its
// default of 30.
Rendition Rung(std::string name, int h, std::vector<std::string> codecs = {}) {
  Rendition r;
  r.name = std::move(name);
  r.height = h;
  r.codecs = std::move(codecs);
  r.quality_mode = "crf";
  return r;
}
}  // namespace

// Each case is checked against the complete argument vector, so a moved option fails as surely as
// a missing one. The order matters because ffmpeg applies an option to the next input or output
// named after it.
TEST(MezzanineArgs, ByEncoderKindAndRateMode) {
  Rendition crf = Rung("720p", 720);
  // A crf rung with a bitrate ceiling expects three options: crf 23, maxrate 4000k and a bufsize
  // of twice the ceiling, 8000k. The AV1 case sets no ceiling, so it expects neither maxrate nor
  // bufsize.
  crf.crf = {{"h264", 23}};
  crf.max_bitrate = "4000k";
  Rendition bitrate = Rung("720p", 720);
  bitrate.quality_mode = "bitrate";
  bitrate.video_bitrate = "2500k";
  // With -progress pipe:1 ffmpeg writes key=value lines to stdout, the form that
  // ParseProgressOutTimeSecs takes apart further down. -nostdin keeps ffmpeg from reading the
  // caller's standard input.
  const Args head = {"-nostdin", "-y", "-progress", "pipe:1", "-nostats"};
  // The protocol whitelist is an input option, so it has to stand before the -i it restricts. With
  // "file" alone, a source that refers to a network address cannot make ffmpeg open it.
  const Args in = {"-protocol_whitelist", "file", "-i", "/s.mov"};
  // The expected arguments are split where the encoder kinds differ: global holds device setup and
  // goes before the input, rest holds filters and codec options and goes after it. Only qsv and
  // vaapi have a global part here.
  struct Case {
    const char* name;
    std::string codec;
    Encoder enc;
    Rendition rung;
    Args global, rest;
  } cases[] = {
      {"cpu h264 crf",
       "h264",
       CPUEncoder(),
       crf,
       {},
       {"-vf", "scale=-2:720", "-an", "-c:v:0", "libx264", "-crf:v:0", "23", "-maxrate:v:0", "4000k", "-bufsize:v:0",
        "8000k", "-preset:v:0", "veryfast", "-force_key_frames", "expr:gte(t,n_forced*4)"}},
      {"cpu av1 default crf",
       "av1",
       SoftwareEncoder("av1"),
       Rung("720p", 720),
       {},
       {"-vf", "scale=-2:720", "-an", "-c:v:0", "libsvtav1", "-crf:v:0", "30", "-preset:v:0", "6", "-svtav1-params",
        "tune=0:scd=1", "-force_key_frames", "expr:gte(t,n_forced*4)"}},
      {"nvenc bitrate",
       "h264",
       {"nvenc", "h264_nvenc", "", "NVIDIA NVENC", "h264"},
       bitrate,
       {},
       {"-vf", "scale=-2:720", "-an", "-c:v:0", "h264_nvenc", "-b:v:0", "2500k", "-preset:v:0", "p4",
        "-force_key_frames", "expr:gte(t,n_forced*4)", "-forced-idr", "1"}},
      {"qsv",
       "h264",
       {"qsv", "h264_qsv", "", "Intel QSV", "h264"},
       bitrate,
       {"-init_hw_device", "qsv=hw", "-filter_hw_device", "hw"},
       {"-vf", "hwupload=extra_hw_frames=64,scale_qsv=-2:720", "-an", "-c:v:0", "h264_qsv", "-b:v:0", "2500k",
        "-preset:v:0", "p4", "-force_key_frames", "expr:gte(t,n_forced*4)", "-forced_idr", "1"}},
      {"vaapi with device",
       "h264",
       {"vaapi", "h264_vaapi", "/dev/dri/renderD129", "VA-API", "h264"},
       bitrate,
       {"-vaapi_device", "/dev/dri/renderD129"},
       {"-vf", "format=nv12,hwupload,scale_vaapi=-2:720", "-an", "-c:v:0", "h264_vaapi", "-b:v:0", "2500k",
        "-preset:v:0", "p4", "-force_key_frames", "expr:gte(t,n_forced*4)"}},
  };
  for (auto& c : cases) {
    // The vector is assembled as head, device setup, input, encoder options and output tail.
    // Putting the device setup after the input would describe another command line and fail the
    // qsv and vaapi cases.
    Args want = head;
    want.insert(want.end(), c.global.begin(), c.global.end());
    want.insert(want.end(), in.begin(), in.end());
    want.insert(want.end(), c.rest.begin(), c.rest.end());
    want.insert(want.end(), {"-movflags", "+faststart", "/o/x.mp4"});
    // No Keyframes argument is passed, so the n_forced*4 in every expected list is the default
    // interval of 4 seconds. No frame rate is given either, and the AV1 case accordingly expects
    // no -g.
    EXPECT_EQ(BuildMezzanineArgs("/s.mov", "/o/x.mp4", c.codec, c.enc, c.rung), want) << c.name;
  }
  EXPECT_EQ(BuildAudioArgs("/s.mov", "/o/audio.m4a"),
            (Args{"-nostdin", "-y", "-protocol_whitelist", "file", "-i", "/s.mov", "-vn", "-c:a", "aac", "-b:a", "128k",
                  "/o/audio.m4a"}));
  // The default-kind vaapi device.
  Encoder va{"vaapi", "h264_vaapi", "", "VA-API", "h264"};
  // The device field is empty, so the builder has to supply one. The five head arguments take
  // indexes 0 to 4 and -vaapi_device takes 5, which leaves the path at index 6.
  auto a = BuildMezzanineArgs("/s", "/o", "h264", va, crf);
  EXPECT_EQ(a[6], "/dev/dri/renderD128");
}

TEST(MezzanineArgs, KeyframesAtEverySegmentBoundary) {
  // Looks for seq as one unbroken run, not as scattered elements. The checks below rely on this to
  // prove what directly follows the keyframe expression.
  auto has = [](const Args& a, const Args& seq) {
    return std::search(a.begin(), a.end(), seq.begin(), seq.end()) != a.end();
  };
  // The interval comes first, then the frame rate: 4 s at 29.97 fps is 119.88 frames, and the
  // expected GOP is the whole number 120.
  Keyframes kf{4, 29.97};
  // libsvtav1 ignores forced keyframes: its GOP is the boundary's frame count.
  auto av1 = BuildMezzanineArgs("/s", "/o", "av1", SoftwareEncoder("av1"), Rung("720p", 720), kf);
  EXPECT_TRUE(has(av1, {"-force_key_frames", "expr:gte(t,n_forced*4)", "-g", "120"}));
  // The interval is printed without padding, as 2.5. Since -movflags must follow the expression
  // directly, this also proves that libx264 gets no -g even though the frame rate, 25, is known.
  auto h264 = BuildMezzanineArgs("/s", "/o", "h264", CPUEncoder(), Rung("720p", 720), Keyframes{2.5, 25});
  EXPECT_TRUE(has(h264, {"-force_key_frames", "expr:gte(t,n_forced*2.5)", "-movflags"}));
  // An unknown frame rate leaves the GOP to the encoder.
  auto unknown = BuildMezzanineArgs("/s", "/o", "av1", SoftwareEncoder("av1"), Rung("720p", 720), Keyframes{4, 0});
  EXPECT_FALSE(has(unknown, {"-g"}));
}

TEST(MezzanineArgs, FilterByCodecKeepsLadderOrderPerCodec) {
  // The three rungs cover an empty codec list, a list with h264 in it and one without. So 360p
  // appears for h264 only, 720p for both codecs and 1080p for av1 only.
  Ladder l{{Rung("360p", 360), Rung("720p", 720, {"h264", "av1"}), Rung("1080p", 1080, {"av1", "vp9"})}};
  auto names = [](const std::vector<Rendition>& rs) {
    std::vector<std::string> n;
    for (auto& r : rs) n.push_back(r.name);
    return n;
  };
  EXPECT_EQ(names(FilterByCodec(l, "h264")), (std::vector<std::string>{"360p", "720p"}));
  EXPECT_EQ(names(FilterByCodec(l, "av1")), (std::vector<std::string>{"720p", "1080p"}));
  // The 1080p rung does list vp9, yet the result is empty: the filter does not pass through every
  // codec name that a ladder mentions.
  EXPECT_TRUE(FilterByCodec(l, "vp9").empty());
}

TEST(Progress, OutTimeLinesAndPercent) {
  // Both the _us and the _ms key are divided by a million, because ffmpeg reports microseconds
  // under either name: 250000000 gives 250 s. Blanks around the number are accepted; the clock
  // form, other keys and a missing or non-numeric value give nullopt.
  struct Case {
    const char* line;
    std::optional<double> want;
  } lines[] = {{"out_time_us=50000000", 50.0}, {"out_time_ms=250000000", 250.0},
               {"out_time_us= 1500000 ", 1.5}, {"out_time=00:00:05.000000", std::nullopt},
               {"frame=10", std::nullopt},     {"out_time_us=abc", std::nullopt},
               {"out_time_us=", std::nullopt}};
  for (auto& c : lines) EXPECT_EQ(ParseProgressOutTimeSecs(c.line), c.want) << c.line;
  // The arguments are seconds done, duration, slot and slot count. Encoding owns the first 80
  // percent, shared equally by the slots: half of slot 1 of 2 is (1 + 0.5) / 2 * 80 = 60.
  EXPECT_EQ(ProgressPercent(50, 100, 1, 2), 60);
  EXPECT_EQ(ProgressPercent(250, 100, 1, 2), 80);  // capped at 1
  EXPECT_EQ(ProgressPercent(30, 0, 0, 2), 0);      // unknown duration
  // Without a duration the current slot counts as not started, but finished slots still count: (1
  // + 0) / 2 * 80 = 40.
  EXPECT_EQ(ProgressPercent(30, 0, 1, 2), 40);
  EXPECT_EQ(ProgressPercent(5, 10, 0, 0), 40);  // no slots counts as one
  // A negative time is clamped to zero, so progress does not drop below the start of its slot.
  EXPECT_EQ(ProgressPercent(-5, 10, 0, 3), 0);
  // Whitespace is trimmed before the cut. Cutting first would spend one of the 800 bytes on the
  // final newline and leave 799 x's. The "..." mark comes on top of the limit and appears only
  // when text was dropped, as the next check shows.
  EXPECT_EQ(TrimmedTail("  \n" + std::string(1000, 'x') + "\n", 800), "..." + std::string(800, 'x'));
  EXPECT_EQ(TrimmedTail(" short \n", 800), "short");
  EXPECT_EQ(Tail("abcdef", 3), "def");
}

TEST(PackagerArgs, DescriptorsThenFixedArguments) {
  // The index counts within a codec, so av1 starts again at 0. Codec and index together form the
  // output directory, such as h264/v1, which keeps the two v0 renditions apart. Height and name do
  // not show up in the arguments.
  std::vector<PackageInput> in = {{"h264", 0, "/m/h264_v0.mp4", 360, "360p"},
                                  {"h264", 1, "/m/h264_v1.mp4", 720, "720p"},
                                  {"av1", 0, "/m/av1_v0.mp4", 720, "720p"}};
  Args want = {
      "in=/m/h264_v0.mp4,stream=video,init_segment=h264/v0/init.mp4,segment_template=h264/v0/"
      "$Number$.m4s,playlist_name=h264/v0.m3u8",
      "in=/m/h264_v1.mp4,stream=video,init_segment=h264/v1/init.mp4,segment_template=h264/v1/"
      "$Number$.m4s,playlist_name=h264/v1.m3u8",
      "in=/m/av1_v0.mp4,stream=video,init_segment=av1/v0/init.mp4,segment_template=av1/v0/"
      "$Number$.m4s,playlist_name=av1/v0.m3u8",
      "in=/m/audio.m4a,stream=audio,init_segment=audio/init.mp4,segment_template=audio/"
      "$Number$.m4s,playlist_name=audio/a.m3u8,hls_group_id=audio,hls_name=AUDIO",
      "--enable_raw_key_encryption",
      "--keys",
      "label=:key_id=KID:key=KEY",
      "--protection_scheme",
      "cbcs",
      "--segment_duration",
      "4",
      "--hls_master_playlist_output",
      "master.m3u8",
      "--hls_playlist_type",
      "VOD"};
  EXPECT_EQ(BuildPackagerArgs(in, "/m/audio.m4a", "KEY", "KID", 4), want);
  // The audio descriptor is the fourth element, after the three videos. An empty audio path must
  // drop just that element and leave the fixed arguments as they were.
  want.erase(want.begin() + 3);
  EXPECT_EQ(BuildPackagerArgs(in, "", "KEY", "KID", 4), want);

  std::string key = "00112233445566778899aabbccddeeff";
  // The key id is 32 lowercase hex digits, or 16 bytes, and depends on the key alone: the same key
  // gives the same id on a second call, and a different key gives a different one.
  std::string kid = DeriveKeyID(key);
  EXPECT_EQ(kid.size(), 32u);
  EXPECT_EQ(kid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(kid, DeriveKeyID(key));
  EXPECT_NE(kid, DeriveKeyID("ffeeddccbbaa99887766554433221100"));
}

TEST(PackagerArgs, CheckedBeforeAnythingRuns) {
  auto bg = Context::Background();
  // The packager path does not exist, so starting it would produce another error. Getting these
  // exact messages shows that the arguments are checked first. This call has a key but no inputs;
  // the next has an input but no key.
  auto none = PackageCENC(bg, "/nonexistent/packager", "/nonexistent/out", {}, "", "k", "", 4);
  EXPECT_EQ(none.error().message(), "transcode: no package inputs");
  auto nokey =
      PackageCENC(bg, "/nonexistent/packager", "/nonexistent/out", {{"h264", 0, "/m", 360, "a"}}, "", "", "", 4);
  EXPECT_EQ(nokey.error().message(), "transcode: empty key");
}

TEST(EncoderChoice, StartupAndPerCodec) {
  // The wish is a lowercase kind name, "auto" or empty. A kind that was not detected, an upper
  // case spelling and an unknown word all end at the CPU encoder instead of failing.
  struct Case {
    const char* name;
    std::vector<EncoderKind> kinds;
    const char* wish;
    Encoder want;
  } startup[] = {
      {"auto, none detected", {}, "auto", CPUEncoder()},
      {"auto picks nvenc first", {"nvenc", "vaapi"}, "auto", {"nvenc", "h264_nvenc", "/dev/x", "NVIDIA NVENC", "h264"}},
      {"empty wish is auto", {"vaapi"}, "", {"vaapi", "h264_vaapi", "/dev/x", "VA-API", "h264"}},
      {"qsv not detected", {"nvenc"}, "qsv", CPUEncoder()},
      {"qsv detected", {"nvenc", "qsv"}, "qsv", {"qsv", "h264_qsv", "/dev/x", "Intel QSV", "h264"}},
      {"cpu", {"nvenc"}, "cpu", CPUEncoder()},
      {"upper case", {"nvenc"}, "NVENC", CPUEncoder()},
      {"gpu", {"nvenc"}, "gpu", CPUEncoder()},
  };
  auto eq = [](const Encoder& a, const Encoder& b) {
    return a.kind == b.kind && a.codec == b.codec && a.device == b.device && a.label == b.label && a.family == b.family;
  };
  // The configured device, /dev/x, is expected on every hardware choice, including nvenc and qsv,
  // so it is copied without regard to the kind.
  for (auto& c : startup) EXPECT_TRUE(eq(SelectEncoder(c.kinds, c.wish, "/dev/x"), c.want)) << c.name;

  // Choosing per codec keeps the family fixed and varies the encoder. The label tells how it was
  // chosen: "h264 GPU" for auto, "h264 VAAPI" for a kind asked for by name. "h264_nvenc" is an
  // encoder name, not a kind, so it falls back to software.
  struct PerCodec {
    const char* name;
    const char* codec;
    std::vector<EncoderKind> kinds;
    const char* wish;
    Encoder want;
  } per[] = {
      {"av1 nvenc detected, wish vaapi", "av1", {"nvenc"}, "vaapi", SoftwareEncoder("av1")},
      {"av1 wish libx264", "av1", {}, "libx264", {"cpu", "libsvtav1", "", "CPU (SVT-AV1)", "av1"}},
      {"h264 auto qsv first", "h264", {"qsv", "vaapi"}, "auto", {"qsv", "h264_qsv", "/d", "h264 GPU", "h264"}},
      {"av1 named nvenc", "av1", {"nvenc"}, "nvenc", {"nvenc", "av1_nvenc", "/d", "av1 NVENC", "av1"}},
      {"h264 named vaapi", "h264", {"vaapi"}, "vaapi", {"vaapi", "h264_vaapi", "/d", "h264 VAAPI", "h264"}},
      {"av1 auto none", "av1", {}, "auto", {"cpu", "libsvtav1", "", "CPU (SVT-AV1)", "av1"}},
      {"h264 unknown wish", "h264", {"nvenc"}, "h264_nvenc", CPUEncoder()},
  };
  for (auto& c : per) EXPECT_TRUE(eq(SelectCodecEncoder(c.codec, c.kinds, c.wish, "/d"), c.want)) << c.name;
}

TEST(EncoderChoice, ListingParseAndTestEncodeArgs) {
  // The last two lines are decoys: h264_qsv has a flags column with foreign letters, and av1_nvenc
  // has no flags column at all. Neither may count as an available encoder.
  std::string listing =
      "Encoders:\n"
      " V..... = Video\n"
      " ------\n"
      " V....D libx264              libx264 H.264\n"
      " V....D h264_nvenc           NVIDIA NVENC H.264 encoder\n"
      " V..... h264_vaapi           H.264/AVC (VAAPI)\n"
      " V..... av1_qsv              AV1 QSV\n"
      " xyz    h264_qsv             flags column without V, A, S or .\n"
      "av1_nvenc\n";
  auto names = ParseEncoderListing(listing);
  EXPECT_TRUE(names.count("libx264"));
  EXPECT_FALSE(names.count("h264_qsv"));
  EXPECT_FALSE(names.count("av1_nvenc"));
  // ParseEncoders looks at H.264 names only, so av1_qsv does not put qsv in this list.
  // ParseCodecEncoders files the same entry under "av1".
  EXPECT_EQ(ParseEncoders(listing), (std::vector<EncoderKind>{"nvenc", "vaapi"}));
  auto per = ParseCodecEncoders(listing);
  EXPECT_EQ(per["h264"], (std::vector<EncoderKind>{"nvenc", "vaapi"}));
  EXPECT_EQ(per["av1"], (std::vector<EncoderKind>{"qsv"}));

  // The generated test picture lies in system memory, so VA-API needs a device and an hwupload
  // filter before its encoder can take the frame; nvenc is given neither. One 64x64 frame is
  // encoded and the result discarded by the null output.
  EXPECT_EQ(TestEncodeArgs("vaapi", "h264_vaapi", ""),
            (Args{"-hide_banner", "-loglevel", "error", "-vaapi_device", "/dev/dri/renderD128", "-f", "lavfi", "-i",
                  "color=c=black:s=64x64:d=1:r=1", "-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-frames:v",
                  "1", "-f", "null", "-"}));
  EXPECT_EQ(TestEncodeArgs("nvenc", "av1_nvenc", ""),
            (Args{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=1:r=1", "-c:v",
                  "av1_nvenc", "-frames:v", "1", "-f", "null", "-"}));
  EXPECT_EQ(EncoderName("av1", "vaapi"), "");
  // No AV1 on VA-API: the probe fails without running anything.
  EXPECT_FALSE(ProbeCodecEncoder(Context::Background(), "av1", "vaapi", ""));
}

TEST(ThumbnailArgs, PosterSpriteAndTrack) {
  // -ss stands before -i, which makes ffmpeg seek in the input instead of decoding everything up
  // to 9.5 s. The -2 keeps the aspect ratio and rounds the height to an even number.
  EXPECT_EQ(PosterArgs("/s", "/t/poster.jpg", 9.5),
            (Args{"-y", "-ss", "9.500", "-protocol_whitelist", "file", "-i", "/s", "-frames:v", "1", "-vf",
                  "scale=640:-2", "-q:v", "3", "/t/poster.jpg"}));
  EXPECT_EQ(SpriteArgs("/s", "/t/sprite.jpg", 10, 160, 5, 2),
            (Args{"-y", "-protocol_whitelist", "file", "-i", "/s", "-vf", "fps=1/10:round=up,scale=160:-2,tile=5x2",
                  "-frames:v", "1", "-q:v", "4", "/t/sprite.jpg"}));
  EXPECT_EQ(SpriteArgs("/s", "/o", 2.5, 160, 5, 1)[6], "fps=1/2.5:round=up,scale=160:-2,tile=5x1");

  // 95 s at 10 s: 10 tiles over 2 rows; a 4:3 source gives 120-line tiles.
  std::string vtt = SpriteVTT("sprite.jpg", 10, 5, 160, 120, 10);
  EXPECT_TRUE(vtt.starts_with("WEBVTT\n\n00:00:00.000 --> 00:00:10.000\nsprite.jpg#xywh=0,0,160,120\n\n"));
  // Tiles run left to right, then down. The sixth tile has index 5: it starts at 5 * 10 = 50 s and
  // sits in column 5 % 5 = 0 of row 5 / 5 = 1, so at x 0, y 120.
  EXPECT_NE(vtt.find("00:00:50.000 --> 00:01:00.000\nsprite.jpg#xywh=0,120,160,120\n\n"), std::string::npos);
  // Index 9 is column 4 of row 1, so x is 4 * 160 = 640. Its cue ends at 100 s, past the 95 s
  // source, because cues have a fixed length.
  EXPECT_TRUE(vtt.ends_with("00:01:30.000 --> 00:01:40.000\nsprite.jpg#xywh=640,120,160,120\n\n"));
  // 3725.5 s is 1 h, 2 min and 5.5 s. Negative times clamp to zero, hours grow past two digits,
  // and half a millisecond comes out as .000, not .001.
  struct {
    double s;
    const char* want;
  } times[] = {{3725.5, "01:02:05.500"}, {-1, "00:00:00.000"}, {360000, "100:00:00.000"}, {0.0005, "00:00:00.000"}};
  for (auto& t : times) EXPECT_EQ(VTTTime(t.s), t.want);
}

TEST(MP4Args, DownloadAndRemuxCarryAudio) {
  // min(1080,ih) caps the height without enlarging a smaller source. The inner quotes keep
  // ffmpeg's filter parser from taking the comma as the start of another filter.
  EXPECT_EQ(BuildMP4Args("/s", "/o/download.mp4", 1080), (Args{"-y",
                                                               "-protocol_whitelist",
                                                               "file",
                                                               "-i",
                                                               "/s",
                                                               "-vf",
                                                               "scale=-2:'min(1080,ih)'",
                                                               "-c:v",
                                                               "libx264",
                                                               "-preset",
                                                               "medium",
                                                               "-crf",
                                                               "23",
                                                               "-c:a",
                                                               "aac",
                                                               "-b:a",
                                                               "128k",
                                                               "-movflags",
                                                               "+faststart",
                                                               "/o/download.mp4"}));
  // Each input carries its own whitelist, since the option covers only the next -i. The maps take
  // video from the first file and audio from the second; without audio there is one input and no
  // map.
  EXPECT_EQ(
      RemuxArgs("/m/h264_v0.mp4", "/m/audio.m4a", "/o/720p.mp4"),
      (Args{"-y", "-protocol_whitelist", "file", "-i", "/m/h264_v0.mp4", "-protocol_whitelist", "file", "-i",
            "/m/audio.m4a", "-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart", "/o/720p.mp4"}));
  EXPECT_EQ(RemuxArgs("/m/v.mp4", "", "/o/x.mp4"), (Args{"-y", "-protocol_whitelist", "file", "-i", "/m/v.mp4", "-c",
                                                         "copy", "-movflags", "+faststart", "/o/x.mp4"}));
}

TEST(PerTitle, SamplePointsWindowArgsAndFactor) {
  using V = std::vector<double>;
  // Points spread evenly from 5 to 90 percent of the duration: for 20 s that is 1 to 18 in steps
  // of 4.25. Shorter clips get fewer of the five, 10 s two and 2 s a single one at 40 percent, 0.8
  // s.
  struct {
    double d;
    V want;
  } cases[] = {
      {2, {0.8}}, {10, {0.5, 9.0}}, {20, {1, 5.25, 9.5, 13.75, 18}}, {600, {30, 157.5, 285, 412.5, 540}}, {0, {}}};
  for (auto& c : cases) {
    auto got = SamplePoints(5, c.d);
    ASSERT_EQ(got.size(), c.want.size()) << c.d;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << c.d;
  }
  EXPECT_TRUE(SamplePoints(0, 100).empty());
  // Zero samples are windows that measured nothing and are left out. The mean of the rest is 3000
  // and the peak 4000, so the factor is (2100 + 1200) / 2800, about 1.18. Counting the zeros would
  // pull the mean down to 1800.
  EXPECT_NEAR(ComplexityFactor({2000, 3000, 4000, 0, 0}), (0.7 * 3000 + 0.3 * 4000) / 2800, 1e-9);
  // The factor is held between 0.5 and 1.5: these samples give 565 / 2800, about 0.2, and a lone
  // 8000 gives about 2.86. With nothing measured it is a neutral 1.
  EXPECT_EQ(ComplexityFactor({500, 600}), 0.5);
  EXPECT_EQ(ComplexityFactor({8000}), 1.5);
  EXPECT_EQ(ComplexityFactor({0, 0}), 1);
  EXPECT_EQ(ProbeWindowArgs("/s", -3, 4, "/t.mp4"), (Args{"-hide_banner", "-loglevel", "error",
                                                          "-y",           "-ss",       "0.000",
                                                          "-t",           "4.000",     "-protocol_whitelist",
                                                          "file",         "-i",        "/s",
                                                          "-an",          "-vf",       "scale=-2:'min(720,ih)'",
                                                          "-c:v",         "libx264",   "-preset",
                                                          "veryfast",     "-crf",      "23",
                                                          "-f",           "mp4",       "/t.mp4"}));
}

TEST(SourceFormat, PlaylistsAndListsAreRefused) {
  // The format is a comma-separated list of names, and one refused name is enough, as in "x,hls".
  // Names are compared whole, so "hlsx" passes.
  struct {
    const char* fmt;
    bool refused;
  } cases[] = {{"mov,mp4,m4a,3gp,3g2,mj2", false},
               {"matroska,webm", false},
               {"mpegts", false},
               {"hls", true},
               {"applehttp", true},
               {"concat", true},
               {"dash", true},
               {"imf", true},
               {"sdp", true},
               {"webm_dash_manifest", true},
               {"x,hls", true},
               {"hlsx", false},
               {"", false}};
  for (auto& c : cases) EXPECT_EQ(IsRefusedFormat(c.fmt), c.refused) << c.fmt;
  EXPECT_EQ(CheckSourceFormat("hls").error().message(),
            "transcode: source format \"hls\" refused: playlists and file lists are not accepted");
}

TEST(Probe, DecodesFormatAndStreams) {
  // The first video stream has no codec_name, and the picture fields are expected from the second.
  // Duration and size arrive as JSON strings and have to be converted to numbers.
  auto r = probe::ParseProbeJSON(R"({"streams":[
    {"codec_type":"video","width":640,"height":360},
    {"codec_type":"video","codec_name":"h264","width":1280,"height":720,"avg_frame_rate":"30000/1001"},
    {"codec_type":"audio","codec_name":"aac","channels":2,"tags":{"language":"eng","title":"Main"}},
    {"codec_type":"subtitle","codec_name":"mov_text"},
    {"codec_type":"audio","codec_name":"opus","channels":6}],
    "format":{"duration":"12.500000","size":"123456","format_name":"mov,mp4,m4a,3gp,3g2,mj2"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->duration, 12.5);
  EXPECT_EQ(r->size, 123456);
  EXPECT_EQ(r->video_codec, "h264");
  EXPECT_EQ(r->width, 1280);
  EXPECT_NEAR(r->frame_rate, 29.97, 0.001);
  EXPECT_EQ(r->audio_codec, "aac");
  ASSERT_EQ(r->audio_streams.size(), 2u);
  // The index counts audio streams only: opus is stream 4 of the file but audio stream 1.
  EXPECT_EQ(r->audio_streams[1].index, 1);
  EXPECT_EQ(r->audio_streams[1].channels, 6);
  EXPECT_EQ(r->audio_streams[0].language, "eng");
  EXPECT_EQ(r->format_name, "mov,mp4,m4a,3gp,3g2,mj2");
  // Values that are not numbers read as 0 and the parse still succeeds. Only text that is not JSON
  // is an error.
  auto bad = probe::ParseProbeJSON(R"({"format":{"duration":"N/A","size":"x"}})");
  EXPECT_EQ(bad->duration, 0);
  EXPECT_EQ(bad->size, 0);
  EXPECT_TRUE(probe::ParseProbeJSON("not json").error().message().starts_with("probe: parse json: "));
}

TEST(ContentType, ByLastExtension) {
  // The match is case-sensitive and looks only at the last path element, so MASTER.M3U8 and
  // dir.m3u8/file both get the generic binary type.
  struct {
    const char* key;
    const char* want;
  } cases[] = {{"t/a/assets/b/hls/master.m3u8", "application/vnd.apple.mpegurl"},
               {"h264/v0/3.m4s", "video/iso.segment"},
               {"mp4/download.mp4", "video/mp4"},
               {"x.ts", "video/mp2t"},
               {"m.mpd", "application/dash+xml"},
               {"thumbs/thumbs.vtt", "text/vtt"},
               {"poster.jpg", "image/jpeg"},
               {"a.jpeg", "image/jpeg"},
               {"MASTER.M3U8", "application/octet-stream"},
               {"dir.m3u8/file", "application/octet-stream"},
               {"", "application/octet-stream"}};
  for (auto& c : cases) EXPECT_EQ(worker::ContentTypeFor(c.key), c.want) << c.key;
  auto kv = jobs::NewAESKeyIV();
  ASSERT_TRUE(kv.has_value());
  // Key and IV are 32 characters each, the same length as the hex keys used in the packager test,
  // and must not be the same value.
  EXPECT_EQ(kv->first.size(), 32u);
  EXPECT_NE(kv->first, kv->second);
}
