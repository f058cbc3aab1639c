/*
 * Lets end-to-end tests send real HTTP requests to one API process and prepare the rows and tokens
 * those requests need. A test runs APIMISC_SETUP first, which binds the database, starts or reuses
 * the process and builds a Fixture. Fixture writes tenants, users and operators past the HTTP
 * layer and hands back signed tokens; these go into Api::Do, whose answer comes back as a Reply.
 * Nothing here removes rows afterwards, so a test that compares whole lists has to clear the table
 * or filter by its own ids.
 */
#pragma once
// A vostrel-api process (testproc::ApiProc) shared by the tests of one binary, with tenants,
// users and tokens made straight through the store and the JWT issuer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "auth/auth.h"
#include "db/pool.h"
#include "httpc/httpc.h"
#include "store/store.h"
#include "support/testdb.h"
#include "testproc/apiproc.h"

namespace vostrel::apitest {

using json = nlohmann::json;

// Fixture signs tokens with this, so it must be the secret the API process verifies with;
// otherwise every request with a token would be refused.
inline const char* kJWT = testproc::kJWTSecret;
inline const char* kAppBase = "https://app.vostrel.test:8443/console/";

// Keeps the answer both parsed and as raw bytes, so a test can check single fields or the exact
// text with its final line feed. Status 0 means that no answer arrived.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
  httpc::Headers headers;
  // Gives "" when the body is not an object or has no "error" key, so it can be called on any
  // reply. An "error" that is not a string throws.
  std::string error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : "";
  }
};

class Api {
 public:
  // Only the first call uses db: the process stays bound to that database, while each Fixture uses
  // the one it is given. Both must therefore be the same database.
  static Api& Get(testsupport::TestDB* db) {
    static std::unique_ptr<Api> api;
    if (!api) api.reset(new Api(db));
    return *api;
  }

  const std::string& base() const { return base_; }
  const std::string& log() const { return log_; }
  bool up() const { return up_; }

  // An empty token sends no Authorization header, which is how the 401 checks are made. The body
  // goes out as given, so malformed JSON can be sent here, while Post can only send what
  // json::dump produces.
  Reply Do(const std::string& method, const std::string& path, const std::string& token = "",
           const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) const {
    httpc::Client c;
    httpc::Request r;
    r.method = method;
    r.url = base_ + path;
    r.body = body;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    Reply out;
    auto resp = c.Do(Context::Background(), r);
    // A transport error marks the test as failed but does not stop it; the caller goes on with
    // status 0 and a null body.
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
      return out;
    }
    out.status = resp->status;
    out.raw = resp->body;
    out.headers = resp->headers;
    // With exceptions switched off, text that is not JSON gives a discarded value instead of
    // throwing, and error() then returns "".
    out.body = json::parse(resp->body, nullptr, false);
    return out;
  }
  Reply Get(const std::string& path, const std::string& token = "") const { return Do("GET", path, token); }
  Reply Post(const std::string& path, const std::string& token, const json& body) const {
    return Do("POST", path, token, body.dump());
  }

 private:
  // The process id in the directory name keeps test binaries that run at the same time apart.
  explicit Api(testsupport::TestDB* db)
      : proc_(db, (std::filesystem::temp_directory_path() / ("vostrel-apimisc-" + std::to_string(getpid()))).string(),
              {{"VOSTREL_EDGE_BASE_URL", "http://edge.vostrel.test:8081/"}, {"VOSTREL_APP_BASE_URL", kAppBase}}) {
    up_ = proc_.up();
    // The log is copied only when the start failed, for the message of the ASSERT in
    // APIMISC_SETUP.
    if (!up_) log_ = proc_.log();
    base_ = proc_.base();
  }
  testproc::ApiProc proc_;
  std::string base_, log_;
  bool up_ = false;
};

struct Principal {
  Uuid tenant, user;
  std::string token, email, name;
};

class Fixture {
 public:
  explicit Fixture(testsupport::TestDB* db) : db_(db), store_(db->Store()), jwt_(kJWT, std::chrono::minutes(30)) {}

  // The random tail lets several tests create tenants with the same name. After a failed insert
  // the test is marked as failed and gets an empty Uuid.
  Uuid Tenant(const std::string& name) {
    auto t = store_.queries.CreateTenant(Context::Background(), {name, "t-" + Uuid::New().String().substr(0, 12)});
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
    return t ? t->id : Uuid{};
  }
  // Inserts the user in a transaction of its tenant, then signs a token for the new id. The lambda
  // fills p.user, so the token can only be issued after the transaction. No login takes place; the
  // role in the token is the one stored in the row.
  Principal User(const Uuid& tenant, const std::string& role) {
    Principal p;
    p.tenant = tenant;
    p.email = role + "-" + Uuid::New().String().substr(0, 8) + "@example.com";
    p.name = "User " + role;
    auto st = store_.WithTenantTx(Context::Background(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto u, q.CreateUser(Context::Background(), {tenant, p.email, "x", p.name, role, true}));
      p.user = u.id;
      return Ok();
    });
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    p.token = *jwt_.Issue(p.user, tenant, role);
    return p;
  }
  // An operator row and its token (the operator audit log refers to the row).
  std::string Operator(Uuid& id) {
    // The id is chosen here and not by the database, because the email, the token and the caller's
    // audit queries all need it.
    id = Uuid::New();
    auto st = db_->Admin("INSERT INTO platform_admins (id, email, password_hash) VALUES ('" + id.String() + "', 'op-" +
                         id.String() + "@example.com', 'x')");
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
    return *jwt_.IssuePlatform(id);
  }
  // First column of the first row, "" when none.
  std::string Scalar(const std::string& sql) {
    auto rows = db_->Pool()->Query(Context::Background(), sql);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().message());
    // A NULL value, an empty result and a failed query all give "", so a test that expects ""
    // cannot tell them apart.
    if (!rows || !rows->Next() || rows->Null(0)) return "";
    return std::string(rows->Text(0));
  }
  // ASSERT leaves only this function: the calling test is marked as failed but carries on with its
  // next line.
  void Admin(const std::string& sql) {
    auto st = db_->Admin(sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << (st ? "" : st.error().message());
  }
  store::Store& Store() { return store_; }

 private:
  // Borrowed, not owned; the database object must outlive the fixture.
  testsupport::TestDB* db_;
  store::Store store_;
  auth::JWTIssuer jwt_;
};

}  // namespace vostrel::apitest

// Binds db, api and fx; skips without services.
#define APIMISC_SETUP()                         \
  VOSTREL_TEST_DB(db);                          \
  auto& api = ::vostrel::apitest::Api::Get(db); \
  ASSERT_TRUE(api.up()) << api.log();           \
  ::vostrel::apitest::Fixture fx(db)
