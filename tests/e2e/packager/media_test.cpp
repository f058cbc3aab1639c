// End-to-end checks of the packager program on tiny lavfi sources: the
// worker's command line, decryption by ffmpeg back to the mezzanine's
// decoded frames and audio, segment cutting, and the protection boxes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmaf/av1.h"
#include "cmaf/h264.h"
#include "cmaf/reader.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kKid = "0123456789abcdef0123456789abcdef";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct RunResult {
  int code = -1;
  std::string output;
};

// Runs a shell command, output and errors together.
RunResult Sh(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Frame checksums of the first stream of `kind` ("v" or "a"). Encrypted
// input is piped: with a seekable file, ffmpeg 5.1 reads every fragment up
// front and then applies the last fragment's sample encryption data to all
// samples.
std::vector<std::string> Hashes(const fs::path& file, const std::string& kind, const std::string& key = "") {
  std::string cmd = "ffmpeg -nostdin -v error " +
                    (key.empty() ? "-i " + Q(file.string()) : "-decryption_key " + key + " -i pipe:0") +
                    " -map 0:" + kind + ":0 -f framemd5 -" + (key.empty() ? "" : " < " + Q(file.string()));
  RunResult r = Sh(cmd);
  std::vector<std::string> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t c = line.rfind(',');
    if (c == std::string::npos || line.find("Error") != std::string::npos) continue;
    out.push_back(line.substr(c + 1));
  }
  return out;
}

// Box search through nested containers.
struct Box {
  std::string type;
  size_t start = 0, body = 0, end = 0;
};

std::vector<Box> Children(const std::string& d, size_t from, size_t to) {
  std::vector<Box> out;
  size_t p = from;
  while (p + 8 <= to) {
    auto u32 = [&](size_t at) {
      return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
             (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
    };
    uint32_t size = u32(p);
    if (size < 8 || p + size > to) break;
    out.push_back({d.substr(p + 4, 4), p, p + 8, p + size});
    p += size;
  }
  return out;
}

// Finds a box by path such as "moov/trak/mdia"; sample entries and other
// boxes with fixed headers are entered with an explicit skip.
std::vector<Box> Find(const std::string& d, const std::vector<std::pair<std::string, size_t>>& path) {
  std::vector<Box> level = Children(d, 0, d.size());
  std::vector<Box> found;
  for (size_t i = 0; i < path.size(); ++i) {
    found.clear();
    for (const auto& b : level) {
      if (b.type == path[i].first) found.push_back(b);
    }
    if (found.empty() || i + 1 == path.size()) return found;
    level = Children(d, found[0].body + path[i].second, found[0].end);
  }
  return found;
}

uint32_t U32At(const std::string& d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
         uint32_t(uint8_t(d[at + 3]));
}

class PackagerMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Sh("command -v ffmpeg").code != 0) return;
    dir_ = fs::temp_directory_path() / ("vostrel-packager-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string src = "-f lavfi -i testsrc=size=320x240:rate=25 -t 6 -pix_fmt yuv420p ";
    // Two-second GOPs with B-frames, so composition offsets matter.
    ok_ = Sh("ffmpeg -nostdin -v error -y " + src + "-c:v libx264 -preset veryfast -g 50 -bf 2 " +
             Q((dir_ / "h264.mp4").string()))
              .code == 0;
    ok_ = ok_ && Sh("ffmpeg -nostdin -v error -y " + src + "-c:v libsvtav1 -preset 10 -g 50 " +
                    Q((dir_ / "av1.mp4").string()) + " >/dev/null")
                         .code == 0;
    // Several tiles per frame, from a second encoder.
    ok_ = ok_ && Sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x360:rate=25 -t 3 -pix_fmt yuv420p "
                    "-c:v libaom-av1 -cpu-used 8 -row-mt 1 -tile-columns 1 -tile-rows 1 -g 25 " +
                    Q((dir_ / "av1_tiles.mp4").string()))
                         .code == 0;
    ok_ = ok_ && Sh("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 -ac 2 -c:a aac "
                    "-b:a 128k " +
                    Q((dir_ / "audio.m4a").string()))
                         .code == 0;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "ffmpeg not installed";
    ASSERT_TRUE(ok_) << "making the test sources failed";
  }

  static std::string Bin() {
    const char* b = std::getenv("VOSTREL_TEST_BIN");
    return std::string(b ? b : "build/bin") + "/packager";
  }

  // Runs the packager in `out` with the worker's argument layout.
  static RunResult Package(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& videos,
                           const std::string& audio, const std::string& seconds = "2", bool encrypt = true) {
    fs::create_directories(out);
    std::string cmd = "cd " + Q(out.string()) + " && " + Q(Bin());
    for (const auto& [path, name] : videos) {
      cmd += " " + Q("in=" + path + ",stream=video,init_segment=" + name + "/init.mp4,segment_template=" + name +
                     "/$Number$.m4s,playlist_name=" + name + ".m3u8");
    }
    if (!audio.empty()) {
      cmd +=
          " " + Q("in=" + audio +
                  ",stream=audio,init_segment=audio/init.mp4,segment_template=audio/$Number$.m4s,playlist_name=audio/"
                  "a.m3u8,hls_group_id=audio,hls_name=AUDIO");
    }
    if (encrypt) {
      cmd += " --enable_raw_key_encryption --keys " + Q("label=:key_id=" + kKid + ":key=" + kKey) +
             " --protection_scheme cbcs";
    }
    cmd += " --segment_duration " + seconds + " --hls_master_playlist_output master.m3u8 --hls_playlist_type VOD";
    return Sh(cmd);
  }

  // The rung's init segment and media segments in playlist order, as one file.
  static fs::path Joined(const fs::path& out, const std::string& playlist) {
    fs::path pl = out / playlist;
    std::string text = ReadFile(pl);
    std::string data;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^#EXT-X-MAP:URI=\"([^\"]+)\""))) {
        data += ReadFile(pl.parent_path() / m[1].str());
      } else if (!line.empty() && line[0] != '#') {
        data += ReadFile(pl.parent_path() / line);
      }
    }
    fs::path joined = out / (playlist + ".joined.mp4");
    std::ofstream(joined, std::ios::binary) << data;
    return joined;
  }

  static fs::path dir_;
  static bool ok_;
};

fs::path PackagerMedia::dir_;
bool PackagerMedia::ok_ = false;

TEST_F(PackagerMedia, DecryptsBackToTheMezzanine) {
  const fs::path out = dir_ / "ladder";
  RunResult r = Package(out,
                        {{(dir_ / "h264.mp4").string(), "h264/v0"},
                         {(dir_ / "av1.mp4").string(), "av1/v0"},
                         {(dir_ / "av1_tiles.mp4").string(), "av1/v1"}},
                        (dir_ / "audio.m4a").string());
  ASSERT_EQ(r.code, 0) << r.output;
  for (const char* f : {"master.m3u8", "h264/v0.m3u8", "h264/v0/init.mp4", "h264/v0/1.m4s", "h264/v0/3.m4s",
                        "av1/v0.m3u8", "av1/v1/init.mp4", "audio/a.m3u8", "audio/init.mp4", "audio/1.m4s"}) {
    EXPECT_TRUE(fs::exists(out / f)) << f;
  }
  struct Rung {
    std::string source, playlist;
  };
  for (const Rung& rung :
       std::vector<Rung>{{"h264.mp4", "h264/v0.m3u8"}, {"av1.mp4", "av1/v0.m3u8"}, {"av1_tiles.mp4", "av1/v1.m3u8"}}) {
    SCOPED_TRACE(rung.playlist);
    auto want = Hashes(dir_ / rung.source, "v");
    ASSERT_GT(want.size(), 50u);
    fs::path joined = Joined(out, rung.playlist);
    EXPECT_EQ(Hashes(joined, "v", kKey), want);
    // A wrong key decrypts to other pictures: the media really is encrypted.
    EXPECT_NE(Hashes(joined, "v", "ffeeddccbbaa99887766554433221100"), want);
  }
  auto want_audio = Hashes(dir_ / "audio.m4a", "a");
  ASSERT_GT(want_audio.size(), 200u);
  auto got_audio = Hashes(Joined(out, "audio/a.m3u8"), "a", kKey);
  // ffmpeg ignores the edit list of a fragmented file, so the priming frame
  // the mezzanine trims is decoded here too.
  ASSERT_EQ(got_audio.size(), want_audio.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got_audio.begin() + 1, got_audio.end()), want_audio);
  auto wrong = Hashes(Joined(out, "audio/a.m3u8"), "a", "ffeeddccbbaa99887766554433221100");
  EXPECT_NE(wrong.size() > 1 ? std::vector<std::string>(wrong.begin() + 1, wrong.end()) : wrong, want_audio);

  // Master playlist: one variant per rung, each with codecs, size and the audio group.
  const std::string master = ReadFile(out / "master.m3u8");
  EXPECT_NE(master.find("#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio/a.m3u8\",GROUP-ID=\"audio\",NAME=\"AUDIO\""),
            std::string::npos)
      << master;
  std::regex inf(
      "#EXT-X-STREAM-INF:BANDWIDTH=\\d+,AVERAGE-BANDWIDTH=\\d+,CODECS=\"(avc1\\.[0-9a-f]{6}|av01\\.0\\.\\d\\dM\\.08),"
      "mp4a\\.40\\.2\",RESOLUTION=(\\d+x\\d+),FRAME-RATE=25\\.000,AUDIO=\"audio\"\n([^\n]+)\n");
  std::vector<std::string> uris;
  for (auto it = std::sregex_iterator(master.begin(), master.end(), inf); it != std::sregex_iterator(); ++it) {
    uris.push_back((*it)[3].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(uris, (std::vector<std::string>{"h264/v0.m3u8 320x240", "av1/v0.m3u8 320x240", "av1/v1.m3u8 640x360"}))
      << master;

  // Media playlist: segments cut on the 2 s GOPs, key line without the key.
  const std::string media = ReadFile(out / "h264/v0.m3u8");
  EXPECT_NE(media.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << media;
  EXPECT_NE(media.find("#EXT-X-KEY:METHOD=SAMPLE-AES,"), std::string::npos);
  EXPECT_EQ(media.find(kKey), std::string::npos);
  EXPECT_NE(media.find("#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:2.000,\nv0/1.m4s\n#EXTINF:2.000,\nv0/2.m4s\n"
                       "#EXTINF:2.000,\nv0/3.m4s\n#EXT-X-ENDLIST\n"),
            std::string::npos)
      << media;
}

TEST_F(PackagerMedia, ProtectionBoxes) {
  const fs::path out = dir_ / "boxes";
  RunResult r = Package(out, {{(dir_ / "h264.mp4").string(), "h264/v0"}}, (dir_ / "audio.m4a").string());
  ASSERT_EQ(r.code, 0) << r.output;
  const std::string kid_bytes = [] {
    std::string s;
    for (size_t i = 0; i < 32; i += 2) s.push_back(static_cast<char>(std::stoi(kKid.substr(i, 2), nullptr, 16)));
    return s;
  }();
  for (const auto& [file, entry, pattern] : std::vector<std::tuple<std::string, std::string, int>>{
           {"h264/v0/init.mp4", "encv", 0x19}, {"audio/init.mp4", "enca", 0x00}}) {
    SCOPED_TRACE(file);
    const std::string d = ReadFile(out / file);
    // Visual sample entries have 78 bytes before their boxes, audio ones 28.
    const size_t skip = entry == "encv" ? 78 : 28;
    auto stsd = Find(d, {{"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0}, {"stbl", 0}, {"stsd", 8}, {entry, skip}});
    ASSERT_EQ(stsd.size(), 1u);
    auto path = std::vector<std::pair<std::string, size_t>>{{"moov", 0}, {"trak", 0}, {"mdia", 0},   {"minf", 0},
                                                            {"stbl", 0}, {"stsd", 8}, {entry, skip}, {"sinf", 0}};
    auto frma = path;
    frma.push_back({"frma", 0});
    auto f = Find(d, frma);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(d.substr(f[0].body, 4), entry == "encv" ? "avc1" : "mp4a");
    auto schm = path;
    schm.push_back({"schm", 0});
    auto s = Find(d, schm);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(d.substr(s[0].body + 4, 4), "cbcs");
    auto tenc = path;
    tenc.push_back({"schi", 0});
    tenc.push_back({"tenc", 0});
    auto t = Find(d, tenc);
    ASSERT_EQ(t.size(), 1u);
    const size_t b = t[0].body;
    EXPECT_EQ(uint8_t(d[b]), 1) << "tenc version";
    EXPECT_EQ(uint8_t(d[b + 5]), pattern) << "crypt:skip";
    EXPECT_EQ(uint8_t(d[b + 6]), 1) << "protected";
    EXPECT_EQ(uint8_t(d[b + 7]), 0) << "constant IV";
    EXPECT_EQ(d.substr(b + 8, 16), kid_bytes);
    EXPECT_EQ(uint8_t(d[b + 24]), 16);
    auto pssh = Find(d, {{"moov", 0}, {"pssh", 0}});
    ASSERT_EQ(pssh.size(), 1u);
    EXPECT_EQ(d.substr(pssh[0].body + 4, 16),
              std::string("\x10\x77\xef\xec\xc0\xb2\x4d\x02\xac\xe3\x3c\x1e\x52\xe2\xfb\x4b", 16));
    EXPECT_EQ(U32At(d, pssh[0].body + 20), 1u);
    EXPECT_EQ(d.substr(pssh[0].body + 24, 16), kid_bytes);
  }
  // Media segments: moof then mdat, the traf in the required order, and
  // every video segment starting on a sync sample.
  for (int n = 1; n <= 3; ++n) {
    const std::string d = ReadFile(out / ("h264/v0/" + std::to_string(n) + ".m4s"));
    std::vector<std::string> top;
    for (const auto& b : Children(d, 0, d.size())) top.push_back(b.type);
    EXPECT_EQ(top, (std::vector<std::string>{"styp", "moof", "mdat"}));
    auto traf = Find(d, {{"moof", 0}, {"traf", 0}});
    ASSERT_EQ(traf.size(), 1u);
    std::vector<std::string> kids;
    for (const auto& b : Children(d, traf[0].body, traf[0].end)) kids.push_back(b.type);
    EXPECT_EQ(kids, (std::vector<std::string>{"tfhd", "tfdt", "trun", "senc", "saiz", "saio"}));
    auto trun = Find(d, {{"moof", 0}, {"traf", 0}, {"trun", 0}});
    ASSERT_EQ(trun.size(), 1u);
    // version/flags, count, data offset, then duration, size, flags of sample 0.
    EXPECT_EQ(U32At(d, trun[0].body + 20), 0x02000000u) << "segment " << n;
  }
}

// Where each tile group starts inside its OBU, as ffmpeg's trace_headers
// reports it: the end of the last field (frame header and alignment bits
// included) printed before the "Tile Group" section.
std::vector<size_t> TracedTileGroupOffsets(const fs::path& file) {
  RunResult r = Sh("ffmpeg -nostdin -v trace -i " + Q(file.string()) +
                   " -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers");
  std::vector<size_t> out;
  std::regex field("\\]\\s+(\\d+)\\s+(\\S+)\\s+([01]+) = ");
  size_t end = 0;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, field)) {
      if (m[2].str() == "obu_forbidden_bit") end = 0;
      if (m[2].str() == "tile_start_and_end_present_flag") continue;
      end = std::max(end, std::stoul(m[1].str()) + m[3].str().size());
    } else if (line.find("Tile Group") != std::string::npos) {
      out.push_back((end + 7) / 8);
    }
  }
  return out;
}

TEST_F(PackagerMedia, Av1TileGroupsMatchFfmpegsParser) {
  // Ours must find the same place for every frame, or the protected ranges
  // would cover frame headers. One encoder with one tile, one with four.
  for (const char* name : {"av1.mp4", "av1_tiles.mp4"}) {
    SCOPED_TRACE(name);
    std::vector<size_t> want = TracedTileGroupOffsets(dir_ / name);
    ASSERT_GT(want.size(), 50u);
    std::string err;
    auto reader = vostrel::cmaf::Reader::OpenFile((dir_ / name).string(), vostrel::cmaf::StreamKind::kVideo, &err);
    ASSERT_TRUE(reader) << err;
    vostrel::cmaf::Av1Parser parser;
    ASSERT_TRUE(parser.ParseAv1C(reader->info().extradata.data(), reader->info().extradata.size(), &err)) << err;
    std::vector<size_t> got;
    vostrel::cmaf::Sample s;
    std::vector<vostrel::cmaf::Subsample> subs;
    while (reader->Next(&s, &err)) {
      ASSERT_TRUE(parser.Subsamples(s.data.data(), s.data.size(), &subs, &err)) << err;
      size_t total = 0;
      for (const auto& sub : subs) {
        total += sub.clear + sub.protected_bytes;
        EXPECT_EQ(sub.protected_bytes % 16, 0u);
      }
      EXPECT_EQ(total, s.data.size());
      got.insert(got.end(), parser.tile_group_offsets().begin(), parser.tile_group_offsets().end());
    }
    EXPECT_TRUE(err.empty()) << err;
    EXPECT_EQ(got, want);
  }
}

TEST_F(PackagerMedia, ClearOutputWithoutEncryption) {
  const fs::path out = dir_ / "clear";
  RunResult r = Package(out, {{(dir_ / "h264.mp4").string(), "h264/v0"}}, "", "2", false);
  ASSERT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(Hashes(Joined(out, "h264/v0.m3u8"), "v"), Hashes(dir_ / "h264.mp4", "v"));
  EXPECT_EQ(ReadFile(out / "h264/v0.m3u8").find("#EXT-X-KEY"), std::string::npos);
  EXPECT_EQ(ReadFile(out / "h264/v0/init.mp4").find("sinf"), std::string::npos);
}

// The first presentation time of each stream as ffmpeg's HLS demuxer reads
// the packaged master: "video" and "audio" to seconds.
std::map<std::string, double> FirstPts(const fs::path& master) {
  RunResult r = Sh("ffprobe -v error -show_entries packet=codec_type,pts_time -of csv=p=0 " + Q(master.string()));
  std::map<std::string, double> first;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    size_t c = line.find(',');
    if (c == std::string::npos) continue;
    std::string kind = line.substr(0, c);
    double t = std::strtod(line.c_str() + c + 1, nullptr);
    if (!first.count(kind) || t < first[kind]) first[kind] = t;
  }
  return first;
}

TEST_F(PackagerMedia, AudioAndVideoStartTogetherForFfmpegsHlsDemuxer) {
  // B-frames delay the first picture by two frames (80 ms at 25 fps); the
  // edit list takes that delay off, as it takes the audio priming off.
  const fs::path lang = dir_ / "audio-fra.m4a";
  ASSERT_EQ(Sh("ffmpeg -nostdin -v error -y -i " + Q((dir_ / "audio.m4a").string()) +
               " -c copy -metadata:s:a:0 language=fra " + Q(lang.string()))
                .code,
            0);
  const fs::path out = dir_ / "avsync";
  RunResult r = Package(out, {{(dir_ / "h264.mp4").string(), "h264/v0"}}, lang.string(), "4", false);
  ASSERT_EQ(r.code, 0) << r.output;
  auto first = FirstPts(out / "master.m3u8");
  ASSERT_TRUE(first.count("video") && first.count("audio"));
  // One AAC frame (the priming one ffmpeg still shows) and a millisecond of print rounding.
  const double audio_frame = 1024.0 / 48000 + 0.001;
  EXPECT_NEAR(first["video"], first["audio"], audio_frame) << "video " << first["video"] << " audio " << first["audio"];
  // The video rung alone starts at zero too.
  RunResult v = Sh("ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 " +
                   Q(Joined(out, "h264/v0.m3u8").string()) + " | sort -g | head -1");
  EXPECT_NEAR(std::strtod(v.output.c_str(), nullptr), 0.0, 0.001) << v.output;

  // One target duration for every media playlist of the master, and the
  // audio rendition's language.
  std::smatch m;
  std::set<std::string> targets;
  for (const char* pl : {"h264/v0.m3u8", "audio/a.m3u8"}) {
    std::string text = ReadFile(out / pl);
    ASSERT_TRUE(std::regex_search(text, m, std::regex("#EXT-X-TARGETDURATION:(\\d+)\n"))) << pl;
    targets.insert(m[1].str());
  }
  EXPECT_EQ(targets, (std::set<std::string>{"4"}));
  EXPECT_NE(ReadFile(out / "master.m3u8").find(",LANGUAGE=\"fra\","), std::string::npos)
      << ReadFile(out / "master.m3u8");
  RunResult tag =
      Sh("ffprobe -v error -show_entries stream_tags=language -of csv=p=0 " + Q(Joined(out, "audio/a.m3u8").string()));
  EXPECT_NE(tag.output.find("fra"), std::string::npos) << tag.output;
}

// The EXTINF values of a media playlist, in order.
std::vector<double> Extinfs(const std::string& playlist) {
  std::vector<double> out;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("#EXTINF:", 0) == 0) out.push_back(std::strtod(line.c_str() + 8, nullptr));
  return out;
}

// Six seconds cut into 2 s segments: the audio boundaries were counted from
// the priming frame, 21 ms before the video's, so the audio playlist ended
// with a segment of one frame that players waited for at the end.
TEST_F(PackagerMedia, AudioAndVideoEndTogetherOnAMultipleOfTheSegmentLength) {
  const fs::path out = dir_ / "tail";
  RunResult r = Package(out, {{(dir_ / "h264.mp4").string(), "h264/v0"}}, (dir_ / "audio.m4a").string(), "2", false);
  ASSERT_EQ(r.code, 0) << r.output;
  auto video = Extinfs(ReadFile(out / "h264/v0.m3u8")), audio = Extinfs(ReadFile(out / "audio/a.m3u8"));
  ASSERT_EQ(video.size(), 3u) << ReadFile(out / "h264/v0.m3u8");
  ASSERT_EQ(audio.size(), video.size()) << ReadFile(out / "audio/a.m3u8");
  // Every boundary, and the end, within one AAC frame (and the playlist's
  // millisecond of rounding) of the video's.
  const double frame = 1024.0 / 48000 + 0.001;
  double v = 0, a = 0;
  for (size_t i = 0; i < video.size(); ++i) {
    v += video[i];
    a += audio[i];
    EXPECT_NEAR(a, v, frame) << "boundary " << i + 1;
  }
}

TEST_F(PackagerMedia, FailuresExitNonZeroWithoutAMaster) {
  fs::path garbage = dir_ / "garbage.mp4";
  std::ofstream(garbage) << std::string(5000, 'x');
  struct Case {
    std::vector<std::pair<std::string, std::string>> videos;
    std::string audio, message;
  };
  const std::vector<Case> cases = {
      {{{(dir_ / "missing.mp4").string(), "h264/v0"}}, "", "open " + (dir_ / "missing.mp4").string()},
      {{{garbage.string(), "h264/v0"}}, "", "garbage.mp4"},
      {{{(dir_ / "h264.mp4").string(), "h264/v0"}}, (dir_ / "h264.mp4").string(), "no audio stream"},
      {{{(dir_ / "audio.m4a").string(), "h264/v0"}}, "", "no video stream"},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path out = dir_ / ("fail" + std::to_string(i++));
    RunResult r = Package(out, c.videos, c.audio);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_EQ(r.output.rfind("packager: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(out / "master.m3u8"));
  }
  // Refused arguments: exit 2 before anything is read or written.
  fs::path out = dir_ / "refused";
  fs::create_directories(out);
  RunResult r = Sh("cd " + Q(out.string()) + " && " + Q(Bin()) + " " +
                   Q("in=" + (dir_ / "h264.mp4").string() +
                     ",stream=video,init_segment=i.mp4,segment_template=$Number$.m4s,playlist_name=p.m3u8") +
                   " --mpd_output x.mpd");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.output, "packager: unsupported flag \"--mpd_output\"\n");
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace

namespace {

// Slice header ends as ffmpeg's trace_headers reports them: the position
// plus the length of the last field before the slice data (alignment bits
// not counted).
std::vector<size_t> TracedSliceHeaderBits(const fs::path& file) {
  RunResult r = Sh("ffmpeg -nostdin -v trace -i " + Q(file.string()) +
                   " -c copy -bsf:v trace_headers -f null - 2>&1 | grep trace_headers");
  std::vector<size_t> out;
  std::regex field("\\]\\s+(\\d+)\\s+(\\S+)\\s+([01]+) = ");
  bool in_slice = false;
  size_t end = 0;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, field)) {
      if (in_slice && m[2].str() != "cabac_alignment_one_bit") end = std::stoul(m[1].str()) + m[3].str().size();
      continue;
    }
    if (in_slice) out.push_back(end);
    in_slice = line.find("Slice Header") != std::string::npos;
  }
  if (in_slice) out.push_back(end);
  return out;
}

class H264SliceHeaders : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(H264SliceHeaders, MatchFfmpegsParser) {
  if (Sh("command -v ffmpeg").code != 0) GTEST_SKIP() << "ffmpeg not installed";
  fs::path dir = fs::temp_directory_path() / ("vostrel-h264-" + std::to_string(::getpid()) + "-" + GetParam().first);
  fs::create_directories(dir);
  fs::path file = dir / "v.mp4";
  RunResult enc =
      Sh(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 ") +
         GetParam().second + " " + Q(file.string()));
  ASSERT_EQ(enc.code, 0) << enc.output;
  std::vector<size_t> want = TracedSliceHeaderBits(file);
  ASSERT_GT(want.size(), 40u);
  std::string err;
  auto reader = vostrel::cmaf::Reader::OpenFile(file.string(), vostrel::cmaf::StreamKind::kVideo, &err);
  ASSERT_TRUE(reader) << err;
  vostrel::cmaf::H264Parser parser;
  ASSERT_TRUE(parser.ParseAvcC(reader->info().extradata.data(), reader->info().extradata.size(), &err)) << err;
  std::vector<size_t> got;
  vostrel::cmaf::Sample s;
  std::vector<vostrel::cmaf::Subsample> subs;
  while (reader->Next(&s, &err)) {
    ASSERT_TRUE(parser.Subsamples(s.data.data(), s.data.size(), &subs, &err)) << err;
    size_t total = 0;
    for (const auto& sub : subs) total += sub.clear + sub.protected_bytes;
    EXPECT_EQ(total, s.data.size());
    got.insert(got.end(), parser.slice_header_bits().begin(), parser.slice_header_bits().end());
  }
  EXPECT_TRUE(err.empty()) << err;
  EXPECT_EQ(got, want);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, H264SliceHeaders,
    ::testing::Values(std::make_pair("high_bframes",
                                     "-pix_fmt yuv420p -bf 3 -x264-params weightp=2:b-pyramid=normal:ref=4"),
                      std::make_pair("baseline_cavlc", "-pix_fmt yuv420p -profile:v baseline"),
                      std::make_pair("slices", "-pix_fmt yuv420p -slices 4 -bf 2"),
                      std::make_pair("interlaced", "-pix_fmt yuv420p -flags +ildct+ilme -bf 2"),
                      std::make_pair("high444", "-pix_fmt yuv444p -bf 1 -x264-params cqm=jvt"),
                      std::make_pair("intra_refresh", "-pix_fmt yuv420p -bf 0 -x264-params intra-refresh=1:keyint=25")),
    [](const auto& info) { return std::string(info.param.first); });

}  // namespace
