#pragma once
// The account API suites' fixture: one vostrel-api process per test process
// on the test database (started by testproc::ApiProc), tenants and users made
// through the store, access tokens minted with the server's secret.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/uuid.h"
#include "httpc/httpc.h"
#include "support/testdb.h"
#include "testproc/apiproc.h"
#include "wire/json.h"

namespace accounts_test {

using namespace vostrel;

inline constexpr const char* kJWTSecret = testproc::kJWTSecret;

struct Api {
  testsupport::TestDB* db = nullptr;
  std::unique_ptr<testproc::ApiProc> proc;
  std::string base;
  std::unique_ptr<auth::JWTIssuer> jwt;
  store::Store st;
};

// The shared server, started on first use; nullptr when the test services
// are not configured (the caller skips).
Api* api();

struct Resp {
  int status = 0;
  std::string body;
  wire::Json json;
  httpc::Headers headers;
  // The member's text ("" when absent or not a string).
  std::string str(std::string_view key) const;
  bool has(std::string_view key) const { return json.get(key) != nullptr; }
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::string token;  // bearer credential; empty: none
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
Resp call(const Call& c);
inline Resp get(const std::string& path, const std::string& token) { return call({"GET", path, token, "", {}}); }
inline Resp post(const std::string& path, const std::string& token, const std::string& body = "") {
  return call({"POST", path, token, body, {}});
}

struct User {
  Uuid id;
  std::string email, password, role, token;
};
struct Tenant {
  Uuid id;
  std::string slug;
  User owner;
};

// A tenant with its owner; caps is the capabilities object.
Tenant newTenant(const std::string& caps = "{}");
User addUser(const Tenant& t, const std::string& role, const std::string& password = "password-1");
std::string tokenFor(const Tenant& t, const User& u);

// Sign-in through the route; each call comes from an address of its own
// (X-Forwarded-For from loopback), so the per-address limit never bites.
Resp login(const std::string& email, const std::string& password, const std::string& code = "");
Resp refresh(const std::string& refresh_token);

// The current code of a two-factor secret.
std::string totpNow(const std::string& secret, int step_offset = 0);

// The names of a JSON object's members in order.
std::vector<std::string> keys(const wire::Json& obj);

}  // namespace accounts_test

#define ACCOUNTS_API(var)                                   \
  ::accounts_test::Api* var = ::accounts_test::api();       \
  if (!var) GTEST_SKIP() << "test services not configured"; \
  (void)var
