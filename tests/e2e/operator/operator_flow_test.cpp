// The operator's day through the real programs: sign-in with two-factor,
// provisioning a tenant whose owner signs in and uploads at once, a takedown
// that stops playback and its revert that brings it back, and every step in
// the platform audit log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "auth/auth.h"
#include "support/timing.h"
#include "testproc/apiproc.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_operator_operator_flow_test {

using namespace vostrel;
using testproc::OperatorSession;
using wire::Json;

namespace {
std::string tmpdir(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vostrel-opflow-" + std::to_string(getpid()) + "-" + name))
      .string();
}

std::string clip() {
  std::string path = tmpdir("clip.mp4");
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -f lavfi -i "
      "sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
      path + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A code is taken once: each use below takes a later step.
std::string code(const std::string& secret, int step_offset = 0) {
  return auth::TOTPCode(secret, std::time(nullptr) / 30 + step_offset);
}
}  // namespace

TEST(OperatorFlow, TwoFactorProvisionUploadTakedownRestoreAllAudited) {
  auto db = testsupport::Shared();
  if (!db) GTEST_SKIP() << db.error().message();
  std::string bytes = clip();
  if (bytes.empty()) GTEST_SKIP() << "ffmpeg could not make a clip";
  testproc::ApiProc api(*db, tmpdir("api"), {{"VOSTREL_ACCESS_TOKEN_TTL", "15m"}});
  ASSERT_TRUE(api.up()) << api.log();

  // 1. The operator switches two-factor on; from then on sign-in needs the code.
  std::string email = testproc::UniqueEmail("flow"), pw = "operator flow password";
  ASSERT_TRUE(testproc::CreateOperator(*db, email, pw));
  auto first = OperatorSession::SignIn(api, email, pw);
  ASSERT_TRUE(first.ok()) << first.login.body;
  auto enrol = first.call("POST", "/v1/platform/me/totp/enroll");
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  std::string secret = enrol.str("secret");
  ASSERT_EQ(
      first.call("POST", "/v1/platform/me/totp/confirm", Json::Object({{"code", code(secret, -1)}}).Dump()).status,
      200);
  auto no_code = api.call("POST", "/v1/platform/auth/login",
                          Json::Object({{"email", email}, {"password", pw}, {"code", ""}}).Dump());
  ASSERT_EQ(no_code.status, 401);
  EXPECT_EQ(no_code.err(), "totp_required");
  auto op = OperatorSession::SignIn(api, email, pw, code(secret));
  ASSERT_TRUE(op.ok()) << op.login.body;

  // 2. A new tenant with its owner; video on through its capabilities.
  std::string slug = "flow-" + std::to_string(getpid());
  std::string owner = testproc::UniqueEmail("owner");
  auto made = op.call("POST", "/v1/platform/tenants",
                      Json::Object({{"name", "Flow Films"}, {"slug", slug}, {"owner_email", owner}}).Dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string tenant = made.str("tenant_id");
  ASSERT_EQ(
      op.call("PUT", "/v1/platform/tenants/" + tenant + "/capabilities", R"({"store":true,"stream":true})").status,
      200);

  // 3. The owner signs in with the temporary password and uploads.
  auto login =
      api.call("POST", "/v1/auth/login",
               Json::Object({{"tenant_slug", slug}, {"email", owner}, {"password", made.str("temp_password")}}).Dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string token = login.str("access_token");
  ASSERT_EQ(testproc::TusUpload(api, token, bytes, testproc::TusMetadata({{"filename", "flow.mp4"}})), 201);
  std::string asset;
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(60));
  while (asset.empty() && std::chrono::steady_clock::now() < until) {
    auto lib = api.call("GET", "/v1/library?active=0", "", {{"Authorization", "Bearer " + token}});
    const Json* items = lib.json.get("items");
    if (items && !items->items().empty()) {
      std::string id = items->items()[0].get("id")->as_string();
      auto d = api.call("GET", "/v1/assets/" + id, "", {{"Authorization", "Bearer " + token}});
      if (d.str("status") == "ready") asset = id;
    }
    if (asset.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(asset.empty()) << api.log();
  auto play = [&] {
    return api.call("POST", "/v1/assets/" + asset + "/playback", "", {{"Authorization", "Bearer " + token}});
  };
  ASSERT_EQ(play().status, 200) << play().body;

  // 4. The operator takes the asset down: playback is refused.
  auto takedown = op.call(
      "POST", "/v1/platform/dmca",
      Json::Object({{"tenant_id", tenant}, {"asset_id", asset}, {"complainant", "Rights Ltd"}, {"reason", "notice 42"}})
          .Dump());
  ASSERT_EQ(takedown.status, 201) << takedown.body;
  auto refused = play();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.err(), "asset is disabled");

  // 5. Restored: playback works again.
  ASSERT_EQ(op.call("POST", "/v1/platform/dmca/" + takedown.str("id") + "/revert").status, 200);
  EXPECT_EQ(play().status, 200);

  // 6. Every operator step is in the platform audit log, with its target.
  auto own = op.call("GET", "/v1/platform/audit/own?limit=500");
  ASSERT_EQ(own.status, 200);
  std::string op_id;
  if (auto rows =
          (*db)->Pool()->Query(Context::Background(), "SELECT id FROM platform_admins WHERE email = '" + email + "'");
      rows && rows->Next())
    op_id = std::string(rows->Text(0));
  ASSERT_FALSE(op_id.empty());
  std::map<std::string, std::string> seen;  // action -> target, for this operator
  int logins = 0;
  for (const auto& e : own.json.get("events")->items()) {
    if (!e.get("admin_id") || e.get("admin_id")->as_string() != op_id) continue;
    seen[e.get("action")->as_string()] = e.get("target")->as_string();
    logins += e.get("action")->as_string() == "platform.login";
  }
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(seen["platform.totp_enabled"], op_id);
  EXPECT_EQ(seen["platform.tenant.create"], tenant);
  EXPECT_EQ(seen["platform.tenant.capabilities"], tenant);
  EXPECT_EQ(seen["platform.dmca.takedown"], takedown.str("id"));
  EXPECT_EQ(seen["platform.dmca.revert"], takedown.str("id"));
  // The owner's sign-in is in the tenant trail the operator reads.
  auto tenant_events = op.call("GET", "/v1/platform/audit?tenant=" + tenant + "&action=auth.login");
  EXPECT_EQ(tenant_events.json.get("events")->items().size(), 1u) << tenant_events.body;
}

}  // namespace e2e_operator_operator_flow_test
