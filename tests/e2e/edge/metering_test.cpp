// What a broker-mode vostrel-edge meters, read back from the usage the real
// vostrel-api records: a 20 s clip of a tenant with IP-unbound playback,
// packaged by the real vostrel-worker. Its master meters the bytes sent plus
// the playback up front (625,000 bytes a second); a minute of playback with
// the API stopped for 10 s across one of the edge's reports meters exactly
// the bytes the viewer received, give or take the answer cut by the stop.
// The tenant and its codec rule are written as the administrative role: no
// route makes a tenant without a signup and its mail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "e2e/playback/kit.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/json.h"

namespace e2e_edge_metering_test {

using namespace vostrel;
using e2e_playback_kit::call;
using e2e_playback_kit::str;
using e2e_playback_kit::tryCall;
using e2e_playback_kit::waitFor;
using Clock = std::chrono::steady_clock;

namespace {

// The egress the API has recorded for the tenant.
int64_t Metered(const testsupport::TestDB* db, const Uuid& tenant) {
  auto st = db->Store();
  auto ctx = Context::Background();
  int64_t n = 0;
  auto read = st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto sums, q.SumUsageSince(ctx, {tenant, Time{}}));
    for (const auto& s : sums)
      if (s.metric == "egress_bytes") n = s.total;
    return Ok();
  });
  EXPECT_TRUE(read) << read.error().message();
  return n;
}

// The files a media playlist names, relative to it: its init segment and segments.
std::vector<std::string> Files(const std::string& playlist) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < playlist.size()) {
    size_t nl = playlist.find('\n', at);
    std::string line = playlist.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (auto m = line.find("#EXT-X-MAP:URI=\""); m != std::string::npos) {
      out.push_back(line.substr(m + 16, line.find('"', m + 16) - m - 16));
    } else if (!line.empty() && line[0] != '#') {
      out.push_back(line);
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// A viewer that plays the clip over and over: the media playlist, then each
// file it names, one every 100 ms. It counts the bytes of whole answers.
class Viewer {
 public:
  explicit Viewer(std::string media) : media_(std::move(media)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Viewer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t received() const { return received_; }
  int64_t largest() const { return largest_; }
  int answered() const { return answered_; }

 private:
  void take(const e2e_playback_kit::Answer& a) {
    if (a.status != 200) return;
    received_ += static_cast<int64_t>(a.body.size());
    largest_ = std::max<int64_t>(largest_, static_cast<int64_t>(a.body.size()));
    ++answered_;
  }
  void run() {
    std::string base = media_.substr(0, media_.rfind('/') + 1);
    std::vector<std::string> files;
    while (!stop_) {
      auto m = tryCall("GET", media_);
      take(m);
      if (m.status == 200) files = Files(m.body);
      for (const auto& f : files) {
        if (stop_) return;
        take(tryCall("GET", base + f));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (files.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::string media_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> received_{0}, largest_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace

TEST(EdgeMetering, UnboundMasterUpFrontAndEgressThroughAnApiOutage) {
  VOSTREL_TEST_DB(db);
  testproc::Platform p(db, {.programs = {testproc::Program::kApi, testproc::Program::kWorker}, .name = "metering"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string api = p.api_url(), dir = p.dir();

  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  auto op = jwt.IssuePlatform(*db->AddOperator());
  ASSERT_TRUE(op);
  auto reg = call("POST", api + "/v1/platform/edges", *op, R"({"label":"metering-edge"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string edge_token = str(reg.json(), "token");

  // A tenant that plays without address binding, one small H.264 rung.
  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Metering', 'metering-" + tid.String().substr(0, 8) +
                        "', '{\"stream\":true,\"ip_unbound_playback\":true}')"));
  auto st = db->Store();
  auto ctx = Context::Background();
  ASSERT_TRUE(st.queries.SetTenantAllowedCodec(ctx, {.tenant_id = tid, .codec = "h264"}));
  Uuid profile;
  ASSERT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(
        auto p,
        q.CreateEncodingProfile(
            ctx,
            {.tenant_id = tid,
             .name = "one",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"120p","height":120,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":32},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    profile = p.id;
    return Ok();
  }));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();

  std::string clip = dir + "/twenty.mp4";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=20:size=160x120:rate=25 -c:v libx264 -preset "
      "ultrafast -pix_fmt yuv420p '" +
      clip + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string asset = e2e_playback_kit::uploadClip(api, member, clip, "twenty.mp4");
  ASSERT_FALSE(asset.empty()) << p.logs();
  ASSERT_TRUE(e2e_playback_kit::queueTranscode(api, member, asset, profile.String()));
  ASSERT_TRUE(waitFor([&] { return e2e_playback_kit::hasOutput(api, member, asset); }, std::chrono::seconds(180)))
      << p.log(testproc::Program::kWorker);
  double duration = 0;
  ASSERT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {.id = *Uuid::Parse(asset), .tenant_id = tid}));
    duration = a.duration_secs.value_or(0);
    return Ok();
  }));
  ASSERT_NEAR(duration, 20, 0.05);
  const int64_t up_front = static_cast<int64_t>(std::ceil(duration * 625000));

  auto pb = call("POST", api + "/v1/assets/" + asset + "/playback", member, "{}");
  ASSERT_EQ(pb.status, 200) << pb.body;
  const std::string master_path = str(pb.json(), "url").substr(p.edge_url().size());

  // The master: the bytes sent and 20 s at 625,000 bytes a second, reported
  // when the edge stops.
  {
    auto edge = p.StartBrokerEdge(edge_token, "edge-master.log");
    ASSERT_TRUE(edge.up) << edge.proc.Log();
    auto m = call("GET", edge.url() + master_path, "");
    ASSERT_EQ(m.status, 200) << m.body;
    EXPECT_EQ(edge.proc.Stop(), 0);
    EXPECT_EQ(Metered(db, tid), static_cast<int64_t>(m.body.size()) + up_front) << edge.proc.Log();
  }
  const int64_t before = Metered(db, tid);

  // A minute of playback on a fresh edge. Its reports go every 30 s: once
  // the first has landed, the API is stopped 25 s on for 10 s, across the next.
  auto edge = p.StartBrokerEdge(edge_token, "edge-play.log");
  ASSERT_TRUE(edge.up) << edge.proc.Log();
  auto m = call("GET", edge.url() + master_path, "");
  ASSERT_EQ(m.status, 200) << m.body;
  std::string media = edge.url() + master_path.substr(0, master_path.rfind('/') + 1) + Files(m.body).front();
  const int64_t master_metered = static_cast<int64_t>(m.body.size()) + up_front;
  const auto started = Clock::now();
  Viewer viewer(media);
  ASSERT_TRUE(waitFor([&] { return Metered(db, tid) > before; }, std::chrono::seconds(45))) << edge.proc.Log();
  const auto reported = Clock::now();
  std::this_thread::sleep_until(reported + std::chrono::seconds(25));
  EXPECT_EQ(p.proc(testproc::Program::kApi).Stop(), 0);
  const int during = viewer.answered();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  auto api_env = p.Env(testproc::Program::kApi);
  auto again = p.Start(testproc::Program::kApi, {}, "api-again.log");
  ASSERT_TRUE(p.WaitReady(testproc::Program::kApi, again, api_env)) << again.Log();
  std::this_thread::sleep_until(std::max(started + std::chrono::seconds(60), reported + std::chrono::seconds(45)));
  viewer.Stop();
  EXPECT_EQ(edge.proc.Stop(), 0);

  const std::string log = edge.proc.Log();
  EXPECT_NE(log.find("edge egress report failed, kept for the next flush"), std::string::npos)
      << "the outage missed the edge's report:\n"
      << log;
  EXPECT_EQ(log.find("edge egress dropped"), std::string::npos) << log;
  EXPECT_EQ(log.find("not reported at shutdown"), std::string::npos) << log;
  EXPECT_GT(viewer.answered(), during);  // played on after the outage
  const int64_t metered = Metered(db, tid) - before - master_metered;
  EXPECT_GE(metered, viewer.received());
  EXPECT_LE(metered, viewer.received() + viewer.largest()) << "received " << viewer.received();
  if (HasFailure()) ADD_FAILURE() << p.logs() << again.Log();
}

}  // namespace e2e_edge_metering_test
