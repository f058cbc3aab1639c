// The playback decision: kept a few seconds, dropped at once by a notice, and
// applied by every route that can start or continue playback, through the
// real handler over a fake source.
#include "edge/playable.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "edge/broker.h"
#include "edge/handler.h"
#include "http/mux.h"
#include "http/server.h"
#include "playtoken/playtoken.h"
#include "storage/backend.h"
#include "support/timing.h"
#include "wire/base64.h"

// Own namespace: the file shares a unity batch with other suites.
namespace edge_playable_test {

using namespace vostrel;
using namespace vostrel::edge;

namespace {

const std::string kTenant = "11111111-1111-4111-8111-111111111111";
const std::string kAsset = "22222222-2222-4222-8222-222222222222";
const std::string kTrack = "55555555-5555-4555-8555-555555555555";
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kViewer = "198.51.100.7";
const playgate::Verdict kDisabled{403, "asset is disabled"};

struct FakeSource : PlaybackSource {
  playgate::Verdict verdict;
  bool fail = false;
  std::atomic<int> calls{0};
  std::function<void()> during;  // runs while a check is under way
  // Hold: checks wait (until Release or their context ends) before answering.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  void Hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void Release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  Result<playgate::Verdict> Check(const Context& ctx, const TenantAsset&) override {
    ++calls;
    {
      std::unique_lock lk(mu);
      while (held && !ctx.Done()) cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    if (during) during();
    if (fail) return Fail("db down");
    std::lock_guard lk(mu);
    return verdict;
  }
  void Set(playgate::Verdict v) {
    std::lock_guard lk(mu);
    verdict = std::move(v);
  }
};

// A test clock read from the decision's thread too.
struct Clock {
  std::atomic<int64_t> ms{3600000};
  PlaybackDecision::Clock fn() {
    return [this] { return std::chrono::steady_clock::time_point() + std::chrono::milliseconds(ms.load()); };
  }
  void operator+=(std::chrono::milliseconds d) { ms += d.count(); }
};

// A bounded wait for cond.
bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const TenantAsset kKey{*Uuid::Parse(kTenant), *Uuid::Parse(kAsset)};

}  // namespace

TEST(PlaybackDecision, KeptForItsTimeDroppedByANoticeAndFailsOpen) {
  auto src = std::make_shared<FakeSource>();
  Clock clock;
  // Nothing stale: an answer past its keep is asked again before it is served.
  PlaybackDecision d(src, std::chrono::seconds(3), clock.fn(), std::chrono::milliseconds(0));
  auto ctx = Context::Background();

  EXPECT_FALSE(d.Known(kKey));
  src->verdict = kDisabled;
  EXPECT_EQ(d.Decide(ctx, kKey), kDisabled);
  EXPECT_EQ(d.Known(kKey), kDisabled);
  src->verdict = {};
  clock += std::chrono::milliseconds(2900);
  EXPECT_EQ(d.Decide(ctx, kKey), kDisabled) << "kept";
  EXPECT_EQ(src->calls, 1);
  clock += std::chrono::milliseconds(200);
  EXPECT_TRUE(d.Decide(ctx, kKey).allowed()) << "asked again once its time is up";
  EXPECT_EQ(src->calls, 2);

  // A notice drops what is kept.
  src->verdict = kDisabled;
  d.Drop();
  EXPECT_FALSE(d.Known(kKey));
  EXPECT_EQ(d.Decide(ctx, kKey), kDisabled);

  // An answer that was being read while the notice came is not kept: it may
  // predate the change.
  d.Drop();
  src->during = [&] { d.Drop(); };
  EXPECT_EQ(d.Decide(ctx, kKey), kDisabled);
  EXPECT_FALSE(d.Known(kKey));
  src->during = nullptr;

  // A source that cannot tell lets playback go on, and is asked again only
  // after the keep.
  src->fail = true;
  int before = src->calls;
  EXPECT_TRUE(d.Decide(ctx, kKey).allowed());
  EXPECT_TRUE(d.Decide(ctx, kKey).allowed());
  EXPECT_EQ(src->calls, before + 1);
}

TEST(PlaybackDecision, ConcurrentAsksShareOneQuestionAndStaleAnswersServeBriefly) {
  using std::chrono::milliseconds;
  auto src = std::make_shared<FakeSource>();
  Clock clock;
  PlaybackDecision d(src, std::chrono::seconds(3), clock.fn(), std::chrono::seconds(2));
  auto ctx = Context::Background();

  // Asks of an asset not known share the question under way.
  src->Set(kDisabled);
  src->Hold();
  std::atomic<int> refused{0};
  std::vector<std::thread> asks;
  for (int i = 0; i < 8; ++i)
    asks.emplace_back([&] {
      if (d.Decide(ctx, kKey) == kDisabled) ++refused;
    });
  ASSERT_TRUE(WaitFor([&] { return src->calls == 1; }));
  src->Release();
  for (auto& t : asks) t.join();
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(src->calls, 1);

  // Past its keep, within the stale time: the last answer serves at once
  // while one refresh runs on the decision's thread.
  src->Set({});
  src->Hold();
  clock += milliseconds(3500);
  EXPECT_EQ(d.Known(kKey), kDisabled);
  ASSERT_TRUE(WaitFor([&] { return src->calls == 2; }));
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(d.Known(kKey), kDisabled);
    EXPECT_EQ(d.Decide(ctx, kKey), kDisabled);
  }
  src->Release();
  ASSERT_TRUE(WaitFor([&] { return d.Known(kKey) == playgate::Verdict{}; }));
  EXPECT_EQ(src->calls, 2);

  // Past the stale time as well: nothing is served until asked again.
  clock += milliseconds(5100);
  EXPECT_FALSE(d.Known(kKey));
  src->Set(kDisabled);
  EXPECT_EQ(d.Decide(ctx, kKey), kDisabled);
  EXPECT_EQ(src->calls, 3);

  // A notice drops a stale answer too, and the refresh then under way is not
  // kept: the next ask waits for it, then asks again.
  clock += milliseconds(3500);
  src->Set({});
  src->Hold();
  EXPECT_EQ(d.Known(kKey), kDisabled);
  ASSERT_TRUE(WaitFor([&] { return src->calls == 4; }));
  d.Drop();
  EXPECT_FALSE(d.Known(kKey));
  src->Release();
  EXPECT_TRUE(d.Decide(ctx, kKey).allowed());
  EXPECT_EQ(src->calls, 5);
  EXPECT_EQ(d.Known(kKey), playgate::Verdict{});
}

// Known keeps a copy per thread: a notice from any thread ends it at once,
// its keep is the answer's own, and another decision never reads it.
TEST(PlaybackDecision, AThreadsCopyFollowsNoticesAndKeeps) {
  auto src = std::make_shared<FakeSource>();
  Clock clock;
  PlaybackDecision d(src, std::chrono::seconds(3), clock.fn(), std::chrono::milliseconds(0));
  auto ctx = Context::Background();
  src->Set(kDisabled);
  EXPECT_EQ(d.Decide(ctx, kKey), kDisabled);
  EXPECT_EQ(d.Known(kKey), kDisabled);
  EXPECT_EQ(d.Known(kKey), kDisabled);

  PlaybackDecision other(src, std::chrono::seconds(3), clock.fn(), std::chrono::milliseconds(0));
  EXPECT_FALSE(other.Known(kKey)) << "another decision's answers";

  std::thread([&] { d.Drop(); }).join();
  EXPECT_FALSE(d.Known(kKey)) << "a notice on another thread";

  src->Set({});
  EXPECT_TRUE(d.Decide(ctx, kKey).allowed());
  EXPECT_EQ(d.Known(kKey), playgate::Verdict{});
  clock += std::chrono::milliseconds(3100);
  EXPECT_FALSE(d.Known(kKey)) << "past the answer's keep";
}

TEST(PlaybackDecision, RuleOfTheRows) {
  struct Case {
    playgate::State state;
    playgate::Verdict want;
  } cases[] = {
      {{true, true, false, "active"}, {}},
      {{false, false, false, ""}, {404, "not found"}},
      {{true, false, false, "active"}, {403, "asset is disabled"}},
      {{true, true, true, "active"}, {403, "asset is disabled"}},
      {{true, true, false, "suspended"}, {403, "tenant suspended"}},
      {{true, true, false, "deleted"}, {403, "tenant suspended"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(playgate::Decide(c.state), c.want) << c.state.enabled << c.state.taken_down << c.state.tenant_status;
}

namespace {

struct MiniResolver : Resolver {
  Result<std::string> AssetKeyHex(const Context&, const Uuid&, const Uuid&) override { return kKeyHex; }
  Result<std::string> LiveKeyHex(const Context&, const Uuid&, const Uuid&) override { return kKeyHex; }
  void Master(const Context&, const Uuid&, const Uuid&, std::vector<SubtitleRef>&, std::vector<AudioGroupRef>&,
              double&) override {}
  Result<SubtitleRecord> Subtitle(const Context&, const Uuid&, const Uuid&, const Uuid&) override {
    return Fail("no rows");
  }
  // The tenant plays without tokens too, so the fallback paths are reached.
  UnboundInfo Unbound(const Context&, const Uuid&) override { return {kTenant, kKeyHex, "", "", "", false, true}; }
  Result<bool> EgressSpent(const Context&, const Uuid&) override { return false; }
  std::optional<NodeDelivery> NodeFor(const Context&, std::string_view) override { return std::nullopt; }
  Result<playtoken::DownloadState> Downloads(const Context&, const Uuid&, const Uuid&) override {
    return playtoken::DownloadState{true, true};
  }
};

class PlayableRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    signer_ = std::make_unique<playtoken::Signer>(
        wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), sizeof sk)));
    root_ = std::filesystem::temp_directory_path() / ("edge-playable-" + std::to_string(::getpid()));
    auto backend = *storage::NewLocal(root_.string());
    for (const auto& [rel, body] : std::vector<std::pair<std::string, std::string>>{
             {"hls/master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nh264/v0.m3u8\n"},
             {"hls/h264/v0.m3u8", "#EXTM3U\n#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:4.000,\nv0/1.m4s\n"},
             {"hls/h264/v0/1.m4s", "segment"},
             {"dash/manifest.mpd", "<MPD/>"},
             {"mp4/720p.mp4", "mp4"},
             {"thumbs/poster.jpg", "jpg"},
             {"subs/abc.vtt", "WEBVTT\n"},
             {"audio/" + kTrack + "/audio.m3u8", "#EXTM3U\n#EXTINF:4,\na0.ts\n"}}) {
      storage::StringReader rd(body);
      ASSERT_TRUE(backend->Put(Context::Background(), "t/" + kTenant + "/assets/" + kAsset + "/" + rel, rd,
                               static_cast<int64_t>(body.size()), ""));
    }
    src_ = std::make_shared<FakeSource>();
    decision_ = std::make_shared<PlaybackDecision>(src_, std::chrono::seconds(3));
    Options o;
    o.public_key.assign(reinterpret_cast<char*>(pk), sizeof pk);
    o.base_url = "https://edge.test";
    o.resolver = std::make_shared<MiniResolver>();
    o.backend = backend;
    o.playback = decision_;
    h_ = std::make_unique<Handler>(std::move(o));
    ASSERT_TRUE(h_->Register(mux_));
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  http::Recorder Get(const std::string& target) {
    http::Request::Init in;
    in.method = "GET";
    in.target = target;
    in.remote_addr = "127.0.0.1:40000";
    in.header.Set("Host", "edge.test");
    in.header.Set("X-Forwarded-For", kViewer);
    auto r = http::Request::FromInit(std::move(in));
    http::Recorder w;
    mux_.ServeHTTP(w, *r);
    return w;
  }

  std::unique_ptr<playtoken::Signer> signer_;
  std::filesystem::path root_;
  std::shared_ptr<FakeSource> src_;
  std::shared_ptr<PlaybackDecision> decision_;
  std::unique_ptr<Handler> h_;
  http::Mux mux_;
};

}  // namespace

TEST_F(PlayableRoutes, EveryPlaybackRouteRefusesWhatMayNotPlayAndServesItAgainAfter) {
  std::string tok = "?token=" + signer_->Sign(kAsset, kTenant, kViewer, std::time(nullptr) + 3600);
  const std::string a = kAsset;
  struct Case {
    std::string path;
    int served;  // the status once playback may go on
  } cases[] = {
      {"/hls/" + a + "/master.m3u8" + tok, 200},
      {"/hls/" + a + "/h264/v0.m3u8" + tok, 200},
      {"/hls/" + a + "/h264/v0/1.m4s" + tok, 200},
      {"/hls/" + a + "/h264/v0/1.m4s", 200},  // IP-unbound: no token
      {"/key/" + a + tok, 200},
      {"/key/" + a, 200},  // IP-unbound
      {"/clearkey/" + a + tok, 200},
      {"/dash/" + a + "/manifest.mpd" + tok, 200},
      {"/thumbs/" + a + "/poster.jpg" + tok, 200},
      {"/mp4/" + a + "/720p.mp4" + tok, 200},
      {"/source/" + a + "/orig.mp4" + tok, 403},  // offered only before there is output
      {"/subs/" + a + "/abc.vtt" + tok, 200},
      {"/audio/" + a + "/" + kTrack + "/audio.m3u8" + tok, 200},
  };
  for (auto refusal : {kDisabled, playgate::Verdict{403, "tenant suspended"}, playgate::Verdict{404, "not found"}}) {
    src_->verdict = refusal;
    decision_->Drop();
    for (const auto& c : cases) {
      auto w = Get(c.path);
      EXPECT_EQ(w.code(), refusal.status) << c.path;
      EXPECT_EQ(w.body, refusal.reason + "\n") << c.path;
    }
  }
  src_->verdict = {};
  decision_->Drop();
  for (const auto& c : cases) {
    auto w = Get(c.path);
    EXPECT_EQ(w.code(), c.served) << c.path << " " << w.body;
  }
  // One question per asset while the answer is kept, whatever the route.
  EXPECT_EQ(src_->calls, 4);
}

namespace {

// The broker's playable and state routes, as the API answers them.
struct BrokerAPI {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  int port = 0;
  std::atomic<int> epoch{7}, state_status{200}, resolves{0};
  std::atomic<bool> maintenance{false};

  BrokerAPI() {
    (void)mux.Handle("POST /v1/edge-broker/asset/{id}/playable", [](http::ResponseWriter& w, http::Request& r) {
      std::string id = r.PathValue("id");
      if (id == "off") w.WriteHeader(403), (void)w.Write("{\"error\":\"asset is disabled\"}");
      else if (id == "gone") w.WriteHeader(404), (void)w.Write("{\"error\":\"not found\"}");
      else if (id == "down") w.WriteHeader(503), (void)w.Write("{\"error\":\"playback state unavailable\"}");
      else (void)w.Write("{\"status\":\"ok\"}");
    });
    (void)mux.Handle("POST /v1/edge-broker/state", [this](http::ResponseWriter& w, http::Request&) {
      if (state_status != 200) return w.WriteHeader(state_status);
      (void)w.Write("{\"epoch\":" + std::to_string(epoch.load()) +
                    ",\"maintenance\":{\"enabled\":" + (maintenance ? "true" : "false") + ",\"message\":\"soon\"}}");
    });
    (void)mux.Handle("POST /v1/edge-broker/asset/{id}/resolve", [this](http::ResponseWriter& w, http::Request&) {
      ++resolves;
      (void)w.Write("{\"key_hex\":\"00112233445566778899aabbccddeeff\"}");
    });
    srv = std::make_unique<http::Server>(mux.AsHandler());
    port = *srv->Listen("127.0.0.1:0");
    (void)srv->Start();
  }
  ~BrokerAPI() { (void)srv->Shutdown(std::chrono::seconds(2)); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(BrokerPlayback, PlayableAnswersAndTheWatchFollowsTheEpochAndMaintenance) {
  BrokerAPI api;
  auto client = std::make_shared<BrokerClient>(api.URL(), "vek_x");
  auto ctx = Context::Background();
  auto verdict = [&](const std::string& id) {
    auto v = client->Playable(ctx, id);
    return v ? *v : playgate::Verdict{-1, v.error().message()};
  };
  EXPECT_TRUE(verdict("ok").allowed());
  EXPECT_EQ(verdict("off"), kDisabled);
  EXPECT_EQ(verdict("gone"), (playgate::Verdict{404, "not found"}));
  EXPECT_FALSE(client->Playable(ctx, "down")) << "a broker that cannot tell is an error, not a refusal";

  std::atomic<int> changes{0};
  BrokerWatch watch(client, std::chrono::milliseconds(0), [&] {
    ++changes;
    client->Forget();
  });
  EXPECT_FALSE(watch.Maintenance().enabled);
  ASSERT_TRUE(watch.Poll(ctx));
  EXPECT_EQ(changes, 0) << "the first epoch seen is no change";
  api.maintenance = true;
  ASSERT_TRUE(watch.Poll(ctx));
  EXPECT_TRUE(watch.Maintenance().enabled);
  EXPECT_EQ(watch.Maintenance().message, "soon");
  EXPECT_EQ(changes, 0);

  // A new epoch: the resolve answers kept are dropped with the decisions.
  ASSERT_TRUE(client->Resolve(ctx, "A", "t"));
  ASSERT_TRUE(client->Resolve(ctx, "A", "t"));
  EXPECT_EQ(api.resolves, 1);
  ++api.epoch;
  ASSERT_TRUE(watch.Poll(ctx));
  EXPECT_EQ(changes, 1);
  ASSERT_TRUE(client->Resolve(ctx, "A", "t"));
  EXPECT_EQ(api.resolves, 2);

  // An unreachable broker keeps the last word.
  api.state_status = 502;
  EXPECT_FALSE(watch.Poll(ctx));
  EXPECT_TRUE(watch.Maintenance().enabled);
  EXPECT_EQ(changes, 1);
}

}  // namespace edge_playable_test
