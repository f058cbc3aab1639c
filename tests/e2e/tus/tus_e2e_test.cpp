// The real tus-js-client (from npm, run by node) against the upload endpoint:
// an upload whose connection drops mid-chunk, resumed and finished, then
// resumed again after it finished; and the client in Chromium on a page of
// another origin, against the endpoint without its trailing slash.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "api/server.h"
#include "auth/auth.h"
#include "base/uuid.h"
#include "support/timing.h"
#include "tus/uploads.h"

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool have(const char* tool) {
  int rc = 0;
  run(std::string("command -v ") + tool + " >/dev/null 2>&1", &rc);
  return rc == 0;
}

std::string modules_dir() {
  const char* bin = std::getenv("VOSTREL_TEST_BIN");
  fs::path base = bin ? fs::path(bin).parent_path() : fs::temp_directory_path();
  return (base / "tus-e2e").string();
}

// tus-js-client in a folder of the build tree, installed once; empty with the
// reason in *why when it cannot be had.
std::string tusModules(std::string* why) {
  if (!have("node") || !have("npm")) {
    *why = "node or npm is not installed: tus-js-client test skipped";
    return "";
  }
  std::string mods = modules_dir();
  if (!fs::exists(fs::path(mods) / "node_modules" / "tus-js-client")) {
    // Installed beside and renamed into place, so a test that installs it at
    // the same time (dev_e2e shares the folder) never sees half of it.
    std::string tmp = mods + ".tmp-" + Uuid::New().String();
    fs::create_directories(tmp);
    int rc = 0;
    auto out = run(
        "timeout 180 npm install --no-save --no-audit --no-fund --silent --prefix '" + tmp + "' tus-js-client@4 2>&1",
        &rc);
    std::error_code ec;
    if (rc == 0) fs::rename(tmp, mods, ec);
    fs::remove_all(tmp, ec);
    if (!fs::exists(fs::path(mods) / "node_modules" / "tus-js-client")) {
      *why = "npm install tus-js-client@4 failed, test skipped: " + out;
      return "";
    }
  }
  return mods;
}

// Waits (a bounded while) until the completion task has finished with every
// upload in dir: it writes the info file after the hook returns.
void waitCompleted(tus::Handler& h, const std::string& dir) {
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
       std::chrono::steady_clock::now() < until;) {
    bool done = true;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".info.tmp")) done = false;
      if (!name.ends_with(".info")) continue;
      auto u = h.Get(name.substr(0, name.size() - 5));
      if (u && u->Finished() && !u->partial && !u->completed) done = false;
    }
    if (done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string sourceDir() {
  const char* s = std::getenv("VOSTREL_SOURCE_DIR");
  return s ? s : ".";
}

}  // namespace

TEST(TusClient, DropAndResumeWithTusJsClient) {
  std::string why, mods = tusModules(&why);
  if (mods.empty()) GTEST_SKIP() << why;

  auto dir = (fs::temp_directory_path() / ("vostrel-tus-e2e-" + Uuid::New().String())).string();
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  tus::Finished fin;
  auto handler = tus::NewUploadHandler(dir, [&](const tus::Finished& f) {
                   std::ifstream in(f.path, std::ios::binary);
                   std::string s((std::istreambuf_iterator<char>(in)), {});
                   std::lock_guard lk(mu);
                   got = std::move(s);
                   fin = f;
                   cv.notify_all();
                 }).value();
  auth::JWTIssuer jwt(std::string(32, 'k'), std::chrono::minutes(15));
  api::Deps d;
  d.jwt = &jwt;
  d.tus = handler->AsHandler();
  api::Server srv("127.0.0.1:0", std::nullopt, d);
  int port = srv.Listen().value();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread runner([&, ctx = ctx] { (void)srv.Run(ctx); });

  // 2 MiB of random bytes.
  std::string data(2 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  std::string file = dir + "-source.mp4";
  std::ofstream(file, std::ios::binary) << data;

  Uuid tenant = Uuid::New();
  std::string token = jwt.Issue(Uuid::New(), tenant, "member").value();
  std::string script = sourceDir() + "/tests/e2e/tus/upload.mjs";
  int rc = 0;
  auto out = run("node '" + script + "' '" + mods + "/node_modules' 'http://127.0.0.1:" + std::to_string(port) +
                     "/v1/uploads/' '" + token + "' '" + file + "' 2>&1",
                 &rc);
  EXPECT_EQ(rc, 0) << out;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return !got.empty(); }));
  }
  EXPECT_TRUE(got == data) << "content differs, " << got.size() << " bytes";
  EXPECT_EQ(fin.tenant, tenant);
  EXPECT_EQ(fin.filename, fs::path(file).filename().string());
  // It resumed from an offset past the first chunks, not from the start.
  auto p = out.find("\"resumedFrom\":");
  ASSERT_NE(p, std::string::npos) << out;
  long from = std::strtol(out.c_str() + p + 14, nullptr, 10);
  EXPECT_GE(from, 3 * 256 * 1024) << out;
  EXPECT_LT(from, static_cast<long>(data.size())) << out;
  // Resumed after it finished, the upload sends nothing more and is not
  // handed over twice.
  EXPECT_NE(out.find("\"againPatches\":0"), std::string::npos) << out;

  cancel();
  runner.join();
  waitCompleted(*handler, dir);
  fs::remove(file);
  fs::remove_all(dir);
}

TEST(TusClient, BrowserOfAnotherOriginWithoutTheTrailingSlash) {
  std::string why, mods = tusModules(&why);
  if (mods.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(sourceDir() + "/webui/node_modules/playwright-core"))
    GTEST_SKIP() << "chromium or playwright-core missing: browser upload not tested";
  auto dir = (fs::temp_directory_path() / ("vostrel-tus-browser-" + Uuid::New().String())).string();
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  tus::Finished fin;
  auto handler = tus::NewUploadHandler(dir, [&](const tus::Finished& f) {
                   std::ifstream in(f.path, std::ios::binary);
                   std::string s((std::istreambuf_iterator<char>(in)), {});
                   std::lock_guard lk(mu);
                   got = std::move(s);
                   fin = f;
                   cv.notify_all();
                 }).value();
  auth::JWTIssuer jwt(std::string(32, 'k'), std::chrono::minutes(15));
  api::Deps d;
  d.jwt = &jwt;
  d.tus = handler->AsHandler();
  api::Server srv("127.0.0.1:0", std::nullopt, d);
  int port = srv.Listen().value();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread runner([&, ctx = ctx] { (void)srv.Run(ctx); });

  Uuid tenant = Uuid::New();
  std::string token = jwt.Issue(Uuid::New(), tenant, "member").value();
  int rc = 0;
  auto out = run("node '" + sourceDir() + "/tests/e2e/tus/browser.mjs' '" + mods +
                     "/node_modules' 'http://127.0.0.1:" + std::to_string(port) + "/v1/uploads' '" + token + "' 2>&1",
                 &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("RESULT {\"ok\":true"), std::string::npos) << out;
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, testsupport::Scaled(std::chrono::seconds(10)), [&] { return !got.empty(); })) << out;
  }
  ASSERT_EQ(got.size(), 300u * 1024);
  for (size_t i = 0; i < got.size(); i += 4099) ASSERT_EQ(static_cast<unsigned char>(got[i]), (i * 7) & 255) << i;
  EXPECT_EQ(fin.tenant, tenant);
  EXPECT_EQ(fin.filename, "browser.bin");

  cancel();
  runner.join();
  waitCompleted(*handler, dir);
  fs::remove_all(dir);
}
