// The storage-node health poller, and its HTTP probe against a real storage
// node and misbehaving servers.
#include "storage/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/factory.h"
#include "storagerouter/fixture.h"
#include "support/timing.h"
#include "testproc/tinyserver.h"

namespace vostrel {
namespace {
using namespace routingtest;

Uuid NodeID(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", i);
  return *Uuid::Parse(buf);
}

storage::PollNode Plain(const std::string& kind, const std::string& url, Uuid id = Uuid::New()) {
  storage::PollNode n;
  n.id = id;
  n.kind = kind;
  n.url = url;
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
  EXPECT_TRUE(h.healthy);
  EXPECT_GT(h.disk_total, 0);
  EXPECT_GT(h.disk_free, 0);
  EXPECT_LE(h.disk_used, h.disk_total);
  // Without the client certificate the node refuses the handshake.
  auto nocert = Agent(node_->URL());
  nocert.client_key.clear();
  EXPECT_FALSE(probe(ctx, nocert).healthy);
  // Another CA than the node's: the server is not trusted.
  auto other = *mtls::GenerateCA();
  auto wrong_ca = Agent(node_->URL());
  wrong_ca.ca_cert = other.cert;
  EXPECT_FALSE(probe(ctx, wrong_ca).healthy);
  // A key that does not pair with the certificate: no client, unhealthy.
  auto bad_pair = Agent(node_->URL());
  bad_pair.client_key = certs_.ca.key;
  EXPECT_FALSE(probe(ctx, bad_pair).healthy);
  // Kinds other than agent, and agents without a URL, ask nothing.
  for (auto n : {Plain("s3", "https://127.0.0.1:1"), Plain("local", ""), Plain("agent", "")}) {
    auto r = probe(ctx, n);
    EXPECT_TRUE(r.healthy) << n.kind;
    EXPECT_EQ(r.disk_total + r.disk_used + r.disk_free, 0) << n.kind;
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
  parent.parent = true;
  auto dir = std::filesystem::temp_directory_path() / ("vostrel-parent-probe-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  storage::BackendConfig local;
  local.backend = "local";
  local.local_root = dir.string();
  auto h = storage::ParentAwareProbe(remote, local, std::chrono::seconds(5))(ctx, parent);
  EXPECT_TRUE(h.healthy);
  EXPECT_GT(h.disk_total, 0);
  EXPECT_GT(h.disk_free, 0);
  EXPECT_EQ(remote_calls, 0);
  local.local_root = (dir / "missing").string();
  EXPECT_FALSE(storage::ParentAwareProbe(remote, local, std::chrono::seconds(5))(ctx, parent).healthy);

  storage::BackendConfig s3;
  s3.backend = "s3";
  auto hs = storage::ParentAwareProbe(remote, s3, std::chrono::seconds(5))(ctx, parent);
  EXPECT_TRUE(hs.healthy);
  EXPECT_EQ(hs.disk_total, 0);

  // An agent primary is asked for its own health answer.
  storage::BackendConfig agent;
  agent.backend = "agent";
  agent.agent = {node_->URL(), certs_.client.cert, certs_.client.key, certs_.ca.cert};
  auto ha = storage::ParentAwareProbe(remote, agent, std::chrono::seconds(5))(ctx, parent);
  EXPECT_TRUE(ha.healthy);
  EXPECT_GT(ha.disk_total, 0);

  // Every other node goes to the node probe.
  EXPECT_FALSE(storage::ParentAwareProbe(remote, local, std::chrono::seconds(5))(ctx, Agent(node_->URL())).healthy);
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
    EXPECT_EQ(h.healthy, c.healthy) << c.answer;
    EXPECT_EQ(h.disk_total, c.total) << c.answer;
    EXPECT_EQ(target, "/healthz");
  }
  // A node that never finishes its answer is given up after the time-out.
  testproc::TinyServer slow([](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
  });
  auto quick = storage::HTTPProbe(std::chrono::milliseconds(500));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(quick(Context::Background(), Agent(slow.base())).healthy);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(Health, PollerProbesInOrderAndIgnoresUpdateErrors) {
  std::vector<std::string> calls;
  std::mutex mu;
  bool fail_list = false;
  storage::HealthPoller p{
      [&](const Context&) -> Result<std::vector<storage::PollNode>> {
        if (fail_list) return Fail("list failed");
        return std::vector<storage::PollNode>{Plain("agent", "", NodeID(1)), Plain("s3", "", NodeID(2))};
      },
      [&](const Context&, const storage::PollNode& n) {
        std::lock_guard lk(mu);
        calls.push_back("probe " + n.kind);
        return storage::NodeHealth{n.kind == "s3", 0, 0, 0};
      },
      [&](const Context&, const Uuid& id, const storage::NodeHealth& h) -> Status {
        std::lock_guard lk(mu);
        calls.push_back("update " + id.String().substr(35) + (h.healthy ? " up" : " down"));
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
  storage::HealthPoller counting{[&](const Context&) -> Result<std::vector<storage::PollNode>> {
                                   {
                                     std::lock_guard lk(at_mu);
                                     at.push_back(std::chrono::steady_clock::now());
                                   }
                                   ++passes;
                                   return std::vector<storage::PollNode>{};
                                 },
                                 p.probe, p.update};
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
