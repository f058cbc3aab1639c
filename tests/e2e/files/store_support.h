#pragma once
// One vostrel-api process per test binary for the file-store routes, with
// tenants, plans and tokens made through the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/auth.h"
#include "httpc/httpc.h"
#include "support/testdb.h"
#include "testproc/testproc.h"
#include "wire/json.h"

namespace store_api_test {

using namespace vostrel;

struct Api {
  testsupport::TestDB* db = nullptr;
  testproc::Process proc;
  std::string base, dir, log_path;
  std::unique_ptr<auth::JWTIssuer> jwt;
  store::Store st;
  std::string play_pub, play_key;
};
Api* api();

struct Resp {
  int status = 0;
  std::string body;
  wire::Json json;
  httpc::Headers headers;
  std::string str(std::string_view key) const;
};
struct Req {
  std::string method = "GET";
  std::string path;
  std::string token;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};
Resp call(const Req& r);

struct Tenant {
  Uuid id;
  std::string owner, member, viewer;  // bearer tokens
};
// caps: the capabilities object; plan: a catalogue plan name to put the tenant on ("" for none).
Tenant newTenant(const std::string& caps = R"({"store":true})", const std::string& plan = "");
// A catalogue plan with these store columns (SQL assignments, e.g. "grab_allowed = true").
std::string newPlan(const std::string& set_sql);
// A raw upload; the new file's id.
std::string upload(const Tenant& t, const std::string& name, const std::string& type, const std::string& bytes);
std::string readLog();

}  // namespace store_api_test

#define STORE_API(var)                                      \
  ::store_api_test::Api* var = ::store_api_test::api();     \
  if (!var) GTEST_SKIP() << "test services not configured"; \
  (void)var
