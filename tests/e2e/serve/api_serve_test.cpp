// The API program around its HTTP server: a listener that dies under it ends
// the process with status 1 (so its service manager restarts it), and the
// storage-node health poller it starts keeps the node rows current.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mtls/mtls.h"
#include "support/testdb.h"
#include "testproc/platform.h"
#include "wire/base64.h"

using namespace vostrel;

namespace {

std::string TmpDir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("vostrel-api-serve-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

// The API as testproc::Platform starts it, on this port and folder; the
// assertions read the JSON log.
std::map<std::string, std::string> Env(testsupport::TestDB* db, int port, const std::string& dir) {
  auto l = testproc::NewLayout(dir);
  l.api_port = port;
  auto env = testproc::DevSettings(db, testproc::Program::kApi, l);
  env["VOSTREL_LOG_FORMAT"] = "json";
  return env;
}

TEST(ApiServe, ADeadListenerEndsTheProgramWithStatus1) {
  VOSTREL_TEST_DB(db);
  auto dir = TmpDir("listener");
  int port = testproc::FreePort();
  auto p = testproc::Process::Start({testproc::BinPath("vostrel-api")}, Env(db, port, dir), dir + "/api.log",
                                    testproc::Inherit::kNoVostrel);
  ASSERT_TRUE(p.WaitPort(port)) << p.Log();
  ASSERT_TRUE(testproc::ShutdownListener(p.pid(), port)) << "no listening socket on the port";
  auto t0 = std::chrono::steady_clock::now();
  int st = p.Wait();
  EXPECT_EQ(st, 1) << p.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  auto log = p.Log();
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"http server stopped\",\"err\":\"http: accept: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("\"level\":\"ERROR\",\"msg\":\"server exited with error\""), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(ApiServe, HealthPollerRecordsEachNodeAtStart) {
  VOSTREL_TEST_DB(db);
  auto dir = TmpDir("health");
  auto ca = *mtls::GenerateCA();
  auto srv = *mtls::IssueServerCert(ca.cert, ca.key, {"127.0.0.1"});
  auto cli = *mtls::IssueClientCert(ca.cert, ca.key, "api-serve-test");
  WriteFile(dir + "/ca.pem", ca.cert);
  WriteFile(dir + "/server.pem", srv.cert);
  WriteFile(dir + "/server.key", srv.key);
  int node_port = testproc::FreePort();
  auto node = testproc::Process::Start({testproc::BinPath("vostrel-store")},
                                       {{"VOSTREL_STORE_ADDR", "127.0.0.1:" + std::to_string(node_port)},
                                        {"VOSTREL_STORE_ROOT", dir + "/node-data"},
                                        {"VOSTREL_STORE_CERT", dir + "/server.pem"},
                                        {"VOSTREL_STORE_KEY", dir + "/server.key"},
                                        {"VOSTREL_STORE_CA", dir + "/ca.pem"}},
                                       dir + "/node.log");
  ASSERT_TRUE(node.WaitPort(node_port)) << node.Log();

  auto st = db->Store();
  auto ctx = Context::Background();
  ASSERT_TRUE(db->Admin("DELETE FROM storage_nodes"));  // this binary's database has no assets
  auto mk = [&](const std::string& label, const std::string& kind, const std::string& url) {
    store::CreateStorageNodeParams p;
    p.label = label;
    p.kind = kind;
    p.url = url;
    p.client_cert = cli.cert;
    p.client_key = cli.key;
    p.ca_cert = ca.cert;
    auto n = st.queries.CreateStorageNode(ctx, p);
    EXPECT_TRUE(n) << n.error().message();
    return n->id;
  };
  auto up = mk("up", "agent", "https://127.0.0.1:" + std::to_string(node_port) + "/");
  auto down = mk("down", "agent", "https://127.0.0.1:" + std::to_string(testproc::FreePort()));
  auto s3 = mk("s3", "s3", "");
  ASSERT_TRUE(db->Admin("UPDATE storage_nodes SET healthy = true, disk_total = 7 WHERE id = '" + down.String() + "'"));

  int port = testproc::FreePort();
  auto api = testproc::Process::Start({testproc::BinPath("vostrel-api")}, Env(db, port, dir), dir + "/api.log",
                                      testproc::Inherit::kNoVostrel);
  ASSERT_TRUE(api.WaitPort(port)) << api.Log();
  // The first pass runs at start: every row gets its probe's answer. The
  // parent's own row is made after that pass and waits for the next one.
  bool polled = false;
  for (int i = 0; i < 100 && !polled; ++i) {
    auto rows = st.queries.ListStorageNodes(ctx);
    ASSERT_TRUE(rows);
    polled = true;
    for (auto& r : *rows)
      if (r.id == up || r.id == down || r.id == s3) polled = polled && r.last_health_at.has_value();
    if (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(polled) << api.Log();
  auto u = *st.queries.GetStorageNode(ctx, up);
  EXPECT_TRUE(u.healthy);
  EXPECT_GT(u.disk_total, 0);
  EXPECT_GT(u.disk_free, 0);
  EXPECT_EQ(u.disk_total >= u.disk_used, true);
  auto d = *st.queries.GetStorageNode(ctx, down);
  EXPECT_FALSE(d.healthy);
  EXPECT_EQ(d.disk_total, 0);
  auto s = *st.queries.GetStorageNode(ctx, s3);
  EXPECT_TRUE(s.healthy);
  EXPECT_EQ(s.disk_total, 0);
  // Interrupt: the poller stops with the root context and the program ends cleanly.
  EXPECT_EQ(api.Stop(), 0) << api.Log();
  EXPECT_EQ(node.Stop(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
