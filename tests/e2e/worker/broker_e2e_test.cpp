// A remote worker end to end: vostrel-worker in broker mode, with no
// database, Redis or storage of its own, claims a job submitted through the
// API, transcodes a short clip with real ffmpeg and the packager, writes
// its output through the scoped grant on the API's own storage, and
// completes the job through the broker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/context.h"
#include "proc/proc.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/timing.h"
#include "testproc/apiproc.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_worker_broker_e2e_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {
Context bg() { return Context::Background(); }

int64_t scalar(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(bg(), sql);
  if (!rows || !rows->Next()) return -1;
  return std::stoll(std::string(rows->Text(0)));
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
}  // namespace

TEST(BrokerWorkerProgram, ARemoteWorkerTranscodesAJobThroughTheBroker) {
  auto shared = testsupport::Shared();
  if (!shared) GTEST_SKIP() << shared.error().message();
  testsupport::TestDB* db = *shared;
  auto st = db->Store();
  std::string dir = (fs::temp_directory_path() / ("vostrel-broker-e2e-" + std::to_string(getpid()))).string();
  fs::remove_all(dir);

  // The API's storage is the parent node; its public URL is the API's base.
  int port = testproc::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  testproc::ApiProc api(db, dir + "/api",
                        {{"VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)}, {"VOSTREL_APP_BASE_URL", base}});
  ASSERT_TRUE(api.up()) << api.log();

  auto tenant = testproc::NewTenant(db, R"({"stream":true})");
  ASSERT_TRUE(tenant);
  Uuid tid = tenant->id;
  Uuid asset, profile;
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
  std::string prefix = "t/" + tid.String() + "/assets/" + asset.String();
  std::string src = dir + "/api/storage/" + source_key;
  fs::create_directories(fs::path(src).parent_path());
  auto made = proc::Run(bg(), {"ffmpeg",   "-v",      "error",   "-y",
                               "-f",       "lavfi",   "-i",      "testsrc=size=320x240:rate=25:duration=2",
                               "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=2",
                               "-c:v",     "libx264", "-preset", "ultrafast",
                               "-pix_fmt", "yuv420p", "-c:a",    "aac",
                               "-b:a",     "64k",     src});
  ASSERT_TRUE(made && made->code == 0) << (made ? made->err : made.error().message());

  // A registered worker node; the job goes in through the tenant API.
  std::string token = "vwk_" + std::string(43, 'r');
  token.replace(4, 12, Uuid::New().String().substr(0, 12));
  auto node = st.queries.CreateWorkerNode(bg(), "remote-1", signup::HashToken(token));
  ASSERT_TRUE(node) << node.error().message();
  // The worker reaches nothing but the broker: its database, Redis and
  // storage settings point nowhere, and none of the test's own are passed on.
  std::map<std::string, std::string> env = {
      {"VOSTREL_BROKER_URL", base + "/"},
      {"VOSTREL_BROKER_TOKEN", token},
      {"VOSTREL_DATABASE_URL", "postgres://nobody:nothing@127.0.0.1:1/none?sslmode=disable"},
      {"VOSTREL_REDIS_URL", "redis://127.0.0.1:1/0"},
      {"VOSTREL_STORAGE_LOCAL_ROOT", dir + "/worker-storage"},
      {"VOSTREL_PACKAGER_BIN", testproc::BinPath("packager")},
      {"VOSTREL_ENCODER", "cpu"},
      {"VOSTREL_LOG_FORMAT", "json"},
  };
  auto w = testproc::Process::Start({testproc::BinPath("vostrel-worker")}, env, dir + "/worker.log",
                                    testproc::Inherit::kNoVostrel);
  // Submission wants an online worker: the remote one, once it has polled.
  ASSERT_TRUE(wait_for(
      [&] {
        return scalar(db, "SELECT count(*) FROM worker_nodes WHERE id = '" + node->id.String() +
                              "' AND last_seen_at IS NOT NULL") == 1;
      },
      std::chrono::seconds(60)))
      << w.Log();

  auto sub = api.call("POST", "/v1/jobs",
                      wire::Json::Object({{"asset_id", asset.String()}, {"profile_id", profile.String()}}).Dump(),
                      {{"Authorization", "Bearer " + tenant->member}});
  ASSERT_EQ(sub.status, 202) << sub.body;
  std::string job = sub.str("job_id");
  ASSERT_FALSE(job.empty()) << sub.body;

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
  ASSERT_EQ(status(), "completed:") << w.Log();

  // Output landed in the API's storage through the scoped grant.
  std::string root = dir + "/api/storage/" + prefix;
  for (auto f :
       {"/hls/master.m3u8", "/hls/h264/v0.m3u8", "/hls/h264/v0/init.mp4", "/thumbs/poster.jpg", "/thumbs/thumbs.vtt"})
    EXPECT_TRUE(fs::exists(root + f)) << f;
  EXPECT_FALSE(fs::exists(dir + "/worker-storage/t"));

  // Finalised by the broker: asset ready with the probe data, its key the
  // one handed out, renditions recorded, the lease and the entry settled.
  EXPECT_EQ(text(db, "SELECT status FROM stream_videos WHERE asset_id = '" + asset.String() + "'"), "ready");
  EXPECT_EQ(text(db, "SELECT width::text || 'x' || height::text FROM stream_videos WHERE asset_id = '" +
                         asset.String() + "'"),
            "320x240");
  EXPECT_EQ(text(db, "SELECT poster_key FROM stream_videos WHERE asset_id = '" + asset.String() + "'"),
            prefix + "/thumbs/poster.jpg");
  std::string key;
  EXPECT_TRUE(st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto k, q.GetAssetKey(bg(), {.asset_id = asset, .tenant_id = tid}));
    key = k.key_hex;
    return Ok();
  }));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(
      scalar(db, "SELECT count(*) FROM rendition_outputs WHERE asset_id = '" + asset.String() + "' AND bytes > 0"), 1);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM broker_leases WHERE job_id = '" + job + "'"), 0);
  EXPECT_EQ(scalar(db, "SELECT jobs_done FROM worker_nodes WHERE id = '" + node->id.String() + "'"), 1);
  EXPECT_EQ(text(db, "SELECT os FROM worker_nodes WHERE id = '" + node->id.String() + "'"), "linux");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM audit_events WHERE action = 'job.completed' AND target = '" + job + "'"),
            1);
  // The tenant's storage figure is what the broker found stored: the source
  // and every output, measured before the job read as completed.
  int64_t stored = 0;
  for (auto& e : fs::recursive_directory_iterator(dir + "/api/storage/t/" + tid.String()))
    if (e.is_regular_file()) stored += int64_t(e.file_size());
  auto billing = api.call("GET", "/v1/billing", "", {{"Authorization", "Bearer " + tenant->member}});
  ASSERT_EQ(billing.status, 200) << billing.body;
  const wire::Json* usage = billing.json.get("usage");
  ASSERT_TRUE(usage && usage->get("storage_bytes")) << billing.body;
  EXPECT_EQ(usage->get("storage_bytes")->as_int().value_or(-1), stored);

  // The worker keeps polling, and stops cleanly.
  EXPECT_EQ(w.Stop(std::chrono::seconds(20)), 0) << w.Log();
  EXPECT_NE(w.Log().find("worker ready (REMOTE broker mode)"), std::string::npos);
  EXPECT_NE(w.Log().find("broker job done"), std::string::npos) << w.Log();
}

// The real API program restarted while a remote job runs: the lease comes
// back from the database and the claiming node's completion is taken.
TEST(BrokerWorkerProgram, ARestartedAPITakesTheReportOfAJobClaimedBefore) {
  auto shared = testsupport::Shared();
  if (!shared) GTEST_SKIP() << shared.error().message();
  testsupport::TestDB* db = *shared;
  auto st = db->Store();
  std::string dir = (fs::temp_directory_path() / ("vostrel-broker-restart-" + std::to_string(getpid()))).string();
  fs::remove_all(dir);
  int port = testproc::FreePort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::map<std::string, std::string> env = {{"VOSTREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                                            {"VOSTREL_APP_BASE_URL", base}};
  auto api = std::make_unique<testproc::ApiProc>(db, dir, env);
  ASSERT_TRUE(api->up()) << api->log();

  auto tenant = testproc::NewTenant(db, R"({"stream":true})");
  ASSERT_TRUE(tenant);
  Uuid tid = tenant->id, asset;
  ASSERT_TRUE(st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = tid, .name = "clip"}));
    asset = a.id;
    return q.CreateStreamVideo(bg(), {.asset_id = asset,
                                      .tenant_id = tid,
                                      .status = "ready",
                                      .source_key = "t/" + tid.String() + "/assets/" + asset.String() + "/source.mp4"});
  }));
  std::string token = "vwk_" + std::string(43, 's');
  token.replace(4, 12, Uuid::New().String().substr(0, 12));
  auto node = st.queries.CreateWorkerNode(bg(), "remote-2", signup::HashToken(token));
  ASSERT_TRUE(node);
  testproc::HeaderList auth = {{"Authorization", "Bearer " + token}};

  // A first claim finds nothing and makes the node known as online.
  EXPECT_EQ(api->call("POST", "/v1/broker/claim", "", auth).status, 204);
  auto sub = api->call("POST", "/v1/jobs", wire::Json::Object({{"asset_id", asset.String()}}).Dump(),
                       {{"Authorization", "Bearer " + tenant->member}});
  ASSERT_EQ(sub.status, 202) << sub.body;
  std::string job = sub.str("job_id");
  auto claim = api->call("POST", "/v1/broker/claim", "", auth);
  ASSERT_EQ(claim.status, 200) << claim.body;
  ASSERT_EQ(claim.str("job_id"), job);

  ASSERT_EQ(api->proc().Stop(), 0) << api->log();
  api = std::make_unique<testproc::ApiProc>(db, dir, env);
  ASSERT_TRUE(api->up()) << api->log();

  std::string path = "/v1/broker/jobs/" + job;
  EXPECT_EQ(api->call("POST", path + "/progress", R"({"percent":60})", auth).status, 200);
  EXPECT_EQ(scalar(db, "SELECT progress FROM jobs WHERE id = '" + job + "'"), 60);
  auto done =
      api->call("POST", path + "/complete",
                wire::Json::Object(
                    {{"entry_id", claim.str("entry_id")}, {"renditions", wire::Json::Array()}, {"duration_secs", 2.0}})
                    .Dump(),
                auth);
  ASSERT_EQ(done.status, 200) << done.body << "\n" << api->log();
  EXPECT_EQ(text(db, "SELECT status FROM jobs WHERE id = '" + job + "'"), "completed");
  std::string key;
  EXPECT_TRUE(st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto k, q.GetAssetKey(bg(), {.asset_id = asset, .tenant_id = tid}));
    key = k.key_hex;
    return Ok();
  }));
  EXPECT_EQ(key, claim.str("key_hex"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM broker_leases"), 0);
}

}  // namespace e2e_worker_broker_e2e_test
