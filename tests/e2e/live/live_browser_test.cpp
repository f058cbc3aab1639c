// Live playback in a real browser: ffmpeg publishes to vostrel-live (once
// plain, once with live encryption on), and Chromium with Shaka Player plays
// the live stream through vostrel-edge's live routes (the AES-128 key from
// the edge's live key route).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "playtoken/playtoken.h"
#include "proc/proc.h"
#include "store_a/qa_support.h"
#include "streamkey/streamkey.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

namespace vostrel::live {
namespace {

using namespace qa;
namespace fs = std::filesystem;
using std::chrono::seconds;

// Polls ok every 200 ms until the limit, scaled for slow machines, has passed. The last call after
// the deadline counts a condition that came true during the final sleep, and means ok runs at
// least once even with a zero limit.
template <class F>
bool waitFor(F&& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ok();
}

// A file that cannot be opened reads as an empty string, so the polls below may look for a
// playlist before it has been written.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(LiveBrowser, ALiveStreamPlaysThroughTheEdgePlainAndEncrypted) {
  VOSTREL_TEST_DB(db);
  using testproc::Program;
  // The edge of the platform; its two vostrel-live programs, plain and DRM, come below.
  testproc::Platform p(db, {.programs = {Program::kEdge},
                            .program_env = {{Program::kEdge, {{"VOSTREL_EDGE_CORS_ORIGIN", "*"}}}},
                            .name = "live-browser"});
  ASSERT_TRUE(p.up()) << p.error();
  store::Store st = db->Store();
  const std::string dir = p.dir(), edge = p.edge_url(), play_key = p.playback_key();
  auto& edgep = p.proc(Program::kEdge);
  Uuid ten = NewTenant(st.queries, "live");
  must(st.queries.SetTenantCapabilities(bg(), {ten, store::RawJSON{"{\"live\":true}"}}));

  // A key whose profile copies the publisher's streams: no encode to keep up with.
  auto key = [&] {
    auto k = must(streamkey::New());
    InTenant(st, ten, [&](Queries& q) {
      // This p hides the platform's p inside the lambda. Its id ties the new key to the copying
      // profile.
      auto p = must(q.CreateEncodingProfile(bg(), {ten, "copy", "passthrough", store::RawJSON{"[]"}, false, false}));
      must(q.CreateStreamKey(bg(), {ten, "k", k.hash, k.prefix, false, p.id}));
    });
    // The row holds the hash and the prefix; the caller needs k.key for the publish URL and k.hash
    // to find the session again.
    return k;
  };

  playtoken::Signer signer(play_key);
  // Unix seconds, ten minutes ahead. It is set once before the loop, so the plain case's token has
  // to outlast the encrypted case's set-up as well as the browser run.
  auto exp = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 600;
  // Held outside the loop because the browser plays both streams after it, so both programs and
  // both publishers must still be running then.
  std::vector<testproc::Process> lives, pubs;
  wire::Json cases = wire::Json::Array();
  std::vector<std::string> names;
  for (bool drm : {false, true}) {
    int rtmp = testproc::FreePort();
    // Encryption is set by the program's environment, so each case needs a vostrel-live of its
    // own. The SRT port gets a free number too, though nothing publishes there, to keep the two
    // programs from sharing one.
    lives.push_back(p.Start(Program::kLive,
                            {{"VOSTREL_LIVE_RTMP_ADDR", "127.0.0.1:" + std::to_string(rtmp)},
                             {"VOSTREL_LIVE_SRT_ADDR", "127.0.0.1:" + std::to_string(testproc::FreePort())},
                             {"VOSTREL_LIVE_DRM", drm ? "true" : "false"}},
                            drm ? "live-drm.log" : "live.log"));
    // ffmpeg would give up on a refused connection, so the RTMP port must be open before it
    // starts.
    ASSERT_TRUE(lives.back().WaitPort(rtmp, seconds(30))) << lives.back().Log();
    auto k = key();
    // The profile copies these streams, so what is encoded here is what the browser gets: yuv420p
    // because browsers commonly cannot play the 4:4:4 that x264 would make of testsrc's RGB, and a
    // key frame every 30 frames, one second at 30 fps, for segments to be cut at. -re paces the
    // input as live, so -t 90 lasts about 90 s, and the plain publisher has to last through the
    // second round and the playback.
    pubs.push_back(testproc::Process::Start({proc::LookPath("ffmpeg"),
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
                                             "90",
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "veryfast",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-g",
                                             "30",
                                             "-c:a",
                                             "aac",
                                             "-f",
                                             "flv",
                                             "rtmp://127.0.0.1:" + std::to_string(rtmp) + "/live/" + k.key},
                                            {}, dir + (drm ? "/pub-drm.log" : "/pub.log")));
    Uuid stream;
    ASSERT_TRUE(waitFor(
        [&] {
          // In the second round the plain stream is live under the same tenant, so status alone
          // would not tell them apart; the key's hash does. The id stays zero until a row matches.
          InTenant(st, ten, [&](Queries& q) {
            for (auto& s : must(q.ListLiveStreams(bg(), {ten, 10, 0})))
              for (auto& sk2 : must(q.ListStreamKeys(bg(), {ten, 10, 0})))
                if (sk2.id == s.stream_key_id && sk2.key_hash == k.hash && s.status == "live") stream = s.id;
          });
          return !stream.IsZero();
        },
        seconds(20)))
        << lives.back().Log();
    fs::path hls = fs::path(dir) / "storage" / "t" / ten.String() / "live" / stream.String() / "hls";
    // Three segments in the playlist: enough for a player to start live.
    ASSERT_TRUE(waitFor(
        [&] {
          auto pl = slurp(hls / "v0.m3u8");
          // Segments count from 0, so v0_000002.ts is the third. The master must exist as well,
          // since it is what the player's URL names.
          return fs::exists(hls / "master.m3u8") && pl.find("v0_000002.ts") != std::string::npos;
        },
        seconds(40)))
        << lives.back().Log();
    auto pl = slurp(hls / "v0.m3u8");
    // Checks both ways: the encrypted playlist must carry a key tag and the plain one must not.
    EXPECT_EQ(pl.find("#EXT-X-KEY") != std::string::npos, drm) << pl;
    std::string name = drm ? "encrypted" : "plain";
    names.push_back(name);
    // The token is signed over this stream's id, so each case needs its own.
    cases.push(wire::Json::Object({{"name", name},
                                   {"url", edge + "/live/" + stream.String() + "/master.m3u8?token=" +
                                               signer.Sign(stream.String(), ten.String(), "127.0.0.1", exp)},
                                   {"switch", false}}));
  }

  std::string cfg = dir + "/cases.json";
  // The temporary stream closes at the end of this statement, which puts the whole file on disk
  // before node reads it.
  std::ofstream(cfg) << wire::Json::Object({{"cases", cases}, {"page_host", ""}}).Dump();
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  // Without the variable the path is relative, so the test must then run from the source root.
  std::string source = src ? src : ".";
  auto drv = testproc::Process::Start({"/usr/bin/node", source + "/tests/e2e/playback/play.mjs", cfg},
                                      {{"VOSTREL_SOURCE_DIR", source}}, dir + "/browser.log");
  drv.Wait();
  std::string log = drv.Log();
  auto at = log.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << log;
  // "RESULT " is 7 characters long: found at 100 with the line ending at 150, it gives substr(107,
  // 43). With no newline the length is huge and substr stops at the end of the log.
  auto j = wire::Parse(log.substr(at + 7, log.find('\n', at) - at - 7));
  ASSERT_TRUE(j && j->get("results")) << log;
  // The loop below would pass on an empty list, so both cases must have reported.
  ASSERT_EQ(j->get("results")->items().size(), 2u) << log;
  for (const auto& r : j->get("results")->items()) {
    std::string name = r.get("name") ? r.get("name")->as_string() : "";
    EXPECT_TRUE(r.get("played") && r.get("played")->as_bool()) << name << ": " << r.Dump() << "\n" << edgep.Log();
    if (name == "encrypted") {
      EXPECT_GE(r.get("keyFetches")->as_double(), 1) << r.Dump();
    }
  }
  // Publishers go first and may be cut off mid-stream, so their exit codes are not checked. The
  // live programs then get up to 60 s each and must exit with 0.
  for (auto& p : pubs) p.Stop(seconds(5));
  for (auto& l : lives) EXPECT_EQ(l.Stop(seconds(60)), 0) << l.Log();
  EXPECT_EQ(edgep.Stop(), 0);
}

}  // namespace
}  // namespace vostrel::live
