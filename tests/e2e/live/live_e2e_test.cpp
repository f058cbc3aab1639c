// vostrel-live end to end: the program on a real database and Redis with
// local storage, ffmpeg publishing over rtmp:// and srt://, refused keys, a
// revoked key, a recording turned into an asset, and a shutdown that ends
// running sessions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "db/db.h"
#include "live/publisher.h"
#include "proc/proc.h"
#include "store_a/qa_support.h"
#include "streamkey/streamkey.h"
#include "support/timing.h"
#include "testproc/platform.h"

namespace vostrel::live {
namespace {

using namespace qa;
namespace fs = std::filesystem;
using std::chrono::seconds;

template <class F>
bool waitFor(F&& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ok();
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The session's first segment is out: ffmpeg writes the master at its start
// and the media playlist only with that segment.
bool firstSegmentOut(const fs::path& dir) {
  return fs::exists(dir / "master.m3u8") && slurp(dir / "v0.m3u8").find("v0_000000.ts") != std::string::npos;
}

struct Env {
  const testproc::Platform* platform = nullptr;
  store::Store st;
  std::string dir, storage;
  Uuid tenant;
  int rtmp = 0, srt = 0;

  // The platform's settings for vostrel-live, on this Env's ports.
  std::map<std::string, std::string> vars() const {
    auto v = platform->Env(testproc::Program::kLive);
    v["VOSTREL_LIVE_RTMP_ADDR"] = "127.0.0.1:" + std::to_string(rtmp);
    v["VOSTREL_LIVE_SRT_ADDR"] = "127.0.0.1:" + std::to_string(srt);
    return v;
  }
  // Another vostrel-live of the platform, with vars(); its log in dir.
  testproc::Process startLive(const std::map<std::string, std::string>& v, const std::string& log) const {
    return platform->Start(testproc::Program::kLive, v, log);
  }
  // passthrough: the key's profile copies the publisher's streams (no
  // encode, so the session keeps up on a busy machine).
  std::string key(bool record = false, bool passthrough = false) {
    auto k = must(streamkey::New());
    InTenant(st, tenant, [&](Queries& q) {
      std::optional<Uuid> profile;
      if (passthrough)
        profile =
            must(q.CreateEncodingProfile(bg(), {tenant, "copy", "passthrough", store::RawJSON{"[]"}, false, false})).id;
      must(q.CreateStreamKey(bg(), {tenant, "k", k.hash, k.prefix, record, profile}));
    });
    return k.key;
  }
  Uuid keyID(const std::string& key) {
    Uuid id;
    InTenant(st, tenant, [&](Queries& q) {
      for (auto& k : must(q.ListStreamKeys(bg(), {tenant, 100, 0})))
        if (k.key_hash == streamkey::Hash(key)) id = k.id;
    });
    return id;
  }
  std::vector<store::LiveStream> streams() {
    std::vector<store::LiveStream> out;
    InTenant(st, tenant, [&](Queries& q) { out = must(q.ListLiveStreams(bg(), {tenant, 100, 0})); });
    return out;
  }
  std::optional<store::LiveStream> streamOf(const std::string& key) {
    Uuid k = keyID(key);
    for (auto& s : streams())
      if (s.stream_key_id == k) return s;
    return std::nullopt;
  }
  fs::path liveDir(const Uuid& stream) const {
    return fs::path(storage) / "t" / tenant.String() / "live" / stream.String() / "hls";
  }
};

std::vector<std::string> ffmpegArgs(int secs) {
  return {proc::LookPath("ffmpeg"),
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
          std::to_string(secs),
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-g",
          "30",
          "-c:a",
          "aac"};
}

testproc::Process publishRTMP(const Env& e, const std::string& key, int secs, const std::string& log) {
  auto a = ffmpegArgs(secs);
  a.insert(a.end(), {"-f", "flv", "rtmp://127.0.0.1:" + std::to_string(e.rtmp) + "/live/" + key});
  return testproc::Process::Start(a, {}, e.dir + "/" + log);
}

testproc::Process publishSRT(const Env& e, const std::string& key, int secs, const std::string& log) {
  auto a = ffmpegArgs(secs);
  a.insert(a.end(), {"-f", "mpegts", "srt://127.0.0.1:" + std::to_string(e.srt) + "?streamid=publish:" + key});
  return testproc::Process::Start(a, {}, e.dir + "/" + log);
}

class LiveE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = testsupport::Shared();
    if (!t) return;
    // The log assertions read the JSON lines, at debug level.
    platform_ = new testproc::Platform(*t, {.programs = {testproc::Program::kLive},
                                            .env = {{"VOSTREL_LOG_FORMAT", "json"}, {"VOSTREL_LOG_LEVEL", "debug"}},
                                            .name = "live-e2e"});
    env_ = new Env;
    env_->platform = platform_;
    env_->st = (*t)->Store();
    env_->dir = platform_->dir();
    env_->storage = platform_->storage_root();
    env_->tenant = NewTenant(env_->st.queries, "live");
    must(env_->st.queries.SetTenantCapabilities(bg(), {env_->tenant, store::RawJSON{"{\"live\":true}"}}));
    env_->rtmp = platform_->rtmp_port();
    env_->srt = platform_->srt_port();
  }
  static void TearDownTestSuite() {
    delete env_;
    delete platform_;
  }
  void SetUp() override {
    if (!env_) GTEST_SKIP() << "test services not configured";
    ASSERT_TRUE(platform_->up()) << platform_->error();
    prog_ = &platform_->proc(testproc::Program::kLive);
  }
  static testproc::Platform* platform_;
  static Env* env_;
  static testproc::Process* prog_;
};
testproc::Platform* LiveE2E::platform_ = nullptr;
Env* LiveE2E::env_ = nullptr;
testproc::Process* LiveE2E::prog_ = nullptr;

TEST_F(LiveE2E, RTMPAndSRTPublishersGetLivePlaylistsInStorageWhileGarbageCostsNothing) {
  Env& e = *env_;
  // A garbage connection and an idle one first: they must not disturb anything.
  int junk = testing::Dial(e.rtmp);
  testing::SendAll(junk, std::string(4096, '\x03'));
  int idle = testing::Dial(e.rtmp);
  size_t rows_before = e.streams().size();

  // RTMP through the default ladder (on a busy machine slower than real
  // time: the first segment is what is waited for), SRT copying its streams.
  // The publisher goes on for longer on a busy machine: an encoder far behind
  // real time is stopped a few seconds after its input ends, before it has
  // written the segment this waits for.
  const int secs = static_cast<int>(7 * testsupport::TimeScale());
  for (bool srt : {false, true}) {
    std::string key = e.key(false, srt);
    auto pub = srt ? publishSRT(e, key, secs, "srt.log") : publishRTMP(e, key, secs, "rtmp.log");
    std::optional<store::LiveStream> s;
    ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(10))) << prog_->Log();
    EXPECT_EQ(s->status, "live");
    auto dir = e.liveDir(s->id);
    ASSERT_TRUE(waitFor([&] { return firstSegmentOut(dir); }, seconds(40)))
        << (srt ? "srt\n" : "rtmp\n") << prog_->Log();
    // Every segment the playlist names is already there.
    std::istringstream pl(slurp(dir / "v0.m3u8"));
    for (std::string line; std::getline(pl, line);)
      if (!line.empty() && line[0] != '#') {
        EXPECT_TRUE(fs::exists(dir / line)) << line;
      }
    EXPECT_EQ(pub.Wait(), 0) << slurp(e.dir + (srt ? "/srt.log" : "/rtmp.log"));
    ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(20))) << prog_->Log();
    EXPECT_FALSE(fs::exists(dir / "enc.key"));
  }
  EXPECT_EQ(e.streams().size(), rows_before + 2);
  ::close(junk);
  ::close(idle);
  EXPECT_TRUE(prog_->Running());
}

TEST_F(LiveE2E, AWrongKeyIsRefusedOnBothProtocolsAndLeavesNoRow) {
  Env& e = *env_;
  size_t rows = e.streams().size();
  std::string wrong = "live_" + std::string(40, '0');
  auto r = publishRTMP(e, wrong, 2, "wrong-rtmp.log");
  EXPECT_NE(r.Wait(), 0);

  // SRT: the caller's handshake is rejected with the reason.
  srt_startup();
  SRTSOCKET s = srt_create_socket();
  std::string sid = "#!::m=publish,r=" + wrong;
  srt_setsockflag(s, SRTO_STREAMID, sid.data(), int(sid.size()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(e.srt));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SRT_ERROR);
  EXPECT_EQ(srt_getrejectreason(s), 1002);
  srt_close(s);
  srt_cleanup();
  EXPECT_EQ(e.streams().size(), rows);
  auto log = prog_->Log();
  EXPECT_NE(log.find("rtmp publish rejected"), std::string::npos);
  EXPECT_NE(log.find("srt publish rejected"), std::string::npos);
}

// A later publisher of a running key takes its session over, on either
// protocol: the same row goes on, the earlier publisher's connection is
// ended at its next write, and the session ends with the later one.
TEST_F(LiveE2E, ALaterPublisherOfARunningKeyTakesItsSessionOverOnBothProtocols) {
  Env& e = *env_;
  using Publish = testproc::Process (*)(const Env&, const std::string&, int, const std::string&);
  for (auto [proto, publish] : {std::pair<std::string, Publish>{"rtmp", publishRTMP}, {"srt", publishSRT}}) {
    SCOPED_TRACE(proto);
    std::string key = e.key(false, true);
    auto first = publish(e, key, 60, proto + "-first.log");
    std::optional<store::LiveStream> s;
    ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(10))) << prog_->Log();
    ASSERT_TRUE(waitFor([&] { return fs::exists(e.liveDir(s->id) / "v0.m3u8"); }, seconds(30))) << prog_->Log();
    auto second = publish(e, key, 6, proto + "-second.log");
    ASSERT_TRUE(waitFor([&] { return !first.Running(); }, seconds(20))) << "the replaced publisher was not let go\n"
                                                                        << prog_->Log();
    EXPECT_EQ(second.Wait(seconds(40)), 0) << slurp(e.dir + "/" + proto + "-second.log");
    ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(30))) << prog_->Log();
    Uuid kid = e.keyID(key);
    size_t rows = 0;
    for (auto& r : e.streams())
      if (r.stream_key_id == kid) ++rows;
    EXPECT_EQ(rows, 1u) << "the later publisher got a session of its own";
    EXPECT_NE(prog_->Log().find("\"msg\":\"live session taken over\",\"stream\":\"" + s->id.String()),
              std::string::npos)
        << prog_->Log();
  }
}

// 300 idle sockets from 127.0.0.2 leave a publisher from 127.0.0.1 its
// place. Killed, the program leaves that session "live"; started again it
// ends it.
TEST_F(LiveE2E, IdleSocketsOfOneAddressLeaveOthersTheirPlaceAndARestartEndsWhatAKillLeftLive) {
  Env e = *env_;
  e.rtmp = testproc::FreePort();
  e.srt = testproc::FreePort();
  auto vars = e.vars();
  vars["VOSTREL_LIVE_NODE"] = "e2e-" + Uuid::New().String();
  auto p = e.startLive(vars, "killed.log");
  ASSERT_TRUE(p.WaitPort(e.rtmp, seconds(30))) << p.Log();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = testing::Dial(e.rtmp, "127.0.0.2");
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  std::string key = e.key(false, true);
  auto pub = publishRTMP(e, key, 60, "from-other.log");
  std::optional<store::LiveStream> s;
  ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(15)))
      << p.Log() << slurp(e.dir + "/from-other.log");
  for (int fd : idle) ::close(fd);
  // Killed only once there is a playlist to end: on a loaded machine a kill
  // right after the master met a session with none.
  ASSERT_TRUE(waitFor([&] { return firstSegmentOut(e.liveDir(s->id)); }, seconds(40))) << p.Log();

  ::kill(p.pid(), SIGKILL);
  p.Wait(seconds(10));
  pub.Stop(seconds(5));
  EXPECT_EQ(e.streamOf(key)->status, "live");
  auto again = e.startLive(vars, "restarted.log");
  ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(30))) << again.Log();
  // The row ends first; its playlists, usage and events follow, then the line.
  EXPECT_TRUE(waitFor(
      [&] {
        return again.Log().find("\"msg\":\"live session recovered\",\"stream\":\"" + s->id.String()) !=
               std::string::npos;
      },
      seconds(20)))
      << again.Log();
  EXPECT_TRUE(slurp(e.liveDir(s->id) / "v0.m3u8").ends_with("#EXT-X-ENDLIST\n"))
      << "the playlists a killed program left open were not ended:\n"
      << slurp(e.liveDir(s->id) / "v0.m3u8");
  EXPECT_EQ(again.Stop(seconds(30)), 0) << again.Log();
}

// The source address of the i-th of a crowd's sockets: 16 from each of
// 127.0.0.2, 127.0.0.3 and so on (all of 127/8 is this host's own).
std::string crowdAddress(size_t i) { return "127.0.0." + std::to_string(2 + i / 16); }

// Strangers' TCP sockets that never send a byte, each dialled again on the
// next round once the server has let it go.
class IdleTCPCrowd {
 public:
  IdleTCPCrowd(int port, size_t n) : port_(port), fds_(n, -1) {
    th_ = std::thread([this] { run(); });
  }
  ~IdleTCPCrowd() {
    stop_ = true;
    th_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int rounds() const { return rounds_; }
  int64_t dials() const { return dials_; }

 private:
  void run() {
    while (!stop_) {
      for (size_t i = 0; i < fds_.size() && !stop_; ++i) {
        int& fd = fds_[i];
        if (fd >= 0) {
          pollfd p{fd, POLLIN | POLLRDHUP, 0};
          if (::poll(&p, 1, 0) == 0) continue;  // still held
          ::close(fd);
        }
        fd = testing::Dial(port_, crowdAddress(i).c_str());
        ++dials_;
      }
      ++rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::atomic<int64_t> dials_{0};
  std::thread th_;
};

// Strangers' UDP sockets that each open an SRT caller's handshake (the
// induction request) and, once the listener has answered, say nothing more.
class IdleSRTCrowd {
 public:
  IdleSRTCrowd(int port, size_t n) : answered_(n, false) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(uint16_t(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, crowdAddress(i).c_str(), &from.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        fd = -1;
      }
      fds_.push_back(fd);
    }
    th_ = std::thread([this] { run(); });
  }
  ~IdleSRTCrowd() {
    stop_ = true;
    th_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  size_t answered() const { return n_answered_; }

 private:
  static void put32(std::string& b, uint32_t v) {
    v = htonl(v);
    b.append(reinterpret_cast<const char*>(&v), 4);
  }
  static uint32_t get32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return ntohl(v);
  }
  // A handshake control packet: version 4, datagram sockets, handshake type
  // 1 (induction), no cookie yet, addressed to the listener (socket id 0).
  static std::string induction(uint32_t socket_id) {
    std::string b;
    for (uint32_t w : {0x80000000u, 0u, 0u, 0u, 4u, 2u, socket_id * 7919u, 1500u, 8192u, 1u, socket_id, 0u})
      put32(b, w);
    put32(b, htonl(INADDR_LOOPBACK));
    b.append(12, '\0');
    return b;
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> ps;
      std::vector<size_t> of;  // the socket each poll entry watches
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 || answered_[i]) continue;
        std::string hs = induction(uint32_t(1000 + i));
        ::sendto(fds_[i], hs.data(), hs.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        ps.push_back({fds_[i], POLLIN, 0});
        of.push_back(i);
      }
      // Whatever has not been answered in half a second asks again.
      auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        if (ps.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        if (::poll(ps.data(), ps.size(), 100) <= 0) continue;
        for (size_t k = 0; k < ps.size(); ++k) {
          if (!(ps[k].revents & POLLIN)) continue;
          char buf[1500];
          ssize_t got = ::recv(ps[k].fd, buf, sizeof buf, 0);
          // The listener's answer: a handshake of version 5, still the induction.
          if (got >= 64 && get32(buf) == 0x80000000u && get32(buf + 16) == 5 && get32(buf + 36) == 1) {
            answered_[of[k]] = true;
            ++n_answered_;
          }
          ps[k].fd = -1;  // read no more this round
        }
      }
    }
  }
  sockaddr_in to_{};
  std::vector<int> fds_;
  std::vector<bool> answered_;
  std::atomic<size_t> n_answered_{0};
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// 512 strangers' idle sockets, 16 from each of 32 addresses, on both ports
// and opened again as soon as the program lets them go, cost publishers
// nothing: a real publisher over RTMP, then one over SRT, gets in and its
// session runs.
TEST_F(LiveE2E, IdleStrangersFromManyAddressesNeverKeepAPublisherOut) {
  Env& e = *env_;
  IdleTCPCrowd tcp(e.rtmp, 512);
  IdleSRTCrowd udp(e.srt, 512);
  ASSERT_TRUE(waitFor([&] { return tcp.rounds() >= 2 && udp.answered() == 512; }, seconds(60)))
      << "rounds " << tcp.rounds() << ", SRT handshakes answered " << udp.answered();
  for (bool srt : {false, true}) {
    std::string key = e.key(false, true);
    const char* log = srt ? "crowd-srt.log" : "crowd-rtmp.log";
    auto pub = srt ? publishSRT(e, key, 60, log) : publishRTMP(e, key, 60, log);
    std::optional<store::LiveStream> s;
    ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(15)))
        << (srt ? "srt" : "rtmp") << ": no session\n"
        << slurp(e.dir + "/" + log);
    EXPECT_EQ(s->status, "live");
    auto dir = e.liveDir(s->id);
    ASSERT_TRUE(waitFor([&] { return firstSegmentOut(dir); }, seconds(40)))
        << (srt ? "srt\n" : "rtmp\n") << prog_->Log();
    EXPECT_TRUE(pub.Running()) << slurp(e.dir + "/" + log);
    pub.Stop(seconds(5));
    ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(30))) << prog_->Log();
  }
  EXPECT_GT(tcp.dials(), 512) << "the program let none of the idle sockets go";
  EXPECT_TRUE(prog_->Running());
}

// A publisher without audio (a screen, a camera with no microphone) gets
// the ladder's video variants.
TEST_F(LiveE2E, AVideoOnlySRTPublishGetsVideoVariants) {
  Env& e = *env_;
  std::string key = e.key();
  auto pub = testproc::Process::Start({proc::LookPath("ffmpeg"),
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-re",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=320x240:rate=30",
                                       "-t",
                                       "60",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "veryfast",
                                       "-g",
                                       "30",
                                       "-f",
                                       "mpegts",
                                       "srt://127.0.0.1:" + std::to_string(e.srt) + "?streamid=publish:" + key},
                                      {}, e.dir + "/video-only.log");
  std::optional<store::LiveStream> s;
  ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(10))) << prog_->Log();
  auto dir = e.liveDir(s->id);
  ASSERT_TRUE(waitFor([&] { return slurp(dir / "v1.m3u8").find("v1_000000.ts") != std::string::npos; }, seconds(40)))
      << prog_->Log();
  // ffmpeg writes the master once every variant has its playlist, which can
  // be after the one waited for above.
  std::string master;
  EXPECT_TRUE(
      waitFor([&] { return (master = slurp(dir / "master.m3u8")).find("avc1") != std::string::npos; }, seconds(20)))
      << master;
  EXPECT_EQ(master.find("mp4a"), std::string::npos) << master;
  EXPECT_TRUE(pub.Running()) << slurp(e.dir + "/video-only.log");
  pub.Stop(seconds(5));
  ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(20))) << prog_->Log();
  EXPECT_EQ(prog_->Log().find("Unable to map stream"), std::string::npos);
}

TEST_F(LiveE2E, AVideoOnlyPublishGetsVideoVariants) {
  Env& e = *env_;
  std::string key = e.key();
  auto pub = testproc::Process::Start({proc::LookPath("ffmpeg"),
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-re",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=320x240:rate=30",
                                       "-t",
                                       "60",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "veryfast",
                                       "-g",
                                       "30",
                                       "-f",
                                       "flv",
                                       "rtmp://127.0.0.1:" + std::to_string(e.rtmp) + "/live/" + key},
                                      {}, e.dir + "/video-only-rtmp.log");
  std::optional<store::LiveStream> s;
  ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(10))) << prog_->Log();
  auto dir = e.liveDir(s->id);
  ASSERT_TRUE(waitFor([&] { return slurp(dir / "v1.m3u8").find("v1_000000.ts") != std::string::npos; }, seconds(40)))
      << prog_->Log();
  // ffmpeg writes the master once every variant has its playlist, which can
  // be after the one waited for above.
  std::string master;
  EXPECT_TRUE(
      waitFor([&] { return (master = slurp(dir / "master.m3u8")).find("avc1") != std::string::npos; }, seconds(20)))
      << master;
  EXPECT_EQ(master.find("mp4a"), std::string::npos) << master;
  EXPECT_TRUE(pub.Running()) << slurp(e.dir + "/video-only-rtmp.log");
  pub.Stop(seconds(5));
  ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(20))) << prog_->Log();
}

// The media sequence of a playlist and those of its segments that carry
// EXT-X-DISCONTINUITY.
struct Marks {
  int64_t first = 0, count = -1;
  std::set<int64_t> marked;
  std::vector<std::string> names;
};
Marks marksOf(const std::string& text) {
  Marks m;
  std::istringstream in(text);
  bool pending = false;
  int64_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) m.first = std::stoll(line.substr(22));
    else if (line.starts_with("#EXT-X-DISCONTINUITY-SEQUENCE:")) m.count = std::stoll(line.substr(30));
    else if (line == "#EXT-X-DISCONTINUITY") pending = true;
    else if (!line.empty() && line[0] != '#') {
      if (pending) m.marked.insert(m.first + n);
      pending = false;
      m.names.push_back(line);
      ++n;
    }
  }
  return m;
}

// A publisher whose connection drops (no unpublish) and who comes back with
// the same key within the grace continues its session: one row, the same
// playlists numbered on, a discontinuity where it came back, the
// discontinuities that left the window counted, and the end tag at the end.
TEST_F(LiveE2E, APublisherThatDropsAndComesBackContinuesItsSession) {
  Env& e = *env_;
  std::string key = e.key(false, true);
  auto first = publishRTMP(e, key, 90, "drop-first.log");
  std::optional<store::LiveStream> s;
  ASSERT_TRUE(waitFor([&] { return (s = e.streamOf(key)).has_value(); }, seconds(10))) << prog_->Log();
  auto playlist = e.liveDir(s->id) / "v0.m3u8";
  // Every version the test sees, so that it knows which marks have left.
  std::set<int64_t> marked;
  auto look = [&] {
    auto m = marksOf(slurp(playlist));
    marked.insert(m.marked.begin(), m.marked.end());
    return m;
  };
  // Long enough for the window to slide.
  ASSERT_TRUE(waitFor([&] { return look().first >= 2; }, seconds(60))) << prog_->Log();
  ::kill(first.pid(), SIGKILL);
  first.Wait(seconds(10));
  ASSERT_TRUE(waitFor(
      [&] {
        return prog_->Log().find("\"msg\":\"live session waiting for its publisher\",\"stream\":\"" + s->id.String()) !=
               std::string::npos;
      },
      seconds(10)))
      << prog_->Log();
  std::string before = look().names.back();

  auto second = publishRTMP(e, key, 8, "drop-second.log");
  Marks now;
  ASSERT_TRUE(waitFor(
      [&] {
        now = look();
        return e.streamOf(key)->status == "ended" && !second.Running();
      },
      seconds(60)))
      << prog_->Log() << slurp(e.dir + "/drop-second.log");
  EXPECT_EQ(second.Wait(), 0) << slurp(e.dir + "/drop-second.log");
  std::string text = slurp(playlist);
  now = look();
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  Uuid kid = e.keyID(key);
  size_t rows = 0;
  for (auto& r : e.streams())
    if (r.stream_key_id == kid) ++rows;
  EXPECT_EQ(rows, 1u) << "the returning publisher got a session of its own";
  EXPECT_NE(prog_->Log().find("\"msg\":\"live session resumed\",\"stream\":\"" + s->id.String()), std::string::npos);

  // The numbering went on, and the first segment after the drop is marked.
  auto after = std::find_if(now.names.begin(), now.names.end(), [&](const std::string& n) { return n > before; });
  ASSERT_NE(after, now.names.end()) << text;
  int64_t seq = now.first + (after - now.names.begin());
  EXPECT_TRUE(now.marked.contains(seq)) << "no discontinuity where the publisher came back:\n" << text;
  int64_t left = std::count_if(marked.begin(), marked.end(), [&](int64_t m) { return m < now.first; });
  // No tag reads as 0: a missing one fails once a discontinuity has left.
  EXPECT_EQ(std::max<int64_t>(now.count, 0), left) << "EXT-X-DISCONTINUITY-SEQUENCE:\n" << text;
}

TEST_F(LiveE2E, ARevokedKeyStopsItsRunningSession) {
  Env& e = *env_;
  std::string key = e.key();
  auto pub = publishRTMP(e, key, 90, "revoked.log");
  ASSERT_TRUE(waitFor([&] { return e.streamOf(key).has_value(); }, seconds(10))) << prog_->Log();
  Uuid kid = e.keyID(key);
  InTenant(e.st, e.tenant, [&](Queries& q) { must(q.RevokeStreamKey(bg(), {kid, e.tenant})); });
  // The watcher runs every 30 s.
  ASSERT_TRUE(waitFor([&] { return e.streamOf(key)->status == "ended"; }, seconds(45))) << prog_->Log();
  EXPECT_NE(prog_->Log().find("live session killed: key revoked"), std::string::npos);
  EXPECT_NE(pub.Wait(), 0) << "the publisher's connection should have been cut";
}

TEST_F(LiveE2E, ARecordedSessionBecomesAPlayableAsset) {
  Env& e = *env_;
  std::string key = e.key(true, true);
  auto pub = publishRTMP(e, key, 6, "recorded.log");
  EXPECT_EQ(pub.Wait(), 0);
  fs::path assets = fs::path(e.storage) / "t" / e.tenant.String() / "assets";
  fs::path playlist;
  ASSERT_TRUE(waitFor(
      [&] {
        std::error_code ec;
        for (auto& d : fs::directory_iterator(assets, ec))
          if (fs::exists(d.path() / "hls" / "v0.m3u8")) playlist = d.path() / "hls" / "v0.m3u8";
        return !playlist.empty() && prog_->Log().find("live recording finalized to VOD") != std::string::npos;
      },
      seconds(30)))
      << prog_->Log();
  std::string text = slurp(playlist);
  EXPECT_NE(text.find("#EXT-X-PLAYLIST-TYPE:VOD"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("#EXT-X-ENDLIST\n")) << text;
  auto probe = proc::Run(
      bg(), {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", playlist.string()});
  ASSERT_TRUE(probe && probe->code == 0) << (probe ? probe->err : "");
  EXPECT_GT(std::stod(probe->out), 4.0) << probe->out;
  Uuid asset = *Uuid::Parse(playlist.parent_path().parent_path().filename().string());
  InTenant(e.st, e.tenant, [&](Queries& q) {
    auto sv = must(q.GetStreamVideo(bg(), {asset, e.tenant}));
    EXPECT_EQ(sv.status, "ready");
    EXPECT_GT(sv.duration_secs.value_or(0), 4.0);
    // Its page shows the recording as its source, not "0 B" and no dimensions.
    EXPECT_GT(sv.width.value_or(0), 0);
    EXPECT_GT(sv.height.value_or(0), 0);
    EXPECT_EQ(sv.video_codec, "h264");
    EXPECT_GT(must(q.GetAsset(bg(), {asset, e.tenant})).size_bytes.value_or(0), 0);
  });
}

TEST_F(LiveE2E, ABusyRTMPPortEndsTheProgramAndABusySRTPortOnlySwitchesSRTOff) {
  Env e = *env_;
  e.rtmp = testproc::FreePort();
  e.srt = testproc::FreePort();
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0), udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(e.rtmp));
  ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(tcp, 1), 0);
  auto busy = e.startLive(e.vars(), "busy-rtmp.log");
  EXPECT_EQ(busy.Wait(seconds(60)), 1) << busy.Log();
  EXPECT_NE(busy.Log().find("\"msg\":\"rtmp server error\",\"err\":\"live: listen 127.0.0.1:" + std::to_string(e.rtmp)),
            std::string::npos)
      << busy.Log();
  ::close(tcp);

  a.sin_port = htons(uint16_t(e.srt));
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto p = e.startLive(e.vars(), "busy-srt.log");
  ASSERT_TRUE(p.WaitPort(e.rtmp, seconds(30))) << p.Log();
  EXPECT_TRUE(waitFor([&] { return p.Log().find("srt server error") != std::string::npos; }, seconds(10))) << p.Log();
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Stop(seconds(30)), 0) << p.Log();
  ::close(udp);
}

TEST_F(LiveE2E, ShutdownEndsRunningSessionsAndReapsTheirFFmpeg) {
  Env e = *env_;
  e.rtmp = testproc::FreePort();
  e.srt = testproc::FreePort();
  auto p = e.startLive(e.vars(), "shutdown.log");
  ASSERT_TRUE(p.WaitPort(e.rtmp, seconds(30))) << p.Log();
  std::string key = e.key();
  auto pub = publishRTMP(e, key, 90, "shutdown-pub.log");
  ASSERT_TRUE(
      waitFor([&] { return fs::exists(e.liveDir(e.streamOf(key) ? e.streamOf(key)->id : Uuid()) / "master.m3u8"); },
              seconds(40)))
      << p.Log();
  auto children = proc::Run(bg(), {"pgrep", "-P", std::to_string(p.pid())});
  ASSERT_TRUE(children);
  std::string kids = children->out;
  EXPECT_FALSE(kids.empty()) << "no ffmpeg child seen";
  EXPECT_EQ(p.Stop(seconds(60)), 0) << p.Log();
  EXPECT_EQ(e.streamOf(key)->status, "ended");
  EXPECT_NE(p.Log().find("live session ended"), std::string::npos);
  std::istringstream ks(kids);
  for (std::string pid; std::getline(ks, pid);)
    if (!pid.empty()) {
      EXPECT_FALSE(fs::exists("/proc/" + pid)) << "ffmpeg child " << pid << " outlived the program";
    }
  pub.Stop(seconds(5));
}

}  // namespace
}  // namespace vostrel::live
