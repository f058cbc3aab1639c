#pragma once
// Databases for tests. Each test process (one CTest test) gets one database of its own, cloned
// from a template migrated once per migrations tree (the template's name
// carries a hash of the tree), plus a Redis database number of its own.
// URLs come from VOSTREL_DATABASE_URL, VOSTREL_ADMIN_DATABASE_URL and
// VOSTREL_REDIS_URL (scripts/services writes them); tests skip without them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/pool.h"
#include "store/store.h"

namespace vostrel::testsupport {

// The reason to skip rather than fail.
inline constexpr ErrorKind kSkip{"test services not configured"};

struct Env {
  std::string app_url;    // runtime role vostrel_app
  std::string admin_url;  // vostrel_admin: owner, CREATEDB
  std::string redis_url;
};
// kSkip when a variable is missing.
Result<Env> GetEnv();

// url with its database (the path) replaced.
std::string WithDatabase(std::string_view url, std::string_view dbname);
// redis url with its database number replaced.
std::string WithRedisDB(std::string_view url, int n);
// The Redis URL with a channel prefix for publish/subscribe.
std::string WithChannelPrefix(std::string_view url, std::string_view prefix);
// A Redis database number of the calling process's own, 1..199, handed out by
// INCR on database 0 of the server at redis_url (200..255 stay free for tests
// that pick a fixed one).
Result<int> TakeRedisDB(std::string_view redis_url);

class TestDB {
 public:
  const std::string& Name() const { return name_; }
  const std::string& AppURL() const { return app_url_; }
  const std::string& AdminURL() const { return admin_url_; }
  const std::string& RedisURL() const { return redis_url_; }
  int RedisDB() const { return redis_db_; }
  // Connected as vostrel_app.
  const std::shared_ptr<db::Pool>& Pool() const { return pool_; }
  // A store on Pool() with a fixed test key for secret columns.
  store::Store Store() const;
  // Runs statements as the administrative role (DDL, grants, fixtures).
  Status Admin(const std::string& sql) const;
  // A member of the tenant with the role (no password that signs in), for
  // tokens minted by the test: the API checks that a token's member exists.
  Result<Uuid> AddMember(const Uuid& tenant, const std::string& role) const;
  // An active operator (no password that signs in), for operator tokens
  // minted by the test: the operator guard checks that the operator exists.
  Result<Uuid> AddOperator() const;

 private:
  friend Result<TestDB*> Shared();
  std::string name_, app_url_, admin_url_, redis_url_;
  int redis_db_ = 0;
  std::shared_ptr<db::Pool> pool_;
};

// The process's database, made on first use and dropped at exit.
Result<TestDB*> Shared();

// An empty database (not migrated) of its own, dropped on destruction.
class ScratchDB {
 public:
  static Result<std::unique_ptr<ScratchDB>> Create();
  ~ScratchDB();
  const std::string& Name() const { return name_; }
  const std::string& AdminURL() const { return admin_url_; }
  const std::string& AppURL() const { return app_url_; }

 private:
  std::string name_, admin_url_, app_url_, server_admin_url_;
};

// The cluster's superuser at url's host and database, when the services
// folder (VOSTREL_TEST_TMP, as scripts/test sets it) holds its password.
std::optional<std::string> SuperuserURL(std::string_view url);

// Drops a database (terminating its sessions) through the admin URL.
Status DropDatabase(const std::string& name);

inline constexpr const char* kTestSecretKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

}  // namespace vostrel::testsupport

// In a test body: binds `var` to the TestDB*, skipping when services are
// not configured and failing when they are but do not work.
#define VOSTREL_TEST_DB(var)                                                                                    \
  auto var##_result = ::vostrel::testsupport::Shared();                                                         \
  if (!var##_result) {                                                                                          \
    if (var##_result.error().is(::vostrel::testsupport::kSkip)) GTEST_SKIP() << var##_result.error().message(); \
    FAIL() << var##_result.error().message();                                                                   \
  }                                                                                                             \
  ::vostrel::testsupport::TestDB* var = *var##_result
