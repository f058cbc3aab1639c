// A remote worker as an operator installs it: registered in the API, which
// answers the broker URL and the release host; the console's generated
// installer run against a scratch root standing for a fresh host (the release
// made by scripts/release served on loopback, systemctl recorded) verifies
// and installs the worker and the packager and writes the unit; the worker
// started with exactly the unit's command line and environment takes a job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "proc/proc.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/timing.h"
#include "testproc/apiproc.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_worker_installer_e2e_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {
Context bg() { return Context::Background(); }

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string text(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(bg(), sql);
  if (!rows || !rows->Next()) return "<none>";
  return std::string(rows->Text(0));
}

template <class F>
bool wait_for(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return f();
}

// The value of "Key=" in a unit file's lines; empty when absent.
std::string unitValue(const std::string& unit, const std::string& key) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  return "";
}

// What systemd reads from an EnvironmentFile: KEY=VALUE lines, comments and
// blank lines skipped.
std::map<std::string, std::string> envFile(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

proc::Exit run(const std::vector<std::string>& argv) {
  auto r = proc::Run(bg(), argv);
  if (!r) return proc::Exit{.code = -1, .err = r.error().message()};
  return *r;
}

// The run's folders, removed last (after every program of the test stopped).
struct Cleanup {
  std::vector<std::string> dirs;
  ~Cleanup() {
    std::error_code ec;
    for (const auto& d : dirs) fs::remove_all(d, ec);
  }
};
}  // namespace

TEST(WorkerInstaller, TheGeneratedInstallerInstallsAWorkerThatTakesAJob) {
  auto shared = testsupport::Shared();
  if (!shared) GTEST_SKIP() << shared.error().message();
  testsupport::TestDB* db = *shared;
  auto st = db->Store();
  const char* src_env = std::getenv("VOSTREL_SOURCE_DIR");
  ASSERT_NE(src_env, nullptr) << "run under ctest (VOSTREL_SOURCE_DIR)";
  const std::string source = src_env;
  std::string dir = (fs::temp_directory_path() / ("vostrel-installer-e2e-" + std::to_string(getpid()))).string();
  fs::remove_all(dir);
  Cleanup cleanup{{dir}};
  fs::create_directories(dir + "/stage");

  // A release of the node programs, signed by scripts/release with a key of this run.
  auto key = run({testproc::BinPath("vostrel-release"), "keygen", "--secret-out", dir + "/release.key"});
  ASSERT_EQ(key.code, 0) << key.err;
  std::string pub = key.out.substr(0, key.out.find('\n'));
  for (auto p : {"vostrel-worker", "packager", "vostrel-release"})
    fs::create_symlink(testproc::BinPath(p), dir + "/stage/" + p);
  fs::create_directories(dir + "/release");
  auto rel =
      run({"/bin/bash", source + "/scripts/release", "--key", dir + "/release.key", "--version", "9.9.9", "--out",
           dir + "/release", "--bin-dir", dir + "/stage", "--programs", "vostrel-worker packager", "--level", "1"});
  ASSERT_EQ(rel.code, 0) << rel.out << rel.err;

  // The release host on loopback, as scripts/dev serves its own.
  int rel_port = testproc::FreePort();
  const std::string rel_base = "http://127.0.0.1:" + std::to_string(rel_port);
  auto host = testproc::Process::Start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                        dir + "/release", std::to_string(rel_port)},
                                       {}, dir + "/release-host.log");
  ASSERT_TRUE(host.WaitPort(rel_port)) << host.Log();

  // The API names itself as the broker and that release host to installers.
  int port = testproc::FreePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  testproc::ApiProc api(db, dir + "/api",
                        {{"VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                         {"VOSTREL_APP_BASE_URL", base},
                         {"VOSTREL_PUBLIC_API_URL", base},
                         {"VOSTREL_RELEASE_BASE", rel_base}});
  ASSERT_TRUE(api.up()) << api.log();
  const std::string email = testproc::UniqueEmail("installer");
  ASSERT_TRUE(testproc::CreateOperator(db, email, "installer operator password"));
  auto op = testproc::OperatorSession::SignIn(api, email, "installer operator password");
  ASSERT_TRUE(op.ok()) << op.login.body;
  auto reg = op.call("POST", "/v1/platform/workers", R"({"label":"debian-1"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(reg.str("broker_url"), base);
  EXPECT_EQ(reg.str("release_base"), rel_base);
  const std::string token = reg.str("token");
  const std::string node_id = reg.str("id");

  // The installer, generated as the console does from that answer, on the "host".
  std::ofstream(dir + "/install.json")
      << wire::Json::Object({{"answer", *wire::Parse(reg.body)}, {"release_pubkey", pub}}).Dump();
  auto gen = testproc::Process::Start(
      {"/usr/bin/node", source + "/webui/tests/release/worker-install.mjs", dir + "/install.json"}, {},
      dir + "/install.log");
  (void)gen.Wait(std::chrono::minutes(5));
  std::string out = gen.Log();
  auto at = out.find("RESULT ");
  ASSERT_NE(at, std::string::npos) << out;
  auto res = wire::Parse(out.substr(at + 7, out.find('\n', at) - at - 7));
  ASSERT_TRUE(res && res->is_object()) << out;
  auto str = [&](const char* k) { return res->find(k) && res->find(k)->is_string() ? res->find(k)->as_string() : ""; };
  const std::string root = str("root");
  if (!str("dir").empty()) cleanup.dirs.push_back(str("dir"));
  ASSERT_EQ(res->find("status")->as_int().value_or(-1), 0) << str("stdout") << str("stderr");

  // Verified and installed: the released programs byte for byte, the unit,
  // the settings, and the service enabled.
  EXPECT_EQ(slurp(root + "/usr/local/bin/vostrel-worker"), slurp(testproc::BinPath("vostrel-worker")));
  EXPECT_EQ(slurp(root + "/usr/local/bin/packager"), slurp(testproc::BinPath("packager")));
  EXPECT_NE(str("stdout").find("✓ packager installed"), std::string::npos) << str("stdout");
  // Enabled and started, then asked whether it stays up before success is printed.
  EXPECT_EQ(str("systemctl").rfind("daemon-reload\nenable --now vostrel-worker\nis-active --quiet vostrel-worker\n", 0),
            0u)
      << str("systemctl");
  EXPECT_LT(str("stdout").find("waiting for vostrel-worker to answer"),
            str("stdout").find("✓ vostrel-worker installed"));
  const std::string unit = slurp(root + "/etc/systemd/system/vostrel-worker.service");
  const std::string exec = unitValue(unit, "ExecStart");
  const std::string env_path = unitValue(unit, "EnvironmentFile");
  ASSERT_EQ(exec, "/usr/local/bin/vostrel-worker") << unit;
  ASSERT_EQ(env_path, "/etc/vostrel-worker/vostrel-worker.env") << unit;
  auto settings = envFile(slurp(root + env_path));
  EXPECT_EQ(settings["VOSTREL_BROKER_URL"], base);
  EXPECT_EQ(settings["VOSTREL_BROKER_TOKEN"], token);

  // A job waiting for it.
  auto tenant = testproc::NewTenant(db, R"({"stream":true})");
  ASSERT_TRUE(tenant);
  Uuid tid = tenant->id, asset, profile;
  std::string source_key;
  ASSERT_TRUE(st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(
        auto p,
        q.CreateEncodingProfile(
            bg(),
            {.tenant_id = tid,
             .name = "tiny",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"180p","height":180,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":30},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    profile = p.id;
    VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = tid, .name = "clip"}));
    asset = a.id;
    source_key = "t/" + tid.String() + "/assets/" + asset.String() + "/source.mp4";
    return q.CreateStreamVideo(bg(),
                               {.asset_id = asset, .tenant_id = tid, .status = "ready", .source_key = source_key});
  }));
  std::string clip = dir + "/api/storage/" + source_key;
  fs::create_directories(fs::path(clip).parent_path());
  auto made = run({"ffmpeg",   "-v",      "error",   "-y",
                   "-f",       "lavfi",   "-i",      "testsrc=size=320x240:rate=25:duration=2",
                   "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=2",
                   "-c:v",     "libx264", "-preset", "ultrafast",
                   "-pix_fmt", "yuv420p", "-c:a",    "aac",
                   "-b:a",     "64k",     clip});
  ASSERT_EQ(made.code, 0) << made.err;

  // The worker as systemd starts it: the unit's command, the settings file
  // and systemd's default PATH (its /usr/local in the scratch root), nothing
  // else of this test's environment; the sanitizer's options aside. It runs
  // in a folder of its own, as systemd's "/" is not this test's to write in.
  fs::create_directories(dir + "/cwd");
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "-i",
      "-C",
      dir + "/cwd",
      "PATH=" + root + "/usr/local/sbin:" + root + "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "ASAN_OPTIONS=detect_leaks=0"};
  for (const auto& [k, v] : settings) argv.push_back(k + "=" + v);
  argv.push_back(root + exec);
  auto w = testproc::Process::Start(argv, {}, dir + "/worker.log");
  ASSERT_TRUE(wait_for(
      [&] {
        return text(db, "SELECT (last_seen_at IS NOT NULL)::text FROM worker_nodes WHERE id = '" + node_id + "'") ==
               "true";
      },
      std::chrono::seconds(60)))
      << w.Log();

  auto sub = api.call("POST", "/v1/jobs",
                      wire::Json::Object({{"asset_id", asset.String()}, {"profile_id", profile.String()}}).Dump(),
                      {{"Authorization", "Bearer " + tenant->member}});
  ASSERT_EQ(sub.status, 202) << sub.body;
  const std::string job = sub.str("job_id");
  auto status = [&] { return text(db, "SELECT status || ':' || error FROM jobs WHERE id = '" + job + "'"); };
  ASSERT_TRUE(wait_for(
      [&] {
        auto s = status();
        return s.starts_with("completed") || s.starts_with("failed");
      },
      std::chrono::seconds(400)))
      << status() << "\n"
      << w.Log() << "\n"
      << api.log();
  EXPECT_EQ(status(), "completed:") << w.Log();
  EXPECT_EQ(text(db, "SELECT jobs_done::text FROM worker_nodes WHERE id = '" + node_id + "'"), "1");
  EXPECT_TRUE(fs::exists(dir + "/api/storage/t/" + tid.String() + "/assets/" + asset.String() + "/hls/master.m3u8"));
  EXPECT_EQ(w.Stop(std::chrono::seconds(20)), 0) << w.Log();
  EXPECT_NE(w.Log().find("worker ready (REMOTE broker mode)"), std::string::npos) << w.Log();
  (void)host.Stop(std::chrono::seconds(5));
}

}  // namespace e2e_worker_installer_e2e_test
