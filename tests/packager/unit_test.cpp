// Packager pieces that need no media: the command line, playlist text,
// relative URIs and the cbcs pattern.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cmaf/av1.h"
#include "cmaf/crypto.h"
#include "cmaf/h264.h"
#include "cmaf/hls.h"
#include "cmaf/options.h"

namespace vostrel::cmaf {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff";
const std::string kKid = "0123456789abcdef0123456789abcdef";

std::vector<std::string> WorkerArgs() {
  return {
      "in=/tmp/m/h264_0.mp4,stream=video,init_segment=h264/v0/init.mp4,segment_template=h264/v0/$Number$.m4s,"
      "playlist_name=h264/v0.m3u8",
      "in=/tmp/m/av1_0.mp4,stream=video,init_segment=av1/v0/init.mp4,segment_template=av1/v0/$Number$.m4s,"
      "playlist_name=av1/v0.m3u8",
      "in=/tmp/m/audio.m4a,stream=audio,init_segment=audio/init.mp4,segment_template=audio/$Number$.m4s,"
      "playlist_name=audio/a.m3u8,hls_group_id=audio,hls_name=AUDIO",
      "--enable_raw_key_encryption",
      "--keys",
      "label=:key_id=" + kKid + ":key=" + kKey,
      "--protection_scheme",
      "cbcs",
      "--segment_duration",
      "4",
      "--hls_master_playlist_output",
      "master.m3u8",
      "--hls_playlist_type",
      "VOD",
  };
}

TEST(PackagerArgs, AcceptsTheWorkerCommandLine) {
  auto o = ParseArgs(WorkerArgs());
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_EQ(o->streams.size(), 3u);
  EXPECT_EQ(o->streams[0].in, "/tmp/m/h264_0.mp4");
  EXPECT_EQ(o->streams[0].kind, StreamKind::kVideo);
  EXPECT_EQ(o->streams[1].segment_template, "av1/v0/$Number$.m4s");
  EXPECT_EQ(o->streams[2].kind, StreamKind::kAudio);
  EXPECT_EQ(o->streams[2].hls_group_id, "audio");
  EXPECT_EQ(o->streams[2].hls_name, "AUDIO");
  EXPECT_TRUE(o->encrypt);
  EXPECT_EQ(HexLower(std::string_view(reinterpret_cast<const char*>(o->key.data()), 16)), kKey);
  EXPECT_EQ(HexLower(std::string_view(reinterpret_cast<const char*>(o->key_id.data()), 16)), kKid);
  EXPECT_EQ(o->segment_duration, 4.0);
  EXPECT_EQ(o->master_playlist, "master.m3u8");
  // The --name=value spelling means the same.
  auto eq = ParseArgs({WorkerArgs()[0], "--segment_duration=2.5", "--hls_playlist_type=VOD"});
  ASSERT_TRUE(eq) << eq.error().message();
  EXPECT_EQ(eq->segment_duration, 2.5);
  EXPECT_FALSE(eq->encrypt);
}

TEST(PackagerArgs, RefusesEverythingElse) {
  const std::string v =
      "in=a.mp4,stream=video,init_segment=v/init.mp4,segment_template=v/$Number$.m4s,playlist_name=v.m3u8";
  const std::vector<std::string> enc = {"--enable_raw_key_encryption", "--keys",
                                        "label=:key_id=" + kKid + ":key=" + kKey, "--protection_scheme", "cbcs"};
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  auto with_enc = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = {v};
    a.insert(a.end(), enc.begin(), enc.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<Case> cases = {
      {{}, "no stream descriptors"},
      {{v, "--mpd_output", "x.mpd"}, "unsupported flag \"--mpd_output\""},
      {{v, "--segment_duration"}, "flag --segment_duration needs a value"},
      {{v, "stray"}, "unexpected argument \"stray\""},
      {{v + ",lang=en"}, "unknown stream descriptor field \"lang\""},
      {{"in=a.mp4,stream=text,init_segment=i,segment_template=$Number$,playlist_name=p"},
       "unsupported stream selector \"text\""},
      {{"stream=video,init_segment=i,segment_template=$Number$,playlist_name=p"}, "without in="},
      {{"in=a.mp4,init_segment=i,segment_template=$Number$,playlist_name=p"}, "without stream="},
      {{"in=a.mp4,stream=video,segment_template=$Number$,playlist_name=p"}, "without init_segment="},
      {{"in=a.mp4,stream=video,init_segment=i,playlist_name=p"}, "without segment_template="},
      {{"in=a.mp4,stream=video,init_segment=i,segment_template=$Number$"}, "without playlist_name="},
      {{"in=a.mp4,in=b.mp4,stream=video,init_segment=i,segment_template=$Number$,playlist_name=p"}, "given twice"},
      {{"in=a.mp4,stream=video,init_segment=i,segment_template=seg.m4s,playlist_name=p"}, "must contain $Number$"},
      {{"in=a.mp4,stream=video,init_segment=i,segment_template=$Number$-$Time$.m4s,playlist_name=p"}, "only $Number$"},
      {{"in=a.mp4,stream=video,init_segment=/etc/init.mp4,segment_template=$Number$,playlist_name=p"},
       "must be a relative path"},
      {{"in=a.mp4,stream=video,init_segment=i,segment_template=../$Number$.m4s,playlist_name=p"},
       "inside the working directory"},
      {{"in=a.mp4,stream=video,init_segment=i,segment_template=$Number$,playlist_name=a/../../p"},
       "inside the working directory"},
      {{v, "--hls_master_playlist_output", "/tmp/master.m3u8"}, "must be a relative path"},
      {{v, "--hls_master_playlist_output", "v.m3u8"}, "named twice"},
      {{v, v}, "named twice"},
      {with_enc({"--enable_raw_key_encryption=1"}), "takes no value"},
      {{v, "--enable_raw_key_encryption", "--protection_scheme", "cbcs"}, "needs --keys"},
      {{v, "--keys", "label=:key_id=" + kKid + ":key=" + kKey}, "--keys needs --enable_raw_key_encryption"},
      {{v, "--enable_raw_key_encryption", "--keys", "label=:key_id=" + kKid + ":key=" + kKey},
       "needs --protection_scheme cbcs"},
      {{v, "--protection_scheme", "cbcs"}, "--protection_scheme needs --enable_raw_key_encryption"},
      {with_enc({"--protection_scheme", "cenc"}), "unsupported protection scheme \"cenc\""},
      {{v, "--enable_raw_key_encryption", "--protection_scheme", "cbcs", "--keys", "label=:key_id=" + kKid},
       "needs key_id= and key="},
      {{v, "--enable_raw_key_encryption", "--protection_scheme", "cbcs", "--keys",
        "label=:key_id=" + kKid + ":key=0011"},
       "--keys key must be 32 hexadecimal digits"},
      {{v, "--enable_raw_key_encryption", "--protection_scheme", "cbcs", "--keys",
        "label=:key_id=" + std::string(31, 'a') + "g:key=" + kKey},
       "--keys key_id must be 32 hexadecimal digits"},
      {{v, "--enable_raw_key_encryption", "--protection_scheme", "cbcs", "--keys",
        "label=hd:key_id=" + kKid + ":key=" + kKey},
       "only the empty label"},
      {{v, "--enable_raw_key_encryption", "--protection_scheme", "cbcs", "--keys",
        "label=:key_id=" + kKid + ":key=" + kKey + ":iv=" + kKey},
       "unsupported --keys field \"iv\""},
      {with_enc({"--keys", "label=:key_id=" + kKid + ":key=" + kKey}), "--keys given twice"},
      {{v, "--segment_duration", "0"}, "bad --segment_duration"},
      {{v, "--segment_duration", "4s"}, "bad --segment_duration"},
      {{v, "--segment_duration", "nan"}, "bad --segment_duration"},
      {{v, "--hls_playlist_type", "EVENT"}, "unsupported playlist type \"EVENT\""},
      {{"in=a.mp4,stream=audio,init_segment=i,segment_template=$Number$,playlist_name=p,hls_name=A\"B"},
       "may not hold quotes"},
      {{"in=a.mp4,stream=audio,init_segment=i,segment_template=$Number$,playlist_name=p,language=en\""},
       "language must be three lower-case letters"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    auto o = ParseArgs(c.args);
    ASSERT_FALSE(o) << "accepted: " << joined;
    EXPECT_NE(o.error().message().find(c.message), std::string::npos)
        << "args: " << joined << "\nmessage: " << o.error().message();
  }
}

TEST(PackagerArgs, SegmentPathSubstitutesEveryNumber) {
  EXPECT_EQ(SegmentPath("h264/v0/$Number$.m4s", 12), "h264/v0/12.m4s");
  EXPECT_EQ(SegmentPath("s$Number$/$Number$.m4s", 3), "s3/3.m4s");
}

TEST(PackagerHls, RelativeUris) {
  struct Case {
    std::string from, target, want;
  };
  const std::vector<Case> cases = {
      {"h264/v0.m3u8", "h264/v0/init.mp4", "v0/init.mp4"},
      {"h264/v0.m3u8", "h264/v0/7.m4s", "v0/7.m4s"},
      {"audio/a.m3u8", "audio/1.m4s", "1.m4s"},
      {"master.m3u8", "audio/a.m3u8", "audio/a.m3u8"},
      {"pl/v.m3u8", "seg/v/1.m4s", "../seg/v/1.m4s"},
      {"./a/b.m3u8", "a/c/d.m4s", "c/d.m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(RelativeUri(c.from, c.target), c.want) << c.from << " -> " << c.target;
}

PackagedTrack VideoTrack() {
  PackagedTrack t;
  t.stream.kind = StreamKind::kVideo;
  t.stream.playlist_name = "h264/v0.m3u8";
  t.stream.init_segment = "h264/v0/init.mp4";
  t.info.kind = StreamKind::kVideo;
  t.info.timescale = 12800;
  t.info.width = 1280;
  t.info.height = 720;
  t.info.frame_rate = 25;
  t.codec = "avc1.64001f";
  // 4.0 s, 4.2 s and 1.5 s.
  t.segments = {{"h264/v0/1.m4s", 51200, 500000}, {"h264/v0/2.m4s", 53760, 700000}, {"h264/v0/3.m4s", 19200, 100000}};
  return t;
}

PackagedTrack AudioTrack() {
  PackagedTrack t;
  t.stream.kind = StreamKind::kAudio;
  t.stream.playlist_name = "audio/a.m3u8";
  t.stream.init_segment = "audio/init.mp4";
  t.stream.hls_group_id = "audio";
  t.stream.hls_name = "AUDIO";
  t.info.kind = StreamKind::kAudio;
  t.info.timescale = 48000;
  t.info.channels = 2;
  t.codec = "mp4a.40.2";
  t.segments = {{"audio/1.m4s", 192000, 64000}};
  return t;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(PackagerHls, MediaPlaylistShape) {
  const std::string text = MediaPlaylist(VideoTrack(), 0, true, kKid);
  const auto lines = Lines(text);
  const std::vector<std::string> want = {
      "#EXTM3U",
      "#EXT-X-VERSION:6",
      "#EXT-X-TARGETDURATION:4",  // 4.2 s rounded to the nearest second
      "#EXT-X-PLAYLIST-TYPE:VOD",
      "#EXT-X-INDEPENDENT-SEGMENTS",
      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"key?kid=" + kKid + "\"",
      "#EXT-X-MAP:URI=\"v0/init.mp4\"",
      "#EXTINF:4.000,",
      "v0/1.m4s",
      "#EXTINF:4.200,",
      "v0/2.m4s",
      "#EXTINF:1.500,",
      "v0/3.m4s",
      "#EXT-X-ENDLIST",
  };
  EXPECT_EQ(lines, want);
  EXPECT_EQ(text.back(), '\n');
  // The edge treats a playlist naming "enc.key" as AES-128 and would keep the
  // key line; ours must take the SAMPLE-AES path, and never hold the key.
  EXPECT_EQ(text.find("URI=\"enc.key\""), std::string::npos);
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Without encryption there is no key line.
  EXPECT_EQ(MediaPlaylist(VideoTrack(), 0, false, "").find("#EXT-X-KEY"), std::string::npos);
}

TEST(PackagerHls, OneTargetDurationForEveryPlaylistOfAMaster) {
  // Video's longest segment is 4.2 s, audio's 4.6 s: both playlists say 5.
  auto audio = AudioTrack();
  audio.segments = {{"audio/1.m4s", 220800, 64000}, {"audio/2.m4s", 96000, 32000}};
  const std::vector<PackagedTrack> tracks = {VideoTrack(), audio};
  ASSERT_EQ(TargetDuration(tracks), 5u);
  for (const auto& t : tracks)
    EXPECT_NE(MediaPlaylist(t, TargetDuration(tracks), false, "").find("\n#EXT-X-TARGETDURATION:5\n"),
              std::string::npos)
        << t.stream.playlist_name;
  EXPECT_EQ(TargetDuration({VideoTrack()}), 4u);
  EXPECT_EQ(TargetDuration({}), 1u);
}

TEST(PackagerHls, MasterPlaylistShape) {
  const std::vector<PackagedTrack> tracks = {VideoTrack(), AudioTrack()};
  const std::string text = MasterPlaylist(tracks, "master.m3u8");
  const auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], "#EXTM3U");
  EXPECT_EQ(lines[3],
            "#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio/a.m3u8\",GROUP-ID=\"audio\",NAME=\"AUDIO\",LANGUAGE=\"und\","
            "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\"");
  auto french = AudioTrack();
  french.info.language = "fra";
  EXPECT_NE(MasterPlaylist({VideoTrack(), french}, "master.m3u8").find(",LANGUAGE=\"fra\","), std::string::npos);
  // Peak: 700000 bytes over 4.2 s is 1333333 bit/s, plus audio 128000.
  EXPECT_EQ(lines[4],
            "#EXT-X-STREAM-INF:BANDWIDTH=1461333,AVERAGE-BANDWIDTH=1200164,CODECS=\"avc1.64001f,mp4a.40.2\","
            "RESOLUTION=1280x720,FRAME-RATE=25.000,AUDIO=\"audio\"");
  EXPECT_EQ(lines[5], "h264/v0.m3u8");
  // What the edge's rewriting keys on: the media URI pattern inside
  // EXT-X-MEDIA, and variant URI lines ending in .m3u8.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[3], m, std::regex("URI=\"([^\"]+\\.m3u8)\"")));
  EXPECT_EQ(m[1].str(), "audio/a.m3u8");
  EXPECT_TRUE(lines[4].rfind("#EXT-X-STREAM-INF:", 0) == 0);
  // Without audio the variant names no group.
  const std::string video_only = MasterPlaylist({VideoTrack()}, "master.m3u8");
  EXPECT_EQ(video_only.find("AUDIO="), std::string::npos);
  EXPECT_EQ(video_only.find("#EXT-X-MEDIA"), std::string::npos);
}

// Decrypts one AES-128-CBC run independently of the encryptor.
std::vector<uint8_t> CbcDecrypt(const std::vector<uint8_t>& in, const std::string& key_hex, const uint8_t* iv) {
  auto key = ParseHex16("key", key_hex);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key->data(), iv);
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::vector<uint8_t> out(in.size());
  int n = 0;
  EVP_DecryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(PackagerCrypto, PatternEncryptionOfSubsamples) {
  std::array<uint8_t, 16> iv{};
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xa0 + i);
  CbcsEncryptor enc(*ParseHex16("key", kKey), iv);
  ASSERT_TRUE(enc.ok());
  // Subsample 1: 5 clear, 16*21+7 protected; subsample 2: 3 clear, 40 protected.
  const size_t p1 = 16 * 21 + 7, p2 = 40;
  std::vector<uint8_t> plain(5 + p1 + 3 + p2);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> data = plain;
  ASSERT_TRUE(enc.EncryptSubsamples(data.data(), data.size(),
                                    {{5, static_cast<uint32_t>(p1)}, {3, static_cast<uint32_t>(p2)}}, 1, 9));
  auto block = [&](const std::vector<uint8_t>& v, size_t at) {
    return std::vector<uint8_t>(v.begin() + at, v.begin() + at + 16);
  };
  // Clear bytes and skipped blocks stay; blocks 0, 10 and 20 of subsample 1 change.
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 5, plain.begin()));
  std::vector<uint8_t> crypt;
  for (size_t b = 0; b < 21; ++b) {
    size_t at = 5 + 16 * b;
    if (b % 10 == 0) {
      EXPECT_NE(block(data, at), block(plain, at)) << "block " << b;
      auto x = block(data, at);
      crypt.insert(crypt.end(), x.begin(), x.end());
    } else {
      EXPECT_EQ(block(data, at), block(plain, at)) << "block " << b;
    }
  }
  // The trailing partial block is clear.
  EXPECT_TRUE(std::equal(data.begin() + 5 + 16 * 21, data.begin() + 5 + p1 + 3, plain.begin() + 5 + 16 * 21));
  // The encrypted blocks form one CBC chain from the constant IV.
  auto dec = CbcDecrypt(crypt, kKey, iv.data());
  std::vector<uint8_t> want;
  for (size_t b : {0, 10, 20}) {
    auto x = block(plain, 5 + 16 * b);
    want.insert(want.end(), x.begin(), x.end());
  }
  EXPECT_EQ(dec, want);
  // Subsample 2 restarts the chain at the IV: its first block alone decrypts.
  size_t s2 = 5 + p1 + 3;
  EXPECT_EQ(CbcDecrypt(block(data, s2), kKey, iv.data()), block(plain, s2));
  EXPECT_EQ(block(data, s2 + 16), block(plain, s2 + 16));
  // A map that runs past the sample is refused.
  EXPECT_FALSE(enc.EncryptSubsamples(data.data(), data.size(), {{5, static_cast<uint32_t>(data.size())}}, 1, 9));
}

TEST(PackagerCrypto, WholeSampleEncryptionLeavesThePartialBlockClear) {
  std::array<uint8_t, 16> iv{};
  CbcsEncryptor enc(*ParseHex16("key", kKey), iv);
  std::vector<uint8_t> plain(16 * 3 + 9);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  auto data = plain;
  ASSERT_TRUE(enc.EncryptWhole(data.data(), data.size()));
  EXPECT_TRUE(std::equal(data.begin() + 48, data.end(), plain.begin() + 48));
  std::vector<uint8_t> head(data.begin(), data.begin() + 48);
  EXPECT_EQ(CbcDecrypt(head, kKey, iv.data()), std::vector<uint8_t>(plain.begin(), plain.begin() + 48));
  // Shorter than one block: untouched.
  std::vector<uint8_t> tiny = {1, 2, 3};
  ASSERT_TRUE(enc.EncryptWhole(tiny.data(), tiny.size()));
  EXPECT_EQ(tiny, (std::vector<uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace vostrel::cmaf

namespace vostrel::cmaf {
namespace {

// Malformed codec data ends in an error naming the fault, never a crash or
// a silently unprotected sample.
TEST(PackagerParsers, MalformedInputIsRefused) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    Bytes config;  // empty: none
    Bytes sample;
    std::string message;
  };
  const std::vector<Case> h264 = {
      {"not avcC", {2, 100, 0, 31, 0xff, 0xe1}, {}, "not an avcC record"},
      {"truncated avcC", {1, 100, 0, 31, 0xff, 0xe1, 0, 30, 0x67}, {}, "truncated avcC record"},
      {"length past sample", {}, {0, 0, 0, 9, 0x65, 0x88}, "NAL unit runs past the sample"},
      {"zero length", {}, {0, 0, 0, 0}, "NAL unit runs past the sample"},
      {"short length field", {}, {0, 0, 1}, "truncated NAL length"},
      {"slice without parameter sets", {}, {0, 0, 0, 3, 0x65, 0x88, 0x84}, "unknown picture parameter set"},
  };
  for (const auto& c : h264) {
    SCOPED_TRACE(c.name);
    H264Parser p;
    std::string err;
    if (!c.config.empty()) {
      EXPECT_FALSE(p.ParseAvcC(c.config.data(), c.config.size(), &err));
    } else {
      std::vector<Subsample> subs;
      EXPECT_FALSE(p.Subsamples(c.sample.data(), c.sample.size(), &subs, &err));
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  const std::vector<Case> av1 = {
      {"not av1C", {0x80, 0, 0, 0}, {}, "not an av1C record"},
      {"forbidden bit", {}, {0x80 | (6 << 3) | 2, 1, 0}, "forbidden bit"},
      {"size past sample", {}, {(6 << 3) | 2, 20, 0, 0}, "OBU runs past the sample"},
      {"bad leb128", {}, {(6 << 3) | 2, 0x80, 0x80}, "bad OBU size"},
      {"frame before sequence header", {}, {(6 << 3) | 2, 2, 0x10, 0}, "frame before any sequence header"},
      {"tile group without frame header", {}, {(4 << 3) | 2, 1, 0}, "tile group without frame header"},
  };
  for (const auto& c : av1) {
    SCOPED_TRACE(c.name);
    Av1Parser p;
    std::string err;
    if (!c.config.empty()) {
      EXPECT_FALSE(p.ParseAv1C(c.config.data(), c.config.size(), &err));
    } else {
      std::vector<Subsample> subs;
      EXPECT_FALSE(p.Subsamples(c.sample.data(), c.sample.size(), &subs, &err));
    }
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  uint32_t aot, rate, ch;
  std::string err;
  const uint8_t asc_short[] = {0x12};
  EXPECT_FALSE(ParseAudioSpecificConfig(asc_short, 1, &aot, &rate, &ch, &err));
  const uint8_t asc_lc[] = {0x11, 0x90};  // AAC-LC, 48 kHz, stereo
  ASSERT_TRUE(ParseAudioSpecificConfig(asc_lc, 2, &aot, &rate, &ch, &err)) << err;
  EXPECT_EQ(aot, 2u);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(ch, 2u);
}

TEST(PackagerParsers, NonVideoNalUnitsStayClear) {
  // SEI (6) and access unit delimiter (9): one clear run over both.
  H264Parser p;
  const std::vector<uint8_t> sample = {0, 0, 0, 2, 0x09, 0xf0, 0, 0, 0, 3, 0x06, 0x05, 0x80};
  std::vector<Subsample> subs;
  std::string err;
  ASSERT_TRUE(p.Subsamples(sample.data(), sample.size(), &subs, &err)) << err;
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].clear, sample.size());
  EXPECT_EQ(subs[0].protected_bytes, 0u);
}

}  // namespace
}  // namespace vostrel::cmaf

namespace vostrel::cmaf {
namespace {

// The edge's rewriting of packaged media playlists, reduced to the rules our
// playlists must meet: no "enc.key" URI (that selects the AES-128 path), key
// lines dropped and one put before the first map line, the map URI stamped
// only when it is the map's first attribute, ".m4s" URI lines tokenised.
std::string EdgeRewrite(const std::string& playlist, const std::string& key_url, const std::string& token) {
  if (playlist.find("URI=\"enc.key\"") != std::string::npos) return "AES-128 path";
  std::istringstream in(playlist);
  std::string out;
  bool keyed = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#EXT-X-KEY", 0) == 0 || line.rfind("#EXT-X-DISCONTINUITY", 0) == 0) continue;
    if (line.rfind("#EXT-X-MAP", 0) == 0 && !keyed) {
      out += "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"" + key_url + "\"\n";
      keyed = true;
    }
    const std::string map = "#EXT-X-MAP:URI=\"";
    if (line.rfind(map, 0) == 0) {
      size_t close = line.find('"', map.size());
      if (close != std::string::npos) line.insert(close, "?token=" + token);
    } else if (!line.empty() && line[0] != '#' && line.size() > 4 && line.compare(line.size() - 4, 4, ".m4s") == 0) {
      line += "?token=" + token;
    }
    out += line + "\n";
  }
  return out;
}

TEST(PackagerHls, EdgeRewritingFindsWhatItNeeds) {
  const std::string got = EdgeRewrite(MediaPlaylist(VideoTrack(), 0, true, kKid), "https://edge/key/A?token=T", "T");
  EXPECT_EQ(
      got,
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"https://edge/key/A?token=T\"\n"
      "#EXT-X-MAP:URI=\"v0/init.mp4?token=T\"\n"
      "#EXTINF:4.000,\nv0/1.m4s?token=T\n#EXTINF:4.200,\nv0/2.m4s?token=T\n#EXTINF:1.500,\nv0/3.m4s?token=T\n"
      "#EXT-X-ENDLIST\n");
}

}  // namespace
}  // namespace vostrel::cmaf
