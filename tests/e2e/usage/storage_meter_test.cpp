// The storage figure a tenant sees, against the bytes in storage: one tenant
// stores every kind of object through the real programs (a tus upload that
// vostrel-worker transcodes into HLS, MP4s and thumbnails, a subtitle, a
// file-store file, a recorded live session on vostrel-live with its kept
// segments and its recording), and the usage the console reads (billing and
// the file-store overview) equals the bytes under the tenant's prefix in the
// local storage folder; deletes bring both down together.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/auth.h"
#include "proc/proc.h"
#include "store/queries.h"
#include "store/store.h"
#include "streamkey/streamkey.h"
#include "support/check.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_usage_storage_meter_test {

using namespace vostrel;
namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {
Context bg() { return Context::Background(); }

template <class F>
bool waitFor(F f, seconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return f();
}

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every regular file under dir, by path relative to it, with its size.
std::map<std::string, int64_t> filesUnder(const fs::path& dir) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = int64_t(it->file_size());
  return out;
}

int64_t total(const std::map<std::string, int64_t>& files) {
  int64_t n = 0;
  for (auto& [_, size] : files) n += size;
  return n;
}

// Whether some file's path starts with `folder` and ends with `suffix`.
bool has(const std::map<std::string, int64_t>& files, const std::string& folder, const std::string& suffix) {
  for (auto& [path, size] : files)
    if (path.starts_with(folder) && path.ends_with(suffix) && size > 0) return true;
  return false;
}
}  // namespace

TEST(StorageMeter, CountsEveryObjectKeptForTheTenant) {
  VOSTREL_TEST_DB(db);
  auto st = db->Store();
  testproc::Platform p(db, {.programs = {testproc::Program::kApi, testproc::Program::kWorker, testproc::Program::kLive},
                            .name = "storage-meter"});
  ASSERT_TRUE(p.up()) << p.error();
  const testproc::ApiProc& api = p.api();

  // A tenant that streams, records and keeps files, with one small rung.
  auto made = st.queries.CreateTenant(bg(), {.name = "Meter", .slug = "meter-" + Uuid::New().String().substr(0, 8)});
  ASSERT_TRUE(made) << made.error().message();
  const Uuid tid = made->id;
  ASSERT_OK(st.queries.SetTenantCapabilities(
      bg(), {.id = tid,
             .capabilities = {R"({"autotranscode":true,"rendition_downloads":true,"stream":true,"store":true,)"
                              R"("live":true})"}}));
  ASSERT_OK(st.queries.SetTenantAllowedCodec(bg(), {.tenant_id = tid, .codec = "h264"}));
  std::string live_key;
  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(
        auto ladder,
        q.CreateEncodingProfile(
            bg(),
            {.tenant_id = tid,
             .name = "tiny",
             .kind = "ladder",
             .renditions = {R"([{"name":"120p","height":120,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":32},)"
                            R"("video_bitrate":"","audio_bitrate":"48k"}])"},
             .is_default = false,
             .per_title = false}));
    VOSTREL_TRY(q.SetTenantDefaultProfile(bg(), {.id = tid, .default_profile_id = ladder.id}));
    // The live session copies its input: no encode to keep up with.
    VOSTREL_ASSIGN(auto copy,
                   q.CreateEncodingProfile(bg(), {tid, "copy", "passthrough", store::RawJSON{"[]"}, false, false}));
    VOSTREL_ASSIGN(auto k, streamkey::New());
    VOSTREL_TRY(q.CreateStreamKey(bg(), {tid, "recorded", k.hash, k.prefix, true, copy.id}));
    live_key = k.key;
    return Ok();
  }));
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  const std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();
  const testproc::HeaderList bearer = {{"Authorization", "Bearer " + member}};
  auto figures = [&] {
    auto billing = api.call("GET", "/v1/billing", "", bearer);
    auto overview = api.call("GET", "/v1/store/overview", "", bearer);
    EXPECT_EQ(billing.status, 200) << billing.body;
    EXPECT_EQ(overview.status, 200) << overview.body;
    const wire::Json* usage = billing.json.get("usage");
    const wire::Json* used = usage ? usage->get("storage_bytes") : nullptr;
    const wire::Json* listed = overview.json.get("total_bytes");
    return std::pair<int64_t, int64_t>{used ? used->as_int().value_or(-1) : -1,
                                       listed ? listed->as_int().value_or(-1) : -1};
  };
  const fs::path prefix = fs::path(p.storage_root()) / "t" / tid.String();
  // The figure and the folder agree exactly: nothing is in flight when asked.
  auto expectFigureIsStorage = [&](const std::string& when) {
    auto files = filesUnder(prefix);
    auto [used, listed] = figures();
    EXPECT_EQ(used, total(files)) << when;
    EXPECT_EQ(listed, total(files)) << when;
    return files;
  };
  expectFigureIsStorage("before anything is stored");

  // A 2 s source through tus; its transcode job completes.
  const std::string clip = p.dir() + "/clip.mp4";
  auto enc = proc::Run(bg(), {"ffmpeg",   "-v",      "error",   "-y",
                              "-f",       "lavfi",   "-i",      "testsrc=size=160x120:rate=25:duration=2",
                              "-f",       "lavfi",   "-i",      "sine=frequency=440:sample_rate=48000:duration=2",
                              "-c:v",     "libx264", "-preset", "ultrafast",
                              "-pix_fmt", "yuv420p", "-c:a",    "aac",
                              "-b:a",     "48k",     clip});
  ASSERT_TRUE(enc && enc->code == 0) << (enc ? enc->err : enc.error().message());
  ASSERT_EQ(testproc::TusUpload(api, member, slurp(clip), "filename " + wire::EncodeStd("clip.mp4")), 201) << api.log();
  Uuid asset, job;
  auto jobStatus = [&] {
    std::string s;
    (void)st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto jobs, q.ListJobs(bg(), {tid, 10, 0}));
      for (auto& j : jobs)
        if (j.type == "transcode") {
          job = j.id;
          asset = j.asset_id;
          s = j.status;
        }
      return Ok();
    });
    return s;
  };
  ASSERT_TRUE(waitFor([&] { return jobStatus() == "completed" || jobStatus() == "failed"; }, seconds(300)))
      << jobStatus() << api.log() << p.log(testproc::Program::kWorker);
  ASSERT_EQ(jobStatus(), "completed") << p.log(testproc::Program::kWorker);
  const std::string video = "assets/" + asset.String() + "/";

  // A subtitle on it, and a file in the file store.
  auto sub = api.call("POST", "/v1/assets/" + asset.String() + "/subtitles?lang=en",
                      "WEBVTT\n\n00:00.000 --> 00:01.500\nHello\n", bearer);
  ASSERT_EQ(sub.status, 201) << sub.body;
  std::string file_body(70000, 'f');
  auto up = api.call("POST", "/v1/store/files?filename=notes.bin", file_body,
                     {bearer[0], {"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string file_asset = up.str("asset_id");
  expectFigureIsStorage("after the transcode, the subtitle and the file");

  // A recorded live session: its segments stay under the session's prefix,
  // and its recording becomes an asset of its own.
  auto pub = testproc::Process::Start({proc::LookPath("ffmpeg"),
                                       "-nostdin",
                                       "-v",
                                       "error",
                                       "-re",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc=size=160x120:rate=25",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=frequency=440",
                                       "-t",
                                       "5",
                                       "-c:v",
                                       "libx264",
                                       "-preset",
                                       "ultrafast",
                                       "-g",
                                       "25",
                                       "-c:a",
                                       "aac",
                                       "-f",
                                       "flv",
                                       "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port()) + "/live/" + live_key},
                                      {}, p.dir() + "/publish.log");
  EXPECT_EQ(pub.Wait(seconds(120)), 0) << slurp(p.dir() + "/publish.log");
  Uuid recording;
  auto recorded = [&] {
    bool ready = false;
    (void)st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto streams, q.ListLiveStreams(bg(), {tid, 10, 0}));
      if (streams.empty() || streams[0].status == "live") return Ok();
      VOSTREL_ASSIGN(auto assets, q.ListAssets(bg(), {.tenant_id = tid, .limit = 50, .offset = 0}));
      for (auto& a : assets)
        if (a.name.starts_with("Live recording")) {
          recording = a.id;
          auto sv = q.GetStreamVideo(bg(), {.asset_id = a.id, .tenant_id = tid});
          ready = sv && sv->status == "ready";
        }
      return Ok();
    });
    return ready;
  };
  ASSERT_TRUE(waitFor(recorded, seconds(60))) << p.log(testproc::Program::kLive);

  auto files = expectFigureIsStorage("after the live session");
  // Each kind was stored, so each is in the figure.
  EXPECT_TRUE(has(files, video + "source", ".mp4"));
  EXPECT_TRUE(has(files, video + "hls/", ".m4s") || has(files, video + "hls/", ".mp4"));
  EXPECT_TRUE(has(files, video + "mp4/", "120p.mp4"));
  EXPECT_TRUE(has(files, video + "mp4/", "download.mp4"));
  EXPECT_TRUE(has(files, video + "thumbs/", "poster.jpg"));
  EXPECT_TRUE(has(files, video + "subs/", ".vtt"));
  EXPECT_TRUE(has(files, "assets/" + file_asset + "/", "file"));
  EXPECT_TRUE(has(files, "live/", ".ts"));
  EXPECT_TRUE(has(files, "assets/" + recording.String() + "/hls/", ".ts"));

  // Deletes settle the figure too.
  ASSERT_EQ(api.call("DELETE", "/v1/subtitles/" + sub.str("id"), "", bearer).status, 204);
  ASSERT_EQ(api.call("DELETE", "/v1/assets/" + file_asset, "", bearer).status, 204);
  ASSERT_EQ(api.call("DELETE", "/v1/assets/" + recording.String(), "", bearer).status, 204);
  files = expectFigureIsStorage("after the deletes");
  EXPECT_FALSE(has(files, video + "subs/", ".vtt"));
  EXPECT_FALSE(has(files, "assets/" + file_asset + "/", ""));
  EXPECT_TRUE(has(files, "live/", ".ts"));
}

}  // namespace e2e_usage_storage_meter_test
