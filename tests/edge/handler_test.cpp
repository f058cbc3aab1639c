// The playback routes in process: a fake Resolver (or Broker) over the local
// storage backend, real tokens, answers collected by http::Recorder.
#include "edge/handler.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "edge/broker.h"
#include "edge/keys.h"
#include "http/mux.h"
#include "playtoken/playtoken.h"
#include "storage/backend.h"
#include "wire/times.h"

using namespace vostrel;
using namespace vostrel::edge;

namespace {

// The ids are well-formed UUIDs because the routes parse them: "not-a-uuid" is answered "bad
// asset" even with a token signed for it. kOther has no key in the fake resolver and no stored
// files, so it serves for tokens and requests that name the wrong asset. kViewer is both the
// address tokens are bound to by default and the one Get reports for a loopback peer.
const std::string kTenant = "11111111-1111-4111-8111-111111111111";
const std::string kAsset = "22222222-2222-4222-8222-222222222222";
const std::string kOther = "33333333-3333-4333-8333-333333333333";
const std::string kSub = "44444444-4444-4444-8444-444444444444";
const std::string kTrack = "55555555-5555-4555-8555-555555555555";
const std::string kKeyHex = "00112233445566778899aabbccddeeff";
const std::string kViewer = "198.51.100.7";

// Stands in for the database in direct mode. Its answers are plain fields that a test may change
// after Build, and the next request sees the change, since the handler holds this same object
// through a shared pointer. The exception is an answer the handler itself keeps, as it does with
// Unbound.
struct FakeResolver : Resolver {
  std::map<std::string, std::string> keys;  // asset -> key hex
  std::set<std::string> unbound;            // assets playable without a token
  bool spent = false;
  std::optional<NodeDelivery> node;
  std::atomic<int> unbound_lookups{0};

  // The tenant is ignored here, so isolation between tenants is not covered by this fake. An asset
  // without an entry fails the lookup, which the key routes turn into "no key"; an entry with
  // malformed hex is passed on as it is and gives "bad key".
  Result<std::string> AssetKeyHex(const Context&, const Uuid& a, const Uuid&) override {
    auto it = keys.find(a.String());
    if (it == keys.end()) return Fail("no rows");
    return it->second;
  }
  Result<std::string> LiveKeyHex(const Context&, const Uuid&, const Uuid&) override { return kKeyHex; }
  // Seconds of playback reported by Master. At the default of 0 an unbound master meters nothing
  // beyond its own bytes, so tests that do not set it can compare egress with the body size.
  double duration = 0;
  // Appends one subtitle and one audio group whatever the asset. The master test looks for exactly
  // these two ids in the URLs the handler adds to the stored playlist.
  void Master(const Context&, const Uuid&, const Uuid&, std::vector<SubtitleRef>& s, std::vector<AudioGroupRef>& a,
              double& d) override {
    s.push_back({kSub, "en", "English"});
    a.push_back({kTrack, "fr", "French"});
    d = duration;
  }
  // Knows the single id kSub. The record's file is abc.vtt, not named after the id, so a playlist
  // that leads to abc.vtt shows that the name came from the storage key. The duration of 10.4
  // seconds becomes a target duration of 10 in that playlist.
  Result<SubtitleRecord> Subtitle(const Context&, const Uuid&, const Uuid& sub, const Uuid&) override {
    if (sub.String() != kSub) return Fail("no rows");
    return SubtitleRecord{*Uuid::Parse(kAsset), "t/" + kTenant + "/assets/" + kAsset + "/subs/abc.vtt", 10.4};
  }
  // Counts each call before looking at the set, so a negative answer counts too. The count lets a
  // test tell an answer the handler kept from one it asked for again.
  UnboundInfo Unbound(const Context&, const Uuid& a) override {
    ++unbound_lookups;
    UnboundInfo i;
    if (unbound.count(a.String())) {
      i.tenant_id = kTenant;
      i.key_hex = kKeyHex;
      i.unbound = true;
    }
    return i;
  }
  Result<bool> EgressSpent(const Context&, const Uuid&) override { return spent; }
  std::optional<NodeDelivery> NodeFor(const Context&, std::string_view) override { return node; }
  // Has output first, then the download capability. With both true the MP4 renditions are open and
  // the source is refused, so a test of the source route has to clear has_output first.
  playtoken::DownloadState downloads{true, true};
  Result<playtoken::DownloadState> Downloads(const Context&, const Uuid&, const Uuid&) override { return downloads; }
};

// Stands in for the remote broker: one Resolved answer for whatever asset and token is asked, and
// one backend for every scope. Egress is kept as separate reports in call order, not summed, so a
// test can look at the first one by itself.
struct FakeBroker : Broker {
  Resolved res;
  bool fail = false;
  storage::BackendPtr backend;
  std::vector<std::tuple<std::string, std::string, int64_t>> egress;
  // The failure is an error rather than a Resolved that refuses. The handler answers it with 502,
  // so a viewer sees an unavailable broker and not the broker's own 403.
  Result<Resolved> Resolve(const Context&, const std::string&, const std::string&) override {
    if (fail) return Fail("edge-broker: status 403: {}");
    return res;
  }
  // A default UnboundInfo is not unbound, so this path never opens an asset to a request without a
  // token. Whether an asset is bound in broker mode is set through res.ip_bound instead.
  UnboundInfo PublicResolve(const Context&, const std::string&) override { return {}; }
  // Drops reports of zero or fewer bytes, so an entry in egress means that something was really
  // metered.
  void ReportEgress(const std::string& t, const std::string& a, int64_t n) override {
    if (n > 0) egress.emplace_back(t, a, n);
  }
  Result<storage::BackendPtr> Scoped(const std::string&, const std::string&) override { return backend; }
};

// A backend whose readers are streams, not local files, as a remote node's
// are: ranges go through GetRange.
struct StreamBackend : storage::Backend {
  // The backend that holds the objects. Writes, deletes, listings and Stat go straight to it, so a
  // file put through the fixture is visible through both.
  storage::BackendPtr inner;
  std::atomic<int> ranged{0};
  explicit StreamBackend(storage::BackendPtr b) : inner(std::move(b)) {}
  // Reads the whole object into memory. Both read methods build on it, which keeps the inner
  // backend's file reader from ever reaching the handler.
  Result<std::string> Body(const Context& ctx, std::string_view key) {
    VOSTREL_ASSIGN(auto rd, inner->Get(ctx, key));
    return storage::ReadAll(*rd);
  }
  Status Delete(const Context& ctx, std::string_view key) override { return inner->Delete(ctx, key); }
  Result<storage::ReaderPtr> Get(const Context& ctx, std::string_view key) override {
    VOSTREL_ASSIGN(auto b, Body(ctx, key));
    return storage::ReaderPtr(new storage::StringReader(std::move(b)));
  }
  // The count proves that a range was fetched as a range and not cut out of a full Get. A length
  // running past the end is shortened by substr, but an offset beyond the size would throw, so the
  // caller has to check the range against the object's size first.
  Result<storage::ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t off, int64_t len) override {
    ++ranged;
    VOSTREL_ASSIGN(auto b, Body(ctx, key));
    return storage::ReaderPtr(new storage::StringReader(b.substr(off, len)));
  }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view p) override { return inner->List(ctx, p); }
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override { return Fail("no"); }
  Status Put(const Context& ctx, std::string_view key, storage::Reader& body, int64_t size,
             std::string_view ct) override {
    return inner->Put(ctx, key, body, size, ct);
  }
  Result<storage::ObjectInfo> Stat(const Context& ctx, std::string_view key) override { return inner->Stat(ctx, key); }
};

// A request body read in pieces: each call copies at most n bytes and moves on. Once the text is
// used up the minimum is 0, and that 0 marks the end of the body.
struct TextBody : http::BodySource {
  std::string text;
  size_t at = 0;
  explicit TextBody(std::string t) : text(std::move(t)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, text.size() - at);
    text.copy(buf, k, at);
    at += k;
    return k;
  }
};

// Shared set-up for the route tests: a stored asset, a key pair and a fake resolver. The usual
// order is to adjust the fakes or the Options from Direct, call Build, then send requests with
// Get, which run synchronously through the mux without a socket. Get and Build use mux_ and h_, so
// no request may come before Build.
class EdgeTest : public ::testing::Test {
 protected:
  // Each test signs with its own fresh key pair. The handler is given only the public half, so an
  // accepted token has passed a real signature check.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    pub_.assign(reinterpret_cast<char*>(pk), sizeof pk);
    signer_ = std::make_unique<playtoken::Signer>(Base64URL(std::string(reinterpret_cast<char*>(sk), sizeof sk)));
    // The process id and the test name keep the directories of test processes running side by side
    // apart, as each test deletes its whole tree at the end.
    root_ = std::filesystem::temp_directory_path() / ("edge-test-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    backend_ = *storage::NewLocal(root_.string());
    resolver_ = std::make_shared<FakeResolver>();
    resolver_->keys[kAsset] = kKeyHex;
    // The rendition and audio URIs are relative, so the rewrite has to keep them relative and only
    // add the query. The groups the resolver reports are not in this file; finding them in an
    // answer shows that the handler added them.
    Put("hls/master.m3u8",
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"audio/a.m3u8\",GROUP-ID=\"audio\",NAME=\"AUDIO\"\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"audio\"\nh264/v0.m3u8\n");
    // The key URI is relative and has a query of its own. The handler must replace it whole with
    // the absolute key route, while the init segment and the media segment stay relative to the
    // playlist.
    Put("hls/h264/v0.m3u8",
        "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"key?kid=ab\"\n"
        "#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:4.000,\nv0/1.m4s\n#EXT-X-ENDLIST\n");
    // The size is the number the metering and range tests count on: the last byte is at 99999, so
    // a range starting at 100000 cannot be satisfied.
    Put("hls/h264/v0/1.m4s", std::string(100000, 's'));
    Put("dash/manifest.mpd", "<MPD/>");
    Put("mp4/720p.mp4", "mp4data");
    // The period of 251 is not a power of two, so a read that is off by a block of 256 bytes gives
    // different data. For example, position 500 holds 500 - 251 = 249 and position 756 holds 756 -
    // 753 = 3.
    for (int i = 0; i < 1000; ++i) seek_.push_back(static_cast<char>(i % 251));
    Put("mp4/seek.mp4", seek_);
    Put("thumbs/poster.jpg", "jpg");
    Put("subs/abc.vtt", "WEBVTT\n");
    // This key URI has another form than the video playlist's, and the method is AES-128. The
    // audio route must lead both kinds to the same key URL.
    Put("audio/" + kTrack + "/audio.m3u8", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\"\n#EXTINF:4,\na0.ts\n");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Stores a file under the asset's own prefix, the layout the routes build their keys from.
  // Putting the same name again replaces the content, which tests use to tell a kept copy from a
  // new read. A failed assertion here ends only this helper, not the test that called it.
  void Put(const std::string& rel, const std::string& body) {
    storage::StringReader rd(body);
    ASSERT_TRUE(backend_->Put(Context::Background(), "t/" + kTenant + "/assets/" + kAsset + "/" + rel, rd,
                              static_cast<int64_t>(body.size()), ""));
  }

  // Options for direct mode, where resolver and backend answer in place of a broker. Tests change
  // the returned copy before they hand it to Build.
  Options Direct() {
    Options o;
    o.public_key = pub_;
    o.base_url = "https://edge.test//";
    o.cors_origin = "https://app.test";
    o.resolver = resolver_;
    o.backend = backend_;
    // The fake's answers change between requests: no decision is kept.
    o.decision_ttl = std::chrono::milliseconds(0);
    // The callbacks capture the fixture and read its members at each request. A test can therefore
    // switch maintenance or the local edge after Build without building again, but the handler
    // must not be used once the fixture is gone.
    o.maint = [this](const Context&) { return maint_; };
    o.local_edge = [this](const Context&) { return local_edge_; };
    o.record_egress = [this](const Uuid& t, const std::string& a, int64_t n) {
      std::lock_guard lk(mu_);
      metered_.emplace_back(t.String(), a, n);
    };
    return o;
  }

  // May be called several times in one test, for instance once per mode. The mux is replaced along
  // with the handler, so routes are registered on an empty one and requests reach the newest
  // handler.
  void Build(Options o) {
    h_ = std::make_unique<Handler>(std::move(o));
    mux_ = std::make_unique<http::Mux>();
    ASSERT_TRUE(h_->Register(*mux_));
  }

  // Valid for an hour, so expiry plays no part unless a test signs its own. An empty ip makes a
  // token that is not tied to an address, as the unbound tests need.
  std::string Token(const std::string& asset = kAsset, const std::string& ip = kViewer) {
    return signer_->Sign(asset, kTenant, ip, std::time(nullptr) + 3600);
  }

  // Sends one request through the mux and returns the recorded answer. The default peer is on
  // loopback, so the request looks as if it came through a local proxy; a test passes another peer
  // to act as a direct viewer or a CDN.
  http::Recorder Get(const std::string& target, std::map<std::string, std::string> headers = {},
                     std::string peer = "127.0.0.1:40000", std::string method = "GET", std::string body = "") {
    http::Request::Init in;
    in.method = method;
    in.target = target;
    // An empty body leaves both the length and the source unset. The licence test's "no body" case
    // is therefore a POST with no body at all, not one with a body of zero bytes.
    if (!body.empty()) {
      in.content_length = static_cast<int64_t>(body.size());
      in.body = std::make_shared<TextBody>(std::move(body));
    }
    in.remote_addr = peer;
    in.header.Set("Host", "edge.test");
    // The viewer's address is filled in only for a loopback peer and only if the test gave none. A
    // peer elsewhere gets no such header by default, so a test must write it explicitly to forge
    // one.
    if (peer.rfind("127.", 0) == 0 && !headers.count("X-Forwarded-For")) in.header.Set("X-Forwarded-For", kViewer);
    // Applied last, so a test's own headers replace the defaults set above, Host included.
    for (auto& [k, v] : headers) in.header.Set(k, v);
    auto r = http::Request::FromInit(std::move(in));
    http::Recorder w;
    mux_->ServeHTTP(w, *r);
    return w;
  }

  // Sums what the record_egress callback was given since the last clear. Broker reports are not in
  // it; tests of that mode add FakeBroker::egress themselves.
  int64_t Metered() {
    std::lock_guard lk(mu_);
    int64_t n = 0;
    for (auto& m : metered_) n += std::get<2>(m);
    return n;
  }

  // The raw bytes of the public key, not an encoded form; the signer, by contrast, takes its
  // secret key as base64url.
  std::string pub_;
  std::unique_ptr<playtoken::Signer> signer_;
  std::filesystem::path root_;
  storage::BackendPtr backend_;
  std::shared_ptr<FakeResolver> resolver_;
  settingcache::MaintenanceState maint_;
  bool local_edge_ = true;
  std::mutex mu_;
  // Tenant, asset and bytes of each report, in call order. Tests clear it before the request they
  // want to measure, because playlists are metered as well as segments.
  std::vector<std::tuple<std::string, std::string, int64_t>> metered_;
  std::unique_ptr<Handler> h_;
  std::unique_ptr<http::Mux> mux_;
  std::string seek_;  // 1000 bytes, each one's value its position mod 251
};

// An empty token leaves the query out entirely, so the request has no token parameter rather than
// an empty one. Callers that append further parameters with & therefore need a token.
std::string HlsPath(const std::string& file, const std::string& token) {
  return "/hls/" + kAsset + "/" + file + (token.empty() ? "" : "?token=" + token);
}

}  // namespace

TEST_F(EdgeTest, MasterIsRewrittenWithGroupsAndMeteredOnce) {
  Build(Direct());
  std::string tok = Token();
  auto w = Get(HlsPath("master.m3u8", tok));
  ASSERT_EQ(w.code(), 200) << w.body;
  EXPECT_EQ(w.sent_header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(w.sent_header.Get("Access-Control-Allow-Origin"), "https://app.test");
  // The newlines on both sides pin the whole line: the URI stays relative, and the token is the
  // only thing added to it.
  EXPECT_NE(w.body.find("\nh264/v0.m3u8?token=" + tok + "\n"), std::string::npos);
  EXPECT_NE(w.body.find("URI=\"audio/a.m3u8?token=" + tok + "\""), std::string::npos);
  std::string audio = "URI=\"https://edge.test/audio/" + kAsset + "/" + kTrack + "/audio.m3u8?token=" + tok + "\"";
  std::string subs = "URI=\"https://edge.test/subs/" + kAsset + "/" + kSub + ".m3u8?token=" + tok + "\"";
  ASSERT_NE(w.body.find(audio), std::string::npos) << w.body;
  ASSERT_NE(w.body.find(subs), std::string::npos);
  // The order is fixed as well: the audio group comes before the subtitle group, although both are
  // appended by the same resolver call.
  EXPECT_LT(w.body.find(audio), w.body.find(subs));
  // Only the bytes sent, no estimate on top.
  EXPECT_EQ(Metered(), static_cast<int64_t>(w.body.size()));

  // The announced subtitle playlist is served by the subtitle route, and leads to the .vtt beside it.
  auto sp = Get("/subs/" + kAsset + "/" + kSub + ".m3u8?token=" + tok);
  ASSERT_EQ(sp.code(), 200) << sp.body;
  // The route looks the id up through the resolver and builds this playlist from the record; no
  // such .m3u8 is stored. The .vtt it names is relative, so a player resolves it under /subs/ of
  // the same asset.
  EXPECT_NE(sp.body.find("#EXT-X-TARGETDURATION:10\n"), std::string::npos);
  EXPECT_NE(sp.body.find("\nabc.vtt?token=" + tok + "\n"), std::string::npos);
  auto vtt = Get("/subs/" + kAsset + "/abc.vtt?token=" + tok);
  EXPECT_EQ(vtt.code(), 200);
  EXPECT_EQ(vtt.body, "WEBVTT\n");
  EXPECT_EQ(vtt.sent_header.Get("Cache-Control"), "public, max-age=86400");
}

TEST_F(EdgeTest, MediaPlaylistAndSegments) {
  Build(Direct());
  std::string tok = Token();
  auto w = Get(HlsPath("h264/v0.m3u8", tok));
  ASSERT_EQ(w.code(), 200);
  // The check spans the key line and the map line together, so an extra line between them would
  // fail it. The stored query kid=ab must be gone, while METHOD and KEYFORMAT stay as they were.
  EXPECT_NE(w.body.find("#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"https://edge.test/key/" + kAsset +
                        "?token=" + tok + "\"\n#EXT-X-MAP:URI=\"v0/init.mp4?token=" + tok + "\""),
            std::string::npos)
      << w.body;
  EXPECT_NE(w.body.find("\nv0/1.m4s?token=" + tok + "\n"), std::string::npos);

  // Forgets the bytes of the playlist, so that the sum below is the segment's 100000 alone.
  metered_.clear();
  auto seg = Get(HlsPath("h264/v0/1.m4s", tok));
  ASSERT_EQ(seg.code(), 200);
  EXPECT_EQ(seg.body.size(), 100000u);
  EXPECT_EQ(seg.sent_header.Get("Content-Type"), "video/iso.segment");
  EXPECT_EQ(seg.sent_header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(Metered(), 100000);

  // No token, asset bound to the address: refused.
  EXPECT_EQ(Get(HlsPath("h264/v0/1.m4s", "")).code(), 403);
  // A missing segment with a valid token.
  EXPECT_EQ(Get(HlsPath("h264/v0/9.m4s", tok)).code(), 404);
}

// VOD playlists name their token in every URL: a CDN may keep one a few
// seconds, never past the token's expiry; a kept playlist is answered so too.
TEST_F(EdgeTest, PlaylistsAreCachedBrieflyAndNeverPastTheirToken) {
  Build(Direct());
  // Reads the seconds out of the header, or gives -1 when the header has another form such as
  // no-store. That -1 then fails the lower bound below instead of passing as a short lifetime.
  auto max_age = [](const http::Recorder& w) {
    std::string cc = w.sent_header.Get("Cache-Control");
    const std::string p = "public, max-age=";
    return cc.rfind(p, 0) == 0 ? std::stoll(cc.substr(p.size())) : -1;
  };
  const std::string subs = "/subs/" + kAsset + "/" + kSub + ".m3u8?token=";
  // The media playlist is listed twice so that its second round can be answered from the kept
  // rewrite. "subtitles" is no file name but a mark that selects the subtitle route's path.
  for (const char* f : {"master.m3u8", "h264/v0.m3u8", "h264/v0.m3u8", "subtitles"}) {
    SCOPED_TRACE(f);
    auto path = [&](const std::string& tok) { return f == std::string("subtitles") ? subs + tok : HlsPath(f, tok); };
    auto w = Get(path(Token()));
    ASSERT_EQ(w.code(), 200);
    EXPECT_EQ(w.sent_header.Get("Cache-Control"), "public, max-age=5");
    // Two seconds is below the usual 5, so the answer must shorten its lifetime to fit. If no
    // second has passed at the check, the limit is 2 + 1 = 3, which an unshortened 5 exceeds; the
    // extra 1 allows for the clock moving between the handler's reading and this one.
    const int64_t exp = std::time(nullptr) + 2;
    auto soon = Get(path(signer_->Sign(kAsset, kTenant, kViewer, exp)));
    ASSERT_EQ(soon.code(), 200);
    EXPECT_GE(max_age(soon), 1);
    EXPECT_LE(max_age(soon), exp - std::time(nullptr) + 1) << soon.sent_header.Get("Cache-Control");
  }
}

// Live DASH: the manifest names its segments with the token, and they pass
// the token check; a live recording's clear TS playlist gets no key line.
TEST_F(EdgeTest, LiveManifestTemplatesAndClearRecordings) {
  Build(Direct());
  std::string tok = Token();
  // Writes under the live prefix, beside the assets prefix that Put uses. The live route has to
  // find the files there, with dash/ added to the name in the URL.
  auto live = [&](const std::string& rel, const std::string& body) {
    storage::StringReader rd(body);
    ASSERT_TRUE(backend_->Put(Context::Background(), "t/" + kTenant + "/live/" + kAsset + "/" + rel, rd,
                              static_cast<int64_t>(body.size()), ""));
  };
  live("dash/manifest.mpd",
       "<MPD type=\"dynamic\"><SegmentTemplate initialization=\"init-stream$RepresentationID$.m4s\" "
       "media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s\"/></MPD>");
  live("dash/chunk-stream0-00001.m4s", "seg");
  auto m = Get("/live/" + kAsset + "/manifest.mpd?token=" + tok);
  ASSERT_EQ(m.code(), 200);
  EXPECT_EQ(m.sent_header.Get("Content-Type"), "application/dash+xml");
  EXPECT_EQ(m.sent_header.Get("Cache-Control"), "no-store");
  // The edge is its players' clock.
  EXPECT_EQ(m.body, "<MPD type=\"dynamic\"><SegmentTemplate initialization=\"init-stream$RepresentationID$.m4s?token=" +
                        tok + "\" media=\"chunk-stream$RepresentationID$-$Number%05d$.m4s?token=" + tok +
                        "\"/>\t<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-xsdate:2014\" "
                        "value=\"https://edge.test/time\"/>\n</MPD>");
  // The clock is asked for without a token or an asset. The answer must not be stored, since a
  // kept copy would tell players a time already past.
  auto clock = Get("/time");
  ASSERT_EQ(clock.code(), 200);
  EXPECT_EQ(clock.sent_header.Get("Cache-Control"), "no-store");
  auto told = wire::ParseRFC3339(clock.body);
  ASSERT_TRUE(told) << clock.body;
  EXPECT_LT(std::abs(std::chrono::duration_cast<std::chrono::seconds>(*told - Now()).count()), 5) << clock.body;
  EXPECT_EQ(Get("/live/" + kAsset + "/chunk-stream0-00001.m4s?token=" + tok).body, "seg");
  EXPECT_EQ(Get("/live/" + kAsset + "/chunk-stream0-00001.m4s").code(), 403);

  // The stored recording has no key line. The full comparison below shows that only the segment
  // URI changes and that no key URL is put in.
  Put("hls/v0.m3u8",
      "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nv0_000000.ts\n#EXT-X-ENDLIST\n");
  auto rec = Get(HlsPath("v0.m3u8", tok));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body, "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-DISCONTINUITY\n#EXTINF:2,\nv0_000000.ts?token=" + tok +
                          "\n#EXT-X-ENDLIST\n");
}

TEST_F(EdgeTest, PathChecksComeBeforeTheToken) {
  Build(Direct());
  // No token is sent, so a 404 in place of a 403 proves that the name was judged first. The names
  // cover two dots inside a path part, an extension in capitals, and extensions this route does
  // not serve.
  for (std::string f : {"a..b/master.m3u8", "x..y.ts", "master.M3U8", "master.m3u", "poster.jpg"}) {
    auto w = Get(HlsPath(f, ""));
    EXPECT_EQ(w.code(), 404) << f;
    EXPECT_EQ(w.body, "not found\n") << f;
  }
  // DASH: the token first.
  EXPECT_EQ(Get("/dash/" + kAsset + "/x.exe").code(), 403);
}

TEST_F(EdgeTest, IpUnboundAsset) {
  resolver_->unbound.insert(kAsset);
  Build(Direct());
  std::string tok = Token(kAsset, "");
  auto w = Get(HlsPath("h264/v0.m3u8", tok));
  ASSERT_EQ(w.code(), 200);
  // The key line still carries the token, but the init and segment URIs are left bare. Viewers
  // then share the same media URLs, so one cached copy can serve them all.
  EXPECT_NE(w.body.find("?token=" + tok + "\"\n#EXT-X-MAP:URI=\"v0/init.mp4\"\n"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find("\nv0/1.m4s\n"), std::string::npos);
  // Playlists still need a token; segments and keys do not.
  EXPECT_EQ(Get(HlsPath("h264/v0.m3u8", "")).code(), 403);
  auto seg = Get(HlsPath("h264/v0/1.m4s", ""));
  EXPECT_EQ(seg.code(), 200);
  EXPECT_EQ(seg.sent_header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  auto key = Get("/key/" + kAsset);
  EXPECT_EQ(key.code(), 200);
  EXPECT_EQ(key.body, *DecodeKeyHex(kKeyHex));
  // Cached: failing requests within 30 s cost one lookup.
  EXPECT_EQ(resolver_->unbound_lookups.load(), 1);
}

// An unbound asset's segments may all come from a CDN, so its master meters
// the playback up front at 625,000 bytes a second, rounded up, in both modes.
TEST_F(EdgeTest, UnboundMastersMeterTheirPlaybackUpFront) {
  // The extra bytes are the duration times 625,000: 120.5 s gives 75,312,500 and 20 s gives
  // 12,500,000. The tiny duration gives 0.0625 bytes and tests the rounding up to 1, while zero
  // must stay zero. Bound assets add nothing, however long they are.
  struct Case {
    bool broker, unbound;
    double duration;
    int64_t extra;
  } cases[] = {
      {false, true, 120.5, 75'312'500},
      {false, true, 20, 12'500'000},
      {false, true, 0.0000001, 1},
      {false, true, 0, 0},
      {false, false, 120.5, 0},
      {true, true, 120.5, 75'312'500},
      {true, true, 0, 0},
      {true, false, 120.5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.broker ? "broker" : "direct") + (c.unbound ? " unbound " : " bound ") +
                 std::to_string(c.duration));
    auto broker = std::make_shared<FakeBroker>();
    // A new resolver for each case, because an asset put in the unbound set by an earlier case
    // would otherwise stay there and make a bound case unbound.
    resolver_ = std::make_shared<FakeResolver>();
    resolver_->keys[kAsset] = kKeyHex;
    metered_.clear();
    Options o = Direct();
    if (c.broker) {
      broker->backend = backend_;
      broker->res.key_hex = kKeyHex;
      broker->res.ip_bound = !c.unbound;
      broker->res.duration_secs = c.duration;
      // Without a resolver and a backend the answers can come only from the broker and its scoped
      // backend, so a fallback to direct mode cannot hide a mistake.
      o.resolver = nullptr;
      o.backend = nullptr;
      o.broker = broker;
    } else {
      if (c.unbound) resolver_->unbound.insert(kAsset);
      resolver_->duration = c.duration;
      o.resolver = resolver_;
    }
    Build(o);
    auto w = Get(HlsPath("master.m3u8", Token()));
    ASSERT_EQ(w.code(), 200) << w.body;
    // Adds both recorders in either mode. record_egress is still set in broker mode, so a playback
    // metered through both would show up as too many bytes.
    int64_t metered = Metered();
    for (auto& e : broker->egress) metered += std::get<2>(e);
    EXPECT_EQ(metered, static_cast<int64_t>(w.body.size()) + c.extra);
    // Media playlists and segments meter what they send, nothing more.
    metered_.clear();
    broker->egress.clear();
    auto media = Get(HlsPath("h264/v0.m3u8", Token()));
    ASSERT_EQ(media.code(), 200);
    metered = Metered();
    for (auto& e : broker->egress) metered += std::get<2>(e);
    EXPECT_EQ(metered, static_cast<int64_t>(media.body.size()));
  }
}

TEST_F(EdgeTest, ClientAddressBinding) {
  Build(Direct());
  std::string tok = Token();
  // Through the local proxy, which appended the viewer's address.
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok)).code(), 200);
  // A viewer elsewhere who writes the bound address into the header.
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok), {{"X-Forwarded-For", kViewer}}, "203.0.113.9:5000").code(), 403);
  // Or puts it first in front of the local proxy's entry.
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok), {{"X-Forwarded-For", kViewer + ", 203.0.113.9"}}).code(), 403);
  // A token of another asset, and an expired one.
  EXPECT_EQ(Get(HlsPath("master.m3u8", Token(kOther))).code(), 403);
  EXPECT_EQ(Get(HlsPath("master.m3u8", signer_->Sign(kAsset, kTenant, kViewer, std::time(nullptr) - 1))).code(), 403);
  // Calls the check directly because each refusal looks the same over HTTP. The token has no
  // address, so the asset is the only thing left to mismatch, and the message confirms that this
  // was the reason.
  auto err = h_->verify(*http::Request::New("GET", HlsPath("master.m3u8", Token(kOther, ""))), kAsset);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "edge: token asset mismatch");
}

TEST_F(EdgeTest, CdnSecret) {
  Options o = Direct();
  o.cdn_secret = "s3cret";
  Build(o);
  std::string tok = Token();
  // A peer that is not on loopback, so its forwarded address can count only through the
  // X-Edge-Auth header. Both requests below name the right viewer and differ in the secret alone.
  std::string cdn = "192.0.2.50:443";
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok), {{"X-Forwarded-For", kViewer}, {"X-Edge-Auth", "s3cret"}}, cdn).code(),
            200);
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok), {{"X-Forwarded-For", kViewer}, {"X-Edge-Auth", "nope"}}, cdn).code(), 403);
  // With a secret set, a loopback proxy without it is not trusted.
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok)).code(), 403);
}

TEST_F(EdgeTest, Gates) {
  Build(Direct());
  auto h = Get("/healthz");
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}");
  // Takes effect on the next request without a new Build. The full playback request has a valid
  // token, so the 503 can only come from the maintenance gate.
  maint_ = {true, ""};
  auto m = Get(HlsPath("master.m3u8", Token()));
  EXPECT_EQ(m.code(), 503);
  EXPECT_EQ(m.body, "{\"error\":\"maintenance\",\"message\":\"the platform is undergoing maintenance\"}");
  EXPECT_EQ(m.sent_header.Get("X-Frame-Options"), "DENY");
  // The preflight has no token and arrives during maintenance, yet it is answered 204. Browsers
  // need that to go on to the real request and read its answer.
  auto pre = Get(HlsPath("master.m3u8", ""), {}, "127.0.0.1:1", "OPTIONS");
  EXPECT_EQ(pre.code(), 204);
  EXPECT_EQ(pre.sent_header.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(Get("/healthz").code(), 200);
  maint_ = {};
  // Maintenance is switched off first, because both gates answer 503 and only the body tells them
  // apart.
  local_edge_ = false;
  auto le = Get("/key/" + kAsset + "?token=" + Token());
  EXPECT_EQ(le.code(), 503);
  EXPECT_EQ(le.body,
            "{\"error\":\"local_edge_disabled\",\"message\":\"this edge is not serving playback; use a dedicated edge "
            "node\"}");
  local_edge_ = true;
  // The scheme is written in capitals to show that the forwarded protocol is compared without
  // regard to case.
  auto hsts = Get("/key/" + kAsset + "?token=" + Token(), {{"X-Forwarded-Proto", "HTTPS"}});
  EXPECT_EQ(hsts.sent_header.Get("Strict-Transport-Security"), "max-age=63072000; includeSubDomains; preload");
}

// An edge built with nothing but its key (no database, storage, switches,
// playback decision or shared files) is open and answers as an empty one.
TEST_F(EdgeTest, AnEdgeBuiltWithoutItsServicesAnswersAsAnEmptyOne) {
  // Everything but the public key keeps its default, so the services are absent rather than
  // failing. Tokens can still be checked, which is why a missing one gives 403 and a valid one
  // gets as far as 404.
  Options o;
  o.public_key = pub_;
  Build(o);
  const std::string q = "?token=" + Token();
  // The MP4 row is 403 although its token is valid: with nothing to say that downloads are on,
  // they count as off. The store row is 502 because that route works only through a broker.
  struct Case {
    std::string target;
    int code;
    std::string body;
  } cases[] = {
      {"/key/" + kAsset + q, 404, "no key\n"},
      {"/key/" + kAsset, 403, "forbidden\n"},
      {"/clearkey/" + kAsset + q, 404, "no key\n"},
      {HlsPath("master.m3u8", Token()), 404, "not found\n"},
      {HlsPath("h264/v0.m3u8", Token()), 404, "not found\n"},
      {HlsPath("h264/v0/1.m4s", Token()), 404, "not found\n"},
      {HlsPath("h264/v0/1.m4s", ""), 403, "forbidden\n"},
      {"/subs/" + kAsset + "/" + kSub + ".m3u8" + q, 404, "not found\n"},
      {"/mp4/" + kAsset + "/720p.mp4" + q, 403, "forbidden\n"},
      {"/live/" + kAsset + "/manifest.mpd" + q, 404, "not found\n"},
      {"/livekey/" + kAsset + q, 404, "no key\n"},
      {"/store/dl/" + kAsset + "?dt=x", 502, "store offload requires broker mode\n"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.target);
    EXPECT_EQ(w.code(), c.code) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
  }
}

TEST_F(EdgeTest, KeysAndClearKey) {
  Build(Direct());
  std::string tok = Token();
  auto k = Get("/key/" + kAsset + "?token=" + tok);
  ASSERT_EQ(k.code(), 200);
  EXPECT_EQ(k.body, *DecodeKeyHex(kKeyHex));
  EXPECT_EQ(k.sent_header.Get("Content-Type"), "application/octet-stream");
  // The token may be bound to one address: no shared cache may keep the key.
  EXPECT_EQ(k.sent_header.Get("Cache-Control"), "no-store");

  auto ck = Get("/clearkey/" + kAsset + "?token=" + tok);
  ASSERT_EQ(ck.code(), 200);
  // The key id the packager wrote, not the asset id.
  EXPECT_EQ(ck.body, ClearKeyJwkSet(DeriveKeyID(kKeyHex), *DecodeKeyHex(kKeyHex)));
  EXPECT_EQ(ck.sent_header.Get("Cache-Control"), "no-store");
  // Neither the key nor the ClearKey answer counts as egress; only media and playlists do in these
  // tests.
  EXPECT_EQ(Metered(), 0);

  // Three hex digits do not make whole bytes, so decoding fails. A broken key and a missing one,
  // tried next, are told apart in the body.
  resolver_->keys[kAsset] = "abc";
  EXPECT_EQ(Get("/key/" + kAsset + "?token=" + tok).body, "bad key\n");
  resolver_->keys.erase(kAsset);
  EXPECT_EQ(Get("/clearkey/" + kAsset + "?token=" + tok).body, "no key\n");
  // The token is signed for the same malformed id, so it passes the asset comparison and the
  // request reaches the UUID parsing that has to refuse it.
  EXPECT_EQ(Get("/key/not-a-uuid?token=" + Token("not-a-uuid")).body, "bad asset\n");
}

// EME players post a W3C ClearKey licence request to the key line's URL.
TEST_F(EdgeTest, ClearKeyLicenceRequests) {
  Build(Direct());
  std::string tok = Token();
  std::string url = "/clearkey/" + kAsset + "?token=" + tok;
  auto post = [&](const std::string& target, const std::string& body) {
    return Get(target, {{"Content-Type", "application/json"}}, "127.0.0.1:40000", "POST", body);
  };
  // Licence requests name key ids in base64url. The id is derived from the key itself, so the test
  // and the handler reach the same value without storing it anywhere.
  std::string kid = Base64URL(DeriveKeyID(kKeyHex));
  std::string jwk = ClearKeyJwkSet(DeriveKeyID(kKeyHex), *DecodeKeyHex(kKeyHex));
  // One matching id among several is enough, and the answer is then the same key set as for GET.
  // An empty list is malformed (400), while a proper list without a match is a miss (404). The
  // oversized body holds the right id, so its 413 comes from the size alone.
  struct {
    const char* name;
    std::string target, body;
    int code;
    std::string want;
  } cases[] = {
      {"the media's key id", url, R"({"kids":[")" + kid + R"("],"type":"temporary"})", 200, jwk},
      {"among others", url, R"({"kids":["AAAAAAAAAAAAAAAAAAAAAA",")" + kid + R"("]})", 200, jwk},
      {"another key id", url, R"({"kids":["AAAAAAAAAAAAAAAAAAAAAA"],"type":"temporary"})", 404, "no key\n"},
      {"not a licence request", url, "{\"kids\":[]}", 400, "bad licence request\n"},
      {"no body", url, "", 400, "bad licence request\n"},
      {"too large", url, R"({"kids":[")" + kid + R"("],"pad":")" + std::string(20000, 'x') + "\"}", 413,
       "request body too large\n"},
      {"no token", "/clearkey/" + kAsset, R"({"kids":[")" + kid + R"("]})", 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    auto w = post(c.target, c.body);
    EXPECT_EQ(w.code(), c.code) << c.name << ": " << w.body;
    EXPECT_EQ(w.body, c.want) << c.name;
  }
  EXPECT_EQ(post(url, R"({"kids":[")" + kid + R"("]})").sent_header.Get("Cache-Control"), "no-store");

  // The preflight of a cross-origin licence request lets the POST and its type through.
  auto pre = Get("/clearkey/" + kAsset, {{"Origin", "https://site.test"}, {"Access-Control-Request-Method", "POST"}},
                 "127.0.0.1:40000", "OPTIONS");
  EXPECT_EQ(pre.code(), 204);
  EXPECT_EQ(pre.sent_header.Get("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(pre.sent_header.Get("Access-Control-Allow-Headers"), "Range, Content-Type");
  // The key route takes no licence requests, so its preflight must not offer POST; the method list
  // belongs to the route and is not one for the whole edge.
  auto other = Get("/key/" + kAsset, {{"Origin", "https://site.test"}}, "127.0.0.1:40000", "OPTIONS");
  EXPECT_EQ(other.sent_header.Get("Access-Control-Allow-Methods"), "GET, OPTIONS");
}

// hls.js takes an identity key whenever a playlist offers one, so EME players
// ask for the ClearKey signalling; the master hands the choice on.
TEST_F(EdgeTest, ClearKeyFormatPlaylists) {
  Build(Direct());
  std::string tok = Token();
  // Starts with & because it is appended to a path that already has its token query. The same
  // string is then expected in the rewritten URLs, which is how the choice passes from the master
  // to the media playlists.
  std::string q = "&keyformat=org.w3.clearkey";
  auto m = Get(HlsPath("master.m3u8", tok) + q);
  ASSERT_EQ(m.code(), 200) << m.body;
  // The format follows the token in rendition and audio URLs alike. Without it a player would get
  // identity keys as soon as it loaded the media playlist.
  EXPECT_NE(m.body.find("\nh264/v0.m3u8?token=" + tok + q + "\n"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("URI=\"audio/a.m3u8?token=" + tok + q + "\""), std::string::npos) << m.body;

  std::string clearkey_line =
      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"org.w3.clearkey\",KEYFORMATVERSIONS=\"1\","
      "URI=\"https://edge.test/clearkey/" +
      kAsset + "?token=" + tok + "\"\n";
  // Stops before the closing quote, as it is only searched for as a prefix.
  std::string identity_line =
      "#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT=\"identity\",URI=\"https://edge.test/key/" + kAsset + "?token=" + tok;
  // Twice each, in turn: the kept rewrite of one format never answers the other.
  for (int i = 0; i < 2; ++i) {
    auto ck = Get(HlsPath("h264/v0.m3u8", tok) + q);
    ASSERT_EQ(ck.code(), 200) << ck.body;
    EXPECT_NE(ck.body.find(clearkey_line + "#EXT-X-MAP:URI=\"v0/init.mp4?token=" + tok + "\""), std::string::npos)
        << ck.body;
    // Finding the right line is not enough: a playlist that offered both formats would make a
    // player choose, so the other format's name must not occur at all.
    EXPECT_EQ(ck.body.find("identity"), std::string::npos) << ck.body;
    auto id = Get(HlsPath("h264/v0.m3u8", tok));
    EXPECT_NE(id.body.find(identity_line), std::string::npos) << id.body;
    EXPECT_EQ(id.body.find("clearkey"), std::string::npos) << id.body;
  }
  // Asking for identity by name is the same as not asking. The bodies can be compared whole
  // because both requests use the same token.
  EXPECT_EQ(Get(HlsPath("h264/v0.m3u8", tok) + "&keyformat=identity").body, Get(HlsPath("h264/v0.m3u8", tok)).body);
  auto bad = Get(HlsPath("h264/v0.m3u8", tok) + "&keyformat=com.widevine.alpha");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body, "unknown keyformat\n");
}

TEST_F(EdgeTest, RedirectsAndQuota) {
  // A node that delivers through a CDN. The trailing slash of its address must not be doubled in
  // the Location below.
  resolver_->node = NodeDelivery{"cdn", "", "https://cdn.test/", ""};
  Build(Direct());
  std::string tok = Token();
  auto w = Get(HlsPath("h264/v0/1.m4s", tok));
  EXPECT_EQ(w.code(), 302);
  EXPECT_EQ(w.sent_header.Get("Location"),
            "https://cdn.test/t/" + kTenant + "/assets/" + kAsset + "/hls/h264/v0/1.m4s");
  // The redirect itself sends no media, but the object's full size is metered, since the viewer
  // goes on to fetch those 100000 bytes from the CDN.
  EXPECT_EQ(Metered(), 100000);

  // The resolver is asked again after the successful request above, so a quota used up takes
  // effect at once here. The refusals must meter nothing, and the segment must not be redirected
  // even though the node is still set.
  resolver_->spent = true;
  metered_.clear();
  EXPECT_EQ(Get(HlsPath("h264/v0/1.m4s", tok)).code(), 402);
  EXPECT_EQ(Get(HlsPath("master.m3u8", tok)).code(), 402);
  EXPECT_EQ(Get("/dash/" + kAsset + "/manifest.mpd?token=" + tok).code(), 402);
  EXPECT_EQ(Get("/mp4/" + kAsset + "/720p.mp4?token=" + tok).code(), 402);
  EXPECT_EQ(Metered(), 0);
  // Thumbnails are not quota-checked (and a missing node object falls back to proxying).
  resolver_->node.reset();
  EXPECT_EQ(Get("/thumbs/" + kAsset + "/poster.jpg?token=" + tok).code(), 200);
}

TEST_F(EdgeTest, DownloadsAndAudio) {
  Build(Direct());
  std::string tok = Token();
  auto mp4 = Get("/mp4/" + kAsset + "/720p.mp4?token=" + tok);
  ASSERT_EQ(mp4.code(), 200);
  EXPECT_EQ(mp4.sent_header.Get("Content-Disposition"), "attachment; filename=\"" + kAsset + ".mp4\"");
  EXPECT_EQ(mp4.sent_header.Get("Cache-Control"), "private, max-age=3600");
  // The poster exists in lower case, and the extension is matched exactly, so the capitals give
  // 404.
  EXPECT_EQ(Get("/thumbs/" + kAsset + "/poster.JPG?token=" + tok).code(), 404);
  // The encoded slash turns into ../ once decoded and must not leave the asset's prefix. The 404
  // also shows that the name is refused first, as an ordinary source name would get 403 here while
  // there is output.
  EXPECT_EQ(Get("/source/" + kAsset + "/..%2Fx.mp4?token=" + tok).code(), 404);

  auto a = Get("/audio/" + kAsset + "/" + kTrack + "/audio.m3u8?token=" + tok);
  ASSERT_EQ(a.code(), 200);
  EXPECT_NE(a.body.find("URI=\"https://edge.test/key/" + kAsset + "?token=" + tok + "\""), std::string::npos);
  EXPECT_NE(a.body.find("\na0.ts?token=" + tok + "\n"), std::string::npos);
  // The track id has to be a UUID before it may become part of a storage key.
  EXPECT_EQ(Get("/audio/" + kAsset + "/not-uuid/audio.m3u8?token=" + tok).code(), 404);

  auto mpd = Get("/dash/" + kAsset + "/manifest.mpd?token=" + tok);
  EXPECT_EQ(mpd.body, "<MPD/>");
  EXPECT_EQ(mpd.sent_header.Get("Content-Type"), "application/dash+xml");
}

TEST_F(EdgeTest, BrokerMode) {
  auto broker = std::make_shared<FakeBroker>();
  broker->backend = backend_;
  broker->res.key_hex = kKeyHex;
  broker->res.ip_bound = true;
  // Blocks other sites only. The requests without an Origin header still pass, and just the one
  // from elsewhere.test is refused.
  broker->res.embed_enabled = false;
  Options o;
  o.public_key = pub_;
  o.base_url = "https://edge.test";
  o.broker = broker;
  Build(o);
  std::string tok = Token();
  auto seg = Get(HlsPath("h264/v0/1.m4s", tok));
  ASSERT_EQ(seg.code(), 200);
  // Direct mode marks the same segment immutable for a year, but for this bound asset in broker
  // mode it may not be stored by caches on the way.
  EXPECT_EQ(seg.sent_header.Get("Cache-Control"), "no-store");
  // A segment read through the broker's scope serves the next viewers from
  // the edge's copy; a playlist is read again.
  Put("hls/h264/v0/1.m4s", std::string(100000, 'n'));
  Put("hls/h264/v0.m3u8", "#EXTM3U\n#EXT-X-ENDLIST\n");
  // The stored file now holds 'n', so the old 's' bytes can only come from the copy made by the
  // first read. Segments do not change once written, which playlists may.
  EXPECT_EQ(Get(HlsPath("h264/v0/1.m4s", tok)).body, std::string(100000, 's'));
  EXPECT_EQ(Get(HlsPath("h264/v0.m3u8", tok)).body, "#EXTM3U\n#EXT-X-ENDLIST\n");
  auto key = Get("/key/" + kAsset + "?token=" + tok);
  EXPECT_EQ(key.sent_header.Get("Cache-Control"), "no-store");
  // Embedding refused for another site's page.
  auto hot = Get(HlsPath("master.m3u8", tok), {{"Origin", "https://elsewhere.test"}});
  EXPECT_EQ(hot.code(), 403);
  EXPECT_EQ(hot.body, "embedding_disabled\n");
  // Live streams are not served through this broker set-up: a valid token still gets 404.
  EXPECT_EQ(Get("/live/" + kAsset + "/master.m3u8?token=" + tok).code(), 404);
  ASSERT_FALSE(broker->egress.empty());
  // The segment was the first request of the test, so its report comes first and holds the full
  // object size.
  EXPECT_EQ(std::get<2>(broker->egress[0]), 100000);
  // The asset was resolved with success just before, yet the failure shows at once, so the test
  // expects the broker to be asked again for the new request.
  broker->fail = true;
  auto bad = Get(HlsPath("master.m3u8", tok));
  EXPECT_EQ(bad.code(), 502);
  EXPECT_EQ(bad.body, "edge broker unavailable\n");
}

// The clear files open only where the playback answer offers them: MP4s with
// output and the capability, the source until there is output, in both modes.
TEST_F(EdgeTest, ClearDownloadsOnlyWhereThePlaybackAnswerOffersThem) {
  Put("clip.mp4", "source");
  auto broker = std::make_shared<FakeBroker>();
  broker->backend = backend_;
  broker->res.key_hex = kKeyHex;
  struct Case {
    bool has_output, capability;
    int mp4, source;
  } cases[] = {
      {true, false, 403, 403},   // transcoded, no downloads: only the encrypted stream
      {true, true, 200, 403},    // downloads on: the renditions, never the original
      {false, false, 403, 200},  // still untranscoded: the source plays
      {false, true, 403, 200},
  };
  for (bool via_broker : {false, true}) {
    Options o = Direct();
    // The resolver stays set next to the broker. Both fakes are given the same two facts in each
    // case, so one table of expected codes holds for both modes.
    if (via_broker) o.broker = broker;
    Build(o);
    for (const auto& c : cases) {
      // Changed between requests without a new Build, which works because Direct keeps no
      // decision. With a longer decision_ttl the first case's answer could serve the later ones.
      resolver_->downloads = {c.has_output, c.capability};
      broker->res.has_output = c.has_output;
      broker->res.rendition_downloads = c.capability;
      std::string tok = Token();
      SCOPED_TRACE(testing::Message() << "broker " << via_broker << " output " << c.has_output << " capability "
                                      << c.capability);
      EXPECT_EQ(Get("/mp4/" + kAsset + "/720p.mp4?token=" + tok).code(), c.mp4);
      EXPECT_EQ(Get("/source/" + kAsset + "/clip.mp4?token=" + tok).code(), c.source);
    }
  }
  // The broker's answer carries both facts.
  auto res = DecodeResolved(R"({"key_hex":"ab","has_output":true,"rendition_downloads":true})");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->has_output);
  EXPECT_TRUE(res->rendition_downloads);
  // A field absent from the broker's answer reads as false, which leaves the source playable and
  // the renditions closed.
  EXPECT_FALSE(DecodeResolved(R"({"key_hex":"ab"})")->has_output);
}

// Routes set a segment's year-long Cache-Control before the outcome is known:
// a 416 or a refusal must not be kept by a shared cache.
TEST_F(EdgeTest, ErrorAnswersAreNeverStored) {
  // Local files and remote streams are ranged in different ways, so the header has to be right on
  // both.
  for (bool remote : {false, true}) {
    Options o = Direct();
    if (remote) o.backend = std::make_shared<StreamBackend>(backend_);
    Build(std::move(o));
    std::string tok = Token();
    struct Case {
      std::string target, range;
      int status;
      std::string cache;
    } cases[] = {
        {HlsPath("h264/v0/1.m4s", tok), "bytes=0-9", 206, "public, max-age=31536000, immutable"},
        {HlsPath("h264/v0/1.m4s", tok), "bytes=100000-", 416, "no-store"},
        {HlsPath("h264/v0/9.m4s", tok), "", 404, "no-store"},
        {HlsPath("h264/v0/1.m4s", ""), "", 403, "no-store"},
        {"/mp4/" + kAsset + "/seek.mp4?token=" + tok, "bytes=1000-", 416, "no-store"},
        {"/key/" + kOther + "?token=" + tok, "", 403, "no-store"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(remote ? "remote " : "local ") + c.target + " " + c.range);
      std::map<std::string, std::string> hdr;
      if (!c.range.empty()) hdr["Range"] = c.range;
      auto w = Get(c.target, hdr);
      EXPECT_EQ(w.code(), c.status) << w.body;
      EXPECT_EQ(w.sent_header.Get("Cache-Control"), c.cache);
    }
  }
}

TEST_F(EdgeTest, RangesOnLocalAndRemoteObjects) {
  const std::string mp4 = "/mp4/" + kAsset + "/seek.mp4?token=";
  struct Case {
    const char* range;
    int status;
    int64_t start, len;  // of the body, for 206 and 200
    const char* content_range;
  } cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},     {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5", 206, 995, 5, "bytes 995-999/1000"}, {"bytes=500-5000", 206, 500, 500, "bytes 500-999/1000"},
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},      {"", 200, 0, 1000, ""},
  };
  for (bool remote : {false, true}) {
    auto stream = std::make_shared<StreamBackend>(backend_);
    Options o = Direct();
    if (remote) o.backend = stream;
    Build(std::move(o));
    std::string tok = Token();
    for (const auto& c : cases) {
      metered_.clear();
      std::map<std::string, std::string> hdr;
      if (*c.range) hdr["Range"] = c.range;
      auto w = Get(mp4 + tok, hdr);
      SCOPED_TRACE(std::string(remote ? "remote " : "local ") + c.range);
      ASSERT_EQ(w.code(), c.status) << w.body;
      EXPECT_EQ(w.sent_header.Get("Content-Range"), c.content_range);
      EXPECT_EQ(w.sent_header.Get("Accept-Ranges"), "bytes");
      // A refused range has no media to compare; its status and Content-Range are checked above.
      if (c.status == 416) continue;
      EXPECT_EQ(w.body, seek_.substr(c.start, c.len));
      EXPECT_EQ(w.sent_header.Get("Content-Length"), std::to_string(c.len));
      EXPECT_EQ(w.sent_header.Get("Content-Type"), "video/mp4");
      EXPECT_EQ(w.sent_header.Get("Content-Disposition"), "attachment; filename=\"" + kAsset + ".mp4\"");
      // Egress is what was sent.
      EXPECT_EQ(Metered(), c.len);
    }
    // Several ranges: multipart from a local file; the whole object from a remote one.
    auto multi = Get(mp4 + tok, {{"Range", "bytes=0-1,10-11"}});
    EXPECT_EQ(multi.code(), remote ? 200 : 206);
    if (remote) {
      EXPECT_EQ(multi.body, seek_);
    } else {
      EXPECT_TRUE(multi.sent_header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
      EXPECT_NE(multi.body.find("Content-Range: bytes 10-11/1000"), std::string::npos);
    }
    // If-Range: a validator that does not match sends the whole object.
    auto stale = Get(mp4 + tok, {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}});
    EXPECT_EQ(stale.code(), 200);
    EXPECT_EQ(stale.body.size(), 1000u);
    auto etag = Get(mp4 + tok, {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
    EXPECT_EQ(etag.code(), 200);
    // The date a ranged answer gave matches: the range is served.
    std::string mod = Get(mp4 + tok, {{"Range", "bytes=0-0"}}).sent_header.Get("Last-Modified");
    ASSERT_FALSE(mod.empty());
    auto fresh = Get(mp4 + tok, {{"Range", "bytes=0-9"}, {"If-Range", mod}});
    EXPECT_EQ(fresh.code(), 206);
    EXPECT_EQ(fresh.body, seek_.substr(0, 10));
    // Confirms that the remote answers came through GetRange and not from a full read cut to size
    // in the edge.
    if (remote) {
      EXPECT_GT(stream->ranged.load(), 0);
    }
  }
  // Segments and sources take ranges too.
  Build(Direct());
  std::string tok = Token();
  auto seg = Get(HlsPath("h264/v0/1.m4s", tok), {{"Range", "bytes=100-199"}});
  EXPECT_EQ(seg.code(), 206);
  EXPECT_EQ(seg.body, std::string(100, 's'));
  EXPECT_EQ(seg.sent_header.Get("Content-Type"), "video/iso.segment");
  Put("source.mp4", seek_);
  resolver_->downloads.has_output = false;  // the source is served until there is output
  auto src = Get("/source/" + kAsset + "/source.mp4?token=" + tok, {{"Range", "bytes=1-2"}});
  EXPECT_EQ(src.code(), 206);
  EXPECT_EQ(src.body, seek_.substr(1, 2));
}

TEST_F(EdgeTest, SeekPreviewTrackCarriesTheTokenToItsPictures) {
  Put("thumbs/thumbs.vtt",
      "WEBVTT\n\n00:00:00.000 --> 00:00:10.000\nsprite.jpg#xywh=0,0,160,90\n\n"
      "00:00:10.000 --> 00:00:20.000\nsprite.jpg#xywh=160,0,160,90\n");
  Put("thumbs/sprite.jpg", "jpegbytes");
  Build(Direct());
  std::string tok = Token();
  auto vtt = Get("/thumbs/" + kAsset + "/thumbs.vtt?token=" + tok);
  ASSERT_EQ(vtt.code(), 200) << vtt.body;
  EXPECT_EQ(vtt.sent_header.Get("Content-Type"), "text/vtt");
  EXPECT_EQ(vtt.sent_header.Get("Cache-Control"), "private, max-age=3600");
  // The token goes in front of the # because a fragment is never sent to the server; a token
  // behind it would be lost. The crop coordinates stay last, where the player looks for them, and
  // the cue times are unchanged.
  EXPECT_EQ(vtt.body, "WEBVTT\n\n00:00:00.000 --> 00:00:10.000\nsprite.jpg?token=" + tok +
                          "#xywh=0,0,160,90\n\n00:00:10.000 --> 00:00:20.000\nsprite.jpg?token=" + tok +
                          "#xywh=160,0,160,90\n");
  // The picture the player resolves from the track passes the token check.
  std::string ref = vtt.body.substr(vtt.body.find("sprite.jpg?"));
  // Cuts the fragment off as a player does before it sends the request. What remains is the
  // picture's name with its token, taken from the answer rather than built by the test.
  ref = ref.substr(0, ref.find('#'));
  auto pic = Get("/thumbs/" + kAsset + "/" + ref);
  EXPECT_EQ(pic.code(), 200);
  EXPECT_EQ(pic.body, "jpegbytes");
  // The same picture without the token is refused, so the 200 above was owed to the token the
  // track carried.
  EXPECT_EQ(Get("/thumbs/" + kAsset + "/sprite.jpg").code(), 403);
}
