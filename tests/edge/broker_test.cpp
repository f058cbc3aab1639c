// The broker client against a fake edge broker on loopback.
#include "edge/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "http/mux.h"
#include "http/server.h"

using namespace vostrel;
using namespace vostrel::edge;

namespace {

struct FakeAPI {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  int port = 0;
  std::atomic<int> resolves{0}, public_resolves{0};
  std::mutex mu;
  std::vector<std::string> egress_bodies;
  std::string auth;
  // The X-Edge-* headers of each request, in arrival order.
  std::vector<std::string> idents;
  int resolve_status = 200;

  void noteIdent(http::Request& r) {
    std::lock_guard lk(mu);
    const auto& h = r.Header();
    idents.push_back(h.Get("X-Edge-Hostname") + "|" + h.Get("X-Edge-Version") + "|" + h.Get("X-Edge-Public-URL"));
  }

  FakeAPI() {
    (void)mux.Handle("POST /v1/edge-broker/asset/{id}/resolve", [this](http::ResponseWriter& w, http::Request& r) {
      ++resolves;
      noteIdent(r);
      auth = r.Header().Get("Authorization");
      if (resolve_status != 200) {
        w.WriteHeader(resolve_status);
        (void)w.Write("{\"error\":\"invalid playback token\"}");
        return;
      }
      (void)w.Write(
          "{\"key_hex\":\"00112233445566778899aabbccddeeff\",\"storage_url\":\"http://node\",\"storage_token\":\"st\","
          "\"embed_enabled\":true,\"embed_domains\":\"a.test\",\"duration_secs\":120.5,"
          "\"subtitles\":[{\"id\":\"s\",\"lang\":\"en\",\"label\":\"E\",\"vtt_file\":\"s.vtt\"}],"
          "\"audio_tracks\":[{\"id\":\"a\",\"lang\":\"fr\",\"label\":\"F\"}],\"ip_bound\":true}");
    });
    (void)mux.Handle("POST /v1/edge-broker/asset/{id}/public-resolve",
                     [this](http::ResponseWriter& w, http::Request& r) {
                       ++public_resolves;
                       if (r.PathValue("id") == "open") {
                         (void)w.Write("{\"ip_unbound\":true,\"tenant\":\"T\",\"key_hex\":\"k\"}");
                         return;
                       }
                       w.WriteHeader(403);
                       (void)w.Write("{\"error\":\"forbidden\"}");
                     });
    (void)mux.Handle("POST /v1/edge-broker/egress", [this](http::ResponseWriter& w, http::Request& r) {
      noteIdent(r);
      std::lock_guard lk(mu);
      egress_bodies.push_back(*r.ReadAll());
      (void)w.Write("{\"status\":\"ok\"}");
    });
    srv = std::make_unique<http::Server>(mux.AsHandler());
    port = *srv->Listen("127.0.0.1:0");
    (void)srv->Start();
  }
  ~FakeAPI() { (void)srv->Shutdown(std::chrono::seconds(2)); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace

TEST(BrokerClient, ResolveIsCachedPerAsset) {
  FakeAPI api;
  auto t = std::chrono::steady_clock::time_point{};
  BrokerClient c(api.URL(), "vek_x", std::chrono::seconds(300), [&] { return t; });
  auto r = c.Resolve(Context::Background(), "A", "tok1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(api.auth, "Bearer vek_x");
  EXPECT_EQ(r->KeyHex, "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(r->IPBound);
  EXPECT_DOUBLE_EQ(r->DurationSecs, 120.5);
  ASSERT_EQ(r->Subtitles.size(), 1u);
  EXPECT_EQ(r->Subtitles[0].VttFile, "s.vtt");
  ASSERT_EQ(r->AudioTracks.size(), 1u);
  ASSERT_TRUE(c.Resolve(Context::Background(), "A", "tok2"));
  EXPECT_EQ(api.resolves.load(), 1);
  t += std::chrono::seconds(301);
  ASSERT_TRUE(c.Resolve(Context::Background(), "A", "tok2"));
  EXPECT_EQ(api.resolves.load(), 2);

  // Refusals are not cached and carry the broker's status and body.
  api.resolve_status = 403;
  auto bad = c.Resolve(Context::Background(), "B", "tok");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "edge-broker: status 403: {\"error\":\"invalid playback token\"}");
  EXPECT_EQ(bad.error().status(), 403);
  (void)c.Resolve(Context::Background(), "B", "tok");
  EXPECT_EQ(api.resolves.load(), 4);
}

TEST(BrokerClient, PublicResolveCachesNegativeAnswers) {
  FakeAPI api;
  BrokerClient c(api.URL(), "vek_x");
  EXPECT_FALSE(c.PublicResolve(Context::Background(), "closed").Unbound);
  EXPECT_FALSE(c.PublicResolve(Context::Background(), "closed").Unbound);
  EXPECT_EQ(api.public_resolves.load(), 1);
  auto open = c.PublicResolve(Context::Background(), "open");
  EXPECT_TRUE(open.Unbound);
  EXPECT_EQ(open.TenantID, "T");
  // A transport failure is not cached.
  BrokerClient down("http://127.0.0.1:1", "vek_x");
  EXPECT_FALSE(down.PublicResolve(Context::Background(), "x").Unbound);
}

TEST(BrokerClient, EgressIsAggregatedAndFlushedOnClose) {
  FakeAPI api;
  BrokerClient c(api.URL(), "vek_x");
  c.StartEgressFlusher(std::chrono::hours(1));
  c.ReportEgress("T", "A", 100);
  c.ReportEgress("T", "A", 50);
  c.ReportEgress("T", "B", 10);
  c.ReportEgress("T", "C", 0);
  c.Close();
  std::lock_guard lk(api.mu);
  ASSERT_EQ(api.egress_bodies.size(), 1u);
  EXPECT_EQ(api.egress_bodies[0],
            "{\"items\":[{\"tenant_id\":\"T\",\"asset_id\":\"A\",\"bytes\":150},"
            "{\"tenant_id\":\"T\",\"asset_id\":\"B\",\"bytes\":10}]}");
  // Empty tables send nothing.
  c.flushEgress();
  EXPECT_EQ(api.egress_bodies.size(), 1u);
}

// The Edges page shows what the edge says of itself: every request names it.
TEST(BrokerClient, RequestsCarryTheEdgeIdentity) {
  FakeAPI api;
  BrokerClient c(api.URL(), "vek_x");
  auto id = LocalEdgeIdentity("https://edge-7.test");
  EXPECT_FALSE(id.Hostname.empty());
  EXPECT_FALSE(id.Version.empty());
  c.Identify(id);
  ASSERT_TRUE(c.Resolve(Context::Background(), "A", "tok"));
  c.ReportEgress("T", "A", 5);
  c.flushEgress();
  const std::string want = id.Hostname + "|" + id.Version + "|https://edge-7.test";
  std::lock_guard lk(api.mu);
  EXPECT_EQ(api.idents, (std::vector<std::string>{want, want}));
}
