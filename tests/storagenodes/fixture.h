#pragma once
// Storage nodes through the real API program: one API started per test
// binary with a known base URL, and an operator signed in for each test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/queries.h"
#include "store/store.h"
#include "testproc/apiproc.h"

namespace vostrel::nodestest {
using testproc::OperatorSession;
using testproc::Reply;
namespace fs = std::filesystem;

inline std::string tmpdir(const std::string& name) {
  return (fs::temp_directory_path() / ("vostrel-nodes-" + std::to_string(getpid()) + "-" + name)).string();
}

inline std::string J(std::initializer_list<std::pair<std::string, wire::Json>> kv) { return wire::Json::Object(kv).Dump(); }

inline std::string readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The node view of that label in the listing (null when absent).
inline wire::Json nodeNamed(const OperatorSession& s, const std::string& label) {
  auto r = s.call("GET", "/v1/platform/storage/nodes");
  for (auto& n : r.json.items()) {
    const wire::Json* l = n.get("label");
    if (l && l->as_string() == label) return n;
  }
  return {};
}

inline std::string str(const wire::Json& j, std::string_view k) {
  const wire::Json* v = j.get(k);
  return v && v->is_string() ? v->as_string() : std::string();
}

inline int64_t count(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(Context::Background(), sql);
  if (!rows || !rows->Next()) return -1;
  return std::stoll(std::string(rows->Text(0)));
}

class StorageNodesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testsupport::Shared();
    if (!db) GTEST_SKIP() << db.error().message();
    db_ = *db;
    int port = testproc::FreePort();
    base_url_ = "http://127.0.0.1:" + std::to_string(port);
    api_ = new testproc::ApiProc(db_, tmpdir("api"),
                                 {{"VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                  {"VOSTREL_APP_BASE_URL", base_url_ + "//"}});
    email_ = testproc::UniqueEmail("nodes");
    if (!testproc::CreateOperator(db_, email_, "storage operator pw")) return;
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    if (!api_) GTEST_SKIP();
    ASSERT_TRUE(api_->up()) << api_->log();
    op_ = OperatorSession::SignIn(*api_, email_, "storage operator pw");
    ASSERT_TRUE(op_.ok()) << op_.login.body;
  }
  static inline testsupport::TestDB* db_ = nullptr;
  static inline testproc::ApiProc* api_ = nullptr;
  static inline std::string email_, base_url_;
  OperatorSession op_;
};

}  // namespace vostrel::nodestest
