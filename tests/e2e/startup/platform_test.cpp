// testproc::Platform: the programs come up the way scripts/dev starts them,
// each with the database URLs an installed host gives it and nothing of the
// test run's own environment; a platform's programs end with it.
#include "testproc/platform.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/testdb.h"

namespace e2e_platform_test {

using namespace vostrel;
using testproc::Program;

// The environment a running process was started with.
std::map<std::string, std::string> environOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    std::string kv = all.substr(at, end - at);
    if (auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

TEST(TestPlatform, EachProgramGetsTheRolesOfAnInstalledHostAndNoneOfTheTestRunsSettings) {
  VOSTREL_TEST_DB(db);
  testproc::Platform p(db, {.name = "roles"});
  ASSERT_TRUE(p.up()) << p.error();
  // The test run's own URLs name the shared database, not this process's.
  const char* run_app = std::getenv("VOSTREL_DATABASE_URL");
  const char* run_admin = std::getenv("VOSTREL_ADMIN_DATABASE_URL");
  ASSERT_TRUE(run_admin && *run_admin) << "scripts/test exports the administrative URL";

  struct Case {
    Program program;
    bool admin;  // the installed host's unit loads admin.env
  };
  for (const Case& c : {Case{Program::kApi, false}, Case{Program::kWorker, false}, Case{Program::kEdge, false},
                        Case{Program::kLive, true}}) {
    SCOPED_TRACE(testproc::ProgramName(c.program));
    auto env = environOf(p.proc(c.program).pid());
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env["VOSTREL_DATABASE_URL"], db->AppURL());
    EXPECT_EQ(env["VOSTREL_REDIS_URL"], db->RedisURL());
    if (c.admin) EXPECT_EQ(env["VOSTREL_ADMIN_DATABASE_URL"], db->AdminURL());
    else EXPECT_EQ(env.count("VOSTREL_ADMIN_DATABASE_URL"), 0u) << env["VOSTREL_ADMIN_DATABASE_URL"];
    for (const auto& [k, v] : env) {
      if (k.rfind("VOSTREL_", 0) != 0) continue;
      EXPECT_NE(v, run_admin) << k;
      if (run_app) {
        EXPECT_NE(v, run_app) << k;
      }
      EXPECT_EQ(k.rfind("VOSTREL_TEST_", 0), std::string::npos) << k;
    }
    // Every program's files stay under the platform's folder.
    EXPECT_EQ(env["VOSTREL_STORAGE_LOCAL_ROOT"], p.storage_root());
    EXPECT_EQ(env["TMPDIR"].rfind(p.dir() + "/", 0), 0u) << env["TMPDIR"];
  }
  // The edge and the console point at each other as scripts/dev sets them.
  auto api_env = environOf(p.proc(Program::kApi).pid());
  EXPECT_EQ(api_env["VOSTREL_EDGE_BASE_URL"], p.edge_url());
  EXPECT_EQ(api_env["VOSTREL_APP_BASE_URL"], p.api_url());
  EXPECT_EQ(p.api().call("GET", "/healthz").status, 200);

  // An API started alone (ApiProc) gets the same settings and roles.
  testproc::ApiProc alone(db, p.dir() + "/alone");
  ASSERT_TRUE(alone.up()) << alone.log();
  auto alone_env = environOf(alone.proc().pid());
  EXPECT_EQ(alone_env["VOSTREL_DATABASE_URL"], db->AppURL());
  EXPECT_EQ(alone_env.count("VOSTREL_ADMIN_DATABASE_URL"), 0u);
  for (const auto& [k, v] : alone_env) {
    if (k.rfind("VOSTREL_", 0) == 0) {
      EXPECT_NE(v, run_admin) << k;
    }
  }
}

TEST(TestPlatform, TwoPlatformsOfOneProcessShareNoPortOrFolderAndStopWithTheirOwner) {
  VOSTREL_TEST_DB(db);
  auto one = std::make_unique<testproc::Platform>(
      db, testproc::PlatformOptions{.programs = {Program::kApi, Program::kEdge}, .name = "one"});
  testproc::Platform two(db, {.programs = {Program::kApi, Program::kEdge}, .name = "two"});
  ASSERT_TRUE(one->up()) << one->error();
  ASSERT_TRUE(two.up()) << two.error();
  EXPECT_NE(one->api_port(), two.api_port());
  EXPECT_NE(one->edge_port(), two.edge_port());
  EXPECT_NE(one->dir(), two.dir());

  pid_t api = one->proc(Program::kApi).pid(), edge = one->proc(Program::kEdge).pid();
  int port = one->api_port();
  one.reset();
  // Reaped: no process of that id is left (a zombie would still answer kill 0).
  EXPECT_NE(::kill(api, 0), 0);
  EXPECT_NE(::kill(edge, 0), 0);
  EXPECT_FALSE(testproc::WaitAddress("127.0.0.1", port, std::chrono::milliseconds(200)));
  EXPECT_EQ(two.api().call("GET", "/healthz").status, 200);
}

}  // namespace e2e_platform_test
