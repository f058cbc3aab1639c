#pragma once
// One API program per test binary for the operator route groups, with an
// operator signed in; helpers to count rows and to make tenants and users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "testproc/apiproc.h"

namespace vostrel::platformtest {

inline std::string TmpDir(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vostrel-platform-" + std::to_string(getpid()) + "-" + name))
      .string();
}

inline int64_t Count(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(Context::Background(), sql);
  if (!rows || !rows->Next()) return -1;
  return std::stoll(std::string(rows->Text(0)));
}

inline std::string One(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(Context::Background(), sql);
  if (!rows || !rows->Next()) return "<none>";
  return std::string(rows->Text(0));
}

// The suite's API program and operator; extra environment per binary.
class PlatformAPI : public ::testing::Test {
 protected:
  static void StartAPI(std::map<std::string, std::string> extra = {}) {
    auto db = testsupport::Shared();
    if (!db) GTEST_SKIP() << db.error().message();
    db_ = *db;
    extra.emplace("VOSTREL_ACCESS_TOKEN_TTL", "15m");
    api_ = new testproc::ApiProc(db_, TmpDir("api"), extra);
    if (!api_->up()) return;
    op_email_ = testproc::UniqueEmail("op");
    std::string out;
    if (!testproc::CreateOperator(db_, op_email_, "operator password 1", &out)) {
      ADD_FAILURE() << out;
      return;
    }
    op_ = new testproc::OperatorSession(testproc::OperatorSession::SignIn(*api_, op_email_, "operator password 1"));
  }
  static void TearDownTestSuite() {
    delete op_;
    delete api_;
    op_ = nullptr;
    api_ = nullptr;
  }
  void SetUp() override {
    if (!api_) GTEST_SKIP();
    ASSERT_TRUE(api_->up()) << api_->log();
    ASSERT_TRUE(op_ && op_->ok()) << (op_ ? op_->login.body : "no operator");
  }
  // The operator's audit rows of this action (and target, when given).
  static int64_t Audited(const std::string& action, const std::string& target = "") {
    std::string sql = "SELECT count(*) FROM platform_audit_events WHERE action = '" + action + "'";
    if (!target.empty()) sql += " AND target = '" + target + "'";
    return Count(db_, sql);
  }
  static inline testsupport::TestDB* db_ = nullptr;
  static inline testproc::ApiProc* api_ = nullptr;
  static inline testproc::OperatorSession* op_ = nullptr;
  static inline std::string op_email_;
};

}  // namespace vostrel::platformtest
