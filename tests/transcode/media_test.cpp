// The media pipeline against ffmpeg: fake ffmpeg scripts for encoder
// detection and failure paths, real ffmpeg on tiny lavfi sources for the rest.
#include "worker/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logging/logging.h"
#include "mediafix.h"
#include "transcode/encoders.h"
#include "transcode/ffmpeg.h"
#include "transcode/mezzanine.h"
#include "transcode/mp4.h"
#include "transcode/package.h"
#include "transcode/pertitle.h"
#include "transcode/thumbs.h"
#include "worker/pipeline.h"

// Own namespace: the file shares a unity batch with other suites.
namespace transcode_media_test {

using namespace vostrel;
using namespace vostrel::transcode;
using namespace mediafix;
using mediafix::Rung;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, not as an error. Checks that search for
// text then fail, while a check that text is absent would pass.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// std::getline adds no empty element after a final newline, so for calls.log the number of lines
// equals the number of ffmpeg calls.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A fake ffmpeg: logs its arguments; "-encoders" prints the listing; a test
// encode passes only for the encoder names in ok.
void FakeFFmpeg(const TempDir& d, const std::string& listing, const std::string& ok, bool listing_fails = false) {
  WriteFile(d / "listing.txt", listing);
  // The script logs before it decides anything, so failed calls are counted too. The loop
  // remembers the previous argument to find the value after -c:v. Blanks around both the name and
  // the ok list make the match whole-word, so "h264" would not match "h264_nvenc".
  WriteFile(d / "ffmpeg",
            "#!/bin/sh\n"
            "echo \"$*\" >> '" +
                d / "calls.log" +
                "'\n"
                "case \" $* \" in *\" -encoders \"*) " +
                (listing_fails ? "echo boom >&2; exit 2" : "cat '" + d / "listing.txt" + "'; exit 0") +
                ";; esac\n"
                "enc=''; prev=''\n"
                "for a in \"$@\"; do [ \"$prev\" = \"-c:v\" ] && enc=\"$a\"; prev=\"$a\"; done\n"
                "case ' " +
                ok +
                " ' in *\" $enc \"*) exit 0;; esac\n"
                "echo 'Cannot load device' >&2; exit 1\n",
            true);
}

// Lists three H.264 and two AV1 hardware encoders, with no VA-API entry for AV1. The call counts
// in the tests below depend on these numbers, so adding an encoder here changes them.
const char* kListing =
    "Encoders:\n"
    " V..... = Video\n"
    " ------\n"
    " V....D libx264              libx264 H.264\n"
    " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
    " V..... h264_qsv             H.264 QSV\n"
    " V....D h264_vaapi           H.264/AVC (VAAPI) (codec h264)\n"
    " V....D av1_nvenc            NVIDIA NVENC av1 encoder\n"
    " V..... av1_qsv              AV1 QSV\n"
    " V..... libsvtav1            SVT-AV1\n"
    " A..... aac                  AAC\n";

}  // namespace

TEST(EncoderDetection, HardwareFoundByTestEncode) {
  TempDir d;
  // Only these three names pass a test encode. h264_qsv and av1_nvenc are in the listing but fail
  // it, which separates being listed from being usable.
  FakeFFmpeg(d, kListing, "h264_nvenc h264_vaapi av1_qsv");
  // Detection finds ffmpeg by name through PATH, so the guard must be in place before the first
  // detection and stay alive until the last.
  PathGuard pg(d.path);
  auto bg = Context::Background();

  auto kinds = DetectEncoders(bg);
  ASSERT_TRUE(kinds.has_value()) << kinds.error().message();
  EXPECT_EQ(*kinds, (std::vector<EncoderKind>{"nvenc", "vaapi"}));
  Encoder e = SelectEncoder(*kinds, "auto", "/dev/dri/renderD129");
  EXPECT_EQ(e.label, "NVIDIA NVENC");
  EXPECT_EQ(e.device, "/dev/dri/renderD129");
  EXPECT_EQ(SelectEncoder(*kinds, "qsv", "").label, "CPU (libx264)");  // listed, but its test encode fails

  auto per = DetectCodecEncoders(bg);
  ASSERT_TRUE(per.has_value());
  EXPECT_EQ((*per)["h264"], (std::vector<EncoderKind>{"nvenc", "vaapi"}));
  // av1_nvenc is listed but fails its test encode, so qsv remains. Since "auto" picks it below,
  // the label is the generic "av1 GPU" instead of one that names the kind.
  EXPECT_EQ((*per)["av1"], (std::vector<EncoderKind>{"qsv"}));
  Encoder av1 = SelectCodecEncoder("av1", (*per)["av1"], "auto", "");
  EXPECT_EQ(av1.codec, "av1_qsv");
  EXPECT_EQ(av1.label, "av1 GPU");

  // 1 listing + 3 test encodes, then 1 listing + 5 (three H.264, two AV1).
  auto calls = Lines(ReadFile(d / "calls.log"));
  EXPECT_EQ(calls.size(), 10u);
  // The test encode always uses the default render node, whatever is configured.
  auto va = std::find_if(calls.begin(), calls.end(), [](auto& l) { return l.find("h264_vaapi") != std::string::npos; });
  ASSERT_NE(va, calls.end());
  EXPECT_NE(
      va->find("-vaapi_device /dev/dri/renderD128 -f lavfi -i color=c=black:s=64x64:d=1:r=1 -vf format=nv12,hwupload"),
      std::string::npos);
}

TEST(EncoderDetection, NothingFoundMeansSoftware) {
  TempDir d;
  FakeFFmpeg(d, " V....D libx264   x\n V..... libsvtav1   y\n", "");
  {
    // The inner scope ends this guard before the next fake is set up, so each part of the test
    // sees only its own ffmpeg.
    PathGuard pg(d.path);
    auto kinds = DetectEncoders(Context::Background());
    ASSERT_TRUE(kinds.has_value());
    EXPECT_TRUE(kinds->empty());
    auto per = DetectCodecEncoders(Context::Background());
    ASSERT_TRUE(per.has_value());
    EXPECT_TRUE(per->empty());
    EXPECT_EQ(SelectCodecEncoder("av1", {}, "auto", "").label, "CPU (SVT-AV1)");
    EXPECT_EQ(Lines(ReadFile(d / "calls.log")).size(), 2u);  // listings only, no test encode
  }
  TempDir f;
  FakeFFmpeg(f, "", "", /*listing_fails=*/true);
  {
    PathGuard pg(f.path);
    auto kinds = DetectEncoders(Context::Background());
    ASSERT_FALSE(kinds.has_value());
    // A listing that fails is an error, unlike one that merely names no hardware, which is a
    // success with an empty result. The script's "boom" on stderr does not reach the message.
    EXPECT_EQ(kinds.error().message(), "exit status 2");
  }
  TempDir empty;
  {
    PathGuard pg(empty.path, /*only=*/true);
    auto kinds = DetectEncoders(Context::Background());
    ASSERT_FALSE(kinds.has_value());
    // A missing ffmpeg has its own error kind, so a caller can tell it from one that ran and
    // failed. Selecting from an empty list still yields the CPU encoder.
    EXPECT_TRUE(kinds.error().is(proc::kNotFound));
    EXPECT_EQ(SelectEncoder({}, "auto", "").label, "CPU (libx264)");
  }
}

TEST(EncoderDetection, WorkerStartupAndJobChoice) {
  TempDir d;
  FakeFFmpeg(d, kListing, "h264_qsv av1_nvenc");
  auto bg = Context::Background();
  // The output is shared with the logger so that the test can read back what was logged: nothing
  // after successful detection, a message after a failed one.
  auto out = std::make_shared<logging::StringOutput>();
  logging::Logger log(logging::Level::kInfo, logging::Format::kText, out);
  {
    PathGuard pg(d.path);
    EXPECT_EQ(worker::StartupEncoder(bg, "auto", "", log).label, "Intel QSV");
    // A GPU start-up kind serves each codec it was detected for; software the rest.
    Ladder l{{Rung("720p", 720, {"h264", "av1"})}};
    // For H.264 the wished qsv was detected. For AV1 only nvenc passes its test encode, so the
    // wish cannot be met and software is used; "auto" in the check below does take the AV1
    // hardware encoder.
    auto m = worker::JobEncoders(bg, l, "qsv", "");
    EXPECT_EQ(m["h264"].codec, "h264_qsv");
    EXPECT_EQ(m["av1"].codec, "libsvtav1");
    EXPECT_EQ(worker::JobEncoders(bg, l, "auto", "")["av1"].label, "av1 GPU");
  }
  EXPECT_TRUE(out->Text().empty());
  TempDir empty;
  PathGuard pg(empty.path, /*only=*/true);
  EXPECT_EQ(worker::StartupEncoder(bg, "auto", "", log).label, "CPU (libx264)");
  EXPECT_NE(out->Text().find("encoder detection failed; using CPU"), std::string::npos) << out->Text();
  // A rung without codecs needs just one encoder, for h264. Detection fails on the empty PATH, so
  // the wish for nvenc ends at the CPU encoder and the job can still run.
  auto m = worker::JobEncoders(bg, Ladder{{Rung("360p", 360)}}, "nvenc", "");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m["h264"].label, "CPU (libx264)");
}

TEST(EncoderDetection, RealFFmpegWithoutGPUChoosesSoftware) {
  // The timeout bounds the real listing and test encodes together, so a driver that hangs fails
  // the test instead of blocking the suite.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(20));
  auto per = DetectCodecEncoders(ctx);
  ASSERT_TRUE(per.has_value()) << per.error().message();
  // On a host with working hardware the last expectation, an automatic choice of the CPU, could
  // not hold, so the test is skipped there.
  if (!per->empty()) GTEST_SKIP() << "this host has a working hardware encoder";
  CodecEncoders m;
  for (auto c : {"h264", "av1"}) m[c] = SelectCodecEncoder(c, {}, "auto", "");
  EXPECT_EQ(m["h264"].codec, "libx264");
  EXPECT_EQ(m["av1"].codec, "libsvtav1");
  auto kinds = DetectEncoders(ctx);
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(SelectEncoder(*kinds, "auto", "").label, "CPU (libx264)");
}

TEST(FFmpegRunner, ErrorTailsAndHardwareFallback) {
  TempDir d;
  // One second of progress goes to stdout, then a long line to stderr. tr also turns the two
  // leading blanks into x, so the line is 1002 x's and a newline, well over the 800 bytes that are
  // kept.
  WriteFile(d / "ffmpeg",
            "#!/bin/sh\necho \"$*\" >> '" + d / "calls.log" +
                "'\nprintf 'out_time_us=1000000\\n'\nprintf '  %1000s\\n' '' | tr ' ' x >&2\nexit 1\n",
            true);
  PathGuard pg(d.path);
  auto bg = Context::Background();
  auto st = RunFFmpeg(bg, {"-i", "x"});
  ASSERT_FALSE(st.has_value());
  // Untrimmed last 800 bytes here, trimmed with "..." in the mezzanine error.
  std::string err = st.error().message();
  EXPECT_TRUE(err.starts_with("transcode: ffmpeg failed: exit status 1: ")) << err;
  // Exactly 800 bytes follow the prefix, here 799 x's and the newline. The mezzanine error below
  // is trimmed first, so it shows 800 x's after the "...".
  EXPECT_EQ(err.size(), std::string("transcode: ffmpeg failed: exit status 1: ").size() + 800);

  Ladder l{{Rung("360p", 360), Rung("720p", 720)}};
  // Only a hardware encoder is configured. When its run fails, the same rung is tried again in
  // software, and the error of that second run is the one reported.
  CodecEncoders hw = {{"h264", {"nvenc", "h264_nvenc", "", "h264 GPU", "h264"}}};
  std::vector<int> pct;
  auto m = EncodeMezzanines(bg, "/src.mp4", d / "mez", l, 10, hw, [&](int p) { pct.push_back(p); });
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "transcode: mezzanine h264 v0: exit status 1: ..." + std::string(800, 'x'));
  auto calls = Lines(ReadFile(d / "calls.log"));
  ASSERT_EQ(calls.size(), 3u);  // RunFFmpeg, then v0 on NVENC and once more on libx264
  EXPECT_NE(calls[1].find("h264_nvenc"), std::string::npos);
  EXPECT_NE(calls[2].find("libx264"), std::string::npos);
  // One tenth of the first of two slots is 0.1 / 2 * 80 = 4. It appears twice because the software
  // retry starts the slot again. The second rung does not run once the first has failed.
  EXPECT_EQ(pct, (std::vector<int>{4, 4}));  // 1 s of 10 in slot 0 of 2

  // Endless error output (a broken source): the tail is the real end.
  WriteFile(d / "ffmpeg", "#!/bin/sh\nhead -c 20000000 /dev/zero | tr '\\0' y >&2\nprintf 'THE-END' >&2\nexit 1\n",
            true);
  // The tail is 793 y's plus the 7 bytes of THE-END, 800 together. Reading has to go on through
  // all 20 MB: if it stopped early, the script would block on a full pipe or the end would be
  // lost.
  auto loud = RunFFmpeg(bg, {"-i", "x"});
  ASSERT_FALSE(loud.has_value());
  EXPECT_TRUE(loud.error().message().ends_with(std::string(793, 'y') + "THE-END"))
      << loud.error().message().substr(0, 80);
}

// Real ffmpeg from here on.
class Media : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one 3 s clip of 320x240 with sound. They
  // only read it; anything a test writes goes to a TempDir of its own.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    MakeSource(*dir_ / "src43.mp4", 320, 240, 3);
  }
  // gtest calls this after the last test of the suite. The pointer is cleared so that a suite
  // repeated in the same process starts fresh.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Src() { return *dir_ / "src43.mp4"; }
  // Static because the suite hooks are static and gtest builds a new fixture object for each test.
  // It is valid only between the two hooks.
  static TempDir* dir_;
};
TempDir* Media::dir_ = nullptr;

TEST_F(Media, TwoRungH264MezzaninesWithAudioAndProgress) {
  TempDir d;
  Rendition bitrate = Rung("240p", 240);
  bitrate.quality_mode = "bitrate";
  // One rung per rate mode, so that the quality and the bitrate options both go through a real
  // encode. Two rungs also give two progress slots.
  Ladder l{{Rung("144p", 144), bitrate}};
  std::vector<int> pct;
  auto m = EncodeMezzanines(Context::Background(), Src(), d / "mez", l, 3, {{"h264", CPUEncoder()}},
                            [&](int p) { pct.push_back(p); });
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->rungs.size(), 2u);
  EXPECT_EQ(m->rungs[1].mezzanine_path, d / "mez/h264_v1.mp4");
  int heights[] = {144, 240};
  for (int i = 0; i < 2; ++i) {
    auto p = ProbeOK(m->rungs[i].mezzanine_path);
    EXPECT_EQ(p.height, heights[i]);
    EXPECT_EQ(p.video_codec, "h264");
    // Video mezzanines carry no sound. The audio is encoded once into a file of its own, which
    // packaging and remuxing later combine with each rung.
    EXPECT_TRUE(p.audio_streams.empty());
  }
  EXPECT_EQ(ProbeOK(m->audio_path).audio_codec, "aac");
  ASSERT_FALSE(pct.empty());
  EXPECT_EQ(pct.back(), 80);
  EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
  // With two slots the second covers 40 to 80, so a value in that range shows that progress is
  // reported there before the final 80.
  EXPECT_TRUE(std::any_of(pct.begin(), pct.end(), [](int p) { return p >= 40 && p < 80; }));

  // No audio in the source: no audio file, still a success ending at 80.
  MakeSource(d / "mute.mp4", 160, 120, 1, false);
  pct.clear();
  // The encoder map is empty here, and the encode must still work: a codec without an entry does
  // not stop the job.
  auto mute = EncodeMezzanines(Context::Background(), d / "mute.mp4", d / "mez2", Ladder{{Rung("120p", 120)}}, 1, {},
                               [&](int p) { pct.push_back(p); });
  ASSERT_TRUE(mute.has_value()) << mute.error().message();
  EXPECT_EQ(mute->audio_path, "");
  EXPECT_EQ(pct.back(), 80);
}

TEST_F(Media, AV1MezzanineWithSVT) {
  TempDir d;
  MakeSource(d / "short.mp4", 320, 240, 1, false);
  // Covers two omissions at once: no encoder is given for av1, and there is no progress callback.
  // The clip lasts one second because AV1 encoding is slow.
  auto m = EncodeMezzanines(Context::Background(), d / "short.mp4", d / "mez", Ladder{{Rung("120p", 120, {"av1"})}}, 1,
                            {}, nullptr);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->rungs.size(), 1u);
  // The file name joins the codec and the rung's index within that codec, the same pair that names
  // the packaged directories.
  EXPECT_EQ(m->rungs[0].mezzanine_path, d / "mez/av1_v0.mp4");
  auto p = ProbeOK(m->rungs[0].mezzanine_path);
  EXPECT_EQ(p.video_codec, "av1");
  EXPECT_EQ(p.height, 120);
}

TEST_F(Media, CancelKillsTheRunningEncode) {
  TempDir d;
  // The source below lasts 600 s, so a run that ends within 5 s of this 300 ms limit must have
  // been stopped. The 5 s leave room for a slow machine.
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  // A long lavfi input that would run for minutes.
  auto st = RunFFmpeg(
      ctx, {"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25:duration=600", "-c:v", "libx264", "-f", "null", "-"});
  EXPECT_FALSE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST_F(Media, ThumbnailTilesFollowTheSourceShape) {
  // Tiles are 160 wide and their height follows the source: 160 * 240 / 320 = 120, and a square
  // stays 160. For 180x320 the exact height is 284.4, which becomes 284, since the scale filter's
  // -2 asks for an even number.
  struct Case {
    int w, h, tile_h;
  } cases[] = {{320, 240, 120}, {240, 240, 160}, {180, 320, 284}};
  for (auto& c : cases) {
    TempDir d;
    MakeSource(d / "s.mp4", c.w, c.h, 3, false);
    // 3 s at a 1 s interval: frames at 0, 1 and 2 s, 3 tiles in one row of 5
    // and no cue for an empty fourth tile.
    auto set = GenerateThumbnails(Context::Background(), d / "s.mp4", d / "thumbs", 0, 0, 3, 1, 0);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    EXPECT_EQ(set->files, (std::vector<std::string>{"poster.jpg", "sprite.jpg", "thumbs.vtt"}));
    EXPECT_EQ(set->tile_width, 160);
    EXPECT_EQ(set->tile_height, c.tile_h) << c.w << "x" << c.h;
    auto sprite = JPEGSize(d / "thumbs/sprite.jpg");
    ASSERT_TRUE(sprite.has_value());
    // The sheet is five columns wide, 5 * 160 = 800, even though three tiles are filled. Cue
    // positions therefore do not depend on how full a row is.
    EXPECT_EQ(*sprite, std::pair(800, c.tile_h));
    EXPECT_EQ(JPEGSize(d / "thumbs/poster.jpg")->first, 640);
    std::string vtt = ReadFile(d / "thumbs/thumbs.vtt");
    // The third tile has index 2: it starts at 2 s and lies at x = 2 * 160 = 320 in the first row.
    EXPECT_NE(vtt.find("00:00:02.000 --> 00:00:03.000\nsprite.jpg#xywh=320,0,160," + std::to_string(c.tile_h) + "\n"),
              std::string::npos)
        << vtt;
    EXPECT_EQ(vtt.find("00:00:03.000 -->"), std::string::npos) << vtt;
  }
  TempDir d;
  // A duration of 0 leaves nothing to space tiles over, so only the poster is made, and that
  // counts as success.
  auto none = GenerateThumbnails(Context::Background(), Src(), d / "t", 0, 0, 0, 0, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->files, std::vector<std::string>{"poster.jpg"});
  // The poster is made first, so a source that cannot be opened is reported as a poster failure.
  auto bad = GenerateThumbnails(Context::Background(), d / "missing.mp4", d / "t2", 0, 0, 3, 0, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("thumbs: poster: ffmpeg: exit status")) << bad.error().message();
}

TEST_F(Media, DownloadsCarryAudio) {
  TempDir d;
  auto full = BuildMP4(Context::Background(), Src(), d / "mp4", 1080);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  auto p = ProbeOK(d / "mp4/download.mp4");
  EXPECT_EQ(p.width, 320);  // never upscaled
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.audio_codec, "aac");
  // Here the cap lies below the source height, so the picture shrinks: 320 * 120 / 240 = 160 wide.
  ASSERT_TRUE(BuildMP4(Context::Background(), Src(), d / "small", 120).has_value());
  EXPECT_EQ(ProbeOK(d / "small/download.mp4").width, 160);

  auto m = EncodeMezzanines(Context::Background(), Src(), d / "mez", Ladder{{Rung("Full HD", 144)}}, 3, {}, nullptr);
  ASSERT_TRUE(m.has_value());
  // The rung name becomes a file name in lower case with a hyphen for the blank. The test does not
  // create the mp4-rend directory, so RemuxToMP4 has to do so before ffmpeg opens its output.
  std::string out = d / ("mp4-rend/" + RenditionMP4FileName("Full HD"));
  auto st = RemuxToMP4(Context::Background(), m->rungs[0].mezzanine_path, m->audio_path, out);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto r = ProbeOK(out);
  EXPECT_EQ(out.substr(out.size() - 11), "full-hd.mp4");
  EXPECT_EQ(r.video_codec, "h264");
  EXPECT_EQ(r.height, 144);
  EXPECT_EQ(r.audio_codec, "aac");
  // The streams are copied, so the length should stay near the source's 3 s. The margin allows for
  // small differences between audio and video length.
  EXPECT_GT(r.duration, 2.5);
  auto bad = RemuxToMP4(Context::Background(), d / "missing.mp4", "", d / "x/y.mp4");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("remux: ffmpeg: exit status")) << bad.error().message();
}

TEST_F(Media, PerTitleOnATinyClip) {
  auto bg = Context::Background();
  EXPECT_GT(ProbeWindowKbps(bg, Src(), 0, 4), 0);
  EXPECT_EQ(ProbeWindowKbps(bg, Src(), 100, 4), 0);  // past the end: headers only
  // Every window past the real end (a wrong duration): nothing measured.
  EXPECT_EQ(AnalyzeComplexity(bg, Src(), 7.9), 1);  // one window, at 3.16 s
  double f = AnalyzeComplexity(bg, Src(), 3);
  EXPECT_GE(f, 0.5);
  EXPECT_LE(f, 1.5);
  // A source that cannot be read also gives 1 and no error, so a failed analysis leaves the caller
  // with an unchanged bitrate.
  EXPECT_EQ(AnalyzeComplexity(bg, "/nonexistent/src.mp4", 3), 1);
}

TEST_F(Media, PlaylistAndConcatSourcesAreRefused) {
  TempDir d;
  // A real segment, and lists that point at it and at a local file.
  auto seg = proc::Run(Context::Background(), {"ffmpeg", "-v", "error", "-y", "-i", Src(), "-c", "copy", d / "seg.ts"});
  ASSERT_TRUE(seg.has_value() && seg->code == 0);
  WriteFile(d / "upload-hls.mp4",
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXTINF:3.0,\n" + d / "seg.ts" + "\n#EXT-X-ENDLIST\n");
  // Relative names pass the concat demuxer's own check; ours refuses the list.
  WriteFile(d / "upload-concat.mov", "ffconcat version 1.0\nfile 'seg.ts'\nfile 'seg.ts'\n");
  // This list points at a network address. Its expected error comes from the source probe, a step
  // before the format check that stops the other two lists.
  WriteFile(d / "upload-remote.mp4",
            "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:3.0,\nhttp://127.0.0.1:9/seg.ts\n#EXT-X-ENDLIST\n");
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {{"upload-hls.mp4", "compute: transcode: source format \"hls\" refused"},
               {"upload-concat.mov", "compute: transcode: source format \"concat\" refused"},
               {"upload-remote.mp4", "compute: source probe: probe: ffprobe failed"}};
  for (auto& c : cases) {
    worker::PipelineInput in;
    in.source_path = d / c.file;
    in.output_dir = d / (std::string("out-") + c.file);
    in.ladder = Ladder{{Rung("120p", 120)}};
    in.key_hex = "00112233445566778899aabbccddeeff";
    // /bin/true would succeed as a packager without doing anything, so the error must come from
    // the source checks. The missing hls directory confirms that the run stopped before any
    // packaging output.
    in.packager_bin = "/bin/true";
    auto r = worker::RunPipeline(Context::Background(), in);
    ASSERT_FALSE(r.has_value()) << c.file;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_FALSE(fs::exists(in.output_dir + "/hls")) << c.file;
  }
}

TEST_F(Media, PackagedWithOurPackager) {
  std::string packager = Packager();
  if (packager.empty()) GTEST_SKIP() << "no packager binary (set VOSTREL_PACKAGER_BIN): packaging not tested";
  TempDir d;
  auto m = EncodeMezzanines(Context::Background(), Src(), d / "mez", Ladder{{Rung("144p", 144), Rung("240p", 240)}}, 3,
                            {}, nullptr);
  ASSERT_TRUE(m.has_value());
  std::vector<PackageInput> in;
  // The rung index and codec are handed over unchanged, because PackageCENC builds its output
  // paths from them; h264/v1.m3u8 below is the second rung.
  for (auto& r : m->rungs) in.push_back({r.codec, r.rung_index, r.mezzanine_path, r.height, r.name});
  std::string key = "00112233445566778899aabbccddeeff";
  // No key id is passed, and packaging must still succeed. The decryption check further down needs
  // only the key.
  auto p = PackageCENC(Context::Background(), packager, d / "pkg", in, m->audio_path, key, "", 4);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->master_path, d / "pkg/master.m3u8");
  ASSERT_EQ(p->outputs.size(), 2u);
  EXPECT_EQ(p->outputs[1].playlist_uri, "h264/v1.m3u8");
  for (auto& o : p->outputs) {
    EXPECT_GT(o.bytes, 0) << o.playlist_uri;
    EXPECT_TRUE(fs::exists(d / ("pkg/" + o.playlist_uri)));
  }
  EXPECT_TRUE(fs::exists(d / "pkg/h264/v0/init.mp4"));
  EXPECT_TRUE(fs::exists(d / "pkg/audio/a.m3u8"));
  std::string master = ReadFile(p->master_path);
  EXPECT_NE(master.find("h264/v0.m3u8"), std::string::npos) << master;
  EXPECT_NE(master.find("audio/a.m3u8"), std::string::npos) << master;

  // The segments carry the job's key: decrypted they decode to the mezzanine's
  // frames, and without the key they do not.
  {
    std::vector<std::pair<int, std::string>> segs;
    // The file stem is the segment number and is kept as an integer. Sorted as text, 10.m4s would
    // come before 2.m4s and the joined file would have its segments out of order.
    for (auto& e : fs::directory_iterator(d / "pkg/h264/v0"))
      if (e.path().extension() == ".m4s") segs.push_back({std::stoi(e.path().stem().string()), e.path().string()});
    std::sort(segs.begin(), segs.end());
    ASSERT_FALSE(segs.empty());
    // The init segment holds the track setup and has to come first. Followed by the media segments
    // in order, it makes one fragmented MP4 that ffmpeg can open as a file.
    std::string all = ReadFile(d / "pkg/h264/v0/init.mp4");
    for (auto& [n, path] : segs) all += ReadFile(path);
    WriteFile(d / "joined.mp4", all);
    // A run that fails gives the word "failed" instead of hashes. For the read without a key, both
    // a refusal to decode and damaged frames therefore differ from the wanted output.
    auto md5 = [](std::vector<std::string> argv) {
      auto r = proc::Run(Context::Background(), argv);
      return r && r->code == 0 ? r->out : std::string("failed");
    };
    // framemd5 prints one hash per decoded frame. Packaging only rewraps and encrypts the encoded
    // data, so after decryption the hashes have to match those of the mezzanine exactly.
    std::string want = md5({"ffmpeg", "-v", "error", "-i", m->rungs[0].mezzanine_path, "-f", "framemd5", "-"});
    EXPECT_EQ(md5({"ffmpeg", "-v", "error", "-decryption_key", key, "-i", d / "joined.mp4", "-f", "framemd5", "-"}),
              want);
    EXPECT_NE(md5({"ffmpeg", "-v", "error", "-i", d / "joined.mp4", "-f", "framemd5", "-"}), want);
  }

  // A packager that exits 0 without a master playlist is a failure.
  auto none = PackageCENC(Context::Background(), "/bin/true", d / "pkg2", in, "", key, "", 4);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().message().starts_with("transcode: packager produced no master: "));
  auto failing = PackageCENC(Context::Background(), "/bin/false", d / "pkg3", in, "", key, "", 4);
  EXPECT_EQ(failing.error().message(), "transcode: packager: exit status 1: ");
}

TEST_F(Media, PipelineEndToEnd) {
  std::string packager = Packager();
  if (packager.empty()) GTEST_SKIP() << "no packager binary (set VOSTREL_PACKAGER_BIN): pipeline run not tested";
  TempDir d;
  MakeSource(d / "src.mov", 320, 240, 2);
  fs::create_directories(d / "work");
  worker::PipelineInput in;
  in.source_path = d / "src.mov";
  in.output_dir = d / "out";
  in.work_dir = d / "work";
  // The first rung is encoded twice, once per codec, and the second only in h264. That makes three
  // renditions but just two downloadable files.
  in.ladder = Ladder{{Rung("120p", 120, {"h264", "av1"}), Rung("240p", 240)}};
  in.key_hex = "00112233445566778899aabbccddeeff";
  in.duration_secs = 0;  // unknown to the caller: the probed one serves
  in.rendition_downloads = true;
  in.packager_bin = packager;
  std::vector<int> pct;
  in.on_progress = [&](int p) { pct.push_back(p); };
  auto r = worker::RunPipeline(Context::Background(), in);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  ASSERT_EQ(r->renditions.size(), 3u);  // h264 120p, h264 240p, av1 120p
  // The size is copied from the result itself, since the encoded byte count cannot be known in
  // advance. This line checks the other fields, and the loop below checks that the sizes are
  // positive.
  EXPECT_EQ(r->renditions[0], (jobs::RenditionSize{"120p", 120, r->renditions[0].bytes, "h264", "120p.mp4"}));
  EXPECT_EQ(r->renditions[1].m_p4_file, "240p.mp4");
  EXPECT_EQ(r->renditions[2].codec, "av1");
  EXPECT_EQ(r->renditions[2].m_p4_file, "120p.mp4");  // shares the h264 file
  for (auto& rs : r->renditions) EXPECT_GT(rs.bytes, 0);
  for (auto f : {"hls/master.m3u8", "hls/h264/v1.m3u8", "hls/av1/v0.m3u8", "hls/audio/a.m3u8", "thumbs/poster.jpg",
                 "thumbs/sprite.jpg", "thumbs/thumbs.vtt", "mp4/download.mp4", "mp4/120p.mp4", "mp4/240p.mp4"})
    EXPECT_TRUE(fs::exists(d / (std::string("out/") + f))) << f;
  EXPECT_EQ(r->poster_file, "thumbs/poster.jpg");
  EXPECT_EQ(r->m_p4_file, "mp4/download.mp4");
  EXPECT_EQ(r->tile_height, 120);
  // The h264 mezzanine has no sound, so finding AAC here shows that the remux added the separate
  // audio file.
  EXPECT_EQ(ProbeOK(d / "out/mp4/240p.mp4").audio_codec, "aac");
  EXPECT_EQ(r->width, 320);
  EXPECT_EQ(r->audio_codec, "aac");
  // The caller passed 0, so this value comes from the probe. The tolerance covers audio frames
  // that do not end exactly with the video.
  EXPECT_NEAR(r->duration_secs, 2, 0.2);
  // The pipeline leaves its callback at 80 even after packaging, thumbnails and downloads are
  // done; this run does not report 100.
  EXPECT_EQ(pct.back(), 80);
  EXPECT_TRUE(fs::is_empty(d / "work"));  // scratch removed
}

TEST_F(Media, SegmentsLastTheSegmentDurationAndAlignAcrossRungs) {
  std::string packager = Packager();
  if (packager.empty()) GTEST_SKIP() << "no packager binary (set VOSTREL_PACKAGER_BIN): packaging not tested";
  TempDir d;
  // 10 s at 25 fps with scene cuts at 2.6 s and 6.28 s, off the 4 s grid:
  // keyframes there must not move the segment boundaries of any rung.
  std::string src = d / "cuts.mp4";
  // The three parts last 2.6 + 3.68 + 3.72 = 10 s, or 65 + 92 + 93 = 250 frames at 25 fps.
  // mandelbrot has no end of its own and needs the trim. Different patterns at the joins give an
  // encoder reason to place extra keyframes there.
  auto made =
      proc::Run(Context::Background(),
                {"ffmpeg",
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc=size=320x240:rate=25:duration=2.6[a];smptebars=size=320x240:rate=25:duration=3.68[b];"
                 "mandelbrot=size=320x240:rate=25,trim=duration=3.72[c];[a][b][c]concat=n=3:v=1:a=0,format=yuv420p",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:duration=10",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 "-c:a",
                 "aac",
                 "-shortest",
                 src});
  // The failure text depends on how far the command got: ffmpeg's stderr if it ran, the start
  // error if it did not.
  ASSERT_TRUE(made && made->code == 0) << (made ? made->err : made.error().message());
  worker::PipelineInput in;
  in.source_path = src;
  in.output_dir = d / "out";
  in.work_dir = d.path;
  // Both codecs on both rungs, because they place keyframes differently: libx264 follows the
  // forced times, while libsvtav1 depends on the GOP length, here 4 * 25 = 100 frames.
  in.ladder = Ladder{{Rung("144p", 144, {"h264", "av1"}), Rung("240p", 240, {"h264", "av1"})}};
  in.key_hex = "00112233445566778899aabbccddeeff";
  in.packager_bin = packager;
  auto r = worker::RunPipeline(Context::Background(), in);
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // Cuts the 8 characters of "#EXTINF:" and keeps the rest, including the comma that ends the
  // duration. That is why the expected strings end in a comma.
  auto extinf = [&](const std::string& playlist) {
    std::vector<std::string> out;
    for (auto& l : Lines(ReadFile(d / ("out/hls/" + playlist))))
      if (l.starts_with("#EXTINF:")) out.push_back(l.substr(8));
    return out;
  };
  // 10 s on a 4 s grid is 4 + 4 + 2. A boundary moved to a cut at 2.6 s or 6.28 s would change
  // these values. Equal lists for all four playlists mean that a player can switch rungs at any
  // segment boundary.
  const std::vector<std::string> want = {"4.000,", "4.000,", "2.000,"};
  for (const char* pl : {"h264/v0.m3u8", "h264/v1.m3u8", "av1/v0.m3u8", "av1/v1.m3u8"})
    EXPECT_EQ(extinf(pl), want) << pl;
  // One target duration across the master's media playlists.
  for (const char* pl : {"h264/v0.m3u8", "av1/v1.m3u8", "audio/a.m3u8"})
    EXPECT_NE(ReadFile(d / ("out/hls/" + std::string(pl))).find("#EXT-X-TARGETDURATION:4\n"), std::string::npos) << pl;
}

}  // namespace transcode_media_test
