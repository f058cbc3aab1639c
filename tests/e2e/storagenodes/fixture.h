/*
 * Starts the real API program on a free loopback port once for the suite and gives each test a
 * freshly signed-in operator, with helpers for request bodies, answers, files and database counts.
 * The static members hold the database, the API process, its URL and its playback key. Suite setup
 * fills them before the first test, and a test signs in only once the API is up. Rows that a test
 * writes stay in the shared database, so node labels need to be unique.
 */
#pragma once
// Storage nodes through the real API program: one API started per test
// binary with a known base URL, and an operator signed in for each test.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/queries.h"
#include "store/store.h"
#include "support/timing.h"
#include "testproc/apiproc.h"
#include "wire/base64.h"

namespace vostrel::nodestest {
using testproc::OperatorSession;
using testproc::Reply;
namespace fs = std::filesystem;

// Only builds the path; nothing is created. The process id keeps binaries that run at the same
// time apart, while the same name gives the same path throughout one process.
inline std::string tmpdir(const std::string& name) {
  return (fs::temp_directory_path() / ("vostrel-nodes-" + std::to_string(getpid()) + "-" + name)).string();
}

inline std::string J(std::initializer_list<std::pair<std::string, wire::Json>> kv) {
  return wire::Json::Object(kv).Dump();
}

// A file that can't be opened reads as an empty string, so a missing object shows up as a failed
// comparison.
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

// A missing key and a value that isn't a string both give an empty string.
inline std::string str(const wire::Json& j, std::string_view k) {
  const wire::Json* v = j.get(k);
  return v && v->is_string() ? v->as_string() : std::string();
}

// A two-second clip with sound, made once per binary.
inline const std::string& clip() {
  // Filled on the first call only. When ffmpeg fails it stays empty, which callers can test for
  // before they rely on the clip.
  static std::string bytes = [] {
    std::string path = tmpdir("clip.mp4");
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -f lavfi -i "
        "sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
        path + "'";
    return std::system(cmd.c_str()) == 0 ? readFile(path) : std::string();
  }();
  return bytes;
}

// Waits until the tenant's only asset is ready or failed; its detail view.
inline wire::Json waitAsset(const testproc::ApiProc& api, const std::string& token) {
  // Polls every 200 ms until the scaled 60-second limit. The answer is null on timeout, so a
  // status check on it then fails.
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < until) {
    auto lib = api.call("GET", "/v1/library?active=0", "", {{"Authorization", "Bearer " + token}});
    const wire::Json* items = lib.json.get("items");
    if (items && !items->items().empty()) {
      auto d =
          api.call("GET", "/v1/assets/" + str(items->items()[0], "id"), "", {{"Authorization", "Bearer " + token}});
      std::string st = str(d.json, "status");
      if (st == "ready" || st == "failed") return d.json;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return {};
}

// -1 marks a failed query or no row, which no real count(*) can equal.
inline int64_t count(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(Context::Background(), sql);
  if (!rows || !rows->Next()) return -1;
  return std::stoll(std::string(rows->Text(0)));
}

class StorageNodesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testsupport::Shared();
    // GTEST_SKIP returns from here with api_ still null, and SetUp then skips each test on that.
    if (!db) GTEST_SKIP() << db.error().message();
    db_ = *db;
    // The port is chosen before the start because the API's own base URL must contain it.
    int port = testproc::FreePort();
    base_url_ = "http://127.0.0.1:" + std::to_string(port);
    // A playback key of our own, so tests can sign what an edge accepts.
    unsigned char pk[32], sk[64];
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk, sk);
    play_key_ = wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), 64));
    // The base URL is passed with two extra slashes; the parent node's tests expect them stripped.
    api_ = new testproc::ApiProc(db_, tmpdir("api"),
                                 {{"VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                  {"VOSTREL_APP_BASE_URL", base_url_ + "//"},
                                  {"VOSTREL_PLAYBACK_KEY", play_key_},
                                  {"VOSTREL_RELEASE_BASE", "http://127.0.0.1:8082"}});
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
  static inline std::string email_, base_url_, play_key_;
  OperatorSession op_;
};

}  // namespace vostrel::nodestest
