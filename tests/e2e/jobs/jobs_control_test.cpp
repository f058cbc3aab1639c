// Jobs keep their word, with the real programs on real PostgreSQL, Redis,
// ffmpeg and the packager: a cancel or a takedown stops the encode on a
// local worker and on a broker worker within seconds, keeps no output and
// adds no usage; a source ffprobe refuses fails its job at once with the
// reason; an audio-only upload is refused with a message; a 720p stored
// file turned into a stream gets no rung above 720.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "proc/proc.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_jobs_control_test {

using namespace vostrel;
namespace fs = std::filesystem;
using wire::Json;

namespace {
Context bg() { return Context::Background(); }

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

template <class F>
bool wait_for(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

std::string text(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(bg(), sql);
  if (!rows || !rows->Next()) return "<none>";
  return std::string(rows->Text(0));
}
int64_t scalar(const testsupport::TestDB* db, const std::string& sql) {
  auto t = text(db, sql);
  return t == "<none>" ? -1 : std::stoll(t);
}

// A testsrc clip with a tone; video false: the tone alone, as AAC.
void make_source(const std::string& path, int w, int h, int secs, bool video = true) {
  std::string d = std::to_string(secs);
  std::vector<std::string> a = {"ffmpeg", "-v", "error", "-y"};
  if (video)
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + d});
  a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d});
  if (video) a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k", path});
  auto r = proc::Run(bg(), a);
  ASSERT_TRUE(r && r->code == 0) << (r ? r->err : r.error().message());
}

// One minute of 720p: three rungs of encoding, long enough that a cancel
// lands while ffmpeg runs. Made once per test binary.
const std::string& long_source() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    path = ::testing::TempDir() + "jobs-control-long-" + std::to_string(getpid()) + ".mp4";
    make_source(path, 1280, 720, 60);
  });
  return path;
}

// The media programs working on the platform's files (their scratch files
// are below its folder): ffmpeg and the packager.
int media_processes(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string pid = it->path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    std::string cmd = slurp(it->path().string() + "/cmdline");
    if (cmd.empty()) continue;
    std::string prog = fs::path(cmd.substr(0, cmd.find('\0'))).filename().string();
    if ((prog == "ffmpeg" || prog == "packager") && cmd.find(dir) != std::string::npos) ++n;
  }
  return n;
}

// Files below the asset's output prefixes in the platform's storage.
int output_files(const std::string& root, const Uuid& tenant, const Uuid& asset) {
  int n = 0;
  std::string base = root + "/t/" + tenant.String() + "/assets/" + asset.String();
  for (const char* sub : {"/hls", "/mp4", "/dash"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(base + sub, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) ++n;
  }
  return n;
}

// A stream asset whose source is the file at src, as an ingest leaves it.
Uuid stream_asset(const testsupport::TestDB* db, const Uuid& tenant, const std::string& root, const std::string& name,
                  const std::string& src, const std::string& ext) {
  auto st = db->Store();
  Uuid asset;
  std::string key;
  EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = tenant, .name = name}));
    asset = a.id;
    key = "t/" + tenant.String() + "/assets/" + asset.String() + "/source" + ext;
    return q.CreateStreamVideo(bg(), {.asset_id = asset, .tenant_id = tenant, .status = "ready", .source_key = key});
  }));
  fs::create_directories(fs::path(root + "/" + key).parent_path());
  fs::copy_file(src, root + "/" + key, fs::copy_options::overwrite_existing);
  return asset;
}

std::string job_state(const testsupport::TestDB* db, const std::string& job) {
  return text(db, "SELECT status || ':' || error FROM jobs WHERE id = '" + job + "'");
}
int64_t transcode_seconds(const testsupport::TestDB* db, const Uuid& tenant) {
  return scalar(db, "SELECT count(*) FROM usage_records WHERE tenant_id = '" + tenant.String() +
                        "' AND metric = 'transcode_seconds'");
}

testproc::HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::string submit(const testproc::ApiProc& api, const testproc::TestTenant& t, const Uuid& asset,
                   const std::string& preset = "default") {
  auto r = api.call("POST", "/v1/jobs", Json::Object({{"asset_id", asset.String()}, {"preset", preset}}).Dump(),
                    bearer(t.member));
  EXPECT_EQ(r.status, 202) << r.body;
  return r.str("job_id");
}

// Waits until the job's encode is under way: progress recorded and ffmpeg
// working on the platform's files.
bool encoding(const testsupport::TestDB* db, const std::string& dir, const std::string& job) {
  return wait_for(
      [&] {
        return scalar(db, "SELECT progress FROM jobs WHERE id = '" + job + "' AND status = 'running'") > 0 &&
               media_processes(dir) > 0;
      },
      std::chrono::seconds(180));
}

// After a stop: no media program is left within 5 s (scaled).
bool stopped_within_5s(const std::string& dir) {
  return wait_for([&] { return media_processes(dir) == 0; }, std::chrono::seconds(5));
}
}  // namespace

TEST(JobControl, ALocalWorkerStopsCanceledAndTakenDownJobsAndRefusesSourcesItCannotTranscode) {
  VOSTREL_TEST_DB(db);
  testproc::Platform p(db, {.programs = {testproc::Program::kApi, testproc::Program::kWorker}, .name = "jobs-control"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string dir = p.dir(), root = p.storage_root();
  auto& worker = p.proc(testproc::Program::kWorker);
  auto t = testproc::NewTenant(db, R"({"stream":true,"store":true})");
  ASSERT_TRUE(t);
  ASSERT_FALSE(long_source().empty());

  // A cancel mid-encode.
  {
    Uuid asset = stream_asset(db, t->id, root, "cancel me", long_source(), ".mp4");
    std::string job = submit(p.api(), *t, asset);
    ASSERT_TRUE(encoding(db, dir, job)) << job_state(db, job) << "\n" << worker.Log();
    auto c = p.api().call("POST", "/v1/jobs/" + job + "/cancel", "", bearer(t->member));
    ASSERT_EQ(c.status, 200) << c.body;
    EXPECT_TRUE(stopped_within_5s(dir)) << worker.Log();
    ASSERT_TRUE(wait_for([&] { return worker.Log().find("job ended while running") != std::string::npos; },
                         std::chrono::seconds(30)))
        << worker.Log();
    EXPECT_EQ(job_state(db, job), "canceled:");
    EXPECT_EQ(output_files(root, t->id, asset), 0);
    EXPECT_EQ(transcode_seconds(db, t->id), 0);
  }

  // A takedown mid-encode: the job fails with the takedown named, and the
  // asset takes no new job.
  {
    Uuid asset = stream_asset(db, t->id, root, "take me down", long_source(), ".mp4");
    std::string job = submit(p.api(), *t, asset);
    ASSERT_TRUE(encoding(db, dir, job)) << job_state(db, job) << "\n" << worker.Log();
    std::string email = testproc::UniqueEmail("op"), out;
    ASSERT_TRUE(testproc::CreateOperator(db, email, "operator password 1", &out)) << out;
    auto op = testproc::OperatorSession::SignIn(p.api(), email, "operator password 1");
    ASSERT_TRUE(op.ok()) << op.login.body;
    auto down = op.call("POST", "/v1/platform/dmca",
                        Json::Object({{"tenant_id", t->id.String()},
                                      {"asset_id", asset.String()},
                                      {"complainant", "Studio"},
                                      {"reason", "not theirs"}})
                            .Dump());
    ASSERT_EQ(down.status, 201) << down.body;
    EXPECT_TRUE(stopped_within_5s(dir)) << worker.Log();
    ASSERT_TRUE(wait_for(
        [&] {
          auto log = worker.Log();
          size_t n = 0;
          for (size_t at = log.find("job ended while running"); at != std::string::npos;
               at = log.find("job ended while running", at + 1))
            ++n;
          return n >= 2;
        },
        std::chrono::seconds(30)))
        << worker.Log();
    EXPECT_EQ(job_state(db, job), "failed:the asset was taken down by the platform");
    EXPECT_EQ(output_files(root, t->id, asset), 0);
    EXPECT_EQ(transcode_seconds(db, t->id), 0);
    auto again = p.api().call("POST", "/v1/jobs/" + job + "/retry", "", bearer(t->member));
    EXPECT_EQ(again.status, 409) << again.body;
    auto fresh =
        p.api().call("POST", "/v1/jobs", Json::Object({{"asset_id", asset.String()}}).Dump(), bearer(t->member));
    EXPECT_EQ(fresh.status, 409) << fresh.body;
  }

  // A source ffprobe refuses (1 KB claiming 100000x100000) fails at once,
  // with ffprobe's reason on the job and the asset.
  {
    std::string y4m = dir + "/huge.y4m";
    {
      std::ofstream f(y4m, std::ios::binary);
      f << "YUV4MPEG2 W100000 H100000 F25:1 Ip A1:1 C420jpeg\nFRAME\n" << std::string(960, '\x80');
    }
    Uuid asset = stream_asset(db, t->id, root, "huge", y4m, ".y4m");
    std::string job = submit(p.api(), *t, asset);
    ASSERT_TRUE(wait_for([&] { return job_state(db, job).starts_with("failed"); }, std::chrono::seconds(60)))
        << job_state(db, job) << "\n"
        << worker.Log();
    EXPECT_NE(job_state(db, job).find("Picture size 100000x100000 is invalid"), std::string::npos)
        << job_state(db, job);
    EXPECT_NE(worker.Log().find("job refused; failed without retry"), std::string::npos) << worker.Log();
    EXPECT_EQ(worker.Log().find("will retry"), std::string::npos) << worker.Log();
    auto view = p.api().call("GET", "/v1/assets/" + asset.String(), "", bearer(t->member));
    EXPECT_EQ(view.str("status"), "failed") << view.body;
    EXPECT_NE(view.str("error").find("Picture size 100000x100000 is invalid"), std::string::npos) << view.body;
  }

  // An audio-only upload is refused at probe time, with a message the
  // asset's page shows, and no job is made for it.
  {
    std::string tone = dir + "/tone.m4a";
    make_source(tone, 0, 0, 25, false);
    ASSERT_EQ(testproc::TusUpload(p.api(), t->member, slurp(tone), testproc::TusMetadata({{"filename", "tone.m4a"}})),
              201);
    std::string asset;
    ASSERT_TRUE(wait_for(
        [&] {
          asset = text(db, "SELECT a.id FROM assets a JOIN stream_videos v ON v.asset_id = a.id WHERE a.tenant_id = '" +
                               t->id.String() + "' AND a.name = 'tone.m4a' AND v.status = 'failed'");
          return asset != "<none>";
        },
        std::chrono::seconds(60)))
        << p.log(testproc::Program::kApi);
    auto view = p.api().call("GET", "/v1/assets/" + asset, "", bearer(t->member));
    EXPECT_EQ(view.str("error"), "ingest: the file has no video stream; only video can be streamed") << view.body;
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM jobs WHERE asset_id = '" + asset + "'"), 0);
  }

  // A 720p file uploaded to the file store and then transcoded: the
  // default ladder stops at the source's 720 lines.
  {
    std::string clip = dir + "/clip720.mp4";
    make_source(clip, 1280, 720, 4);
    auto up = p.api().call("POST", "/v1/store/files?filename=clip720.mp4", slurp(clip),
                           {{"Authorization", "Bearer " + t->member}, {"Content-Type", "video/mp4"}});
    ASSERT_EQ(up.status, 200) << up.body;
    Uuid asset = *Uuid::Parse(up.str("asset_id"));
    std::string job = submit(p.api(), *t, asset);
    ASSERT_TRUE(wait_for(
        [&] {
          auto s = job_state(db, job);
          return s.starts_with("completed") || s.starts_with("failed");
        },
        std::chrono::seconds(300)))
        << worker.Log();
    ASSERT_EQ(job_state(db, job), "completed:") << worker.Log();
    EXPECT_EQ(
        text(db, "SELECT string_agg(height::text, ',' ORDER BY height) FROM rendition_outputs WHERE asset_id = '" +
                     asset.String() + "'"),
        "360,480,720");
    std::string master = slurp(root + "/t/" + t->id.String() + "/assets/" + asset.String() + "/hls/master.m3u8");
    EXPECT_NE(master.find("x720"), std::string::npos) << master;
    EXPECT_EQ(master.find("x1080"), std::string::npos) << master;
    EXPECT_EQ(text(db, "SELECT width::text || 'x' || height::text FROM stream_videos WHERE asset_id = '" +
                           asset.String() + "'"),
              "1280x720");
  }
}

TEST(JobControl, ABrokerWorkerStopsACanceledJobAndKeepsNothing) {
  VOSTREL_TEST_DB(db);
  // No local worker: the remote one takes the job through the broker.
  testproc::Platform p(db, {.programs = {testproc::Program::kApi}, .name = "jobs-control-broker"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string dir = p.dir(), root = p.storage_root();
  auto st = db->Store();
  std::string token = "vwk_" + std::string(43, 'c');
  token.replace(4, 12, Uuid::New().String().substr(0, 12));
  auto node = st.queries.CreateWorkerNode(bg(), "remote-cancel", signup::HashToken(token));
  ASSERT_TRUE(node) << node.error().message();
  auto w = p.StartBrokerWorker(token, "broker-worker.log");
  ASSERT_TRUE(w.up) << w.proc.Log();
  ASSERT_TRUE(wait_for(
      [&] {
        return scalar(db, "SELECT count(*) FROM worker_nodes WHERE id = '" + node->id.String() +
                              "' AND last_seen_at IS NOT NULL") == 1;
      },
      std::chrono::seconds(60)))
      << w.proc.Log();

  auto t = testproc::NewTenant(db, R"({"stream":true})");
  ASSERT_TRUE(t);
  ASSERT_FALSE(long_source().empty());
  Uuid asset = stream_asset(db, t->id, root, "cancel me remotely", long_source(), ".mp4");
  std::string job = submit(p.api(), *t, asset);
  ASSERT_TRUE(encoding(db, dir, job)) << job_state(db, job) << "\n" << w.proc.Log();
  ASSERT_NE(w.proc.Log().find("broker job claimed"), std::string::npos) << w.proc.Log();
  auto c = p.api().call("POST", "/v1/jobs/" + job + "/cancel", "", bearer(t->member));
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_TRUE(stopped_within_5s(dir)) << w.proc.Log();
  ASSERT_TRUE(
      wait_for([&] { return w.proc.Log().find("broker job stopped") != std::string::npos; }, std::chrono::seconds(30)))
      << w.proc.Log();
  EXPECT_EQ(job_state(db, job), "canceled:");
  EXPECT_EQ(output_files(root, t->id, asset), 0);
  EXPECT_EQ(transcode_seconds(db, t->id), 0);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM broker_leases WHERE job_id = '" + job + "'"), 0);
  EXPECT_EQ(scalar(db, "SELECT jobs_done + jobs_failed FROM worker_nodes WHERE id = '" + node->id.String() + "'"), 0);
  EXPECT_NE(p.log(testproc::Program::kApi).find("job no longer running; worker told to stop"), std::string::npos);
  EXPECT_EQ(w.proc.Stop(std::chrono::seconds(20)), 0) << w.proc.Log();
}

}  // namespace e2e_jobs_control_test
