// Upload to stream with the real programs on real PostgreSQL, Redis, ffmpeg
// and the packager: a tus upload through vostrel-api becomes a ready asset
// whose transcode job (H.264 and AV1 rungs) is queued on ingest; vostrel-worker
// makes an encrypted HLS tree with thumbnails and MP4s, finalised rows, and a
// signed job.completed webhook; an audio-track job and a re-transcode keep
// the track playable.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "auth/auth.h"
#include "base/context.h"
#include "httpc/httpc.h"
#include "probe/probe.h"
#include "proc/proc.h"
#include "queue/queue.h"
#include "redis/redis.h"
#include "support/check.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "testproc/tinyserver.h"
#include "webhooks/webhooks.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_worker_worker_e2e_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {
Context bg() { return Context::Background(); }

// A file that can't be opened gives an empty string rather than an error, so a missing output
// shows up as a failed comparison in the caller.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Builds a synthetic clip from ffmpeg's own generators, so no media file has to be kept with the
// tests. With video false, w and h are ignored and only the 440 Hz tone is written. The ASSERT
// inside returns from this helper alone: the test is marked failed, but its body runs on.
void make_source(const std::string& path, int w, int h, double secs, bool video = true) {
  std::string d = std::to_string(secs);
  std::vector<std::string> a = {"ffmpeg", "-v", "error", "-y"};
  if (video)
    a.insert(a.end(), {"-f", "lavfi", "-i",
                       "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) + ":rate=25:duration=" + d});
  // Inputs come before the encoding options that follow, because ffmpeg applies an option to the
  // next file named on its command line.
  a.insert(a.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + d});
  if (video) a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  // The output path goes last, and its extension picks the container: .mp4 for the clip, .m4a for
  // the audio track.
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "64k", path});
  auto r = proc::Run(bg(), a);
  ASSERT_TRUE(r && r->code == 0) << (r ? r->err : r.error().message());
}

// Two digits make one byte, so "1f47" becomes 0x1f, 0x47. An odd last digit is dropped, and text
// that is not hex makes std::stoi throw.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// AES-128-CBC of a whole segment with PKCS#7 padding; nothing when the key is wrong.
std::optional<std::string> decrypt(const std::string& data, const std::string& key_hex, const std::string& iv_hex) {
  // OpenSSL reads 16 bytes from each pointer without being told a length, so both hex strings must
  // hold 32 digits.
  auto key = unhex(key_hex), iv = unhex(iv_hex);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // OpenSSL may write up to one block more than the input while decrypting, hence the 16 spare
  // bytes.
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // A wrong key is noticed only in the final call, through the padding. Random bytes pass that
  // check about once in 256 tries, so the callers also look at the first decrypted byte.
  bool ok =
      EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  // Cuts off the spare room and the padding. For 32 encrypted bytes with 4 of padding, the update
  // call yields 16 and the final call 12, leaving 28.
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Raw webhook requests in order of arrival. The receiver's handler appends and the test body
// reads, both under mu. It must outlive the receiver, whose handler refers to it.
struct Hook {
  std::mutex mu;
  std::vector<std::string> requests;
};

// Polls f every 250 ms until it is true or the scaled limit has passed. f runs many times, so it
// must be safe to repeat.
template <class F>
bool wait_for(F f, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// Finds one header in a raw request, whatever its case; empty when absent. The name goes into the
// pattern unescaped, which suits the letters and hyphens used here. The leading line break keeps
// the match to the start of a line.
std::string header(const std::string& raw, const std::string& name) {
  std::regex re("\\r\\n" + name + ": ([^\\r]*)\\r\\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(raw, m, re) ? m[1].str() : "";
}
// The body starts after the first blank line, 4 bytes past where it is found. It is returned byte
// for byte, which the signature check depends on.
std::string body_of(const std::string& raw) {
  auto p = raw.find("\r\n\r\n");
  return p == std::string::npos ? "" : raw.substr(p + 4);
}

std::string packager() { return testproc::BinPath("packager"); }
}  // namespace

// The phases build on each other. Ingest queues job1, which makes the HLS tree and the asset's
// first key; job2 adds an audio track encrypted with that key; job3 transcodes again, changes the
// key and must leave the track readable under the new one. The ids and keys found in one phase are
// carried to the next in local variables.
TEST(WorkerProgram, TranscodesAJobEndToEndAndKeepsAudioTracksPlayable) {
  VOSTREL_TEST_DB(db);
  // Checked first, so a missing packager is reported by its path instead of as a failed job much
  // later.
  ASSERT_TRUE(fs::exists(packager())) << packager();
  auto st = db->Store();
  Hook hook;
  testproc::TinyServer receiver([&](const std::string&, const std::string& raw) {
    std::lock_guard lk(hook.mu);
    hook.requests.push_back(raw);
    return testproc::HttpAnswer(204, "");
  });

  // The API and the worker, as deployed: uploads land in the API's storage,
  // which the worker reads. The assertions below read the JSON log.
  testproc::Platform p(db, {.programs = {testproc::Program::kApi, testproc::Program::kWorker},
                            .env = {{"VOSTREL_LOG_FORMAT", "json"}},
                            .name = "worker-e2e"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string dir = p.dir(), root = p.storage_root(), api = p.api_url();
  auto& w = p.proc(testproc::Program::kWorker);
  auto& apip = p.proc(testproc::Program::kApi);

  // Tenant with auto-transcode, rendition downloads and both codecs; its
  // default profile has two codecs.
  auto tenant =
      st.queries.CreateTenant(bg(), {.name = "Worker E2E", .slug = "worker-e2e-" + Uuid::New().String().substr(0, 8)});
  ASSERT_TRUE(tenant) << tenant.error().message();
  Uuid tid = tenant->id;
  // Has to be in place before the upload: the test never creates the first transcode job itself
  // but waits for ingest to queue it.
  ASSERT_OK(st.queries.SetTenantCapabilities(
      bg(), {.id = tid, .capabilities = {R"({"autotranscode":true,"rendition_downloads":true,"stream":true})"}}));
  ASSERT_OK(st.queries.SetTenantAllowedCodec(bg(), {.tenant_id = tid, .codec = "h264"}));
  ASSERT_OK(st.queries.SetTenantAllowedCodec(bg(), {.tenant_id = tid, .codec = "av1"}));

  // Stored with the webhook and used again below to compute the expected signature.
  const std::string secret = "whsec-e2e-0123456789";
  Uuid profile;
  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& q) -> Status {
    // 180p in two codecs and 240p in one make three renditions. That gives v0 and v1 under h264,
    // v0 alone under av1, and the three output rows counted later.
    VOSTREL_ASSIGN(
        auto p,
        q.CreateEncodingProfile(
            bg(),
            {.tenant_id = tid,
             .name = "small",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"180p","height":180,"codecs":["h264","av1"],"quality_mode":"crf","crf":{"h264":30,"av1":45},"video_bitrate":"","audio_bitrate":"64k"},{"name":"240p","height":240,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":30},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    profile = p.id;
    // The upload names no profile, so the queued job can only get this one as the tenant's
    // default; the job row is compared with it below.
    VOSTREL_TRY(q.SetTenantDefaultProfile(bg(), {.id = tid, .default_profile_id = profile}));
    // Subscribed to job.completed alone, so the first request the receiver gets should be for
    // job1.
    VOSTREL_ASSIGN(auto w, q.CreateWebhook(bg(), {.tenant_id = tid,
                                                  .url = receiver.base() + "/hook",
                                                  .secret = secret,
                                                  .events = {"job.completed"},
                                                  .active = true}));
    (void)w;
    return Ok();
  }));

  // The test's own access to the queue, needed for the second and third jobs, which it creates
  // directly in the database.
  auto rdb = redis::Connect(bg(), db->RedisURL());
  ASSERT_TRUE(rdb);
  auto q = queue::Queue::New(bg(), *rdb);
  ASSERT_TRUE(q);

  // A 4:3 clip with sound goes up through tus, in two PATCH requests.
  std::string clip = dir + "/clip.mp4";
  // Later checks rest on these numbers: 320x240 for the stored size and the thumbnail tiles, 3
  // seconds for the usage total.
  make_source(clip, 320, 240, 3);
  std::string bytes = slurp(clip);
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();
  // Sends one authorised tus request. A transport error is recorded as a failure and an empty
  // response returned, so the caller's status check still has something to look at.
  auto tus = [&](const std::string& method, const std::string& url, std::vector<std::pair<std::string, std::string>> h,
                 const std::string& body) {
    httpc::Client c;
    httpc::Request r;
    r.method = method;
    // The server's Location may be a full URL or a bare path; only a path gets the API's address
    // in front.
    r.url = url.rfind("http", 0) == 0 ? url : api + url;
    r.body = body;
    r.headers.Set("Authorization", "Bearer " + member);
    r.headers.Set("Tus-Resumable", "1.0.0");
    for (auto& [k, v] : h) r.headers.Set(k, v);
    auto resp = c.Do(bg(), r);
    EXPECT_TRUE(resp) << method << " " << url;
    return resp ? *resp : httpc::Response{};
  };
  // Upload-Length announces the total size up front, and tus wants metadata values in base64. The
  // file name sent here comes back as the asset's name.
  auto made = tus(
      "POST", "/v1/uploads/",
      {{"Upload-Length", std::to_string(bytes.size())}, {"Upload-Metadata", "filename " + wire::EncodeStd("clip.mp4")}},
      "");
  ASSERT_EQ(made.status, 201) << made.body << apip.Log();
  std::string loc = made.headers.Get("Location");
  // Rounds down for an odd size: 5 bytes go up as 2 and then 3, the second part starting at offset
  // 2.
  size_t half = bytes.size() / 2;
  auto octet = std::pair<std::string, std::string>{"Content-Type", "application/offset+octet-stream"};
  // The order matters: tus accepts a PATCH only when Upload-Offset equals the number of bytes the
  // server already holds.
  ASSERT_EQ(tus("PATCH", loc, {octet, {"Upload-Offset", "0"}}, bytes.substr(0, half)).status, 204);
  ASSERT_EQ(tus("PATCH", loc, {octet, {"Upload-Offset", std::to_string(half)}}, bytes.substr(half)).status, 204);

  // Ingest makes the asset ready and queues its transcode job.
  Uuid asset, job1;
  ASSERT_TRUE(wait_for(
      [&] {
        (void)st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
          // An error here just ends this round; job1 stays zero and the next poll tries again.
          VOSTREL_ASSIGN(auto jobs, qq.ListJobs(bg(), {tid, 10, 0}));
          for (auto& j : jobs)
            if (j.type == "transcode") {
              job1 = j.id;
              asset = j.asset_id;
            }
          return Ok();
        });
        return !job1.IsZero();
      },
      std::chrono::seconds(60)))
      << apip.Log();
  std::string source_key;
  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
    VOSTREL_ASSIGN(auto a, qq.GetAsset(bg(), {.id = asset, .tenant_id = tid}));
    EXPECT_EQ(a.name, "clip.mp4");
    source_key = a.source_key;
    VOSTREL_ASSIGN(auto j, qq.GetJob(bg(), {.id = job1, .tenant_id = tid}));
    // A job without a profile compares as the zero id and fails the check, instead of reading an
    // empty optional.
    EXPECT_EQ(j.profile_id.value_or(Uuid{}), profile);
    return Ok();
  }));
  // Byte equality shows that the two halves were joined in order with nothing lost.
  EXPECT_EQ(slurp(root + "/" + source_key), bytes);

  // Gives "completed", or the status with its error as in "failed: reason". If the row can't be
  // read the result is empty, which the waits below take as not finished yet.
  auto job_status = [&](const Uuid& j) {
    std::string s;
    (void)st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
      VOSTREL_ASSIGN(auto row, qq.GetJob(bg(), {.id = j, .tenant_id = tid}));
      s = row.status + (row.error.empty() ? "" : ": " + row.error);
      return Ok();
    });
    return s;
  };
  ASSERT_TRUE(wait_for(
      [&] {
        // A failed job ends the wait too, so its error is reported at once rather than after the
        // whole limit.
        auto s = job_status(job1);
        return s.starts_with("completed") || s.starts_with("failed");
      },
      std::chrono::seconds(400)))
      << job_status(job1) << "\n"
      << w.Log();
  ASSERT_EQ(job_status(job1), "completed") << w.Log();

  // The HLS tree, thumbnails and downloads in storage.
  std::string base = root + "/t/" + tid.String() + "/assets/" + asset.String();
  // v0 and v1 under h264 are the profile's two H.264 rungs; AV1 has just the one.
  for (auto f : {"/hls/master.m3u8", "/hls/h264/v0.m3u8", "/hls/h264/v1.m3u8", "/hls/av1/v0.m3u8", "/thumbs/poster.jpg",
                 "/thumbs/sprite.jpg", "/thumbs/thumbs.vtt", "/mp4/download.mp4", "/mp4/180p.mp4", "/mp4/240p.mp4"})
    EXPECT_TRUE(fs::exists(base + f)) << f;
  EXPECT_TRUE(fs::exists(base + "/hls/h264/v0/init.mp4"));
  EXPECT_TRUE(fs::is_directory(base + "/hls/audio"));
  std::string master = slurp(base + "/hls/master.m3u8");
  // av01 and avc1 begin the codec strings of AV1 and H.264 in a master playlist, so a player is
  // offered both.
  EXPECT_NE(master.find("av01"), std::string::npos) << master;
  EXPECT_NE(master.find("avc1"), std::string::npos) << master;
  // The packaged media playlists are encrypted (cbcs).
  EXPECT_NE(slurp(base + "/hls/h264/v0.m3u8").find("SAMPLE-AES"), std::string::npos);
  // Tiles follow the 4:3 source: 160 wide, 120 high.
  std::string vtt = slurp(base + "/thumbs/thumbs.vtt");
  // 160 wide at 4:3 gives 160 * 240 / 320 = 120 high, and the first tile sits in the sprite's top
  // left corner.
  EXPECT_NE(vtt.find("sprite.jpg#xywh=0,0,160,120"), std::string::npos) << vtt;
  // Per-rendition downloads carry the sound.
  for (auto f : {"/mp4/180p.mp4", "/mp4/240p.mp4"}) {
    auto pr = probe::Probe(bg(), base + f);
    ASSERT_TRUE(pr) << f;
    EXPECT_EQ(pr->audio_codec, "aac") << f;
    EXPECT_FALSE(pr->video_codec.empty()) << f;
  }

  // Rows: renditions, key, usage, probe data, events.
  std::string key1, iv1;
  // key1 and iv1 are taken out of this transaction to decrypt the audio segment later and to show
  // that the re-transcode changes the key.
  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
    VOSTREL_ASSIGN(auto outs, qq.ListRenditionOutputs(bg(), {.tenant_id = tid, .asset_id = asset}));
    EXPECT_EQ(outs.size(), 3u);
    int av1 = 0;
    for (auto& o : outs) {
      EXPECT_GT(o.bytes, 0);
      av1 += o.codec == "av1";
    }
    EXPECT_EQ(av1, 1);
    VOSTREL_ASSIGN(auto k, qq.GetAssetKey(bg(), {.asset_id = asset, .tenant_id = tid}));
    key1 = k.key_hex;
    iv1 = k.iv_hex;
    // 32 hex digits are the 16 bytes of an AES-128 key.
    EXPECT_EQ(key1.size(), 32u);
    VOSTREL_ASSIGN(auto sv, qq.GetStreamVideo(bg(), {.asset_id = asset, .tenant_id = tid}));
    EXPECT_EQ(sv.status, "ready");
    EXPECT_EQ(sv.width.value_or(0), 320);
    EXPECT_EQ(sv.height.value_or(0), 240);
    EXPECT_EQ(sv.poster_key, "t/" + tid.String() + "/assets/" + asset.String() + "/thumbs/poster.jpg");
    EXPECT_EQ(sv.mp4_key, "t/" + tid.String() + "/assets/" + asset.String() + "/mp4/download.mp4");
    VOSTREL_ASSIGN(auto usage, qq.SumUsageSince(bg(), {.tenant_id = tid, .created_at = Now() - std::chrono::hours(1)}));
    // The total must be the 3 seconds of the source, counted once and not per rendition, which
    // would give 9.
    bool seconds = false;
    for (auto& u : usage)
      if (u.metric == "transcode_seconds") seconds = u.total == 3;
    EXPECT_TRUE(seconds);
    VOSTREL_ASSIGN(auto evs, qq.ListEvents(bg(), {.tenant_id = tid, .limit = 50, .offset = 0}));
    std::vector<std::string> types;
    for (auto& e : evs) types.push_back(e.type);
    EXPECT_NE(std::find(types.begin(), types.end(), "job.running"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "job.completed"), types.end());
    // Both stages must be there and no failure between them, so a job that failed once and then
    // succeeded would not pass.
    EXPECT_EQ(std::find(types.begin(), types.end(), "job.failed"), types.end());
    return Ok();
  }));

  // The signed webhook reached the receiver.
  ASSERT_TRUE(wait_for(
      [&] {
        // Taken anew on each poll and released before the sleep, so the receiver's handler can
        // append in between.
        std::lock_guard lk(hook.mu);
        return !hook.requests.empty();
      },
      std::chrono::seconds(45)))
      << w.Log();
  {
    std::lock_guard lk(hook.mu);
    const std::string& raw = hook.requests.front();
    EXPECT_EQ(raw.rfind("POST /hook ", 0), 0u);
    EXPECT_EQ(header(raw, "X-Vostrel-Event"), "job.completed");
    std::string body = body_of(raw);
    // The expected signature is computed over the body exactly as received; parsing and writing it
    // again could change the bytes.
    EXPECT_EQ(header(raw, "X-Vostrel-Signature"), "sha256=" + webhooks::Sign(secret, body));
    // Matches the text with one space after the colon, so a change in how the payload is spaced
    // breaks this line.
    EXPECT_NE(body.find("\"job_id\": \"" + job1.String() + "\""), std::string::npos) << body;
    // A UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(header(raw, "X-Vostrel-Delivery").size(), 36u);
  }

  // An extra audio track, then a re-transcode: the track follows the new key.
  Uuid track = Uuid::New(), job2, job3;
  // The track skips the upload API: its file is written straight into storage under the key its
  // row will carry, before the job that reads it is queued.
  std::string track_key = "t/" + tid.String() + "/assets/" + asset.String() + "/audio-src/" + track.String() + ".m4a";
  fs::create_directories(fs::path(root + "/" + track_key).parent_path());
  make_source(root + "/" + track_key, 0, 0, 3, false);
  // Track and job are created in one transaction, so the job never refers to a track that isn't
  // there.
  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
    VOSTREL_ASSIGN(auto tr, qq.CreateUploadedAudioTrack(bg(), {.id = track,
                                                               .tenant_id = tid,
                                                               .asset_id = asset,
                                                               .lang = "de",
                                                               .label = "Deutsch",
                                                               .source_key = track_key}));
    (void)tr;
    VOSTREL_ASSIGN(auto j, qq.CreateJob(bg(), {.tenant_id = tid,
                                               .asset_id = asset,
                                               .type = "audio",
                                               .status = "queued",
                                               .preset = "",
                                               .profile_id = std::nullopt,
                                               .audio_track_id = track}));
    job2 = j.id;
    return Ok();
  }));
  // Queued only after the commit, as a worker taking the id earlier would not find the job's row.
  ASSERT_OK((*q)->Enqueue(bg(), job2.String(), tid.String(), asset.String(), ""));
  ASSERT_TRUE(wait_for([&] { return job_status(job2) == "completed"; }, std::chrono::seconds(120)))
      << job_status(job2) << "\n"
      << w.Log();
  std::string apre = base + "/audio/" + track.String();
  std::string apl = slurp(apre + "/audio.m3u8");
  // The playlist names its key by a relative URI, yet the two checks below want no key file beside
  // the segments: stored there, it would let whoever reads the storage decrypt the track.
  EXPECT_NE(apl.find("#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\""), std::string::npos) << apl;
  EXPECT_FALSE(fs::exists(apre + "/enc.key"));
  EXPECT_FALSE(fs::exists(apre + "/enc.keyinfo"));
  auto seg = slurp(apre + "/audio_000.ts");
  // The track must use the asset's own key and IV, the ones read from the database after the first
  // job.
  auto plain = decrypt(seg, key1, iv1);
  ASSERT_TRUE(plain);
  // 0x47 is the sync byte that opens each MPEG-TS packet, so the decrypted data really is a
  // transport stream.
  EXPECT_EQ((*plain)[0], 0x47);

  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
    // Same asset and profile as the first job, so a new key is the difference that matters to the
    // audio track.
    VOSTREL_ASSIGN(auto j, qq.CreateJob(bg(), {.tenant_id = tid,
                                               .asset_id = asset,
                                               .type = "transcode",
                                               .status = "queued",
                                               .preset = "default",
                                               .profile_id = profile,
                                               .audio_track_id = std::nullopt}));
    job3 = j.id;
    return Ok();
  }));
  ASSERT_OK((*q)->Enqueue(bg(), job3.String(), tid.String(), asset.String(), "default"));
  ASSERT_TRUE(wait_for(
      [&] {
        auto s = job_status(job3);
        return s.starts_with("completed") || s.starts_with("failed");
      },
      std::chrono::seconds(400)))
      << w.Log();
  ASSERT_EQ(job_status(job3), "completed") << w.Log();
  std::string key2, iv2, track_status;
  ASSERT_OK(st.WithTenantTx(bg(), tid, [&](store::Queries& qq) -> Status {
    VOSTREL_ASSIGN(auto k, qq.GetAssetKey(bg(), {.asset_id = asset, .tenant_id = tid}));
    key2 = k.key_hex;
    iv2 = k.iv_hex;
    VOSTREL_ASSIGN(auto t, qq.GetUploadedAudioTrack(bg(), {.id = track, .tenant_id = tid}));
    track_status = t.status;
    return Ok();
  }));
  // If the key stayed the same, the decryption below would succeed without the track having been
  // encrypted again.
  EXPECT_NE(key2, key1);
  EXPECT_EQ(track_status, "ready");
  // The same segment path as before, read again now that job3 is done; its content must now open
  // with key2.
  auto seg2 = slurp(apre + "/audio_000.ts");
  auto plain2 = decrypt(seg2, key2, iv2);
  ASSERT_TRUE(plain2) << "the track does not decrypt under the asset's new key";
  EXPECT_EQ((*plain2)[0], 0x47);

  // Heartbeat while running; removed at shutdown.
  auto keys = (*rdb)->Do(bg(), {"KEYS", "vostrel:worker:*"});
  ASSERT_TRUE(keys && keys->Array());
  // One worker is running, so there is exactly one heartbeat key.
  EXPECT_EQ(keys->Array()->size(), 1u);
  // An exit code of 0 means an orderly stop. It has to come before the second KEYS query, which
  // expects the heartbeat to be gone.
  EXPECT_EQ(w.Stop(), 0) << w.Log();
  auto after = (*rdb)->Do(bg(), {"KEYS", "vostrel:worker:*"});
  ASSERT_TRUE(after && after->Array());
  EXPECT_EQ(after->Array()->size(), 0u);
  // Read after the stop, so that the shutdown message is in it.
  std::string log = w.Log();
  EXPECT_NE(log.find("\"msg\":\"worker ready\""), std::string::npos);
  EXPECT_NE(log.find("\"encoder\":\"CPU (libx264)\""), std::string::npos);
  EXPECT_NE(log.find("\"msg\":\"worker shutting down\""), std::string::npos);
  EXPECT_EQ(apip.Stop(), 0) << apip.Log();
}

// Without a usable ffmpeg the program still starts, on the software encoder.
TEST(WorkerProgram, StartsOnTheCPUEncoderWhenDetectionFails) {
  VOSTREL_TEST_DB(db);
  // The worker alone, detecting its encoder (an installed worker's "auto")
  // with an ffmpeg that knows none; the assertions read the JSON log.
  std::string bin = ::testing::TempDir() + "nodetect-bin-" + std::to_string(getpid());
  // The process id in the name keeps test runs at the same time out of each other's folder.
  fs::create_directories(bin);
  {
    // The inner block closes the script before the worker runs it; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream f(bin + "/ffmpeg");
    // Stands in for ffmpeg: whatever it is asked, it complains on stderr and exits with 1.
    f << "#!/bin/sh\necho 'no encoders here' >&2\nexit 1\n";
  }
  // A file made by ofstream has no execute bit, and without one a PATH search would pass over it
  // and could find the real ffmpeg.
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  // The stub's folder comes first in PATH, ahead of any ffmpeg in /usr/bin, while the system's
  // other programs stay reachable.
  testproc::Platform p(
      db, {.programs = {testproc::Program::kWorker},
           .env = {{"VOSTREL_LOG_FORMAT", "json"}, {"VOSTREL_ENCODER", "auto"}, {"PATH", bin + ":/usr/bin:/bin"}},
           .name = "worker-nodetect"});
  ASSERT_TRUE(p.up()) << p.error();
  auto& w = p.proc(testproc::Program::kWorker);
  ASSERT_TRUE(
      wait_for([&] { return w.Log().find("\"msg\":\"worker ready\"") != std::string::npos; }, std::chrono::seconds(30)))
      << w.Log();
  EXPECT_EQ(w.Stop(), 0) << w.Log();
  std::string log = w.Log();
  // The two checks belong together: detection was tried and failed, and the worker then reported
  // the software encoder with no GPU.
  EXPECT_NE(log.find("\"msg\":\"encoder detection failed; using CPU\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"encoder\":\"CPU (libx264)\",\"gpu\":false"), std::string::npos) << log;
  fs::remove_all(bin);
}

}  // namespace e2e_worker_worker_e2e_test
