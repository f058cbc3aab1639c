// The API program as a whole: start-up against real PostgreSQL and Redis,
// the fixed routes, console serving, security headers and shutdown. One start
// hands the API the cluster's superuser on purpose, as its runtime URL: the
// API must refuse to boot on a role that bypasses row-level security.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "httpc/httpc.h"
#include "support/testdb.h"
#include "testproc/platform.h"
#include "wire/base64.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_api_api_e2e_test {

using namespace vostrel;

namespace {

struct Api {
  testproc::Process proc;
  int port = 0;
  std::string base;
};

// The API as testproc::Platform starts it, on this port and folder; the
// assertions read the JSON log and public URLs on a fixed edge origin.
std::map<std::string, std::string> base_env(testsupport::TestDB* db, int port, const std::string& dir) {
  auto l = testproc::NewLayout(dir);
  l.api_port = port;
  auto env = testproc::DevSettings(db, testproc::Program::kApi, l);
  env["VOSTREL_EDGE_BASE_URL"] = "http://edge.test:8081/";
  env["VOSTREL_LOG_FORMAT"] = "json";
  return env;
}

std::string tmpdir() {
  auto d = std::filesystem::temp_directory_path() / ("vostrel-api-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

httpc::Response get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpc::Client c;
  httpc::Request r;
  r.url = url;
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  auto resp = c.Do(Context::Background(), r);
  EXPECT_TRUE(resp.has_value()) << url << ": " << (resp ? "" : resp.error().message());
  return resp ? *resp : httpc::Response{};
}
// The status code of a hand-written request (clients refuse to send some).
std::string raw_status(int port, const std::string& req) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  char buf[256] = {0};
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  close(fd);
  std::string s(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return s.size() >= 12 ? s.substr(9, 3) : s;
}
}  // namespace

TEST(ApiProgram, ServesFixedRoutesConsoleAndStopsOnSignal) {
  VOSTREL_TEST_DB(db);
  std::string dir = tmpdir();
  int port = testproc::FreePort();
  auto p = testproc::Process::Start({testproc::BinPath("vostrel-api")}, base_env(db, port, dir), dir + "/api.log",
                                    testproc::Inherit::kNoVostrel);
  ASSERT_TRUE(p.WaitPort(port)) << p.Log();
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto h = get(base + "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(h.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(h.headers.Get("X-Request-ID").size(), 36u);
  EXPECT_EQ(h.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_NE(h.headers.Get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(get(base + "/healthz", {{"X-Request-ID", "abc"}}).headers.Get("X-Request-ID"), "abc");

  auto v = get(base + "/version");
  EXPECT_EQ(v.body, "{\"version\":\"1.0.1\"}\n");

  // Public URLs come from the edge base URL, trailing slashes removed.
  auto sm = get(base + "/sitemap.xml");
  EXPECT_NE(sm.body.find("<loc>http://edge.test:8081/pricing</loc>"), std::string::npos) << sm.body;
  EXPECT_EQ(sm.headers.Get("Content-Type"), "application/xml; charset=utf-8");
  auto pricing = get(base + "/pricing");
  EXPECT_NE(pricing.body.find("<title>Pricing - Vostrel</title>"), std::string::npos);
  EXPECT_NE(pricing.body.find("<link rel=\"canonical\" href=\"http://edge.test:8081/pricing\" />"), std::string::npos);
  EXPECT_EQ(get(base + "/app/settings").status, 200);
  EXPECT_EQ(get(base + "/assets/missing.js").status, 404);
  // The edge origin (plain http) is admitted by the content security policy.
  EXPECT_NE(h.headers.Get("Content-Security-Policy").find("connect-src 'self' https: http://edge.test:8081;"),
            std::string::npos);

  // Unknown API paths are JSON, not the console page.
  auto nope = get(base + "/v1/does-not-exist");
  EXPECT_EQ(nope.status, 404);
  EXPECT_EQ(nope.headers.Get("Content-Type"), "application/json");

  // Headers beyond 1 MiB are refused before any route runs.
  EXPECT_EQ(
      raw_status(port, "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n"),
      "431");

  EXPECT_EQ(p.Stop(), 0) << p.Log();
  auto log = p.Log();
  EXPECT_NE(log.find("\"msg\":\"starting vostrel-api\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"http server shutting down\""), std::string::npos) << log;
}

TEST(ApiProgram, RefusesToStartWithoutSecretsOrOnAPrivilegedRole) {
  VOSTREL_TEST_DB(db);
  std::string dir = tmpdir();
  int port = testproc::FreePort();
  auto env = base_env(db, port, dir);
  env["VOSTREL_JWT_SECRET"] = "short";
  auto p = testproc::Process::Start({testproc::BinPath("vostrel-api")}, env, dir + "/nosecret.log",
                                    testproc::Inherit::kNoVostrel);
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Log().find("missing required secret"), std::string::npos) << p.Log();

  // The administrative role may bypass nothing, but it owns the database:
  // a role with BYPASSRLS is refused unless explicitly allowed. The cluster's
  // superuser stands for such a role here, on purpose: the API must refuse to
  // boot on it.
  auto super = testsupport::SuperuserURL(db->AdminURL());
  if (!super) GTEST_SKIP() << "no superuser URL";
  env = base_env(db, port, dir);
  env["VOSTREL_DATABASE_URL"] = *super;
  auto q = testproc::Process::Start({testproc::BinPath("vostrel-api")}, env, dir + "/super.log",
                                    testproc::Inherit::kNoVostrel);
  EXPECT_EQ(q.Wait(), 1);
  EXPECT_NE(q.Log().find("refusing to boot: db: runtime role is superuser or BYPASSRLS"), std::string::npos) << q.Log();
}

}  // namespace e2e_api_api_e2e_test
