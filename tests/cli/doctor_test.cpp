// doctor over a healthy installation and a broken one (stopped database,
// missing secret, an environment file others can read), with the real
// PostgreSQL and Redis of the test run.
#include <gtest/gtest.h>

#include <deque>

#include "clitest.h"
#include "support/testdb.h"
#include "testproc/testproc.h"

namespace vostrel {
namespace {

using clitest::FakeSystem;
using clitest::ScopedEnv;
using clitest::Scratch;
using clitest::WriteFile;

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

class DoctorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stand-ins for the media tools: found on PATH, ffmpeg lists its encoders.
    WriteFile(dir_ / "bin/ffmpeg", "#!/bin/sh\necho ' V....D libsvtav1            SVT-AV1'\n", 0755);
    WriteFile(dir_ / "bin/ffprobe", "#!/bin/sh\n", 0755);
    WriteFile(dir_ / "bin/packager", "#!/bin/sh\n", 0755);
    set("PATH", dir_ / "bin");
    set("VOSTREL_ROOT", dir_ / "root");
    set("VOSTREL_PACKAGER_BIN", "");
    set("VOSTREL_SERVICE_MANAGER", "systemd");
    set("VOSTREL_STORAGE_BACKEND", "local");
    set("VOSTREL_STORAGE_LOCAL_ROOT", dir_ / "storage/new");
    set("VOSTREL_EDGE_BASE_URL", "http://127.0.0.1:8081/");
    set("VOSTREL_LOG_LEVEL", "info");
  }
  void set(const std::string& k, const std::string& v) { env_.emplace_back(k, v); }
  void Healthy(const testsupport::TestDB* db) {
    WriteFile(dir_ / "root/etc/vostrel/vostrel.env",
              "VOSTREL_JWT_SECRET=" + std::string(43, 'j') + "\nVOSTREL_PLAYBACK_KEY=" +
                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw" + "\n",
              0600);
    set("VOSTREL_DATABASE_URL", db->AppURL());
    set("VOSTREL_REDIS_URL", db->RedisURL());
    // The file only fills what the environment leaves unset.
    unset("VOSTREL_JWT_SECRET");
    unset("VOSTREL_PLAYBACK_KEY");
  }
  void unset(const std::string& k) {
    env_.emplace_back(k, "");
    ::unsetenv(k.c_str());
  }
  clitest::Run Doctor() { return clitest::RunCli({"doctor"}, sys_); }

  Scratch dir_;
  std::deque<ScopedEnv> env_;
  FakeSystem sys_;
};

TEST_F(DoctorTest, HealthyInstallationPasses) {
  VOSTREL_TEST_DB(db);
  Healthy(db);
  auto r = Doctor();
  EXPECT_EQ(r.code, 0) << r.out;
  auto l = Lines(r.out);
  ASSERT_EQ(l.size(), 16u) << r.out;
  EXPECT_EQ(l[0], "vostrel doctor - preflight report");
  EXPECT_EQ(l[1], std::string(36, '-'));
  EXPECT_EQ(l[2], "[PASS] ffmpeg - " + (dir_ / "bin/ffmpeg"));
  EXPECT_EQ(l[4], "[PASS] av1 encoder (libsvtav1) - present");
  EXPECT_EQ(l[5], "[PASS] shaka packager - " + (dir_ / "bin/packager"));
  EXPECT_EQ(l[6], "[PASS] edge TLS - http://127.0.0.1:8081 (local/non-TLS, skipped)");
  EXPECT_EQ(l[7], "[PASS] config/secrets - required secrets present");
  EXPECT_EQ(l[8].rfind("[PASS] database - 127.0.0.1:", 0), 0u) << l[8];
  EXPECT_EQ(l[9].rfind("[PASS] redis - 127.0.0.1:", 0), 0u) << l[9];
  EXPECT_EQ(l[10], "[PASS] storage - writable: " + (dir_ / "storage/new"));  // made, then probed
  EXPECT_EQ(clitest::Mode(dir_ / "storage/new"), 0755);
  EXPECT_EQ(l[11], "[PASS] service-control - systemd (vostrel-api: active)");
  EXPECT_EQ(l[12], "[PASS] secret file modes - " + (dir_ / "root/etc/vostrel/vostrel.env") + ": 0600");
  EXPECT_EQ(l[13].rfind("[PASS] admin role - 127.0.0.1:", 0), 0u) << l[13];
  EXPECT_TRUE(l[13].ends_with(" (role vostrel_admin, BYPASSRLS)")) << l[13];
  EXPECT_EQ(l[15], "summary: OK (no failures)");
  EXPECT_EQ(r.out.find(db->AppURL()), std::string::npos);  // hosts only, never the URL with its password
}

TEST_F(DoctorTest, BrokenInstallationFailsEachCheckItCanSee) {
  VOSTREL_TEST_DB(db);
  Healthy(db);
  // A stopped database, a missing secret, the env file readable by everyone.
  set("VOSTREL_DATABASE_URL", "postgres://vostrel_app:pw@127.0.0.1:" + std::to_string(testproc::FreePort()) +
                                  "/vostrel?sslmode=disable&connect_timeout=2");
  WriteFile(dir_ / "root/etc/vostrel/vostrel.env", "VOSTREL_JWT_SECRET=" + std::string(43, 'j') + "\n", 0644);
  ::unlink((dir_ / "bin/ffprobe").c_str());
  ::unlink((dir_ / "bin/packager").c_str());
  // An administrative URL whose role row-level security binds.
  set("VOSTREL_ADMIN_DATABASE_URL", db->AppURL());
  auto r = Doctor();
  EXPECT_EQ(r.code, 1);
  auto l = Lines(r.out);
  ASSERT_EQ(l.size(), 16u) << r.out;
  EXPECT_EQ(l[3], "[FAIL] ffprobe - not found on PATH");
  // Our own packager comes with the release: no outside download is advised.
  EXPECT_EQ(l[5],
            "[FAIL] shaka packager - not found. The release ships its own packager as /opt/vostrel/bin/packager: "
            "run 'vostrel-cli update' (or reinstall) to put it back, and keep 'packager' on PATH or set "
            "VOSTREL_PACKAGER_BIN.");
  EXPECT_EQ(l[7], "[FAIL] config/secrets - config: VOSTREL_PLAYBACK_KEY must be set");
  EXPECT_EQ(l[8].rfind("[FAIL] database - 127.0.0.1:", 0), 0u) << l[8];
  EXPECT_EQ(l[8].find(":pw@"), std::string::npos);
  EXPECT_EQ(l[12], "[FAIL] secret file modes - " + (dir_ / "root/etc/vostrel/vostrel.env") +
                       " is mode 0644, want 0600 (chmod 600 " + (dir_ / "root/etc/vostrel/vostrel.env") + ")");
  EXPECT_EQ(l[13],
            "[FAIL] admin role - role vostrel_app does not bypass row-level security: vostrel-live refuses every "
            "stream key and backups miss rows. Fix, as the database superuser: ALTER ROLE \"vostrel_app\" "
            "BYPASSRLS;");
  EXPECT_EQ(l[15], "summary: FAIL (one or more checks failed)");

  // No administrative URL at all (none set, no admin.env).
  unset("VOSTREL_ADMIN_DATABASE_URL");
  r = Doctor();
  l = Lines(r.out);
  ASSERT_EQ(l.size(), 16u) << r.out;
  EXPECT_EQ(l[13],
            "[FAIL] admin role - VOSTREL_ADMIN_DATABASE_URL is not set: vostrel-live refuses every stream key. "
            "Put the vostrel_admin role's URL in " +
                (dir_ / "root/etc/vostrel/admin.env") + " (re-run vostrel-cli install).");

  // A configuration that does not load: the secrets check says why, the rest runs on empty settings.
  set("VOSTREL_LOG_LEVEL", "LOUD");
  set("VOSTREL_SERVICE_MANAGER", "none");
  r = Doctor();
  l = Lines(r.out);
  ASSERT_EQ(l.size(), 16u);
  EXPECT_EQ(l[6], "[WARN] edge TLS - edge base URL not configured");
  EXPECT_EQ(l[7], "[FAIL] config/secrets - invalid log level \"LOUD\" (want debug|info|warn|error)");
  EXPECT_EQ(l[8].rfind("[FAIL] database - (unparseable url): ", 0), 0u) << l[8];
  EXPECT_EQ(l[10], "[PASS] storage - backend= (skipped local write check)");
  EXPECT_EQ(l[11], "[WARN] service-control - service control unavailable on this OS (linux)");
}

}  // namespace
}  // namespace vostrel
