// The broker client against a fake edge broker on loopback.
#include "edge/broker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "http/mux.h"
#include "http/server.h"
#include "wire/json.h"

using namespace vostrel;
using namespace vostrel::edge;

namespace {

struct FakeAPI {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  int port = 0;
  std::atomic<int> resolves{0}, public_resolves{0};
  std::mutex mu;
  std::vector<std::string> egress_bodies, store_bodies;  // the reports taken
  // The statuses of the next egress posts (then 200); a store egress post
  // fails while store_down.
  std::vector<int> egress_statuses;
  int egress_posts = 0;
  std::function<void()> during_egress;  // runs while an egress post is answered
  bool store_down = false;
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
      std::string body = *r.ReadAll();
      ++egress_posts;
      if (during_egress) during_egress();
      if (!egress_statuses.empty()) {
        int status = egress_statuses.front();
        egress_statuses.erase(egress_statuses.begin());
        if (status != 200) {
          w.WriteHeader(status);
          (void)w.Write("{\"error\":\"no\"}");
          return;
        }
      }
      egress_bodies.push_back(body);
      (void)w.Write("{\"status\":\"ok\"}");
    });
    (void)mux.Handle("POST /v1/edge-broker/store/egress", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lk(mu);
      std::string body = *r.ReadAll();
      if (store_down) {
        w.WriteHeader(502);
        return;
      }
      store_bodies.push_back(body);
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
  EXPECT_EQ(r->key_hex, "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(r->ip_bound);
  EXPECT_DOUBLE_EQ(r->duration_secs, 120.5);
  ASSERT_EQ(r->subtitles.size(), 1u);
  EXPECT_EQ(r->subtitles[0].vtt_file, "s.vtt");
  ASSERT_EQ(r->audio_tracks.size(), 1u);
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
  EXPECT_FALSE(c.PublicResolve(Context::Background(), "closed").unbound);
  EXPECT_FALSE(c.PublicResolve(Context::Background(), "closed").unbound);
  EXPECT_EQ(api.public_resolves.load(), 1);
  auto open = c.PublicResolve(Context::Background(), "open");
  EXPECT_TRUE(open.unbound);
  EXPECT_EQ(open.tenant_id, "T");
  // A transport failure is not cached.
  BrokerClient down("http://127.0.0.1:1", "vek_x");
  EXPECT_FALSE(down.PublicResolve(Context::Background(), "x").unbound);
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
  c.FlushEgress();
  EXPECT_EQ(api.egress_bodies.size(), 1u);
}

// The Edges page shows what the edge says of itself: every request names it.
TEST(BrokerClient, RequestsCarryTheEdgeIdentity) {
  FakeAPI api;
  BrokerClient c(api.URL(), "vek_x");
  auto id = LocalEdgeIdentity("https://edge-7.test");
  EXPECT_FALSE(id.hostname.empty());
  EXPECT_FALSE(id.version.empty());
  c.Identify(id);
  ASSERT_TRUE(c.Resolve(Context::Background(), "A", "tok"));
  c.ReportEgress("T", "A", 5);
  c.FlushEgress();
  const std::string want = id.hostname + "|" + id.version + "|https://edge-7.test";
  std::lock_guard lk(api.mu);
  EXPECT_EQ(api.idents, (std::vector<std::string>{want, want}));
}

// The bytes each (tenant, asset) was reported with, over all bodies taken.
std::map<std::string, int64_t> Taken(const std::vector<std::string>& bodies) {
  std::map<std::string, int64_t> out;
  for (const auto& b : bodies) {
    auto j = wire::Parse(b);
    if (!j || !j->get("items")) continue;
    for (const auto& it : j->get("items")->items())
      out[it.get("tenant_id")->as_string() + "|" + it.get("asset_id")->as_string()] += *it.get("bytes")->as_int();
  }
  return out;
}

// A report the broker could not take waits for the next flush, with what was
// reported meanwhile; one it refused as such is dropped and counted.
TEST(BrokerClient, FailedEgressReportsAreSentAgain) {
  FakeAPI api;
  BrokerClient c(api.URL(), "vek_x");
  c.ReportEgress("T", "A", 100);
  c.ReportEgress("T", "B", 7);
  api.egress_statuses = {503, 429};
  c.FlushEgress();
  c.ReportEgress("T", "A", 50);
  c.FlushEgress();
  c.ReportEgress("T", "C", 1);
  c.FlushEgress();
  {
    std::lock_guard lk(api.mu);
    EXPECT_EQ(api.egress_posts, 3);
    EXPECT_EQ(Taken(api.egress_bodies), (std::map<std::string, int64_t>{{"T|A", 150}, {"T|B", 7}, {"T|C", 1}}));
    api.egress_bodies.clear();
    api.egress_statuses = {400};
  }
  c.ReportEgress("T", "A", 9);
  c.FlushEgress();
  c.FlushEgress();
  EXPECT_TRUE(Taken(api.egress_bodies).empty());
  EXPECT_EQ(c.Dropped().items, 1);
  EXPECT_EQ(c.Dropped().bytes, 9);

  // The broker unreachable: kept, nothing dropped.
  BrokerClient gone("http://127.0.0.1:1", "vek_x");
  gone.ReportEgress("T", "A", 5);
  gone.FlushEgress();
  gone.ReportStoreEgress("F", "NL", "desktop", 500, true);
  gone.FlushEgress();
  EXPECT_EQ(gone.Dropped().items, 0);

  // File-store egress keeps its downloads across a failed post.
  c.ReportStoreEgress("F", "NL", "desktop", 500, true);
  api.store_down = true;
  c.FlushEgress();
  c.ReportStoreEgress("F", "NL", "desktop", 700, false);
  api.store_down = false;
  c.Close();
  std::lock_guard lk(api.mu);
  ASSERT_EQ(api.store_bodies.size(), 1u);
  EXPECT_EQ(api.store_bodies[0],
            "{\"items\":[{\"asset_id\":\"F\",\"bytes\":1200,\"real_download\":true,\"country\":\"NL\","
            "\"device\":\"desktop\",\"downloads\":1}]}");
}

// Each table holds a bounded number of entries while the broker is away;
// what does not fit is dropped and counted. Large tables go in chunks, and
// only the chunks not taken are kept.
TEST(BrokerClient, PendingEgressIsBoundedAndSentInChunks) {
  FakeAPI api;
  BrokerClient c(api.URL(), "vek_x", std::chrono::seconds(300), nullptr, 2);
  c.ReportEgress("T", "A", 10);
  c.ReportEgress("T", "B", 20);
  c.ReportEgress("T", "C", 30);  // a third entry: dropped
  c.ReportEgress("T", "A", 1);   // an entry kept: added
  EXPECT_EQ(c.Dropped().items, 1);
  EXPECT_EQ(c.Dropped().bytes, 30);
  // Reports while a post fails fill the table: the batch given back no longer fits.
  api.egress_statuses = {502};
  api.during_egress = [&] {
    c.ReportEgress("T", "D", 4);
    c.ReportEgress("T", "B", 2);
  };
  c.FlushEgress();
  api.during_egress = nullptr;
  EXPECT_EQ(c.Dropped().items, 2);
  EXPECT_EQ(c.Dropped().bytes, 30 + 11);
  c.FlushEgress();
  EXPECT_EQ(Taken(api.egress_bodies), (std::map<std::string, int64_t>{{"T|B", 22}, {"T|D", 4}}));

  BrokerClient big(api.URL(), "vek_x");
  for (int i = 0; i < 2500; ++i) big.ReportEgress("T", "a" + std::to_string(10000 + i), 1);
  {
    std::lock_guard lk(api.mu);
    api.egress_bodies.clear();
    api.egress_posts = 0;
    api.egress_statuses = {200, 503};
  }
  big.FlushEgress();
  EXPECT_EQ(api.egress_posts, 2);  // the rest waits once one chunk fails
  EXPECT_EQ(Taken(api.egress_bodies).size(), 1000u);
  big.FlushEgress();
  EXPECT_EQ(api.egress_posts, 4);
  EXPECT_EQ(Taken(api.egress_bodies).size(), 2500u);
  EXPECT_EQ(big.Dropped().items, 0);
}
