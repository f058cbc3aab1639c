// Every operator route of the running program refuses what is not a live
// operator session: no credentials, a tenant's token (as bearer or in the
// operator cookie), an expired operator token, a suspended operator. The
// table is the program's own route list, so routes added later are covered.
#include <cstdio>
#include <thread>

#include "e2e/operator/platform_fixture.h"
#include "auth/auth.h"

using namespace vostrel;
using platformtest::PlatformAPI;

namespace {
std::vector<std::pair<std::string, std::string>> operatorRoutes() {
  std::vector<std::pair<std::string, std::string>> out;
  FILE* p = ::popen((testproc::BinPath("vostrel-api") + " routes").c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    auto sp = s.find(' ');
    if (sp == std::string::npos) continue;
    std::string method = s.substr(0, sp), path = s.substr(sp + 1);
    if (path.rfind("/v1/platform/", 0) != 0 || path.rfind("/v1/platform/auth/", 0) == 0) continue;
    // Path values become a well-formed id: the guard must answer before any lookup.
    std::string filled;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '{') {
        i = path.find('}', i);
        filled += Uuid::New().String();
      } else {
        filled += path[i];
      }
    }
    out.emplace_back(method, filled);
  }
  ::pclose(p);
  return out;
}
}  // namespace

class OperatorGuard : public PlatformAPI {
 protected:
  static void SetUpTestSuite() { StartAPI(); }
};

TEST_F(OperatorGuard, EveryOperatorRouteRefusesWhatIsNotALiveOperator) {
  auto routes = operatorRoutes();
  ASSERT_GT(routes.size(), 60u) << "the program's route list";

  auto t = testproc::NewTenant(db_);
  ASSERT_TRUE(t);
  std::string op_id = platformtest::One(db_, "SELECT id FROM platform_admins WHERE email = '" + op_email_ + "'");
  auth::JWTIssuer past(testproc::kJWTSecret, -std::chrono::minutes(1));
  auto expired = past.IssuePlatform(*Uuid::Parse(op_id));
  ASSERT_TRUE(expired);

  struct Credential {
    const char* what;
    testproc::HeaderList headers;
    const char* err;
  } refused[] = {
      {"none", {}, "missing platform credentials"},
      {"tenant bearer", {{"Authorization", "Bearer " + t->member}}, "invalid platform token"},
      {"tenant token in the operator cookie", {{"Cookie", "vl_platform=" + t->member}}, "invalid platform token"},
      {"expired operator token", {{"Authorization", "Bearer " + *expired}}, "invalid platform token"},
  };
  for (const auto& [method, path] : routes)
    for (const auto& c : refused) {
      auto r = api_->call(method, path, "{}", c.headers);
      EXPECT_EQ(r.status, 401) << c.what << ": " << method << " " << path << " " << r.body;
      EXPECT_EQ(r.err(), c.err) << c.what << ": " << method << " " << path;
    }

  // A suspended operator's live token stops working within the status cache's few seconds.
  std::string email = testproc::UniqueEmail("susp");
  ASSERT_TRUE(testproc::CreateOperator(db_, email, "suspend me please"));
  auto s = testproc::OperatorSession::SignIn(*api_, email, "suspend me please");
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.call("GET", "/v1/platform/me/totp").status, 200);
  ASSERT_TRUE(db_->Admin("UPDATE platform_admins SET status = 'suspended' WHERE email = '" + email + "'"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 200;
  while (std::chrono::steady_clock::now() < deadline) {
    status = s.call("GET", "/v1/platform/me/totp").status;
    if (status == 401) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(status, 401) << "a suspended operator keeps access";
  for (const auto& [method, path] : routes) {
    auto r = s.call(method, path, "{}");
    EXPECT_EQ(r.status, 401) << method << " " << path << " " << r.body;
    EXPECT_EQ(r.err(), "operator not active") << method << " " << path;
  }
  // A deleted operator likewise.
  ASSERT_TRUE(db_->Admin("DELETE FROM platform_admins WHERE email = '" + email + "'"));
  EXPECT_EQ(s.call("GET", "/v1/platform/me/totp").status, 401);
  // The suite's own operator still passes.
  EXPECT_EQ(op_->call("GET", "/v1/platform/me/totp").status, 200);
}
