// Direct mode through the real HTTP server: requests whose decisions are kept
// (switches, the asset's node and key, the object's route) are answered on
// the I/O thread; anything not known goes to a worker once. The server's
// hand-off counter tells which.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "edge/handler.h"
#include "edge/keys.h"
#include "edge/playable.h"
#include "http/mux.h"
#include "http/server.h"
#include "playtoken/playtoken.h"
#include "storage/backend.h"
#include "support/timing.h"

// Own namespace: the file shares a unity batch with other suites.
namespace edge_inline_test {

using namespace vostrel;
using namespace vostrel::edge;

namespace {

const std::string kTenant = "11111111-1111-4111-8111-111111111111";
const std::string kAsset = "22222222-2222-4222-8222-222222222222";
const std::string kOther = "33333333-3333-4333-8333-333333333333";
const std::string kKeyHex = "00112233445566778899aabbccddeeff";

struct CountingResolver : Resolver {
  std::atomic<int> nodes{0}, keys{0}, unbound{0};
  std::optional<NodeDelivery> node;
  Result<std::string> AssetKeyHex(const Context&, const Uuid&, const Uuid&) override {
    ++keys;
    return kKeyHex;
  }
  Result<std::string> LiveKeyHex(const Context&, const Uuid&, const Uuid&) override { return kKeyHex; }
  void Master(const Context&, const Uuid&, const Uuid&, std::vector<SubtitleRef>&, std::vector<AudioGroupRef>&,
              double&) override {}
  Result<SubtitleRecord> Subtitle(const Context&, const Uuid&, const Uuid&, const Uuid&) override {
    return Fail("no rows");
  }
  UnboundInfo Unbound(const Context&, const Uuid&) override {
    ++unbound;
    return {};
  }
  Result<bool> EgressSpent(const Context&, const Uuid&) override { return false; }
  std::optional<NodeDelivery> NodeFor(const Context&, std::string_view) override {
    ++nodes;
    return node;
  }
  Result<playtoken::DownloadState> Downloads(const Context&, const Uuid&, const Uuid&) override {
    return playtoken::DownloadState{};
  }
};

// The local backend, as if its objects sat on another machine.
struct FarBackend : storage::Backend {
  storage::BackendPtr inner;
  explicit FarBackend(storage::BackendPtr b) : inner(std::move(b)) {}
  Status Delete(const Context& c, std::string_view k) override { return inner->Delete(c, k); }
  Result<storage::ReaderPtr> Get(const Context& c, std::string_view k) override { return inner->Get(c, k); }
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view k, int64_t o, int64_t n) override {
    return inner->GetRange(c, k, o, n);
  }
  Result<std::vector<std::string>> List(const Context& c, std::string_view p) override { return inner->List(c, p); }
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override { return Fail("no"); }
  Status Put(const Context& c, std::string_view k, storage::Reader& b, int64_t n, std::string_view t) override {
    return inner->Put(c, k, b, n, t);
  }
  Result<storage::ObjectInfo> Stat(const Context& c, std::string_view k) override { return inner->Stat(c, k); }
};

// A playback source whose questions can be held until released.
struct HeldSource : PlaybackSource {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  playgate::Verdict verdict;
  void Hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void Release(playgate::Verdict v) {
    std::lock_guard lk(mu);
    verdict = std::move(v);
    held = false;
    cv.notify_all();
  }
  Result<playgate::Verdict> Check(const Context& ctx, const TenantAsset&) override {
    ++calls;
    std::unique_lock lk(mu);
    while (held && !ctx.Done()) cv.wait_for(lk, std::chrono::milliseconds(10));
    return verdict;
  }
};

bool WaitFor(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(5));
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Answer {
  int code = 0;
  std::string body;
};

// One request on a connection of its own (closed after the answer).
Answer Fetch(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: edge.test\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Answer out;
  if (all.rfind("HTTP/1.1 ", 0) == 0) out.code = std::atoi(all.c_str() + 9);
  auto head = all.find("\r\n\r\n");
  if (head != std::string::npos) out.body = all.substr(head + 4);
  return out;
}

class EdgeInlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    pub_.assign(reinterpret_cast<char*>(pk), sizeof pk);
    signer_ = std::make_unique<playtoken::Signer>(Base64URL(std::string(reinterpret_cast<char*>(sk), sizeof sk)));
    root_ = std::filesystem::temp_directory_path() / ("edge-inline-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    local_ = *storage::NewLocal(root_.string());
    Put("hls/h264/v0.m3u8", "#EXTM3U\n#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:4.000,\nv0/1.m4s\n#EXT-X-ENDLIST\n");
    Put("hls/h264/v0/1.m4s", std::string(300000, 's'));
    resolver_ = std::make_shared<CountingResolver>();
  }
  void TearDown() override {
    if (srv_) (void)srv_->Shutdown(std::chrono::seconds(5));
    std::filesystem::remove_all(root_);
  }

  void Put(const std::string& rel, const std::string& body) {
    storage::StringReader rd(body);
    ASSERT_TRUE(local_->Put(Context::Background(), "t/" + kTenant + "/assets/" + kAsset + "/" + rel, rd,
                            static_cast<int64_t>(body.size()), ""));
  }

  void Start(storage::BackendPtr backend = nullptr) {
    Options o;
    o.public_key = pub_;
    o.base_url = "https://edge.test";
    o.resolver = resolver_;
    o.backend = backend ? backend : local_;
    o.maint = [this](const Context&) {
      ++maint_reads_;
      return settingcache::MaintenanceState{};
    };
    o.maint_known = [this]() -> std::optional<settingcache::MaintenanceState> {
      if (!switches_known_) return std::nullopt;
      return settingcache::MaintenanceState{};
    };
    o.local_edge = [](const Context&) { return true; };
    o.local_edge_known = [this]() -> std::optional<bool> {
      if (!switches_known_) return std::nullopt;
      return true;
    };
    o.record_egress = [](const Uuid&, const std::string&, int64_t) {};
    o.cache_clock = [this] { return Now(); };
    o.playback = playback_;
    h_ = std::make_unique<Handler>(std::move(o));
    ASSERT_TRUE(h_->Register(mux_));
    http::ServerOptions so;
    so.runs_inline = [this](const http::Request& r) { return mux_.RunsInline(r); };
    srv_ = std::make_unique<http::Server>(mux_.AsHandler(), so);
    auto port = srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(port);
    port_ = *port;
    ASSERT_TRUE(srv_->Start());
  }

  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_.load()));
  }

  std::string Token(const std::string& asset = kAsset, const std::string& ip = "127.0.0.1", int64_t ttl = 3600) {
    return signer_->Sign(asset, kTenant, ip, std::time(nullptr) + ttl);
  }
  std::string Segment(const std::string& tok) { return "/hls/" + kAsset + "/h264/v0/1.m4s?token=" + tok; }
  std::string Playlist(const std::string& tok) { return "/hls/" + kAsset + "/h264/v0.m3u8?token=" + tok; }
  std::string Key(const std::string& tok) { return "/key/" + kAsset + "?token=" + tok; }

  // The hand-offs that answering target took, with its answer.
  std::pair<Answer, uint64_t> Ask(const std::string& target) {
    auto before = srv_->Served().handoffs;
    auto a = Fetch(port_, target);
    return {a, srv_->Served().handoffs - before};
  }

  std::string pub_;
  std::unique_ptr<playtoken::Signer> signer_;
  std::filesystem::path root_;
  storage::BackendPtr local_;
  std::shared_ptr<CountingResolver> resolver_;
  std::atomic<bool> switches_known_{true};
  std::atomic<int> maint_reads_{0};
  std::atomic<int64_t> clock_{1000};
  std::shared_ptr<PlaybackDecision> playback_;  // set before Start
  std::unique_ptr<Handler> h_;
  http::Mux mux_;
  std::unique_ptr<http::Server> srv_;
  int port_ = 0;
};

}  // namespace

TEST_F(EdgeInlineTest, KeptDecisionsAnswerOnTheIOThreadAndExpire) {
  Start();
  std::string tok = Token();
  // First asks: the node, the key and the address binding are read on a worker, once each.
  for (const auto& target : {Segment(tok), Key(tok), Playlist(tok)}) {
    auto [a, handoffs] = Ask(target);
    EXPECT_EQ(a.code, 200) << target;
    EXPECT_EQ(handoffs, 1u) << target;
  }
  EXPECT_EQ(resolver_->nodes.load(), 1);
  EXPECT_EQ(resolver_->keys.load(), 1);
  // Then from memory on the I/O thread, with the same answers.
  for (int i = 0; i < 3; ++i) {
    auto [seg, h1] = Ask(Segment(tok));
    EXPECT_EQ(seg.code, 200);
    EXPECT_EQ(seg.body.size(), 300000u);
    EXPECT_EQ(h1, 0u);
    auto [key, h2] = Ask(Key(tok));
    EXPECT_EQ(key.body, *DecodeKeyHex(kKeyHex));
    EXPECT_EQ(h2, 0u);
    auto [pl, h3] = Ask(Playlist(tok));
    EXPECT_NE(pl.body.find("v0/1.m4s?token=" + tok), std::string::npos) << pl.body;
    EXPECT_EQ(h3, 0u);
  }
  EXPECT_EQ(resolver_->nodes.load(), 1);
  EXPECT_EQ(resolver_->keys.load(), 1);

  // Past the decisions' time the database is asked again, on a worker.
  clock_ += 31;
  EXPECT_EQ(Ask(Segment(tok)).second, 1u);
  EXPECT_EQ(Ask(Key(tok)).second, 1u);
  EXPECT_EQ(resolver_->nodes.load(), 2);
  EXPECT_EQ(resolver_->keys.load(), 2);
  EXPECT_EQ(Ask(Segment(tok)).second, 0u);
}

TEST_F(EdgeInlineTest, AnExpiredPlaybackAnswerIsAskedOnceWhileTheLastOneServes) {
  auto src = std::make_shared<HeldSource>();
  playback_ = std::make_shared<PlaybackDecision>(
      src, std::chrono::seconds(3), [this] { return Now(); }, std::chrono::seconds(2));
  Start();
  std::string tok = Token();
  auto [first, asked] = Ask(Segment(tok));
  ASSERT_EQ(first.code, 200);
  EXPECT_EQ(asked, 1u);
  EXPECT_EQ(Ask(Segment(tok)).second, 0u);
  EXPECT_EQ(src->calls, 1);

  // Expired, within its stale time: still answered on the I/O thread while
  // one question runs on the decision's own thread.
  src->Hold();
  clock_ += 4;
  for (int i = 0; i < 3; ++i) {
    auto [a, handoffs] = Ask(Segment(tok));
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(handoffs, 0u);
  }
  ASSERT_TRUE(WaitFor([&] { return src->calls == 2; }));
  // Its answer (a takedown, say) takes over once it comes, still inline.
  src->Release({403, "asset is disabled"});
  ASSERT_TRUE(WaitFor([&] { return Ask(Segment(tok)).first.code == 403; }));
  auto [refused, inline_hops] = Ask(Segment(tok));
  EXPECT_EQ(refused.body, "asset is disabled\n");
  EXPECT_EQ(inline_hops, 0u);
  EXPECT_EQ(src->calls, 2);

  // Past the stale time too: asked again, on a worker, before answering.
  src->Release({});
  clock_ += 6;
  auto [again, handoffs] = Ask(Segment(tok));
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(handoffs, 1u);
  EXPECT_EQ(src->calls, 3);
}

TEST_F(EdgeInlineTest, RefusedTokensAreAnsweredOnTheIOThread) {
  Start();
  std::string tok = Token();
  ASSERT_EQ(Ask(Segment(tok)).first.code, 200);
  ASSERT_EQ(Ask(Key(tok)).first.code, 200);
  // A segment or key without a valid token plays when the asset plays unbound:
  // that is asked once (on a worker) and kept.
  auto [unbound, asked] = Ask(Segment(""));
  EXPECT_EQ(unbound.code, 403);
  EXPECT_EQ(asked, 1u);
  std::string tampered = tok;
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* why;
    std::string token;
  } cases[] = {
      {"expired", Token(kAsset, "127.0.0.1", -5)},
      {"another asset", Token(kOther)},
      {"another address", Token(kAsset, "198.51.100.7")},
      {"tampered", tampered},
      {"none", ""},
  };
  for (const auto& c : cases) {
    for (const auto& target : {Segment(c.token), Key(c.token), Playlist(c.token)}) {
      auto [a, handoffs] = Ask(target);
      EXPECT_EQ(a.code, 403) << c.why << " " << target;
      EXPECT_EQ(handoffs, 0u) << c.why << " " << target;
    }
  }
  EXPECT_EQ(resolver_->unbound.load(), 1);
  // A valid token still plays, from memory.
  EXPECT_EQ(Ask(Segment(tok)).second, 0u);
}

TEST_F(EdgeInlineTest, WhatIsNotKnownGoesToAWorkerOnce) {
  Start(std::make_shared<FarBackend>(local_));
  std::string tok = Token();
  // Objects on another machine: every read is on a worker, one hand-off each.
  for (int i = 0; i < 2; ++i) {
    auto [a, handoffs] = Ask(Segment(tok));
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.body.size(), 300000u);
    EXPECT_EQ(handoffs, 1u);
  }
  // The key needs no object: kept, it is answered inline; so is a kept playlist.
  Ask(Key(tok));
  EXPECT_EQ(Ask(Key(tok)).second, 0u);
  EXPECT_EQ(Ask(Playlist(tok)).second, 1u);
  auto [pl, h] = Ask(Playlist(tok));
  EXPECT_NE(pl.body.find("v0/1.m4s?token=" + tok), std::string::npos) << pl.body;
  EXPECT_EQ(h, 0u);
  // Switches that are not fresh are read on a worker.
  switches_known_ = false;
  int reads = maint_reads_.load();
  EXPECT_EQ(Ask(Key(tok)).second, 1u);
  EXPECT_EQ(maint_reads_.load(), reads + 1);
}

TEST_F(EdgeInlineTest, RedirectsAreDecidedOnAWorker) {
  resolver_->node = NodeDelivery{"cdn", "", "https://cdn.test", ""};
  Start();
  std::string tok = Token();
  for (int i = 0; i < 2; ++i) {
    auto [a, handoffs] = Ask(Segment(tok));
    EXPECT_EQ(a.code, 302);
    EXPECT_EQ(handoffs, 1u);
  }
  EXPECT_EQ(resolver_->nodes.load(), 1);  // the node itself is kept
}

TEST_F(EdgeInlineTest, KeptPlaylistsCarryEachRequestsTokenAndFollowTheStore) {
  Start();
  std::string tok = Token(), other = Token(kAsset, "", 7200);
  ASSERT_NE(tok, other);
  ASSERT_EQ(Ask(Playlist(tok)).first.code, 200);
  // Kept: another token is answered with its own token only, inline.
  auto [a, handoffs] = Ask(Playlist(other));
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(handoffs, 0u);
  EXPECT_NE(a.body.find("URI=\"https://edge.test/key/" + kAsset + "?token=" + other + "\""), std::string::npos)
      << a.body;
  EXPECT_NE(a.body.find("v0/1.m4s?token=" + other), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("v0/init.mp4?token=" + other), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find(tok), std::string::npos) << a.body;
  // Refused tokens stay refused with the playlist kept.
  EXPECT_EQ(Ask(Playlist(Token(kAsset, "198.51.100.7"))).first.code, 403);
  EXPECT_EQ(Ask(Playlist(Token(kAsset, "127.0.0.1", -5))).first.code, 403);

  // A replaced playlist is served once the kept one is older than its second.
  Put("hls/h264/v0.m3u8", "#EXTM3U\n#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:4.000,\nv0/9.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_NE(Ask(Playlist(tok)).first.body.find("v0/1.m4s"), std::string::npos);
  clock_ += 2;
  EXPECT_NE(Ask(Playlist(tok)).first.body.find("v0/9.m4s?token=" + tok), std::string::npos);
  // A removed one stops being served the same way.
  ASSERT_TRUE(local_->Delete(Context::Background(), "t/" + kTenant + "/assets/" + kAsset + "/hls/h264/v0.m3u8"));
  EXPECT_EQ(Ask(Playlist(tok)).first.code, 200);
  clock_ += 2;
  EXPECT_EQ(Ask(Playlist(tok)).first.code, 404);
}

TEST(PlaylistCache, Bounds) {
  using namespace std::chrono;
  auto t0 = steady_clock::time_point(seconds(100));
  auto entry = [](size_t n) {
    std::string text(n, 'x');
    return std::make_shared<PlaylistCache::Entry>(PlaylistCache::Entry{TokenSplice(text), TokenSplice(text)});
  };
  PlaylistCache c(seconds(1), 10000, 3);
  c.put("a", entry(1000), t0);
  c.put("b", entry(1000), t0);
  ASSERT_TRUE(c.get("a", t0));
  EXPECT_FALSE(c.get("a", t0 + seconds(1)));  // expired
  // Replacing an entry counts its bytes once.
  size_t two = c.bytes();
  c.put("b", entry(1000), t0);
  EXPECT_EQ(c.bytes(), two);
  // Too many bytes: what expired goes first, then everything.
  auto t2 = t0 + seconds(2);
  c.put("c", entry(3000), t2);
  EXPECT_FALSE(c.get("a", t2));
  EXPECT_TRUE(c.get("c", t2));
  c.put("d", entry(2000), t2);
  EXPECT_FALSE(c.get("c", t2));
  EXPECT_TRUE(c.get("d", t2));
  EXPECT_LE(c.bytes(), 10000u);
  // Too many entries: the same.
  c.put("e", entry(10), t2);
  c.put("f", entry(10), t2);
  c.put("g", entry(10), t2);
  EXPECT_FALSE(c.get("d", t2));
  EXPECT_TRUE(c.get("g", t2));
  // One larger than the whole bound is not kept; ttl 0 keeps nothing.
  c.put("h", entry(6000), t2);
  EXPECT_FALSE(c.get("h", t2));
  PlaylistCache off(seconds(0), 10000, 3);
  off.put("a", entry(10), t0);
  EXPECT_FALSE(off.get("a", t0));
}

}  // namespace edge_inline_test
