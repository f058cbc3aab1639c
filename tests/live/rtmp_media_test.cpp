// The RTMP layer with real media: an FLV file made by ffmpeg, published tag
// by tag, comes out of the session byte for byte; a real ffmpeg publisher
// over rtmp:// is served to the end of its stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "live/ingest.h"
#include "live/pipeline.h"
#include "live/publisher.h"
#include "proc/proc.h"
#include "storage/backend.h"
#include "support/timing.h"

namespace vostrel::live {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Takes the server's session calls in memory so a test can compare what came out with what went
// in. The server works on other threads than the test, so each method holds mu. Bytes from
// successive sessions run together in one string, and the tests read the fields without the lock,
// after waitIdle.
struct Capture : Sessions {
  Result<Publisher> Publish(const Context&, std::string_view key) override {
    std::lock_guard lk(mu);
    // The key is recorded before it is checked, so refused keys show up in keys as well.
    keys.emplace_back(key);
    if (key != "live_key") return Fail("live: stream key rejected");
    return Publisher{id, 0};
  }
  Result<size_t> Write(const Publisher&, std::string_view b) override {
    std::lock_guard lk(mu);
    bytes.append(b);
    // Reports the whole piece as taken, so the caller never sees a short write.
    return b.size();
  }
  void Stop(const Publisher&) override {
    std::lock_guard lk(mu);
    ++stopped;
  }
  std::mutex mu;
  Uuid id = Uuid::New();
  std::vector<std::string> keys;
  std::string bytes;
  // Counts Stop calls only; a refused Publish must leave it unchanged.
  int stopped = 0;
};

// The process id in the name keeps test processes that run side by side apart. An existing
// directory is accepted, and the caller removes it at the end.
std::string tmpDir(const char* what) {
  auto d = fs::temp_directory_path() / ("vostrel-live-" + std::string(what) + "-" + std::to_string(getpid()));
  fs::create_directories(d);
  return d.string();
}

// Binary mode keeps the bytes exact. A file that can't be opened gives an empty string, not an
// error.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs a server on a loopback port for the length of a test. It keeps the plain Sessions pointer,
// so the Capture must be declared first and thereby outlive it.
struct Running {
  explicit Running(Sessions* s) : srv(s, std::nullopt) {
    // Port 0 lets the system pick a free port. Listening happens here and not on the thread, so
    // that Port() can be used and clients can connect as soon as the constructor returns.
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    th = std::thread([this] { (void)srv.ServeListening(); });
  }
  ~Running() {
    // Close comes before join because the thread sits in ServeListening until the server is
    // closed; joining first would hang. Drain then gives connections still open up to ten seconds.
    srv.Close();
    th.join();
    srv.Drain(std::chrono::seconds(10));
  }
  // A client may be done before the server has finished with its connection, so tests call this
  // before they look at the Capture. It polls every 10 ms and simply returns when time runs out,
  // leaving the assertions that follow to fail.
  void waitIdle() {
    auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
    while (srv.Active() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Server srv;
  std::thread th;
};

// What an SRT publisher's first packets say about audio, for streams
// ffmpeg makes with and without it.
TEST(SRTLayout, ThePMTTellsWhetherTheStreamCarriesAudio) {
  std::string dir = tmpDir("tslayout");
  // Makes a one-second transport stream and returns its bytes. The extra arguments go between the
  // first input and the output options, so they can add a second input; "-t" has to follow the
  // last input to limit the output, as the generated sources have no end.
  auto make = [&](const std::string& name, std::vector<std::string> extra) {
    std::vector<std::string> a = {
        "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"-t", "1", "-c:v", "libx264", "-f", "mpegts", dir + "/" + name});
    auto r = proc::Run(Context::Background(), a);
    // EXPECT and not ASSERT, since ASSERT returns void and this lambda returns a string.
    EXPECT_TRUE(r && r->code == 0) << name << (r ? r->err : "");
    return slurp(dir + "/" + name);
  };
  std::string av = make("av.ts", {"-f", "lavfi", "-i", "sine=frequency=440", "-c:a", "aac"});
  std::string v = make("v.ts", {});
  // A transport stream packet is 188 bytes, so this asks for more than four packets before the
  // stream is cut up below.
  ASSERT_GT(v.size(), 188u * 4);
  EXPECT_EQ(TSCarriesAudio(av), std::optional<bool>(true));
  EXPECT_EQ(TSCarriesAudio(v), std::optional<bool>(false));
  // No value means undecided, which is a different answer from false: one packet is not enough to
  // tell.
  EXPECT_EQ(TSCarriesAudio(v.substr(0, 188)), std::nullopt) << "the PAT alone says nothing yet";
  // Bytes of 0x01 never hold the 0x47 that starts a transport stream packet.
  EXPECT_EQ(TSCarriesAudio(std::string(2000, '\x01')), std::nullopt);
  EXPECT_EQ(TSCarriesAudio(""), std::nullopt);
  fs::remove_all(dir);
}

TEST(RTMPMedia, AnFFmpegFLVFilePublishedTagByTagComesOutByteForByte) {
  auto dir = tmpDir("flv");
  std::string file = dir + "/in.flv";
  auto made = proc::Run(Context::Background(), {"ffmpeg",
                                                "-nostdin",
                                                "-v",
                                                "error",
                                                "-y",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "testsrc=size=320x240:rate=30",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "sine=frequency=440",
                                                "-t",
                                                "2",
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "ultrafast",
                                                "-g",
                                                "30",
                                                "-c:a",
                                                "aac",
                                                "-f",
                                                "flv",
                                                file});
  ASSERT_TRUE(made && made->code == 0) << (made ? made->err : made.error().message());
  std::string original = slurp(file);
  std::vector<Tag> tags;
  // ParseFLV succeeds only if the last tag ends exactly at the end of the file, so the tags cover
  // all that follows the 13-byte start.
  ASSERT_TRUE(ParseFLV(original, tags));
  // Two seconds at 30 frames make 60 video tags; audio and script data bring the count above that.
  ASSERT_GT(tags.size(), 60u);

  Capture cap;
  Running r(&cap);
  int fd = Dial(r.srv.Port());
  // One encoder must serve the whole connection: its compressed headers refer to the previous
  // message on the same chunk stream, and the preamble sets its chunk size.
  ChunkEncoder enc;
  // A small chunk size, so every frame spans many chunks of form 3.
  std::string out = PublishPreamble(enc, "live_key", 128);
  // Only type, timestamp and data travel in a message. The file's start, the tag headers and the
  // trailing sizes have to be rebuilt on the server side for the comparison below to hold.
  for (const auto& t : tags) out += TagMessage(enc, t);
  // Everything is sent in one go, without waiting for the handshake or command replies.
  ASSERT_TRUE(SendAll(fd, out));
  ::shutdown(fd, SHUT_WR);
  // Reading the replies to the end before closing matters: closing a socket with unread data can
  // reset the connection and cost the server input it has not read yet.
  ReadUntilClosed(fd);
  ::close(fd);
  r.waitIdle();
  EXPECT_EQ(cap.stopped, 1);
  // Sizes go first, so a mismatch prints two numbers; the contents are compared as a bool to keep
  // binary data out of the failure message.
  ASSERT_EQ(cap.bytes.size(), original.size());
  EXPECT_TRUE(cap.bytes == original) << "re-muxed FLV differs from the published file";
  fs::remove_all(dir);
}

TEST(RTMPMedia, FFmpegPublishesOverRTMPAndTheSessionGetsPlayableFLV) {
  auto dir = tmpDir("pub");
  Capture cap;
  Running r(&cap);
  std::string base = "rtmp://127.0.0.1:" + std::to_string(r.srv.Port()) + "/live/";
  // The command lacks its output URL, which each run below appends with its own key. "-re" reads
  // the video source at its native rate, so the publish lasts about three seconds.
  std::vector<std::string> cmd = {"ffmpeg",
                                  "-nostdin",
                                  "-v",
                                  "error",
                                  "-re",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=320x240:rate=30",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440",
                                  "-t",
                                  "3",
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-g",
                                  "30",
                                  "-c:a",
                                  "aac",
                                  "-f",
                                  "flv"};
  auto ok = cmd;
  ok.push_back(base + "live_key");
  auto pub = proc::Run(Context::Background(), ok);
  ASSERT_TRUE(pub && pub->code == 0) << (pub ? pub->err : pub.error().message());
  r.waitIdle();
  EXPECT_EQ(cap.stopped, 1);
  std::string got = dir + "/got.flv";
  { std::ofstream(got, std::ios::binary) << cap.bytes; }
  auto probe = proc::Run(Context::Background(), {"ffprobe", "-v", "error", "-show_entries",
                                                 "stream=codec_name:format=duration", "-of", "csv=p=0", got});
  ASSERT_TRUE(probe && probe->code == 0) << (probe ? probe->err : "");
  EXPECT_NE(probe->out.find("h264"), std::string::npos) << probe->out;
  EXPECT_NE(probe->out.find("aac"), std::string::npos) << probe->out;
  std::vector<Tag> tags;
  EXPECT_TRUE(ParseFLV(cap.bytes, tags));
  // Timestamps are in milliseconds. At 30 frames a second the last of 90 frames starts near 2967,
  // so 2500 leaves some slack while still catching a stream cut short.
  EXPECT_GE(tags.back().ts, 2500u);

  // A refused key: ffmpeg fails, and no session was stopped.
  auto bad = cmd;
  bad.push_back(base + "live_other");
  auto refused = proc::Run(Context::Background(), bad);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->code, 0);
  r.waitIdle();
  EXPECT_EQ(cap.stopped, 1);
  // The exact list also shows that the session layer was asked once per connection, in order.
  EXPECT_EQ(cap.keys, (std::vector<std::string>{"live_key", "live_other"}));
  fs::remove_all(dir);
}

TEST(LiveDASH, TheDASHListRunsInFFmpegAndTheManifestAndSegmentsReachStorage) {
  auto dir = tmpDir("dash");
  std::string file = dir + "/in.flv";
  // Six seconds with a keyframe every 30 frames, that is one a second, give the segmenter several
  // places to cut.
  auto made = proc::Run(Context::Background(), {"ffmpeg",
                                                "-nostdin",
                                                "-v",
                                                "error",
                                                "-y",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "testsrc=size=320x240:rate=30",
                                                "-f",
                                                "lavfi",
                                                "-i",
                                                "sine=frequency=440",
                                                "-t",
                                                "6",
                                                "-c:v",
                                                "libx264",
                                                "-preset",
                                                "ultrafast",
                                                "-g",
                                                "30",
                                                "-c:a",
                                                "aac",
                                                "-f",
                                                "flv",
                                                file});
  ASSERT_TRUE(made && made->code == 0);
  auto be = storage::NewLocal(dir + "/store");
  ASSERT_TRUE(be);
  FactoryConfig cfg;
  cfg.backend = *be;
  cfg.format = "dash";
  // Working files go under the test's own directory, so the final remove_all takes them too.
  cfg.temp_root = dir;
  cfg.exit_wait = std::chrono::seconds(20);
  PipelineRequest r;
  r.tenant = Uuid::New();
  r.stream = Uuid::New();
  r.input_format = "flv";
  auto p = NewFFmpegFactoryWith(cfg)(Context::Background(), r);
  ASSERT_TRUE(p) << p.error().message();
  std::string bytes = slurp(file);
  // At about the publisher's pace, so that segments close while it runs.
  for (size_t off = 0; off < bytes.size(); off += 64 * 1024) {
    // Pieces of 64 KiB ignore tag boundaries, so the pipeline has to accept tags split between
    // writes. The last piece is just what remains.
    ASSERT_TRUE((*p)->Write(std::string_view(bytes).substr(off, 64 * 1024)));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  // The listing follows at once, so the manifest and segments must be in storage by the time Close
  // returns.
  ASSERT_TRUE((*p)->Close());
  std::string prefix = "t/" + r.tenant.String() + "/live/" + r.stream.String() + "/dash/";
  auto keys = (*be)->List(Context::Background(), prefix);
  ASSERT_TRUE(keys);
  bool manifest = false, init = false, chunk = false;
  for (auto& k : *keys) {
    // The leading slash ties each match to the start of a path component.
    manifest |= k.ends_with("/manifest.mpd");
    init |= k.find("/init-stream") != std::string::npos;
    chunk |= k.find("/chunk-stream") != std::string::npos;
  }
  EXPECT_TRUE(manifest && init && chunk) << keys->size() << " objects";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vostrel::live
