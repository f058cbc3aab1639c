// The live pipeline without a database: the ffmpeg argument lists, the sync
// pass's rules (complete segments, change by content, retries, segments
// before playlists), and Close with fake ffmpeg programs.
#include "live/pipeline.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "live/amf0.h"
#include "live/args.h"
#include "live/flv.h"
#include "logging/logging.h"
#include "transcode/encoders.h"

namespace vostrel::live {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : "|") + x;
  return s;
}

TEST(LiveArgs, HLSAndDASHListsForTheCommonCases) {
  ArgsConfig base;
  base.input_format = "flv";
  base.out_dir = "D";
  const std::string ladder =
      "-nostdin|-progress|pipe:1|-f|flv|-i|pipe:0|-filter_complex|"
      "[0:v]scale=-2:720,split=2[v1out][s1];[s1]scale=-2:480[v0out]|"
      "-map|[v0out]|-c:v:0|libx264|-b:v:0|1400k|-preset:v:0|superfast|-tune:v:0|zerolatency|"
      "-force_key_frames:v:0|expr:gte(t,n_forced*2)|-g:v:0|120|-sc_threshold:v:0|0|"
      "-map|a:0|-c:a:0|aac|-b:a:0|128k|"
      "-map|[v1out]|-c:v:1|libx264|-b:v:1|2800k|-preset:v:1|superfast|-tune:v:1|zerolatency|"
      "-force_key_frames:v:1|expr:gte(t,n_forced*2)|-g:v:1|120|-sc_threshold:v:1|0|"
      "-map|a:0|-c:a:1|aac|-b:a:1|128k|";
  ArgsConfig rec = base;
  rec.record = true;
  rec.key_info_file = "K";
  ArgsConfig pass = base;
  pass.passthrough = true;
  pass.record = true;
  pass.input_format = "mpegts";
  ArgsConfig resumed = pass;
  resumed.ts_offset = 17.25;
  ArgsConfig tuned = base;
  tuned.seg_dur = 4;
  tuned.window = 10;
  tuned.input = "in.flv";
  tuned.input_format = "";
  transcode::Rendition r;
  r.height = 480;
  r.video_bitrate = "1000k";
  r.audio_bitrate = "96k";
  tuned.ladder.renditions = {r};
  struct Case {
    const char* name;
    std::vector<std::string> got;
    std::string want;
  } cases[] = {
      {"default HLS", BuildArgs(base),
       ladder + "-f|hls|-hls_time|2|-hls_list_size|6|-hls_flags|"
                "delete_segments+append_list+independent_segments+omit_endlist+temp_file|-hls_segment_type|mpegts|"
                "-hls_segment_filename|D/v%v_%06d.ts|-master_pl_name|master.m3u8|-var_stream_map|v:0,a:0 v:1,a:1|"
                "D/v%v.m3u8"},
      {"recorded and encrypted HLS", BuildArgs(rec),
       ladder + "-f|hls|-hls_time|2|-hls_playlist_type|event|-hls_list_size|0|-hls_flags|append_list+independent_"
                "segments+omit_endlist+temp_file|"
                "-hls_segment_type|mpegts|-hls_segment_filename|D/v%v_%06d.ts|-hls_key_info_file|K|"
                "-master_pl_name|master.m3u8|-var_stream_map|v:0,a:0 v:1,a:1|D/v%v.m3u8"},
      {"passthrough", BuildArgs(pass),
       "-nostdin|-progress|pipe:1|-f|mpegts|-i|pipe:0|-c:v|copy|-c:a|copy|-f|hls|-hls_time|2|-hls_playlist_type|event|-"
       "hls_list_size|0|"
       "-hls_flags|append_list+independent_segments+omit_endlist+temp_file|-hls_segment_type|mpegts|"
       "-hls_segment_filename|D/v%v_%06d.ts|-master_pl_name|master.m3u8|-var_stream_map|v:0,a:0|D/v%v.m3u8"},
      {"a resumed session's later input", BuildArgs(resumed),
       "-nostdin|-progress|pipe:1|-f|mpegts|-i|pipe:0|-c:v|copy|-c:a|copy|-output_ts_offset|17.250000|-f|hls|"
       "-hls_time|2|-hls_playlist_type|event|-hls_list_size|0|-hls_flags|append_list+independent_segments+omit_endlist+"
       "temp_file|"
       "-hls_segment_type|mpegts|-hls_segment_filename|D/v%v_%06d.ts|-master_pl_name|master.m3u8|"
       "-var_stream_map|v:0,a:0|D/v%v.m3u8"},
      {"one rung, other timing, a file input", BuildArgs(tuned),
       "-nostdin|-progress|pipe:1|-i|in.flv|-filter_complex|[0:v]scale=-2:480[v0out]|"
       "-map|[v0out]|-c:v:0|libx264|-b:v:0|1000k|-preset:v:0|superfast|-tune:v:0|zerolatency|"
       "-force_key_frames:v:0|expr:gte(t,n_forced*4)|-g:v:0|240|-sc_threshold:v:0|0|"
       "-map|a:0|-c:a:0|aac|-b:a:0|96k|-f|hls|-hls_time|4|"
       "-hls_list_size|10|-hls_flags|delete_segments+append_list+independent_segments+omit_endlist+temp_file|"
       "-hls_segment_type|mpegts|-hls_segment_filename|D/v%v_%06d.ts|-master_pl_name|master.m3u8|"
       "-var_stream_map|v:0,a:0|D/v%v.m3u8"},
      {"default DASH (recording, passthrough and key play no part)", BuildDASHArgs(rec),
       ladder + "-avoid_negative_ts|make_non_negative|-format_options|movflags=+frag_discont|"
                "-f|dash|-seg_duration|2|-window_size|6|-extra_window_size|2|-streaming|1|"
                "-use_template|1|-use_timeline|1|-media_seg_name|chunk-stream$RepresentationID$-$Time$.$ext$|"
                "-adaptation_sets|id=0,streams=0,2 id=1,streams=1,3|manifest.mpd"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(c.got), c.want) << c.name;

  // An input without audio: no audio map anywhere, variants of video alone.
  ArgsConfig silent = base;
  silent.audio = false;
  auto hls = joined(BuildArgs(silent)), dash = joined(BuildDASHArgs(silent));
  ArgsConfig silent_pass = pass;
  silent_pass.audio = false;
  auto copy = joined(BuildArgs(silent_pass));
  for (const auto& a : {hls, dash, copy}) {
    EXPECT_EQ(a.find("a:0"), std::string::npos) << a;
    EXPECT_EQ(a.find("-c:a"), std::string::npos) << a;
  }
  EXPECT_NE(hls.find("|-var_stream_map|v:0 v:1|"), std::string::npos) << hls;
  EXPECT_NE(copy.find("|-var_stream_map|v:0|"), std::string::npos) << copy;
  EXPECT_NE(dash.find("|-adaptation_sets|id=0,streams=0,1|manifest.mpd"), std::string::npos) << dash;

  // A hardware encoder's arguments go where they belong; passthrough ignores them.
  ArgsConfig hw = base;
  hw.encoder = transcode::Encoder{"qsv", "h264_qsv", "", "QSV", "h264"};
  auto a = joined(BuildArgs(hw));
  auto g = joined(hw.encoder.GlobalArgs());
  EXPECT_TRUE(a.starts_with("-nostdin|-progress|pipe:1|" + (g.empty() ? "" : g + "|") + "-f|flv|")) << a;
  auto up = hw.encoder.UploadPrefix();
  EXPECT_NE(a.find("[0:v]" + (up.empty() ? "" : up + ",") + "split=2"), std::string::npos) << a;
  EXPECT_NE(a.find("-c:v:0|h264_qsv"), std::string::npos) << a;
  EXPECT_EQ(a.find("zerolatency"), std::string::npos) << "libx264's options reached a hardware encoder: " << a;
  EXPECT_EQ(a.find("-sc_threshold"), std::string::npos) << a;
  hw.passthrough = true;
  EXPECT_EQ(joined(BuildArgs(hw)).find("qsv"), std::string::npos);
}

// MPEG-TS test packets: a PES start with its PTS (and the payload that
// follows it), or a continuation of a PES.
std::string tsPacket(int pid, std::optional<int64_t> pts, std::string_view payload) {
  std::string p(188, '\xff');
  p[0] = '\x47';
  p[1] = char((pts ? 0x40 : 0) | (pid >> 8));
  p[2] = char(pid & 0xff);
  p[3] = '\x10';  // payload only
  std::string body;
  if (pts) {
    int64_t v = *pts;
    body = std::string("\0\0\1\xe0\0\0\x80\x80\x05", 9);
    body += char(0x21 | ((v >> 29) & 0x0e));
    body += char(v >> 22);
    body += char(0x01 | ((v >> 14) & 0xfe));
    body += char(v >> 7);
    body += char(0x01 | ((v << 1) & 0xfe));
  }
  body += payload;
  p.replace(4, body.size(), body);
  return p;
}

// An ADTS frame of AAC at 48 kHz (sampling index 3), n bytes long.
std::string adts(size_t n) {
  std::string f(n, '\0');
  f[0] = '\xff';
  f[1] = '\xf1';
  f[2] = char(3 << 2);
  f[3] = char((n >> 11) & 0x03);
  f[4] = char(n >> 3);
  f[5] = char((n & 0x07) << 5);
  return f;
}

// The span of a segment: the first PTS of any stream, and the latest end:
// video by its frame step, audio by the ADTS frames of its last PES, also
// when that PES runs on into a later packet.
TEST(LiveSpan, ASegmentEndsWhereItsLongestStreamEnds) {
  std::string ts = tsPacket(0x100, 126000, "") + tsPacket(0x101, 126000 - 1920, adts(40)) +
                   tsPacket(0x100, 129000, "") + tsPacket(0x100, 132000, "") +
                   tsPacket(0x101, 130000, adts(100) + adts(20).substr(0, 10)) +
                   tsPacket(0x101, std::nullopt, adts(20).substr(10));
  auto span = SegmentSpan(ts);
  ASSERT_TRUE(span);
  EXPECT_NEAR(span->first, (126000 - 1920) / 90000.0, 1e-9);
  // Video: 132000 + one 3000 step; audio: 130000 + two frames of 1024 at 48 kHz.
  EXPECT_NEAR(span->end, std::max(135000 / 90000.0, 130000 / 90000.0 + 2048 / 48000.0), 1e-9);
  std::string video_last = tsPacket(0x101, 90000, adts(30)) + tsPacket(0x100, 90000, "") + tsPacket(0x100, 93000, "") +
                           tsPacket(0x100, 99000, "");
  EXPECT_NEAR(SegmentSpan(video_last)->end, 102000 / 90000.0, 1e-9);
  EXPECT_FALSE(SegmentSpan(std::string(188 * 3, '\x47')));
  EXPECT_FALSE(SegmentSpan(""));
}

// The media time an encode adds per wall second, window by window: a
// window below the floor is reported once; ffmpeg's slow start is not.
TEST(LiveSpeed, AWindowBelowRealTimeIsReportedOnce) {
  SpeedWatch w(std::chrono::seconds(10), 0.9);
  auto t0 = std::chrono::steady_clock::now();
  auto at = [&](double wall, double media) {
    return w.Line("out_time_us=" + std::to_string(int64_t(media * 1e6)),
                  t0 + std::chrono::milliseconds(int64_t(wall * 1000)));
  };
  EXPECT_FALSE(at(3, 0));                                             // probing: the first report starts the count
  EXPECT_FALSE(at(8, 5));                                             // within the first window
  EXPECT_FALSE(at(13, 10.1));                                         // 10.1 s of media in 10 s
  EXPECT_FALSE(w.Line("speed=0.5x", t0 + std::chrono::seconds(14)));  // ffmpeg's own figure is not read
  EXPECT_FALSE(w.Line("out_time_us=N/A", t0 + std::chrono::seconds(15)));
  auto slow = at(23, 16.1);  // 6 s in 10 s
  ASSERT_TRUE(slow);
  EXPECT_NEAR(*slow, 0.6, 1e-9);
  EXPECT_FALSE(at(28, 19));    // the next window is not over yet
  EXPECT_FALSE(at(33, 26.1));  // back at real time
}

// A backend over a local folder that can be told to fail, counting puts.
class CountingBackend : public storage::Backend {
 public:
  explicit CountingBackend(storage::BackendPtr inner) : inner_(std::move(inner)) {}
  int fail_next = 0;
  std::vector<std::string> puts;
  std::function<void(std::string_view)> on_put;  // runs before each stored put, as ffmpeg goes on meanwhile
  std::mutex mu;
  Status Delete(const Context& c, std::string_view k) override { return inner_->Delete(c, k); }
  Result<storage::ReaderPtr> Get(const Context& c, std::string_view k) override { return inner_->Get(c, k); }
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view k, int64_t o, int64_t l) override {
    return inner_->GetRange(c, k, o, l);
  }
  Result<std::vector<std::string>> List(const Context& c, std::string_view p) override { return inner_->List(c, p); }
  Result<std::string> PresignGet(const Context& c, std::string_view k, std::chrono::seconds s) override {
    return inner_->PresignGet(c, k, s);
  }
  Status Put(const Context& c, std::string_view k, storage::Reader& b, int64_t n, std::string_view ct) override {
    {
      std::lock_guard lk(mu);
      if (fail_next > 0) {
        --fail_next;
        return Fail("storage down");
      }
      puts.emplace_back(k.substr(k.rfind('/') + 1));
    }
    if (on_put) on_put(k);
    return inner_->Put(c, k, b, n, ct);
  }
  Result<storage::ObjectInfo> Stat(const Context& c, std::string_view k) override { return inner_->Stat(c, k); }

 private:
  storage::BackendPtr inner_;
};

std::string scratchDir(const std::string& what) {
  auto d = fs::temp_directory_path() / ("vostrel-livetest-" + what + "-" + std::to_string(getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

void put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string stored(storage::Backend& be, const std::string& key) {
  auto r = be.Get(Context::Background(), key);
  if (!r) return "<missing>";
  return storage::ReadAll(**r).value_or("<unreadable>");
}

// The folder ffmpeg writes to, the counting store it is synced into, and the
// syncer between them; removed at the end.
struct SyncFixture {
  explicit SyncFixture(const char* name)
      : root(scratchDir(name)), out(root + "/out"), be(countingStore(root)), s(be, out, "t/x/live/y/hls") {}
  ~SyncFixture() { fs::remove_all(root); }

  static std::shared_ptr<CountingBackend> countingStore(const std::string& root) {
    fs::create_directories(root + "/out");
    auto local = storage::NewLocal(root + "/store");
    if (!local) throw std::runtime_error("local store: " + local.error().message());
    return std::make_shared<CountingBackend>(*local);
  }

  std::string root, out;
  std::shared_ptr<CountingBackend> be;
  Syncer s;
};

TEST(LiveSync, CompleteSegmentsAndChangedPlaylistsReachStorageAndFailuresAreRetried) {
  SyncFixture f("sync");
  auto& [root, out, be, s] = f;
  auto ctx = Context::Background();

  put(out + "/v0.m3u8", "");  // never an empty first playlist
  put(out + "/v0_000000.ts.tmp", "being written");
  put(out + "/enc.key", "0123456789abcdef");
  put(out + "/enc.keyinfo", "enc.key\n/k\nff\n");
  s.Once(ctx);
  EXPECT_TRUE(be->puts.empty()) << be->puts.front();

  // Renamed into place: complete. The playlist naming it goes after it.
  fs::rename(out + "/v0_000000.ts.tmp", out + "/v0_000000.ts");
  put(out + "/v0.m3u8", "#EXTM3U\n#EXTINF:2.0,\nv0_000000.ts\n");
  s.Once(ctx);
  EXPECT_EQ(be->puts, (std::vector<std::string>{"v0_000000.ts", "v0.m3u8"}));

  // A playlist naming a segment not written yet waits for it; once the
  // segment is there, it goes up first. Same size, other content: uploaded
  // again. Unchanged files: not.
  put(out + "/v0.m3u8", "#EXTM3U\n#EXTINF:2.0,\nv0_000001.ts\n");
  s.Once(ctx);
  EXPECT_EQ(be->puts.size(), 2u);
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0.m3u8"), "#EXTM3U\n#EXTINF:2.0,\nv0_000000.ts\n");
  put(out + "/v0_000001.ts", "seg1");
  s.Once(ctx);
  EXPECT_EQ(be->puts, (std::vector<std::string>{"v0_000000.ts", "v0.m3u8", "v0_000001.ts", "v0.m3u8"}));
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0.m3u8"), "#EXTM3U\n#EXTINF:2.0,\nv0_000001.ts\n");
  s.Once(ctx);
  EXPECT_EQ(be->puts.size(), 4u);

  // A segment that changes after its upload goes up again.
  put(out + "/v0_000000.ts", "rewritten, longer than before");
  s.Once(ctx);
  EXPECT_EQ(be->puts.size(), 5u);
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0_000000.ts"), "rewritten, longer than before");

  // A failed upload is retried by the next pass, and a done one is not repeated.
  put(out + "/v0_000002.ts", "seg");
  be->fail_next = 1;
  s.Once(ctx);
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0_000002.ts"), "<missing>");
  s.Once(ctx);
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0_000002.ts"), "seg");
  size_t n = be->puts.size();
  s.Once(ctx);
  EXPECT_EQ(be->puts.size(), n);
  // A playlist that shrinks to nothing after an upload is uploaded as it is.
  put(out + "/v0.m3u8", "");
  s.Once(ctx);
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0.m3u8"), "");
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/enc.key"), "<missing>");
}

// ffmpeg goes on while a pass runs: a segment and the playlist naming it
// written after the folder was listed still reach storage in that order.
TEST(LiveSync, APlaylistWrittenDuringAPassGoesAfterTheSegmentsItNames) {
  SyncFixture f("race");
  auto& [root, out, be, s] = f;
  put(out + "/v0_000000.ts", "seg0");
  put(out + "/v0.m3u8", "#EXTM3U\n#EXTINF:2.0,\nv0_000000.ts\n");
  be->on_put = [&, &out = out](std::string_view k) {
    if (!k.ends_with("v0_000000.ts")) return;
    put(out + "/v0_000001.ts", "seg1");
    put(out + "/v0.m3u8", "#EXTM3U\n#EXTINF:2.0,\nv0_000000.ts\n#EXTINF:2.0,\nv0_000001.ts\n");
  };
  s.Once(Context::Background());
  EXPECT_EQ(be->puts, (std::vector<std::string>{"v0_000000.ts", "v0_000001.ts", "v0.m3u8"}));
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0_000001.ts"), "seg1");
}

TEST(LiveSync, HelpersKeepTheTailAndTheLastLine) {
  CappedBuffer b(8);
  b.Write("0123456789");
  b.Write("ab");
  EXPECT_EQ(b.String(), "456789ab");
  EXPECT_EQ(LastLine("one\n  two  \n\n \n"), "two");
  EXPECT_EQ(LastLine("\n\n"), "");
  for (auto [name, ct] : std::vector<std::pair<std::string, std::string>>{{"a.ts", "video/mp2t"},
                                                                          {"a.m4s", "video/iso.segment"},
                                                                          {"m.mpd", "application/dash+xml"},
                                                                          {"v.m3u8", "application/vnd.apple.mpegurl"},
                                                                          {"a.TS", ""},
                                                                          {"enc.key", ""},
                                                                          {"noext", ""},
                                                                          {"v.m3u8.tmp", ""}})
    EXPECT_EQ(LiveContentType(name), ct) << name;
}

// Versions of one live playlist as ffmpeg writes them (append_list marks its
// first segment), and what players must be given.
TEST(LiveSync, DiscontinuitiesThatLeaveTheWindowAreCounted) {
  auto pl = [](int first, const std::vector<std::string>& segs) {
    std::string s =
        "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
    for (const auto& x : segs)
      s += (x.starts_with("*") ? "#EXT-X-DISCONTINUITY\n" : "") + std::string("#EXTINF:2.0,\n") +
           (x.starts_with("*") ? x.substr(1) : x) + "\n";
    return s;
  };
  auto tag = [](const std::string& s) {
    auto at = s.find("#EXT-X-DISCONTINUITY-SEQUENCE:");
    if (at == std::string::npos) return std::string("none");
    return s.substr(at + 30, s.find('\n', at) - at - 30);
  };
  DiscontinuityCount c;
  struct Step {
    int first;
    std::vector<std::string> segs;
    std::string want;
  };
  std::vector<Step> steps = {
      {0, {"*s0", "s1", "s2"}, "none"}, {1, {"s1", "s2", "s3"}, "1"},  // the marked s0 has left
      {1, {"s1", "s2", "s3"}, "1"},                                    // the same version again counts nothing more
      {2, {"s2", "s3", "*s4"}, "1"},                                   // a reconnect's join
      {4, {"*s4", "s5", "s6"}, "1"},  // versions may be skipped while the mark is in the window
      {6, {"s6", "*s7", "*s8"}, "2"},   {9, {"s9", "s10", "s11"}, "4"},  // two leave at once
  };
  for (const auto& st : steps) {
    std::string in = pl(st.first, st.segs), out = c.Apply(in);
    EXPECT_EQ(tag(out), st.want) << in;
    if (st.want != "none") {
      // Right after the media sequence, everything else as it was.
      auto at = out.find("#EXT-X-MEDIA-SEQUENCE:");
      auto nl = out.find('\n', at);
      EXPECT_EQ(out.substr(nl + 1, 30), "#EXT-X-DISCONTINUITY-SEQUENCE:");
      std::string back = out;
      back.erase(nl + 1, out.find('\n', nl + 1) - nl);
      EXPECT_EQ(back, in);
    }
  }
  // A playlist that states its own count is left alone.
  std::string own = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:20\n#EXT-X-DISCONTINUITY-SEQUENCE:7\n#EXTINF:2,\ns20\n";
  EXPECT_EQ(c.Apply(own), own);

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"#EXTM3U\n#EXTINF:2,\na.ts\n", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n"},
           {"#EXTM3U\n#EXTINF:2,\na.ts\n\n \n", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n"},
           {"#EXTM3U\n#EXTINF:2,\na.ts", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n"},
           {"#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n\n", "#EXTM3U\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n\n"},
           {"", ""}})
    EXPECT_EQ(EndedPlaylist(in), want) << in;
}

// The count reaches storage with the playlist, also when a version with the
// mark was never uploaded (storage down meanwhile).
TEST(LiveSync, StoredPlaylistsCountTheDiscontinuitiesThatLeft) {
  SyncFixture f("disc");
  auto& [root, out, be, s] = f;
  auto ctx = Context::Background();
  for (int i = 0; i < 4; ++i) put(out + "/v0_00000" + std::to_string(i) + ".ts", "seg");
  put(out + "/v0.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nv0_000000.ts\n");
  be->fail_next = 100;
  s.Once(ctx);
  be->fail_next = 0;
  put(out + "/v0.m3u8", "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\n#EXTINF:2,\nv0_000002.ts\n#EXTINF:2,\nv0_000003.ts\n");
  s.Once(ctx);
  EXPECT_EQ(stored(*be, "t/x/live/y/hls/v0.m3u8"),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:2\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXTINF:2,\nv0_000002.ts\n#EXTINF:2,\n"
            "v0_000003.ts\n");
}

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A fake ffmpeg: a shell script given the argument list.
std::string script(const std::string& dir, const std::string& name, const std::string& body) {
  std::string p = dir + "/" + name;
  put(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// An input whose format says nothing of audio: the encoder starts at once.
PipelineRequest req(std::string format = "mpegts") {
  PipelineRequest r;
  r.tenant = Uuid::New();
  r.stream = Uuid::New();
  r.input_format = std::move(format);
  return r;
}

// An FLV stream: its header, then per tag type and timestamp one tag.
std::string flvOf(const std::vector<std::pair<uint8_t, uint32_t>>& tags, std::string meta = {}) {
  std::string out;
  auto w = flv::Writer::Open(
      [&](std::string_view b) -> Status {
        out.append(b);
        return Ok();
      },
      true, true);
  if (!meta.empty()) (void)w->WriteTag(flv::kTagScript, 0, meta);
  for (auto [type, ts] : tags)
    (void)w->WriteTag(type, ts,
                      type == flv::kTagVideo ? std::string("\x17\x01\0\0\0nal", 8)
                                             : std::string("\xaf\x01"
                                                           "aac",
                                                           5));
  return out;
}

TEST(LivePipeline, CloseWaitsForTheLastPassThenRemovesTheFolder) {
  auto root = scratchDir("close");
  auto local = storage::NewLocal(root + "/store");
  ASSERT_TRUE(local);
  auto out = std::make_shared<logging::StringOutput>();
  FactoryConfig cfg;
  cfg.backend = *local;
  cfg.logger = logging::Logger(logging::Level::kDebug, logging::Format::kJson, out);
  cfg.temp_root = root;
  // Like ffmpeg: reads its input to the end, then writes the last segment
  // and the playlist (the output path is the last argument).
  cfg.f_fmpeg = script(root, "ff-tail.sh",
                       "for a; do last=$a; done\n"
                       "d=$(dirname \"$last\")\n"
                       "cat > \"$d/input.bin\"\n"
                       "head -c 3000000 /dev/zero > \"$d/v0_000009.ts\"\n"
                       "printf '#EXTM3U\\nv0_000009.ts\\n' > \"$d/v0.m3u8\"\n");
  auto r = req();
  auto p = NewFFmpegFactoryWith(cfg)(Context::Background(), r);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Write("flv bytes"));
  ASSERT_TRUE((*p)->Close());
  std::string prefix = "t/" + r.tenant.String() + "/live/" + r.stream.String() + "/hls/";
  auto seg = (*local)->Stat(Context::Background(), prefix + "v0_000009.ts");
  ASSERT_TRUE(seg) << "the tail segment never reached storage";
  EXPECT_EQ(seg->size, 3000000);
  EXPECT_EQ(stored(**local, prefix + "v0.m3u8"), "#EXTM3U\nv0_000009.ts\n#EXT-X-ENDLIST\n")
      << "players must see the end of the session";
  size_t dirs = 0;
  for (auto& e : fs::directory_iterator(root))
    if (e.path().filename().string().starts_with("vostrel-live-")) ++dirs;
  EXPECT_EQ(dirs, 0u) << "temporary folder left behind";
  EXPECT_TRUE((*p)->Close());
  EXPECT_FALSE((*p)->Write("late"));
  EXPECT_EQ(out->Text().find("live ffmpeg exited"), std::string::npos) << out->Text();
  fs::remove_all(root);
}

TEST(LivePipeline, AProcessIgnoringTheEndOfItsInputIsKilledAndItsLastErrorLineLogged) {
  auto root = scratchDir("kill");
  auto local = storage::NewLocal(root + "/store");
  ASSERT_TRUE(local);
  auto out = std::make_shared<logging::StringOutput>();
  FactoryConfig cfg;
  cfg.backend = *local;
  cfg.logger = logging::Logger(logging::Level::kInfo, logging::Format::kJson, out);
  cfg.temp_root = root;
  cfg.exit_wait = std::chrono::milliseconds(300);
  cfg.f_fmpeg = script(root, "ff-stuck.sh", "echo 'first' >&2\necho '  stuck here  ' >&2\nexec sleep 60\n");
  auto p = NewFFmpegFactoryWith(cfg)(Context::Background(), req());
  ASSERT_TRUE(p);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_NE(out->Text().find("\"msg\":\"live ffmpeg exited\",\"err\":\"signal: Killed\",\"stderr\":\"stuck here\""),
            std::string::npos)
      << out->Text();

  // A program that is not there: the start fails and leaves no folder.
  cfg.f_fmpeg = root + "/no-such-ffmpeg";
  auto missing = NewFFmpegFactoryWith(cfg)(Context::Background(), req());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("live: start ffmpeg: ")) << missing.error().message();
  for (auto& e : fs::directory_iterator(root)) EXPECT_FALSE(e.path().filename().string().starts_with("vostrel-live-"));
  fs::remove_all(root);
}

TEST(LivePipeline, CloseDuringABlockedWriteEndsBoth) {
  auto root = scratchDir("blocked");
  auto local = storage::NewLocal(root + "/store");
  ASSERT_TRUE(local);
  FactoryConfig cfg;
  cfg.backend = *local;
  cfg.temp_root = root;
  cfg.exit_wait = std::chrono::milliseconds(300);
  cfg.f_fmpeg = script(root, "ff-deaf.sh", "exec sleep 60\n");  // never reads its input
  auto p = NewFFmpegFactoryWith(cfg)(Context::Background(), req());
  ASSERT_TRUE(p);
  std::atomic<bool> wrote_ok{true};
  std::thread writer([&] { wrote_ok = bool((*p)->Write(std::string(4 << 20, 'x'))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pipe is full by now
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE((*p)->Close());
  writer.join();
  EXPECT_FALSE(wrote_ok) << "a write cut off by Close must fail";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  fs::remove_all(root);
}

// What the first tags of an RTMP publish say about audio.
TEST(LiveAudioProbe, TheMetadataOrTheFirstTagsTellWhetherAnFLVStreamCarriesAudio) {
  using amf0::Value;
  auto meta = [](bool audio) {
    std::vector<amf0::Property> p = {{"width", Value::Num(320)}, {"videocodecid", Value::Num(7)}};
    if (audio) p.push_back({"audiocodecid", Value::Num(10)});
    return amf0::Encode(Value::Str("onMetaData")) + amf0::Encode(Value::Ecma(p));
  };
  const uint8_t V = flv::kTagVideo, A = flv::kTagAudio;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<bool> want;
  } cases[] = {
      {"metadata with an audio codec", flvOf({{V, 0}}, meta(true)), true},
      {"metadata naming video alone", flvOf({{V, 0}}, meta(false)), false},
      {"no metadata, audio after video", flvOf({{V, 0}, {V, 33}, {A, 40}}), true},
      {"no metadata, video for the whole wait", flvOf({{V, 0}, {V, 700}, {V, 1500}}), false},
      {"no metadata, video not long enough yet", flvOf({{V, 100}, {V, 1500}}), std::nullopt},
      {"the header alone", flvOf({}), std::nullopt},
      {"other metadata says nothing",
       flvOf({{V, 0}}, amf0::Encode(Value::Str("onCuePoint")) + amf0::Encode(Value::Ecma({}))), std::nullopt},
      {"not FLV: the default", std::string(64, 'x'), true},
  };
  for (const auto& c : cases) {
    flv::AudioProbe whole;
    EXPECT_EQ(whole.Feed(c.bytes), c.want) << c.name;
    // Byte by byte the answer is the same, and it stays once given.
    flv::AudioProbe bytewise;
    std::optional<bool> got;
    for (char b : c.bytes)
      if (auto r = bytewise.Feed(std::string_view(&b, 1))) got = r;
    EXPECT_EQ(got, c.want) << c.name << " (byte by byte)";
    if (c.want) {
      EXPECT_EQ(bytewise.Feed(flvOf({{A, 0}})), c.want) << c.name;
    }
  }
}

// An RTMP input starts the encoder only once its tags say whether audio
// comes (a map of absent audio ends ffmpeg), fed everything from the header
// on; a suspended pipeline takes a new input with a new encoder whose
// output goes on in the same folder, and ends only at Close.
TEST(LivePipeline, AnFLVInputStartsTheEncoderWhenItsAudioIsKnownAndASuspendedOneResumes) {
  auto root = scratchDir("probe");
  auto local = storage::NewLocal(root + "/store");
  ASSERT_TRUE(local);
  FactoryConfig cfg;
  cfg.backend = *local;
  cfg.temp_root = root;
  // Each run appends its arguments and input to files beside the playlist.
  cfg.f_fmpeg = script(
      root, "ff-args.sh",
      "for a; do last=$a; done\n"
      "d=$(dirname \"$last\")\n"
      "echo \"$*\" >> \"$d/../args.txt\"\n"
      "cat >> \"$d/../input.bin\"\n"
      "n=$(wc -l < \"$d/../args.txt\")\n"
      "head -c 100 /dev/zero > \"$d/v0_00000$n.ts\"\n"
      "printf '#EXTM3U\\n#EXT-X-MEDIA-SEQUENCE:0\\n' > \"$d/v0.m3u8\"\n"
      "i=1; while [ $i -le $n ]; do printf '#EXTINF:2,\\nv0_00000%d.ts\\n' $i >> \"$d/v0.m3u8\"; i=$((i+1)); done\n");
  auto r = req("flv");
  auto made = NewFFmpegFactoryWith(cfg)(Context::Background(), r);
  ASSERT_TRUE(made) << made.error().message();
  auto& p = **made;
  ASSERT_TRUE(p.Resumable());
  std::string first = flvOf({{flv::kTagVideo, 0}, {flv::kTagVideo, 800}});
  ASSERT_TRUE(p.Write(first.substr(0, 20)));
  ASSERT_TRUE(p.Write(first.substr(20)));
  EXPECT_FALSE(fs::exists(root + "/args.txt")) << "the encoder started before the input said anything of audio";
  std::string more = flvOf({{flv::kTagVideo, 1600}}).substr(13);
  ASSERT_TRUE(p.Write(more));
  ASSERT_TRUE(p.Suspend());
  EXPECT_FALSE(p.Write("while suspended"));
  std::string args = fileText(root + "/args.txt");
  EXPECT_EQ(args.find("a:0"), std::string::npos) << args;
  std::string video_only = first;
  video_only[4] = 0x01;  // the header flags video alone now
  EXPECT_EQ(fileText(root + "/input.bin"), video_only + more) << "the probed tags were not replayed to the encoder";

  std::string second = flvOf({{flv::kTagVideo, 0}, {flv::kTagAudio, 10}});
  ASSERT_TRUE(p.Resume());
  ASSERT_TRUE(p.Write(second));
  ASSERT_TRUE(p.Close());
  args = fileText(root + "/args.txt");
  ASSERT_EQ(std::count(args.begin(), args.end(), '\n'), 2) << args;
  EXPECT_NE(args.substr(args.find('\n')).find("a:0"), std::string::npos) << "the returning publisher brought audio";
  EXPECT_EQ(fileText(root + "/input.bin"), video_only + more + second);
  std::string prefix = "t/" + r.tenant.String() + "/live/" + r.stream.String() + "/hls/";
  EXPECT_EQ(stored(**local, prefix + "v0.m3u8"),
            "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2,\nv0_000001.ts\n#EXTINF:2,\nv0_000002.ts\n#EXT-X-ENDLIST\n");
  EXPECT_FALSE(p.Resume());
  fs::remove_all(root);
}

// A live manifest whose ffmpeg was killed becomes static as ffmpeg's own
// clean end leaves it, so that players reach "ended".
// A resumed DASH session: the next input's manifests carry the earlier
// input's timeline entries before their own, by Representation, and keep
// the first availabilityStartTime; once an input has a window of its own
// the earlier entries go. Its last, static manifest lasts to the timeline's
// end, not to the end of the last input's own media.
TEST(LiveDASH, ALaterInputsManifestCarriesTheEarlierTimelineOn) {
  auto mpd = [](std::string_view type, std::string_view ast, std::string_view video, std::string_view audio) {
    return "<MPD type=\"" + std::string(type) + "\"" + std::string(ast) +
           " mediaPresentationDuration=\"PT4.0S\">\n<Period id=\"0\">\n<AdaptationSet><Representation id=\"0\">"
           "<SegmentTemplate timescale=\"10\"><SegmentTimeline>" +
           std::string(video) +
           "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>\n"
           "<AdaptationSet><Representation id=\"1\"><SegmentTemplate timescale=\"100\"><SegmentTimeline>" +
           std::string(audio) +
           "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>\n</Period>\n</MPD>\n";
  };
  std::string first = mpd("dynamic", " availabilityStartTime=\"A1\"", "<S t=\"0\" d=\"20\" r=\"1\" />",
                          "<S t=\"0\" d=\"200\" /><S d=\"190\" />");
  EXPECT_EQ(AvailabilityStart(first), "A1");
  EXPECT_NEAR(*TimelineStart(first), 0, 1e-9);
  auto entries = TimelineEntries(first);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["0"], "<S t=\"0\" d=\"20\" r=\"1\" />");

  std::string next =
      mpd("dynamic", " availabilityStartTime=\"A2\"", "<S t=\"40\" d=\"20\" />", "<S t=\"390\" d=\"200\" />");
  EXPECT_EQ(JoinedManifest(next, entries, "A1", 6),
            mpd("dynamic", " availabilityStartTime=\"A1\"", "<S t=\"0\" d=\"20\" r=\"1\" /><S t=\"40\" d=\"20\" />",
                "<S t=\"0\" d=\"200\" /><S d=\"190\" /><S t=\"390\" d=\"200\" />"));
  // A window of its own (two segments here): the video drops the earlier entries.
  EXPECT_EQ(JoinedManifest(mpd("dynamic", "", "<S t=\"40\" d=\"20\" r=\"1\" />", "<S t=\"390\" d=\"200\" />"), entries,
                           "", 2),
            mpd("dynamic", "", "<S t=\"40\" d=\"20\" r=\"1\" />",
                "<S t=\"0\" d=\"200\" /><S d=\"190\" /><S t=\"390\" d=\"200\" />"));

  std::string last = mpd("static", "", "<S t=\"40\" d=\"20\" r=\"2\" />", "<S t=\"390\" d=\"200\" />");
  // Video to 10 s, audio to 5.9 s: where both have media.
  EXPECT_NE(LastsToItsTimeline(last).find("mediaPresentationDuration=\"PT5.900S\""), std::string::npos)
      << LastsToItsTimeline(last);
  EXPECT_EQ(LastsToItsTimeline(first), first) << "a dynamic manifest has no duration to mend";
}

TEST(LiveDASH, AnEndedManifestIsStaticAndLastsToTheEndOfItsTimeline) {
  std::string head =
      "<?xml version=\"1.0\"?>\n<MPD "
      "xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n\tprofiles=\"urn:mpeg:dash:profile:isoff-live:2011\"\n";
  std::string dyn =
      head +
      "\ttype=\"dynamic\"\n\tminimumUpdatePeriod=\"PT2S\"\n\tsuggestedPresentationDelay=\"PT2S\"\n"
      "\tavailabilityStartTime=\"2026-12-17T11:28:39.093Z\"\n\tpublishTime=\"2026-12-17T11:28:41.029Z\"\n"
      "\ttimeShiftBufferDepth=\"PT4.0S\"\n\tminBufferTime=\"PT4.0S\">\n<Period id=\"0\" start=\"PT0.0S\">\n"
      "<AdaptationSet id=\"0\" contentType=\"video\"><Representation id=\"0\">\n"
      "<SegmentTemplate timescale=\"15360\" availabilityTimeComplete=\"false\" media=\"c-$Number$.m4s\" "
      "startNumber=\"3\">\n"
      "<SegmentTimeline><S t=\"61440\" d=\"30720\" r=\"1\" /><S d=\"15360\" /></SegmentTimeline></SegmentTemplate>\n"
      "</Representation></AdaptationSet>\n"
      "<AdaptationSet id=\"1\" contentType=\"audio\"><Representation id=\"1\">\n"
      "<SegmentTemplate timescale=\"48000\" media=\"a-$Number$.m4s\"><SegmentTimeline><S t=\"192000\" d=\"96000\" />"
      "</SegmentTimeline></SegmentTemplate></Representation></AdaptationSet>\n</Period>\n</MPD>\n";
  std::string want = head +
                     "\ttype=\"static\"\n\tmediaPresentationDuration=\"PT9.000S\"\n\tminBufferTime=\"PT4.0S\">\n" +
                     dyn.substr(dyn.find("<Period"));
  want.erase(want.find(" availabilityTimeComplete=\"false\""), 33);
  EXPECT_EQ(EndedManifest(dyn), want);
  EXPECT_EQ(EndedManifest(want), want) << "a static manifest stays as it is";
  std::string bare = head + "\ttype=\"dynamic\">\n<Period/>\n</MPD>\n";
  EXPECT_EQ(EndedManifest(bare), bare) << "no timeline: nothing to end it at";
  EXPECT_EQ(EndedManifest("not xml"), "not xml");
}

// What a killed program left in storage is ended at start-up.
TEST(LiveSync, StoredOutputLeftOpenIsEnded) {
  auto root = scratchDir("endstored");
  auto local = storage::NewLocal(root + "/store");
  ASSERT_TRUE(local);
  Uuid ten = Uuid::New(), st = Uuid::New();
  auto ctx = Context::Background();
  auto putStored = [&](const std::string& key, const std::string& text) {
    storage::StringReader r(text);
    ASSERT_TRUE((*local)->Put(ctx, key, r, int64_t(text.size()), ""));
  };
  std::string hls = "t/" + ten.String() + "/live/" + st.String() + "/hls/";
  putStored(hls + "v0.m3u8", "#EXTM3U\n#EXTINF:2,\nv0_000001.ts\n");
  putStored(hls + "master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv0.m3u8\n");
  putStored(hls + "v0_000001.ts", "seg");
  ASSERT_TRUE(EndStoredOutput(ctx, **local, ten, st));
  EXPECT_EQ(stored(**local, hls + "v0.m3u8"), "#EXTM3U\n#EXTINF:2,\nv0_000001.ts\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(stored(**local, hls + "master.m3u8"), "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv0.m3u8\n");
  EXPECT_EQ(stored(**local, hls + "v0_000001.ts"), "seg");
  EXPECT_TRUE(EndStoredOutput(ctx, **local, Uuid::New(), Uuid::New())) << "a session with no output";
  fs::remove_all(root);
}

}  // namespace
}  // namespace vostrel::live
