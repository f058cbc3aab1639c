// Node placement (the choice and its database inputs) and the health poller
// with its HTTP probe against a real storage node and misbehaving servers.
#include "placement/placement.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fixture.h"
#include "storage/factory.h"
#include "storage/placement.h"
#include "support/timing.h"
#include "testproc/tinyserver.h"

namespace vostrel {
namespace {
using namespace routingtest;
using storage::StorageNodeView;

Uuid U(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return *Uuid::Parse(buf);
}

TEST(ChooseNode, Strategies) {
  constexpr uint64_t GB = 1000ull * 1000 * 1000;
  std::vector<StorageNodeView> two = {{U(1), true, true, 100 * GB, ""}, {U(2), true, true, 200 * GB, ""}};
  EXPECT_EQ(storage::ChooseNode(two, "least_full", std::nullopt, nullptr), U(2));
  EXPECT_EQ(storage::ChooseNode(two, "", std::nullopt, nullptr), U(2));
  EXPECT_EQ(storage::ChooseNode(two, "ROUND_ROBIN", std::nullopt, nullptr), U(2));  // case-sensitive: least-full
  EXPECT_EQ(storage::ChooseNode(two, "first_available", std::nullopt, nullptr), U(1));
  std::vector<StorageNodeView> equal = {{U(1), true, true, 5, ""}, {U(2), true, true, 5, ""}};
  EXPECT_EQ(storage::ChooseNode(equal, "least_full", std::nullopt, nullptr), U(1));
  // Free space compares unsigned: the top bit set is a lot of space, not a negative number.
  std::vector<StorageNodeView> big = {{U(1), true, true, 10, ""}, {U(2), true, true, 1ull << 63, ""}};
  EXPECT_EQ(storage::ChooseNode(big, "least_full", std::nullopt, nullptr), U(2));

  // Only healthy nodes that accept writes count; none of them: nothing.
  std::vector<StorageNodeView> mixed = {
      {U(1), false, true, 900, ""}, {U(2), true, false, 800, ""}, {U(3), true, true, 10, ""}};
  EXPECT_EQ(storage::ChooseNode(mixed, "least_full", std::nullopt, nullptr), U(3));
  EXPECT_EQ(storage::ChooseNode(mixed, "least_full", U(1), nullptr), U(3));  // pinned to an unhealthy node
  EXPECT_FALSE(storage::ChooseNode({mixed[0], mixed[1]}, "least_full", std::nullopt, nullptr));
  EXPECT_FALSE(storage::ChooseNode({}, "first_available", std::nullopt, nullptr));

  std::vector<StorageNodeView> three = {
      {U(1), true, true, 1, ""}, {U(2), true, true, 2, ""}, {U(3), true, true, 3, ""}};
  for (auto strat : {"least_full", "round_robin", "first_available"})
    EXPECT_EQ(storage::ChooseNode(three, strat, U(2), nullptr), U(2)) << strat;
  storage::PlacementState st;
  std::vector<Uuid> got;
  for (int i = 0; i < 4; ++i) got.push_back(*storage::ChooseNode(three, "round_robin", std::nullopt, &st));
  EXPECT_EQ(got, (std::vector<Uuid>{U(1), U(2), U(3), U(1)}));
  EXPECT_EQ(storage::ChooseNode(three, "round_robin", std::nullopt, nullptr), U(1));
}

class Placement : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testsupport::Shared();
    if (!r) {
      if (r.error().is(testsupport::kSkip)) GTEST_SKIP() << r.error().message();
      FAIL() << r.error().message();
    }
    db_ = *r;
    st_ = db_->Store();
    // Each test places among its own nodes only.
    // Assets and live streams force row-level security: unpoint them tenant by tenant.
    auto st = db_->Admin(
        "BEGIN; DO $$ DECLARE t uuid; BEGIN FOR t IN SELECT id FROM tenants LOOP "
        "PERFORM set_config('app.current_tenant', t::text, true); "
        "UPDATE assets SET storage_node_id = NULL; UPDATE live_streams SET storage_node_id = NULL; "
        "END LOOP; END $$; DELETE FROM tenant_storage_pin; DELETE FROM storage_nodes; "
        "DELETE FROM platform_settings WHERE key = 'storage_placement_strategy'; COMMIT");
    ASSERT_TRUE(st) << st.error().message();
    tenant_ = Uuid::New();
    ASSERT_TRUE(db_->Admin("INSERT INTO tenants (id, name, slug) VALUES ('" + tenant_.String() + "', 'p', 'p-" +
                           tenant_.String() + "')"));
  }
  // grants: the node has a public URL and a read-token key, so remote workers
  // and edges can be granted scoped access (what new videos need).
  Uuid Node(const std::string& label, const std::string& role, bool healthy, int64_t free, bool writes = true,
            bool grants = true) {
    store::CreateStorageNodeParams p;
    p.label = label;
    p.kind = "agent";
    p.role = role;
    if (grants) p.read_token_key = "k";
    auto n = st_.Queries.CreateStorageNode(Context::Background(), p);
    EXPECT_TRUE(n) << n.error().message();
    if (grants) {
      EXPECT_TRUE(st_.Queries.SetStorageNodePublicURL(Context::Background(), {n->id, "https://" + label + ".test"}));
    }
    EXPECT_TRUE(st_.Queries.UpdateStorageNodeHealth(Context::Background(), {n->id, healthy, free * 2, free, free}));
    EXPECT_TRUE(st_.Queries.SetStorageNodeAcceptWrites(Context::Background(), {n->id, writes}));
    return n->id;
  }
  void Strategy(const std::string& s) {
    ASSERT_TRUE(st_.Queries.SetSetting(Context::Background(), {"storage_placement_strategy", s}));
  }
  void Pin(const Uuid& node) { ASSERT_TRUE(st_.Queries.SetTenantPin(Context::Background(), {tenant_, node})); }
  std::optional<Uuid> Choose(placement::Assigner& a, const std::string& role) {
    return a.ChooseFor(Context::Background(), st_.Queries, role, tenant_);
  }

  testsupport::TestDB* db_ = nullptr;
  store::Store st_;
  Uuid tenant_;
};

TEST_F(Placement, StrategyPinAndOrderComeFromTheDatabase) {
  placement::Assigner a;
  EXPECT_FALSE(Choose(a, "stream"));  // no nodes at all
  auto b = Node("b", "combo", true, 100), c = Node("c", "combo", true, 100);
  auto d = Node("d", "combo", false, 900);
  EXPECT_EQ(Choose(a, "stream"), b);    // equal free space: the label that sorts first
  auto big = Node("a", "", true, 200);  // no role given: "combo", which matches every request
  EXPECT_EQ(Choose(a, "stream"), big);
  Strategy("first_available");
  EXPECT_EQ(Choose(a, "stream"), big);
  Strategy("round_robin");
  std::vector<std::optional<Uuid>> got;
  // One counter for every role and tenant.
  for (auto role : {"stream", "store", "stream", ""}) got.push_back(Choose(a, role));
  EXPECT_EQ(got, (std::vector<std::optional<Uuid>>{big, b, c, big}));
  Strategy("Round_Robin");
  EXPECT_EQ(Choose(a, "stream"), big);  // least-full
  Pin(c);
  for (auto s : {"least_full", "round_robin", "first_available"}) {
    Strategy(s);
    EXPECT_EQ(Choose(a, "stream"), c) << s;
  }
  Pin(d);  // unhealthy: the strategy decides
  Strategy("least_full");
  EXPECT_EQ(Choose(a, "stream"), big);
  // Negative stored free space reads as none.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET disk_free = -5"));
  EXPECT_EQ(Choose(a, "stream"), big);  // all equal at 0: the first by label
}

TEST_F(Placement, RolesPreferMatchingNodesAndFallBackToAll) {
  placement::Assigner a;
  auto stream = Node("s1", "stream", true, 500);
  EXPECT_EQ(Choose(a, "store"), stream);  // no store or combo node: the fallback over all
  auto combo = Node("s2", "combo", true, 10);
  EXPECT_EQ(Choose(a, "store"), combo);
  EXPECT_EQ(Choose(a, "stream"), stream);
  auto store_sick = Node("s3", "store", false, 900);
  (void)store_sick;
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET role = 'stream' WHERE id = '" + combo.String() + "'"));
  // The only store node is unhealthy: all nodes, where a pin of another role is honoured.
  Pin(combo);
  EXPECT_EQ(Choose(a, "store"), combo);
  ASSERT_TRUE(st_.Queries.DeleteTenantPin(Context::Background(), tenant_));
  EXPECT_EQ(Choose(a, "store"), stream);
  // A node that refuses writes is never chosen, whatever its health.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET accept_writes = false"));
  EXPECT_FALSE(Choose(a, "stream"));
  // A node remote workers cannot be granted takes files, never videos.
  auto plain = Node("s4", "combo", true, 100, true, false);
  EXPECT_EQ(Choose(a, "store"), plain);
  EXPECT_FALSE(Choose(a, "stream"));
  Pin(plain);
  EXPECT_FALSE(Choose(a, "stream"));
}

TEST_F(Placement, TheParentNodeMeansThePrimaryBackendAndObeysParentWrites) {
  placement::Assigner a;
  auto parent = Node("__parent__", "combo", true, 900);
  auto remote = Node("r", "combo", true, 100);
  // Chosen by the strategy, the parent answers "no node": the object goes to
  // the primary backend, where the ingest's own parent-writes check applies.
  EXPECT_FALSE(Choose(a, "stream"));
  bool allowed = false;
  int asked = 0;
  a.SetParentWrites([&](const Context&) {
    ++asked;
    return allowed;
  });
  EXPECT_EQ(Choose(a, "stream"), remote);
  EXPECT_EQ(asked, 1);
  Pin(parent);
  EXPECT_EQ(Choose(a, "stream"), remote);  // the pin cannot override the switch
  allowed = true;
  EXPECT_FALSE(Choose(a, "stream"));
  // Only the exact label is the parent.
  auto other = Node("__Parent__", "combo", true, 5000);
  ASSERT_TRUE(st_.Queries.DeleteTenantPin(Context::Background(), tenant_));
  EXPECT_EQ(Choose(a, "stream"), other);
  // The parent alone with writes off: nowhere to place.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET accept_writes = false WHERE label <> '__parent__'"));
  allowed = false;
  EXPECT_FALSE(Choose(a, "stream"));
}

// ---- health polling ----

storage::PollNode Plain(const std::string& kind, const std::string& url, Uuid id = Uuid::New()) {
  storage::PollNode n;
  n.ID = id;
  n.Kind = kind;
  n.URL = url;
  return n;
}

class Health : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = MakeCerts();
    node_ = new StoreNode;
    ASSERT_TRUE(node_->Start(certs_, "h1")) << node_->proc.Log();
  }
  static void TearDownTestSuite() {
    node_->proc.Stop();
    delete node_;
    std::filesystem::remove_all(certs_.dir);
  }
  static storage::PollNode Agent(const std::string& url) {
    return {Uuid::New(), "agent", url, certs_.client.cert, certs_.client.key, certs_.ca.cert};
  }
  static inline Certs certs_;
  static inline StoreNode* node_ = nullptr;
};

TEST_F(Health, ProbeReadsTheNodesDiskFigures) {
  auto probe = storage::HTTPProbe(std::chrono::seconds(5));
  auto ctx = Context::Background();
  auto h = probe(ctx, Agent(node_->URL() + "//"));
  EXPECT_TRUE(h.Healthy);
  EXPECT_GT(h.DiskTotal, 0);
  EXPECT_GT(h.DiskFree, 0);
  EXPECT_LE(h.DiskUsed, h.DiskTotal);
  // Without the client certificate the node refuses the handshake.
  auto nocert = Agent(node_->URL());
  nocert.ClientKey.clear();
  EXPECT_FALSE(probe(ctx, nocert).Healthy);
  // Another CA than the node's: the server is not trusted.
  auto other = *mtls::GenerateCA();
  auto wrong_ca = Agent(node_->URL());
  wrong_ca.CACert = other.cert;
  EXPECT_FALSE(probe(ctx, wrong_ca).Healthy);
  // A key that does not pair with the certificate: no client, unhealthy.
  auto bad_pair = Agent(node_->URL());
  bad_pair.ClientKey = certs_.ca.key;
  EXPECT_FALSE(probe(ctx, bad_pair).Healthy);
  // Kinds other than agent, and agents without a URL, ask nothing.
  for (auto n : {Plain("s3", "https://127.0.0.1:1"), Plain("local", ""), Plain("agent", "")}) {
    auto r = probe(ctx, n);
    EXPECT_TRUE(r.Healthy) << n.Kind;
    EXPECT_EQ(r.DiskTotal + r.DiskUsed + r.DiskFree, 0) << n.Kind;
  }
}

TEST_F(Health, TheParentReportsThePrimaryBackendInsteadOfBeingProbed) {
  auto ctx = Context::Background();
  int remote_calls = 0;
  storage::HealthProbe remote = [&](const Context&, const storage::PollNode&) {
    ++remote_calls;
    return storage::NodeHealth{false, 0, 0, 0};
  };
  // The parent's record points at the API's own URL without certificates; a
  // node probe of it could only fail.
  auto parent = Agent("https://127.0.0.1:1");
  parent.Parent = true;
  auto dir = std::filesystem::temp_directory_path() / ("vostrel-parent-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  storage::BackendConfig local;
  local.Backend = "local";
  local.LocalRoot = dir.string();
  auto h = storage::ParentAwareProbe(remote, local, std::chrono::seconds(5))(ctx, parent);
  EXPECT_TRUE(h.Healthy);
  EXPECT_GT(h.DiskTotal, 0);
  EXPECT_GT(h.DiskFree, 0);
  EXPECT_EQ(remote_calls, 0);
  local.LocalRoot = (dir / "missing").string();
  EXPECT_FALSE(storage::ParentAwareProbe(remote, local, std::chrono::seconds(5))(ctx, parent).Healthy);

  storage::BackendConfig s3;
  s3.Backend = "s3";
  auto hs = storage::ParentAwareProbe(remote, s3, std::chrono::seconds(5))(ctx, parent);
  EXPECT_TRUE(hs.Healthy);
  EXPECT_EQ(hs.DiskTotal, 0);

  // An agent primary is asked for its own health answer.
  storage::BackendConfig agent;
  agent.Backend = "agent";
  agent.Agent = {node_->URL(), certs_.client.cert, certs_.client.key, certs_.ca.cert};
  auto ha = storage::ParentAwareProbe(remote, agent, std::chrono::seconds(5))(ctx, parent);
  EXPECT_TRUE(ha.Healthy);
  EXPECT_GT(ha.DiskTotal, 0);

  // Every other node goes to the node probe.
  EXPECT_FALSE(storage::ParentAwareProbe(remote, local, std::chrono::seconds(5))(ctx, Agent(node_->URL())).Healthy);
  EXPECT_EQ(remote_calls, 1);
  std::filesystem::remove_all(dir);
}

TEST_F(Health, BadAnswersAndSlowNodesAreUnhealthy) {
  struct Case {
    std::string answer;
    bool healthy;
    int64_t total;
  } cases[] = {
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 26\r\n\r\n{\"disk_total\":1,\"ok\":true}", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot json!", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"disk_total\":\"big\"}", false, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}", true, 0},  // missing figures read as 0
      {"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"disk_total\":42}", true, 42},
  };
  auto probe = storage::HTTPProbe(std::chrono::seconds(5));
  for (auto& c : cases) {
    std::string target;
    testproc::TinyServer srv([&](const std::string& t, const std::string&) {
      target = t;
      return c.answer;
    });
    auto h = probe(Context::Background(), Agent(srv.base() + "/"));
    EXPECT_EQ(h.Healthy, c.healthy) << c.answer;
    EXPECT_EQ(h.DiskTotal, c.total) << c.answer;
    EXPECT_EQ(target, "/healthz");
  }
  // A node that never finishes its answer is given up after the time-out.
  testproc::TinyServer slow([](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  auto quick = storage::HTTPProbe(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick(Context::Background(), Agent(slow.base())).Healthy);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Health, PollerProbesInOrderAndIgnoresUpdateErrors) {
  std::vector<std::string> calls;
  std::mutex mu;
  bool fail_list = false;
  storage::Poller p{[&](const Context&) -> Result<std::vector<storage::PollNode>> {
                      if (fail_list) return Fail("list failed");
                      return std::vector<storage::PollNode>{Plain("agent", "", U(1)), Plain("s3", "", U(2))};
                    },
                    [&](const Context&, const storage::PollNode& n) {
                      std::lock_guard lk(mu);
                      calls.push_back("probe " + n.Kind);
                      return storage::NodeHealth{n.Kind == "s3", 0, 0, 0};
                    },
                    [&](const Context&, const Uuid& id, const storage::NodeHealth& h) -> Status {
                      std::lock_guard lk(mu);
                      calls.push_back("update " + id.String().substr(35) + (h.Healthy ? " up" : " down"));
                      return Fail("update failed");
                    }};
  EXPECT_EQ(p.PollOnce(Context::Background()), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"probe agent", "update 1 down", "probe s3", "update 2 up"}));
  fail_list = true;
  calls.clear();
  EXPECT_EQ(p.PollOnce(Context::Background()), 0);
  EXPECT_TRUE(calls.empty());

  // Run: a pass at once, then one per tick, until the context ends.
  fail_list = false;
  std::atomic<int> passes{0};
  std::mutex at_mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  storage::Poller counting{[&](const Context&) -> Result<std::vector<storage::PollNode>> {
                             {
                               std::lock_guard lk(at_mu);
                               at.push_back(std::chrono::steady_clock::now());
                             }
                             ++passes;
                             return std::vector<storage::PollNode>{};
                           },
                           p.Probe, p.Update};
  auto [ctx, cancel] = Context::Background().WithCancel();
  const auto started = std::chrono::steady_clock::now();
  std::thread th([&, ctx = ctx] { counting.Run(ctx, std::chrono::milliseconds(200)); });
  for (auto until = started + testsupport::Scaled(std::chrono::seconds(10));
       passes.load() < 3 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  th.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(std::chrono::milliseconds(150)));
  // Pass i comes no sooner than tick i (late ticks collapse, none come early).
  std::lock_guard lk(at_mu);
  ASSERT_GE(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i)
    EXPECT_GE(at[i] - started, std::chrono::milliseconds(200 * i - 10)) << "pass " << i;
}

}  // namespace
}  // namespace vostrel
