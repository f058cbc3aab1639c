// Every operator route of the running program refuses what is not a live
// operator session: no credentials, a tenant's token (as bearer or in the
// operator cookie), an expired operator token, a suspended operator. The
// table is the program's own route list, so routes added later are covered.
#include <cstdio>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "e2e/operator/platform_fixture.h"
#include "support/timing.h"

using namespace vostrel;
using platformtest::PlatformAPI;

namespace {
// The program's operator routes as registered ("POST /v1/platform/x/{id}").
std::vector<std::pair<std::string, std::string>> routePatterns() {
  std::vector<std::pair<std::string, std::string>> out;
  FILE* p = ::popen((testproc::BinPath("vostrel-api") + " routes").c_str(), "r");
  if (!p) return out;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    auto sp = s.find(' ');
    if (sp == std::string::npos) continue;
    std::string path = s.substr(sp + 1);
    if (path.rfind("/v1/platform/", 0) == 0) out.emplace_back(s.substr(0, sp), path);
  }
  ::pclose(p);
  return out;
}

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
  auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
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

// A write whose path names nothing that exists answers 404, never 200. Every
// write route with a path value is listed, so a new one has to be placed here.
TEST_F(OperatorGuard, WritesNamingNothingAnswer404) {
  const std::string id = Uuid::New().String();
  struct Case {
    std::string route;  // as registered
    std::string body;
  } cases[] = {
      {"POST /v1/platform/domains/{id}/status", R"({"status":"active"})"},
      {"PATCH /v1/platform/notifications/{id}", R"({"severity":"info","audience":"all","title":"t","body":"b"})"},
      {"DELETE /v1/platform/notifications/{id}", ""},
      {"PATCH /v1/platform/changelogs/{id}", R"({"version":"1.0","title":"t","body":"b"})"},
      {"DELETE /v1/platform/changelogs/{id}", ""},
      {"PATCH /v1/platform/about-sections/{id}", R"({"title":"About"})"},
      {"PATCH /v1/platform/about-sections/{id}/active", R"({"active":true})"},
      {"DELETE /v1/platform/about-sections/{id}", ""},
      {"POST /v1/platform/storage/migrations/{id}/cancel", ""},
      {"PUT /v1/platform/tenants/{id}/capabilities", R"({"live":true})"},
      {"PUT /v1/platform/tenants/{id}/allowed-codecs", R"({"codecs":[]})"},
      {"PUT /v1/platform/tenants/{id}/allowed-profiles", R"({"profile_ids":[]})"},
      {"PUT /v1/platform/tenants/{id}/default-profile", R"({"profile_id":""})"},
      {"POST /v1/platform/tenants/{id}/status", R"({"status":"suspended"})"},
      {"PUT /v1/platform/tenants/{id}/plan", R"({"plan":"custom"})"},
      {"POST /v1/platform/dmca/{id}/revert", ""},
      {"POST /v1/platform/dmca/reports/{id}/dismiss", ""},
      {"DELETE /v1/platform/plans/{name}", ""},
      {"PUT /v1/platform/plans/{name}/store-limits", R"({"over_cap_mode":"block"})"},
      {"POST /v1/platform/workers/{id}/status", R"({"status":"disabled"})"},
      {"DELETE /v1/platform/workers/{id}", ""},
      {"POST /v1/platform/edges/{id}/status", R"({"status":"disabled"})"},
      {"DELETE /v1/platform/edges/{id}", ""},
      {"PATCH /v1/platform/profiles/{id}", R"({"name":"Keep","kind":"passthrough"})"},
      {"DELETE /v1/platform/profiles/{id}", ""},
      {"POST /v1/platform/users/{id}/action", R"({"action":"suspend"})"},
      {"POST /v1/platform/users/{id}/login-as", ""},
      {"POST /v1/platform/users/{id}/reset-totp", ""},
      {"POST /v1/platform/storage/nodes/{id}/accept-writes", R"({"accept":true})"},
      {"PUT /v1/platform/storage/nodes/{id}/serve-mode", R"({"serve_mode":"proxy"})"},
      {"PUT /v1/platform/storage/nodes/{id}/role", R"({"role":"combo"})"},
      {"DELETE /v1/platform/storage/nodes/{id}", ""},
      {"POST /v1/platform/payments/requests/{id}/decide", R"({"action":"reject"})"},
  };
  // Writes with a path value that are not a lookup of one row: a reply to a
  // tenant's thread, a pin (clearing an absent one is a no-op), a verification
  // mail that needs SMTP first.
  const std::set<std::string> other = {"POST /v1/platform/support/{tenantID}",
                                       "PUT /v1/platform/tenants/{id}/storage-pin",
                                       "POST /v1/platform/users/{id}/resend-verification"};
  std::set<std::string> listed, registered;
  for (const auto& c : cases) listed.insert(c.route);
  for (const auto& [method, path] : routePatterns()) {
    std::string route = method + " " + path;
    registered.insert(route);
    if (method != "GET" && path.find('{') != std::string::npos) {
      EXPECT_TRUE(listed.count(route) || other.count(route)) << "not covered: " << route;
    }
  }
  // The mux's own 404 for an unknown route would pass below.
  for (const auto& c : cases) EXPECT_TRUE(registered.count(c.route)) << "not registered: " << c.route;
  for (const auto& c : cases) {
    auto sp = c.route.find(' ');
    std::string path = c.route.substr(sp + 1);
    path = path.substr(0, path.find('{')) + (c.route.find("{name}") != std::string::npos ? "no-such-plan" : id) +
           path.substr(path.find('}') + 1);
    auto r = op_->call(c.route.substr(0, sp), path, c.body);
    EXPECT_EQ(r.status, 404) << c.route << " " << r.body;
  }
  // A name no plan can have (a NUL, bytes that are not UTF-8) once made the
  // count fail with 500.
  for (const char* name : {"%00", "a%00b", "%FF"}) {
    auto del = op_->call("DELETE", std::string("/v1/platform/plans/") + name);
    EXPECT_EQ(del.status, 404) << name << " " << del.body;
    auto limits =
        op_->call("PUT", std::string("/v1/platform/plans/") + name + "/store-limits", R"({"over_cap_mode":"block"})");
    EXPECT_EQ(limits.status, 404) << name << " " << limits.body;
  }
}
