// The API program under attack shapes found by a review of a running
// platform: each request is the one that showed the fault.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testproc/apiproc.h"

using namespace vostrel;
using testproc::ApiProc;

namespace {

std::string Dir(const std::string& name) {
  auto d = std::filesystem::temp_directory_path() / ("vostrel-hardening-" + name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

std::string Nest(std::string_view open, int n, std::string_view inner = "", std::string_view close = "") {
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  s += inner;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// Deeply nested JSON once overflowed a handler's 256 KiB stack and killed the
// program: it is refused with 400, and the program keeps answering.
TEST(Hardening, DeeplyNestedBodiesAreRefusedAndTheProgramLives) {
  VOSTREL_TEST_DB(db);
  auto dir = Dir("deep");
  ApiProc api(db, dir);
  ASSERT_TRUE(api.up()) << api.log();
  auto tenant = testproc::NewTenant(db);
  ASSERT_TRUE(tenant);
  testproc::HeaderList member = {{"Authorization", "Bearer " + tenant->member}};
  struct Case {
    std::string path, body;
    testproc::HeaderList headers;
    int want;  // beacons are answered 204 whatever they hold
  };
  std::vector<Case> cases = {
      {"/v1/auth/login", std::string(412, '['), {}, 400},
      {"/v1/auth/login", Nest("[", 30000, "", "]"), {}, 400},
      {"/v1/data/beacon", Nest("{\"a\":", 373, "1", "}"), member, 204},
      {"/v1/data/beacon", std::string(16000, '['), member, 204},
  };
  for (const auto& c : cases) {
    auto r = api.call("POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.want) << c.path << " " << c.body.size() << ": " << r.body;
    ASSERT_TRUE(api.proc().Running()) << api.log();
  }
  EXPECT_EQ(api.call("GET", "/healthz").status, 200);
  // A well-formed sign-in still gets its ordinary answer.
  auto login = api.call("POST", "/v1/auth/login", R"({"email":"nobody@example.com","password":"x"})");
  EXPECT_EQ(login.status, 401) << login.body;
  std::filesystem::remove_all(dir);
}

}  // namespace
