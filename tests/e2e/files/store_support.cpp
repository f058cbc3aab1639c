/*
 * Runs one vostrel-api process against the shared test database and lets the store suites drive it
 * over real HTTP. The first api() call starts the server, and later calls return the same handle,
 * or null if setup was skipped or failed. Plans and tenants are written straight to the database,
 * with tokens signed by the secret the server was given, while uploads go through the HTTP route
 * as the tenant's member. The helpers use api() without a null check, so a test must make sure of
 * it first.
 */
#include "store_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "store/queries.h"
#include "store/store.h"
#include "testproc/platform.h"
#include "wire/base64.h"

namespace store_api_test {

namespace {
constexpr const char* kJWTSecret = "store-api-0123456789abcdef0123456789abcd";
std::string shortID() { return Uuid::New().String().substr(0, 8); }
}  // namespace

// A failed setup is final: the flag is spent and later calls return null without another try.
Api* api() {
  static std::once_flag once;
  static std::unique_ptr<Api> the;
  std::call_once(once, [] {
    auto db = testsupport::Shared();
    if (!db) {
      if (!db.error().is(testsupport::kSkip)) ADD_FAILURE() << db.error().message();
      return;
    }
    auto a = std::make_unique<Api>();
    a->db = *db;
    a->st = a->db->Store();
    // The process id keeps test processes running at once out of each other's directory.
    a->dir = (std::filesystem::temp_directory_path() / ("vostrel-store-api-" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(a->dir);
    // The API as testproc::Platform starts it; the assertions read its JSON log at debug level.
    auto l = testproc::NewLayout(a->dir);
    a->play_key = l.playback_key;
    a->play_pub = l.playback_public;
    int port = l.api_port;
    a->log_path = a->dir + "/api.log";
    auto env = testproc::DevSettings(a->db, testproc::Program::kApi, l);
    // The server must check tokens with the secret that signs them below, or each call would be
    // unauthorized.
    env["VOSTREL_JWT_SECRET"] = kJWTSecret;
    env["VOSTREL_LOG_FORMAT"] = "json";
    env["VOSTREL_LOG_LEVEL"] = "debug";
    a->proc =
        testproc::Process::Start({testproc::BinPath("vostrel-api")}, env, a->log_path, testproc::Inherit::kNoVostrel);
    if (!a->proc.WaitPort(port)) {
      ADD_FAILURE() << "vostrel-api did not start: " << a->proc.Log();
      return;
    }
    a->base = "http://127.0.0.1:" + std::to_string(port);
    a->jwt = std::make_unique<auth::JWTIssuer>(kJWTSecret, std::chrono::minutes(15));
    // Published last, so no caller sees a half-started server.
    the = std::move(a);
  });
  return the.get();
}

std::string Resp::str(std::string_view key) const {
  const auto* v = json.get(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

Resp call(const Req& c) {
  httpc::Client client;
  httpc::Request r;
  r.method = c.method;
  r.url = api()->base + c.path;
  r.body = c.body;
  if (!c.token.empty()) r.headers.Set("Authorization", "Bearer " + c.token);
  if (!c.body.empty()) r.headers.Set("Content-Type", "application/json");
  // The caller's headers go last, so they replace the defaults set above.
  for (const auto& [k, v] : c.headers) r.headers.Set(k, v);
  auto resp = client.Do(Context::Background(), r);
  Resp out;
  if (!resp) {
    ADD_FAILURE() << c.method << " " << c.path << ": " << resp.error().message();
    return out;
  }
  out.status = resp->status;
  out.body = resp->body;
  out.headers = resp->headers;
  // A body that is not JSON, such as a page or a file, leaves json at its default.
  if (auto j = wire::Parse(out.body)) out.json = *j;
  return out;
}

std::string newPlan(const std::string& set_sql) {
  std::string name = "store-" + shortID();
  auto st = api()->db->Admin("INSERT INTO plan_catalog (name, label) VALUES ('" + name + "', 'Store test')");
  EXPECT_TRUE(st) << st.error().message();
  if (!set_sql.empty()) {
    auto up = api()->db->Admin("UPDATE plan_catalog SET " + set_sql + " WHERE name = '" + name + "'");
    EXPECT_TRUE(up) << up.error().message();
  }
  return name;
}

Tenant newTenant(const std::string& caps, const std::string& plan) {
  Api* a = api();
  auto ctx = Context::Background();
  Tenant t;
  std::string slug = "store-" + shortID();
  auto row = a->st.queries.CreateTenant(ctx, {"Tenant " + slug, slug});
  EXPECT_TRUE(row);
  t.id = row->id;
  EXPECT_TRUE(a->st.queries.SetTenantCapabilities(ctx, {t.id, store::RawJSON{caps}}));
  if (!plan.empty()) {
    EXPECT_TRUE(a->st.queries.UpsertTenantPlan(ctx, {t.id, plan, 0, 0, 0}));
  }
  auto tok = [&](const std::string& role) {
    // Each role gets a new member of its own.
    return a->jwt->Issue(a->db->AddMember(t.id, role).value(), t.id, role).value();
  };
  t.owner = tok("owner");
  t.member = tok("member");
  t.viewer = tok("viewer");
  return t;
}

std::string upload(const Tenant& t, const std::string& name, const std::string& type, const std::string& bytes) {
  // The name goes into the URL as it is, so callers must percent-encode it.
  auto r = call({"POST", "/v1/store/files?filename=" + name, t.member, bytes, {{"Content-Type", type}}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.str("asset_id");
}

std::string readLog() {
  std::ifstream in(api()->log_path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace store_api_test
