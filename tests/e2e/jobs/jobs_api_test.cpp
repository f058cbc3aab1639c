// Jobs, progress streams and playback through the running API program, with
// a consumer on the job stream standing in for the transcode worker.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "httpc/httpc.h"
#include "playtoken/playtoken.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "redis/redis.h"
#include "store/queries.h"
#include "support/check.h"
#include "support/testdb.h"
#include "telemetry/reporter.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_jobs_jobs_api_test {

using namespace vostrel;
using namespace std::chrono_literals;

namespace {
// Shared with the API through env(), so tokens that tenant() signs here are accepted there without
// a login.
const char* kJWT = "0123456789abcdef0123456789abcdef-jobs";
Context bg() { return Context::Background(); }

using testsupport::must;

// The two halves are in different forms: priv is base64url text ready for a setting, pub is the 32
// raw bytes that playtoken::Verifier takes. env() encodes pub when it hands it to the API.
struct Keys {
  std::string priv, pub;
};
// sodium_init gives 1 when the library was already set up, so just a negative result is a failure.
// The secret key of crypto_sign is 64 bytes and the public key 32.
Keys playback_keys() {
  unsigned char pk[32], sk[64];
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(pk, sk);
  // The length is given because key bytes may be zero, which would cut a C string short.
  return {wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), 64)),
          std::string(reinterpret_cast<char*>(pk), 32)};
}

// A status of 0 means that no answer came. json keeps its default value when the body is not JSON,
// as with an empty 204.
struct Resp {
  int status = 0;
  std::string body;
  wire::Json json;
};

// One running API program and the fixtures its tests share.
class JobsApi : public ::testing::Test {
 protected:
  // Runs once for the suite. Without test services db_ stays null and nothing is started; SetUp
  // then skips each test. The keys, folder and port must be set before env() is called, since it
  // reads them for the program's settings.
  static void SetUpTestSuite() {
    auto t = testsupport::Shared();
    if (!t) return;
    db_ = *t;
    keys_ = playback_keys();
    // The process id keeps test programs that run at the same time out of each other's folder.
    dir_ = (std::filesystem::temp_directory_path() / ("vostrel-jobs-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir_);
    port_ = testproc::FreePort();
    // The API counts a packager beside its program as local capacity, and the
    // build puts one there: the program runs from a folder of its own.
    std::string bin = dir_ + "/bin/vostrel-api";
    std::filesystem::create_directories(dir_ + "/bin");
    std::error_code ec;
    // A link cannot be made over an existing file, so one left by an earlier process with the same
    // id is removed first. A missing file is no error here.
    std::filesystem::remove(bin, ec);
    std::filesystem::create_hard_link(testproc::BinPath("vostrel-api"), bin, ec);
    // A hard link fails when the temporary folder is on another file system; the copy then takes
    // its place, and throws if it fails too.
    if (ec) std::filesystem::copy_file(testproc::BinPath("vostrel-api"), bin);
    api_ = new testproc::Process(
        testproc::Process::Start({bin}, env(port_), dir_ + "/api.log", testproc::Inherit::kNoVostrel));
    // Recorded as a failure with the program's log, since the tests' own connection errors would
    // not tell why it did not start.
    if (!api_->WaitPort(port_)) ADD_FAILURE() << api_->Log();
  }
  static void TearDownTestSuite() {
    // Null when the services were not configured, and deleting null does nothing.
    delete api_;
    api_ = nullptr;
  }
  // The API as testproc::Platform starts it, on this port, with this suite's
  // keys and a fixed edge origin, on a host without our packager (the
  // capacity cases decide whether one counts); the assertions read the JSON log.
  static std::map<std::string, std::string> env(int port) {
    // The port is a parameter because the maintenance test starts a second program with the same
    // keys and folder. The suite's own values are written after DevSettings, so they replace
    // whatever it put there.
    auto l = testproc::NewLayout(dir_);
    l.api_port = port;
    l.playback_key = keys_.priv;
    l.playback_public = wire::EncodeURLRaw(keys_.pub);
    auto e = testproc::DevSettings(db_, testproc::Program::kApi, l);
    e["VOSTREL_JWT_SECRET"] = kJWT;
    e["VOSTREL_EDGE_BASE_URL"] = "http://edge.test:8081/";
    e["VOSTREL_LOG_FORMAT"] = "json";
    e["VOSTREL_PACKAGER_BIN"] = "";
    return e;
  }

  void SetUp() override {
    // GTEST_SKIP leaves SetUp at once, so db_ is not used below when it is null, and the test body
    // does not run.
    if (!db_) GTEST_SKIP() << "test services not configured";
    st_ = db_->Store();
    rdb_ = must(redis::Connect(bg(), db_->RedisURL()), "redis");
    q_ = must(queue::Queue::New(bg(), rdb_), "queue");
    // One online transcode worker, so the capacity gate admits jobs.
    if (node_.IsZero()) {
      // node_ is static, so the first test to get here makes the node and the later ones reuse it.
      // The random hash keeps it apart from nodes of other runs.
      node_ = must(st_.queries.CreateWorkerNode(bg(), "w1", "hash-" + Uuid::New().String()), "node").id;
      must(st_.queries.TouchWorkerNode(bg(), {.id = node_, .ip = "127.0.0.1"}), "touch");
    }
  }

  // user is the account the token is issued for; its role is both in the user row and in the
  // token.
  struct Tenant {
    Uuid id, user;
    std::string token;
  };
  // Builds a tenant of its own for a test straight through the store, so counts such as "one job
  // in the list" hold whatever other tests left behind. caps is the raw JSON of the capabilities;
  // a test leaves one out to see the 403.
  Tenant tenant(const std::string& caps = R"({"stream":true,"live":true})", const std::string& role = "owner") {
    Tenant t;
    t.id = must(st_.queries.CreateTenant(bg(), {.name = "t", .slug = "t-" + Uuid::New().String()}), "tenant").id;
    must(st_.queries.SetTenantCapabilities(bg(), {t.id, store::RawJSON{caps}}), "caps");
    must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
      // The random address avoids a clash with users of other tests. The password hash is a dummy,
      // as nobody logs in with it.
      VOSTREL_ASSIGN(auto u, q.CreateUser(bg(), {.tenant_id = t.id,
                                                 .email = Uuid::New().String() + "@x.io",
                                                 .password_hash = "h",
                                                 .name = "u",
                                                 .role = role,
                                                 .email_verified = true}));
      t.user = u.id;
      return Ok();
    }));
    // Fifteen minutes outlast the longest test here, which sleeps for 32 seconds before it uses
    // its token again.
    auth::JWTIssuer jwt(kJWT, std::chrono::minutes(15));
    t.token = must(jwt.Issue(t.user, t.id, role), "jwt");
    return t;
  }
  // A ready stream asset, with rendition rows when given.
  Uuid asset(const Tenant& t, const std::string& status = "ready", std::vector<std::string> rungs = {},
             const std::string& slug = "") {
    Uuid id;
    must(st_.WithTenantTx(bg(), t.id,
                          [&](store::Queries& q) -> Status {
                            VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {t.id, "Clip"}));
                            id = a.id;
                            // No file is put at this source key. The tests queue jobs and play the
                            // worker's part themselves, so nothing reads the source.
                            VOSTREL_TRY(q.CreateStreamVideo(bg(), {id, t.id, status, "t/x/assets/y/source.mp4"}));
                            if (!slug.empty()) VOSTREL_TRY(q.SetAssetSlug(bg(), {id, t.id, slug}));
                            // Each row gets height 720 and the same codec whatever its name, even
                            // "360p"; the tests look at the names and at how many there are.
                            for (auto& r : rungs)
                              VOSTREL_TRY(q.InsertRenditionOutput(bg(), {id, t.id, r, 720, 1000, "h264"}));
                            return Ok();
                          }),
         "asset");
    return id;
  }

  // Makes one request with a client of its own. A null tenant sends no Authorization header, as an
  // anonymous viewer would. A refusal by the API is an ordinary result; failing to get an answer
  // is a test failure and returns status 0.
  Resp call(const std::string& method, const std::string& path, const Tenant* t, const std::string& body = "",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpc::Options o;
    o.timeout = 20s;
    httpc::Client c(o);
    httpc::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = body;
    if (t) r.headers.Set("Authorization", "Bearer " + t->token);
    // Set before the caller's headers, so that the upload test can give application/octet-stream
    // instead.
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    auto resp = c.Do(bg(), r);
    EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().message());
    Resp out;
    if (!resp) return out;
    out.status = resp->status;
    out.body = resp->body;
    if (auto j = wire::Parse(out.body)) out.json = *j;
    return out;
  }
  // Gives "" for a missing key and for a value that is not a string. A comparison with ""
  // therefore passes in both cases, and does not show that the field was sent.
  static std::string text(const wire::Json& j, const char* key) {
    const auto* v = j.get(key);
    return v && v->is_string() ? v->as_string() : "";
  }
  // Counts entries of the whole stream, whichever tenant they belong to, so tests compare with an
  // earlier count. Entries that were claimed and acknowledged still count: the retry test relies
  // on this when it expects len + 1. -1 stands for a reply that is not a number.
  int64_t streamLen() {
    auto r = must(rdb_->Do(bg(), {"XLEN", queue::kStream}), "xlen");
    return r.Int() ? *r.Int() : -1;
  }
  // Reads the status as a client sees it. A job that is not found gives "", since the error answer
  // has no "status".
  std::string jobStatus(const Tenant& t, const std::string& job) {
    return text(call("GET", "/v1/jobs/" + job, &t).json, "status");
  }
  // The worker's claim step: a fresh entry runs only a job that still waits.
  std::optional<queue::Job> claim() { return must(q_->Claim(bg(), "test-worker", 500ms), "claim"); }
  // Returns whether the job may run: StartJob reports 1 for a job that was waiting and 0 for a
  // canceled one. The entry is acknowledged in both cases, after the database step, so a refused
  // job does not stay pending in the queue.
  bool startJob(const queue::Job& j) {
    int64_t n = 0;
    auto tenant = *Uuid::Parse(j.tenant_id);
    must(st_.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(n, q.StartJob(bg(), {*Uuid::Parse(j.job_id), tenant, false}));
      return Ok();
    }));
    must(q_->Ack(bg(), j.entry_id), "ack");
    return n == 1;
  }
  // Takes entries until a claim comes back empty, without acknowledging or starting them. The
  // stream is shared by the suite, so a test that calls claim() has to drain first or it may get
  // another test's job.
  void drain() {
    while (claim()) {
    }
  }
  // On a refusal this records a failure and returns "", so callers that need the id should check
  // it.
  std::string submit(const Tenant& t, const Uuid& a) {
    auto r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + a.String() + R"("})");
    EXPECT_EQ(r.status, 202) << r.body;
    return text(r.json, "job_id");
  }

  // Owned by testsupport, not by this fixture. Null means that the services are not configured.
  static inline testsupport::TestDB* db_ = nullptr;
  static inline Keys keys_;
  static inline std::string dir_;
  static inline int port_ = 0;
  static inline testproc::Process* api_ = nullptr;
  // The capacity gate counts this one node for the whole suite. A test that disables it must set
  // it active again before it ends, or later submissions are refused with 503.
  static inline Uuid node_;
  store::Store st_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<queue::Queue> q_;
};

TEST_F(JobsApi, SubmissionQueuesOneEntryAndValidates) {
  drain();
  auto t = tenant();
  auto a = asset(t);
  // Taken after drain(), but not zero in general, because claimed entries stay in the stream.
  int64_t before = streamLen();
  std::string job = submit(t, a);
  // The text form of a UUID: 32 hex digits and 4 hyphens.
  ASSERT_EQ(job.size(), 36u);
  EXPECT_EQ(streamLen(), before + 1);
  auto e = claim();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->job_id, job);
  EXPECT_EQ(e->tenant_id, t.id.String());
  EXPECT_EQ(e->asset_id, a.String());
  EXPECT_EQ(e->preset, "default");
  // Claiming the entry leaves the job row alone; it turns "running" in startJob.
  EXPECT_EQ(jobStatus(t, job), "queued");
  EXPECT_TRUE(startJob(*e));
  EXPECT_EQ(jobStatus(t, job), "running");
  EXPECT_FALSE(claim());
  // The list names each job's asset, which the console shows.
  auto list = call("GET", "/v1/jobs", &t);
  ASSERT_EQ(list.status, 200) << list.body;
  const auto* jobs = list.json.get("jobs");
  // The tenant is new, so its list holds just this job.
  ASSERT_TRUE(jobs && jobs->is_array() && jobs->size() == 1) << list.body;
  EXPECT_EQ(text(jobs->items()[0], "id"), job);
  EXPECT_EQ(text(jobs->items()[0], "asset_id"), a.String());
  EXPECT_EQ(text(jobs->items()[0], "asset_name"), "Clip");

  // Both are tenants of their own and do not own asset a. They still get 403 and not an answer
  // about the asset, which shows that role and capability are checked before the asset is looked
  // up.
  auto viewer = tenant(R"({"stream":true})", "viewer");
  auto noStream = tenant(R"({"stream":false})");
  // who points at the tenants above, which outlive the table.
  struct Case {
    const Tenant* who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {&t, "{", 400, "invalid body"},
      {&t, R"({"asset_id":"nope"})", 400, "invalid asset_id"},
      {&t, R"({"asset_id":")" + a.String() + R"(","preset":"4k"})", 400, "unknown preset"},
      {&t, R"({"asset_id":")" + a.String() + R"(","profile_id":"x"})", 400, "invalid profile_id"},
      {&t, R"({"asset_id":")" + a.String() + R"(","profile_id":")" + Uuid::New().String() + R"("})", 400,
       "profile not found"},
      {&t, R"({"asset_id":")" + Uuid::New().String() + R"("})", 500, "create job failed"},
      {&viewer, R"({"asset_id":")" + a.String() + R"("})", 403, "insufficient role"},
      {&noStream, R"({"asset_id":")" + a.String() + R"("})", 403, "stream is not enabled for this tenant"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/v1/jobs", c.who, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(text(r.json, "error"), c.error) << c.body;
  }
  EXPECT_EQ(streamLen(), before + 1) << "refused submissions add no entry";
  auto presets = call("GET", "/v1/presets", &viewer);
  EXPECT_EQ(presets.status, 200);
  EXPECT_NE(presets.body.find(R"({"id":"default")"), std::string::npos) << presets.body;
}

// The steps share one tenant and their order matters: the usage record that spends its quota comes
// after the submissions that must succeed, and the capacity check then needs a new tenant.
TEST_F(JobsApi, SubmissionChecksProfileQuotaCapacityAndPromotesStoredVideos) {
  drain();
  auto t = tenant();
  auto a = asset(t);
  // Writes a profile of the tenant's own through the store, so the submission route is what judges
  // its contents. The random name avoids duplicates.
  auto profile = [&](const std::string& kind, const std::string& rungs) {
    std::string id;
    must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto p,
                     q.CreateEncodingProfile(bg(), {t.id, "p-" + Uuid::New().String(), kind, store::RawJSON{rungs}}));
      id = p.id.String();
      return Ok();
    }));
    return id;
  };
  auto body = [&](const std::string& p) {
    return R"({"asset_id":")" + a.String() + R"(","profile_id":")" + p + R"("})";
  };
  // The tenant has no codec rows, which entitles it to h264 alone, so one av1 rung is enough for
  // the refusal.
  std::string av1 = profile(
      "ladder", R"([{"name":"720p","height":720,"codecs":["av1"],"video_bitrate":"2M","audio_bitrate":"128k"}])");
  auto r = call("POST", "/v1/jobs", &t, body(av1));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(r.json, "error"), "this profile requires a codec your tenant is not entitled to");
  r = call("POST", "/v1/jobs", &t, body(profile("passthrough", "[]")));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r.json, "error"), "passthrough profiles are for live streams");
  // The rung names no codec and is accepted for a tenant with h264 alone: a missing "codecs"
  // counts as h264.
  std::string h264 = profile("ladder", R"([{"name":"720p","height":720,"video_bitrate":"2M","audio_bitrate":"128k"}])");
  r = call("POST", "/v1/jobs", &t, body(h264));
  EXPECT_EQ(r.status, 202) << r.body;
  // An allowed-profile list that cannot be read permits nothing: 503, no job.
  must(db_->Admin("REVOKE SELECT ON tenant_allowed_profiles FROM vostrel_app"), "revoke");
  r = call("POST", "/v1/jobs", &t, body(h264));
  // Granted again before the answer is checked. The right belongs to a role of the whole database,
  // so leaving it revoked would break the tests that follow.
  must(db_->Admin("GRANT SELECT ON tenant_allowed_profiles TO vostrel_app"), "grant");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(text(r.json, "error"), "the tenant's allowed profiles could not be read; try again shortly");

  // A stored video file becomes a stream asset with a slug; an image does not.
  auto stored = [&](const std::string& name, const std::string& type) {
    // A "store" asset with a file row of the given content type; no bytes are stored, as the
    // submission decides by the type.
    Uuid id;
    must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto as, q.CreateStoreAsset(bg(), {t.id, name}));
      id = as.id;
      VOSTREL_TRY(q.CreateStoreFile(bg(), {id, t.id, type, "f"}));
      return Ok();
    }));
    return id;
  };
  // The mixed case of "Video/MP4" is on purpose: the type has to be recognised whatever its case.
  Uuid video = stored("My Clip", "Video/MP4"), image = stored("Pic", "image/png");
  r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + image.String() + R"("})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(text(r.json, "error"), "only video files can be transcoded");
  r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + video.String() + R"("})");
  EXPECT_EQ(r.status, 202) << r.body;
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto m, q.GetAssetMaster(bg(), {image, t.id}));
    // The refused image must not have been turned into a stream asset on the way to its 400.
    EXPECT_EQ(m.asset_type, "store");
    VOSTREL_ASSIGN(auto v, q.GetAsset(bg(), {video, t.id}));
    EXPECT_EQ(v.asset_type, "stream");
    EXPECT_EQ(v.status, "probing");
    EXPECT_EQ(v.source_key, "t/" + t.id.String() + "/assets/" + video.String() + "/file");
    EXPECT_EQ(v.slug.rfind("my-clip-", 0), 0u) << v.slug;
    // "my-clip-" from the asset's name is 8 characters, and 6 more follow: 14.
    EXPECT_EQ(v.slug.size(), 14u) << v.slug;
    return Ok();
  }));

  // The month's transcode seconds are spent: 402, nothing queued.
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) {
    // One hour of use in one record is enough to reach this tenant's limit; the submissions above
    // passed without any.
    return q.InsertUsageRecord(bg(), {t.id, "transcode_seconds", 3600, "test"});
  }));
  int64_t len = streamLen();
  r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + a.String() + R"("})");
  EXPECT_EQ(r.status, 402) << r.body;
  EXPECT_EQ(text(r.json, "error"), "transcode quota exceeded for this billing period");
  EXPECT_EQ(streamLen(), len);

  // No online worker and local transcoding off: refused before anything is written.
  auto u = tenant();
  // The node and the setting are shared by the suite, so both are put back right after the request
  // and before its answer is checked.
  must(st_.queries.SetWorkerNodeStatus(bg(), {node_, "disabled"}), "disable");
  must(st_.queries.SetSetting(bg(), {"worker.local_enabled", R"({"enabled":false})"}), "setting");
  r = call("POST", "/v1/jobs", &u, R"({"asset_id":")" + asset(u).String() + R"("})");
  must(st_.queries.SetSetting(bg(), {"worker.local_enabled", ""}), "setting");
  must(st_.queries.SetWorkerNodeStatus(bg(), {node_, "active"}), "enable");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(text(r.json, "error"), "transcoding is unavailable: no online transcode worker");
  drain();
}

// Local transcoding on and no worker node: a local worker's heartbeat is what
// makes jobs runnable, and the refusal names our packager.
TEST_F(JobsApi, LocalWorkerHeartbeatCountsAsCapacity) {
  drain();
  auto t = tenant();
  must(st_.queries.SetWorkerNodeStatus(bg(), {node_, "disabled"}), "disable");
  // Unlike the end of the previous test, local transcoding is not switched off here, so the
  // refusal also says how to start a local worker.
  auto r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + asset(t).String() + R"("})");
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(text(r.json, "error"),
            "transcoding is unavailable: no online transcode worker (start vostrel-worker with our packager: "
            "VOSTREL_PACKAGER_BIN, or packager on its PATH)");

  telemetry::ReporterOptions o;
  // The process id keeps the heartbeat apart from that of another run on the same Redis.
  o.id = "jobs-api-test-" + std::to_string(getpid());
  telemetry::Reporter local(rdb_, o);
  // A single beat and no background loop, so the test decides when the worker is there and when it
  // is gone.
  must(local.Beat(bg()), "beat");
  r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + asset(t).String() + R"("})");
  EXPECT_EQ(r.status, 202) << r.body;
  // A worker that stopped (its key removed or expired) no longer counts.
  must(local.Remove(bg()), "remove");
  r = call("POST", "/v1/jobs", &t, R"({"asset_id":")" + asset(t).String() + R"("})");
  EXPECT_EQ(r.status, 503) << r.body;
  // The checks above do not end the test when they fail, so a wrong status still leads to this
  // line and the node is restored.
  must(st_.queries.SetWorkerNodeStatus(bg(), {node_, "active"}), "enable");
  drain();
}

TEST_F(JobsApi, CanceledJobIsNeverRunAndFinishedJobCannotBeCanceled) {
  drain();
  auto t = tenant();
  std::string job = submit(t, asset(t));
  auto c = call("POST", "/v1/jobs/" + job + "/cancel", &t);
  EXPECT_EQ(c.status, 200);
  // Compared as a whole, with the line break at the end, so a change of the answer's form shows
  // too.
  EXPECT_EQ(c.body, "{\"status\":\"canceled\"}\n");
  // The entry is still in the stream; the runner's claim step refuses the job.
  auto e = claim();
  ASSERT_TRUE(e);
  // StartJob finds no waiting row and reports 0. This is what keeps a canceled job from running,
  // as canceling does not take the entry out of the stream.
  EXPECT_FALSE(startJob(*e));
  EXPECT_EQ(jobStatus(t, job), "canceled");
  // Canceling again is harmless.
  EXPECT_EQ(call("POST", "/v1/jobs/" + job + "/cancel", &t).status, 200);

  std::string done = submit(t, asset(t));
  // Written straight to the database; the job's entry stays unclaimed in the stream until the
  // drain() at the end.
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    // A worker's run: started, then completed.
    VOSTREL_TRY(q.StartJob(bg(), {*Uuid::Parse(done), t.id, false}));
    VOSTREL_TRY(q.CompleteJob(bg(), {*Uuid::Parse(done), "t/out/master.m3u8", t.id}));
    return Ok();
  }));
  auto f = call("POST", "/v1/jobs/" + done + "/cancel", &t);
  // Three refusals are told apart: 409 for a job that exists but is finished, 404 for an unknown
  // id, 400 for text that is not an id.
  EXPECT_EQ(f.status, 409) << f.body;
  EXPECT_EQ(text(f.json, "error"), "job is not cancelable");
  EXPECT_EQ(jobStatus(t, done), "completed");
  auto missing = call("POST", "/v1/jobs/" + Uuid::New().String() + "/cancel", &t);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(call("POST", "/v1/jobs/abc/cancel", &t).status, 400);
  // Another tenant's job is not there for this tenant.
  auto other = tenant();
  // The same 404 as for an unknown id, so the answer does not give away that the job exists.
  EXPECT_EQ(call("POST", "/v1/jobs/" + done + "/cancel", &other).status, 404);
  EXPECT_EQ(call("GET", "/v1/jobs/" + done, &other).status, 404);
  drain();
}

TEST_F(JobsApi, RetryKeepsOneLiveEntryPerJob) {
  drain();
  auto t = tenant();
  std::string job = submit(t, asset(t));
  // Taken after the submission, so it includes the entry that is still waiting for the job.
  int64_t len = streamLen();
  ASSERT_EQ(call("POST", "/v1/jobs/" + job + "/cancel", &t).status, 200);
  auto r = call("POST", "/v1/jobs/" + job + "/retry", &t);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"queued\"}\n");
  // Canceling left the entry in the stream, so adding a second one here would let two workers take
  // the same job.
  EXPECT_EQ(streamLen(), len) << "the waiting entry runs the requeued job";
  auto e = claim();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->job_id, job);
  EXPECT_TRUE(startJob(*e));
  EXPECT_FALSE(claim()) << "the job must not run twice";

  // Running jobs are not retryable; a failed one whose entry was consumed gets a new entry.
  EXPECT_EQ(call("POST", "/v1/jobs/" + job + "/retry", &t).status, 409);
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) {
    return q.SetJobStatus(bg(), {*Uuid::Parse(job), "failed", "boom", t.id});
  }));
  EXPECT_EQ(call("POST", "/v1/jobs/" + job + "/retry", &t).status, 200);
  // The first entry was claimed and acknowledged by startJob, so nothing waits for the job any
  // more and retry has to add one. The old entry still counts in the length, hence len + 1.
  EXPECT_EQ(streamLen(), len + 1);
  auto j = call("GET", "/v1/jobs/" + job, &t);
  EXPECT_EQ(text(j.json, "status"), "queued");
  // The retry has cleared "boom", the text of the failed run.
  EXPECT_EQ(text(j.json, "error"), "");
  auto again = claim();
  ASSERT_TRUE(again);
  EXPECT_TRUE(startJob(*again));

  // Listing and deleting.
  auto list = call("GET", "/v1/jobs?limit=0", &t);
  EXPECT_EQ(list.status, 200);
  ASSERT_TRUE(list.json.get("jobs"));
  EXPECT_EQ(list.json.get("jobs")->items().size(), 1u);
  // The job was started again just above, so this also shows that a running job can be deleted.
  EXPECT_EQ(call("DELETE", "/v1/jobs/" + job, &t).status, 204);
  EXPECT_EQ(call("DELETE", "/v1/jobs/" + job, &t).status, 404);  // gone
  EXPECT_EQ(call("GET", "/v1/jobs/" + job, &t).status, 404);
  EXPECT_EQ(call("GET", "/v1/jobs/abc", &t).json.get("error")->as_string(), "invalid job id");
}

// An event-stream client reading on its own thread.
struct SseClient {
  std::mutex mu;
  std::condition_variable cv;
  std::string buf;
  bool ended = false;
  int status = 0;
  // ctx and cancel are references into this pair, so it must be declared before them: members are
  // initialised in the order they are declared.
  std::pair<Context, Context::CancelFunc> cc = Context::Background().WithCancel();
  Context& ctx = cc.first;
  Context::CancelFunc& cancel = cc.second;
  std::thread th;

  SseClient(const std::string& url, const std::string& token) {
    // url and token are copied into the thread, because the arguments may be temporaries that are
    // gone before it runs.
    th = std::thread([this, url, token] {
      httpc::Client c;
      httpc::Request r;
      r.url = url;
      r.headers.Set("Authorization", "Bearer " + token);
      auto resp = c.Stream(ctx, r, [this](std::string_view chunk) {
        // A chunk may end in the middle of a frame, so the text is gathered here and frames are
        // counted over the whole of it.
        std::lock_guard lk(mu);
        buf.append(chunk);
        cv.notify_all();
        return true;
      });
      std::lock_guard lk(mu);
      // Set when the stream is over, so it reads 0 while the stream is open and after a failed
      // one. Check it after waitEnd().
      if (resp) status = resp->status;
      ended = true;
      cv.notify_all();
    });
  }
  // The order matters: joining without canceling first would wait for a stream that the server
  // keeps open.
  ~SseClient() {
    cancel();
    if (th.joinable()) th.join();
  }
  // Waits until the text has n frames.
  bool waitFrames(size_t n, std::chrono::seconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return frames(buf) >= n; });
  }
  // True once the reader is done, whether the server closed the stream or the request failed;
  // status tells which.
  bool waitEnd(std::chrono::seconds d = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return ended; });
  }
  // A frame ends with an empty line, so the count is the number of "\n\n" pairs. For "data:
  // a\n\ndata: b\n\ndata: c" it is 2: the unfinished third frame does not count until its end
  // arrives.
  static size_t frames(const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("\n\n"); p != std::string::npos; p = s.find("\n\n", p + 2)) ++n;
    return n;
  }
  // Returns a copy, as the reader may still be appending to buf.
  std::string text() {
    std::lock_guard lk(mu);
    return buf;
  }
};

TEST_F(JobsApi, ProgressStreamsFollowRedisAndOutliveTheWriteLimit) {
  drain();
  auto t = tenant();
  std::string job = submit(t, asset(t));
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  SseClient one(base + "/v1/jobs/" + job + "/events", t.token);
  // Held by a pointer so that this client can leave in the middle of the test while the other one
  // stays.
  auto all = std::make_unique<SseClient>(base + "/v1/jobs/events", t.token);
  ASSERT_TRUE(one.waitFrames(1)) << one.text();
  ASSERT_TRUE(all->waitFrames(1)) << all->text();
  // The first frame comes before anything is published, so it is the job's stored state.
  EXPECT_EQ(one.text(), "data: {\"progress\":0,\"status\":\"queued\"}\n\n");
  EXPECT_EQ(all->text(), "data: {\"job_id\":\"" + job + "\",\"progress\":0,\"status\":\"queued\"}\n\n");

  progress::RedisSubscriber pub(rdb_);
  // The two PUBSUB questions answer in different forms: NUMPAT gives a number, NUMSUB with one
  // channel gives a list of the channel and its count. -1 stands for any other reply.
  auto subscribed = [&](const char* kind, const std::string& arg) {
    std::vector<std::string> cmd{"PUBSUB", kind};
    if (!arg.empty()) cmd.push_back(arg);
    auto r = must(rdb_->Do(bg(), cmd), "pubsub");
    if (r.Int()) return *r.Int();
    if (r.Array() && r.Array()->size() == 2 && (*r.Array())[1].Int()) return *(*r.Array())[1].Int();
    return int64_t{-1};
  };
  // Both streams have subscribed before progress is published (on the
  // server, channels carry this binary's prefix).
  std::string channel = redis::ParseURL(db_->RedisURL())->channel_prefix + progress::kPrefix + job;
  // Redis does not keep a published message for those who subscribe later, so publishing too early
  // would lose it and the waits below would time out. The wait is at most about 5 seconds, 50
  // times 100 ms. The single job's stream is found by its channel, the all-jobs stream by its
  // pattern.
  for (int i = 0; i < 50 && (subscribed("NUMSUB", channel) < 1 || subscribed("NUMPAT", "") < 1); ++i)
    std::this_thread::sleep_for(100ms);
  // Past the server's 30-second answer bound, the streams are still open.
  std::this_thread::sleep_for(32s);
  // The job row is still "queued" at this point; "running" in the frames below comes with the
  // published progress and not from the database.
  pub.Publish(bg(), job, 30);
  ASSERT_TRUE(one.waitFrames(2)) << one.text();
  ASSERT_TRUE(all->waitFrames(2)) << all->text();
  EXPECT_NE(one.text().find("data: {\"progress\":30,\"status\":\"running\"}\n\n"), std::string::npos);
  EXPECT_NE(all->text().find("{\"job_id\":\"" + job + "\",\"progress\":30,\"status\":\"running\"}"), std::string::npos);
  // Other jobs' progress stays out of the tenant's stream.
  pub.Publish(bg(), Uuid::New().String(), 10);

  // The all-jobs client leaves: the server ends its stream and its subscription.
  all.reset();
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // NUMPAT counts patterns for the whole Redis server, so this also needs nobody else to hold a
    // pattern subscription there.
    gone = subscribed("NUMPAT", "") == 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "pattern subscription still open after the client left";

  pub.PublishStatus(bg(), job, 100, "");
  // The published end closes the stream by itself: the row is not marked completed until further
  // down.
  ASSERT_TRUE(one.waitEnd()) << one.text();
  EXPECT_EQ(one.status, 200);
  EXPECT_NE(one.text().find("data: {\"progress\":100,\"status\":\"completed\"}\n\n"), std::string::npos);
  // The stored state, 30 and 100. The progress of the unrelated job is not among them.
  EXPECT_EQ(SseClient::frames(one.text()), 3u);

  // A finished job's stream sends its state once and ends.
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    // A worker's run: started, then completed.
    VOSTREL_TRY(q.StartJob(bg(), {*Uuid::Parse(job), t.id, false}));
    VOSTREL_TRY(q.CompleteJob(bg(), {*Uuid::Parse(job), "out", t.id}));
    return Ok();
  }));
  SseClient fin(base + "/v1/jobs/" + job + "/events", t.token);
  ASSERT_TRUE(fin.waitEnd());
  EXPECT_EQ(fin.text(), "data: {\"progress\":100,\"status\":\"completed\"}\n\n");
  drain();
}

TEST_F(JobsApi, PlaybackTokensVerifyForTheRightAddressOnly) {
  auto t = tenant(R"({"stream":true,"rendition_downloads":true})");
  // A random part keeps the slug free in a database that other tests use too.
  std::string slug = "clip-" + Uuid::New().String().substr(0, 8);
  auto a = asset(t, "ready", {"360p", "720p"}, slug);
  auto r =
      call("POST", "/v1/assets/" + a.String() + "/playback", &t, "", {{"X-Forwarded-For", "10.9.9.9, 203.0.113.7"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string url = text(r.json, "url");
  std::string prefix = "http://edge.test:8081/hls/" + a.String() + "/master.m3u8?token=";
  // Asserted, as the token is cut out by the prefix's length and would be nonsense with another
  // URL.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string token = url.substr(prefix.size());
  // Built from the public key alone, so it accepts just what was signed with the private key given
  // to the API.
  playtoken::Verifier v(keys_.pub);
  auto g = v.Verify(token, "203.0.113.7");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_FALSE(v.Verify(token, "198.51.100.1")) << "a token must not play from another address";
  EXPECT_FALSE(v.Verify(token + "x", "203.0.113.7"));
  const auto* exp = r.json.get("expires_at");
  ASSERT_TRUE(exp && exp->as_int());
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 14400 seconds are four hours; the 5 seconds allow for the time the request takes.
  EXPECT_NEAR(static_cast<double>(*exp->as_int() - now), 14400.0, 5.0);
  EXPECT_EQ(r.json.get("has_output")->as_bool(), true);
  // The ClearKey master and the licence URL, with the same token.
  EXPECT_EQ(text(r.json, "clearkey_url"), url + "&keyformat=org.w3.clearkey");
  EXPECT_EQ(text(r.json, "licence_url"), "http://edge.test:8081/clearkey/" + a.String() + "?token=" + token);
  ASSERT_TRUE(r.json.get("renditions"));
  EXPECT_EQ(r.json.get("renditions")->items().size(), 2u);
  EXPECT_FALSE(r.json.get("source_url"));

  // The public watch route by slug answers the same, bound to the viewer.
  auto pub = call("POST", "/v1/public/watch/" + slug + "/playback", nullptr, "", {{"X-Forwarded-For", "198.51.100.1"}});
  ASSERT_EQ(pub.status, 200) << pub.body;
  // The id the viewer's beacons name: the slug is not an asset id.
  EXPECT_EQ(text(pub.json, "asset_id"), a.String());
  // The same prefix fits because the public route's URL names the asset's id too, and not the
  // slug.
  std::string ptoken = text(pub.json, "url").substr(prefix.size());
  EXPECT_TRUE(v.Verify(ptoken, "198.51.100.1"));
  EXPECT_FALSE(v.Verify(ptoken, "203.0.113.7"));
  // An asset id in the place of the slug is not taken as a public link and asks for a login with
  // 401, while an unknown slug is a plain 404.
  EXPECT_EQ(call("POST", "/v1/public/watch/" + a.String() + "/playback", nullptr).status, 401);
  EXPECT_EQ(call("POST", "/v1/public/watch/no-such-slug/playback", nullptr).status, 404);

  // Unbound playback leaves the address out.
  auto ub = tenant(R"({"stream":true,"ip_unbound_playback":true})");
  auto ua = asset(ub);
  auto ur = call("POST", "/v1/assets/" + ua.String() + "/playback", &ub, "", {{"X-Forwarded-For", "203.0.113.7"}});
  ASSERT_EQ(ur.status, 200) << ur.body;
  EXPECT_FALSE(ur.json.get("clearkey_url")) << "no outputs, nothing to decrypt";
  EXPECT_FALSE(ur.json.get("licence_url"));
  std::string uprefix = "http://edge.test:8081/hls/" + ua.String() + "/master.m3u8?token=";
  auto ug = v.Verify(text(ur.json, "url").substr(uprefix.size()), "198.51.100.1");
  ASSERT_TRUE(ug) << ug.error().message();
  // Not ready, disabled.
  EXPECT_EQ(call("POST", "/v1/assets/" + asset(t, "probing").String() + "/playback", &t).status, 404);
  auto off = asset(t);
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.SetAssetEnabled(bg(), {off, t.id, false}));
    return Ok();
  }));
  auto dr = call("POST", "/v1/assets/" + off.String() + "/playback", &t);
  EXPECT_EQ(dr.status, 403);
  EXPECT_EQ(text(dr.json, "error"), "asset is disabled");
}

TEST_F(JobsApi, StreamKeysAndLiveStreams) {
  auto t = tenant();
  auto k = call("POST", "/v1/stream-keys", &t, R"({"name":"cam","record":true})");
  ASSERT_EQ(k.status, 201) << k.body;
  std::string key = text(k.json, "key");
  // "live_" is 5 characters and 40 follow.
  EXPECT_EQ(key.size(), 45u);
  EXPECT_EQ(key.rfind("live_", 0), 0u);
  EXPECT_TRUE(k.json.get("profile_id")->is_null());
  auto list = call("GET", "/v1/stream-keys", &t);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json.get("stream_keys")->items().size(), 1u);
  const auto& row = list.json.get("stream_keys")->items()[0];
  // The list shows "live_" and the next 8 characters, 13 in all, then an ellipsis: enough to
  // recognise a key, not to use it.
  EXPECT_EQ(text(row, "key_prefix"), key.substr(0, 13) + "\u2026");
  EXPECT_EQ(list.body.find(key), std::string::npos) << "the key text is shown only once";
  std::string id = text(k.json, "id");
  auto p = call("PATCH", "/v1/stream-keys/" + id, &t, R"({"record":false,"profile_id":""})");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.json.get("record")->as_bool(), false);
  EXPECT_TRUE(p.json.get("profile_id")->is_null());
  // Text that is not an id and an id without a profile get different errors.
  EXPECT_EQ(text(call("PATCH", "/v1/stream-keys/" + id, &t, R"({"profile_id":"x"})").json, "error"),
            "invalid profile_id");
  EXPECT_EQ(text(call("PATCH", "/v1/stream-keys/" + id, &t, R"({"profile_id":")" + Uuid::New().String() + R"("})").json,
                 "error"),
            "unknown profile");
  EXPECT_EQ(call("DELETE", "/v1/stream-keys/" + id, &t).status, 204);
  // Deleting revokes the key but keeps its row, so it is still listed. The live sessions made
  // further down refer to this row.
  EXPECT_EQ(text(call("GET", "/v1/stream-keys", &t).json.get("stream_keys")->items()[0], "status"), "revoked");
  // Without the live capability: no keys, no live listing.
  auto nolive = tenant(R"({"stream":true})");
  auto refused = call("POST", "/v1/stream-keys", &nolive);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(text(refused.json, "error"), "live_not_enabled");
  EXPECT_EQ(call("GET", "/v1/live", &nolive).status, 403);

  // A live session plays with a token; an ended one does not.
  Uuid on, ended;
  // The key is revoked by now, which does not matter here: the sessions are written through the
  // store and just need its row.
  auto keyid = *Uuid::Parse(id);
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.CreateLiveStream(bg(), {t.id, keyid}));
    VOSTREL_ASSIGN(auto b, q.CreateLiveStream(bg(), {t.id, keyid}));
    on = a.id;
    ended = b.id;
    return Ok();
  }));
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) { return q.EndLiveStream(bg(), ended); }));
  auto ls = call("GET", "/v1/live", &t);
  ASSERT_EQ(ls.status, 200) << ls.body;
  // The ended session stays in the list, though it can no longer be played.
  EXPECT_EQ(ls.json.get("live_streams")->items().size(), 2u);
  auto lp = call("POST", "/v1/live/" + on.String() + "/playback", &t, "", {{"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_EQ(lp.status, 200) << lp.body;
  std::string prefix = "http://edge.test:8081/live/" + on.String() + "/master.m3u8?token=";
  ASSERT_EQ(text(lp.json, "url").rfind(prefix, 0), 0u);
  playtoken::Verifier v(keys_.pub);
  EXPECT_TRUE(v.Verify(text(lp.json, "url").substr(prefix.size()), "203.0.113.9"));
  EXPECT_EQ(call("POST", "/v1/live/" + ended.String() + "/playback", &t).status, 404);
  EXPECT_EQ(call("POST", "/v1/live/bad/playback", &t).status, 400);
}

TEST_F(JobsApi, BeaconsFeedAnalytics) {
  auto t = tenant();
  auto a = asset(t);
  must(st_.WithTenantTx(bg(), t.id, [&](store::Queries& q) {
    // The length of 10.0 seconds is what the retention below is measured against.
    return q.SetStreamVideoProbe(bg(), {a, 10.0, 1280, 720, "h264", "aac", store::RawJSON{"{}"}});
  }));
  std::string session = Uuid::New().String();
  // Sends one beacon of a single session. The rebuffer count is negative on purpose: it has to be
  // accepted without an error. The device is read from the User-Agent and the country from
  // CF-IPCountry, where "us" is reported as "US".
  auto beacon = [&](double pos, double watched, const std::string& err, const std::string& ua) {
    std::string body = R"({"asset_id":")" + a.String() + R"(","session_id":")" + session + R"(","position":)" +
                       std::to_string(pos) + R"(,"watched":)" + std::to_string(watched) +
                       R"(,"rebuffers":-2,"startup_ms":120,"error":")" + err + R"("})";
    return call("POST", "/v1/data/beacon", &t, body, {{"User-Agent", ua}, {"CF-IPCountry", "us"}}).status;
  };
  EXPECT_EQ(beacon(5, 4, "", "Mozilla/5.0 (iPhone)"), 204);
  // Position -3 does not move the session back from 5, and an error text of 100 characters is
  // accepted.
  EXPECT_EQ(beacon(-3, 9, std::string(100, 'e'), "Mozilla/5.0 (iPhone)"), 204);
  // Broken beacons get the same 204 as good ones, so the status says nothing about whether one was
  // counted.
  EXPECT_EQ(call("POST", "/v1/data/beacon", &t, "not json").status, 204);
  EXPECT_EQ(call("POST", "/v1/data/beacon", &t, R"({"asset_id":"x","session_id":"y"})").status, 204);
  auto r = call("GET", "/v1/assets/" + a.String() + "/analytics?days=7", &t);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json.get("days")->as_int(), 7);
  EXPECT_EQ(r.json.get("views")->as_int(), 1) << "one session counts once";
  // The beacons said 4 and then 9 seconds. The result is 9 and not 13, because watched is the
  // session's running total and not an addition.
  EXPECT_DOUBLE_EQ(r.json.get("total_watch_seconds")->as_double(), 9.0);
  EXPECT_EQ(r.json.get("error_sessions")->as_int(), 1);
  // The session reached 5 s of 10 s: tenths 0 to 5, not the last one.
  EXPECT_NE(r.body.find(R"("completion_pct":0,"retention":[1,1,1,1,1,1,0,0,0,0])"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("by_country":[{"country":"US","views":1}])"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"("by_device":[{"device":"mobile","views":1}])"), std::string::npos) << r.body;
  auto other = tenant();
  EXPECT_EQ(call("GET", "/v1/assets/" + a.String() + "/analytics", &other).status, 404);
}

TEST_F(JobsApi, AudioTrackUploadQueuesAnAudioJob) {
  drain();
  auto t = tenant();
  auto a = asset(t);
  std::string path = "/v1/assets/" + a.String() + "/audio-tracks";
  auto up = call("POST", path + "?lang=pt-BR&filename=Track.MP3", &t, std::string(1000, 'a'),
                 {{"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(up.status, 202) << up.body;
  // No label was sent, so it is made from the language in capitals.
  EXPECT_EQ(text(up.json, "label"), "PT-BR");
  EXPECT_EQ(text(up.json, "status"), "pending");
  std::string track = text(up.json, "id");
  // The file is stored under the track's id, with the extension of "Track.MP3" in lower case; the
  // uploaded name is not part of the path.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/storage/t/" + t.id.String() + "/assets/" + a.String() + "/audio-src/" +
                                      track + ".mp3"));
  auto e = claim();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->preset, "audio");
  EXPECT_EQ(e->asset_id, a.String());
  // Acknowledged without starting the job, which is enough to take the entry off the queue.
  must(q_->Ack(bg(), e->entry_id), "ack");
  auto jobs = call("GET", "/v1/jobs", &t);
  ASSERT_EQ(jobs.json.get("jobs")->items().size(), 1u);
  EXPECT_EQ(text(jobs.json.get("jobs")->items()[0], "preset"), "audio");

  struct Case {
    std::string query, body;
    int status;
    std::string error;
  } cases[] = {
      {"?lang=abcdefghijklm&filename=a.mp3", "x", 400, "lang query param required (BCP-47)"},
      {"?lang=%20%20&filename=a.mp3", "x", 400, "lang query param required (BCP-47)"},
      {"?lang=en&filename=a.flac", "x", 400, "unsupported audio type"},
      {"?lang=en&filename=a.mp3", "", 400, "empty body"},
  };
  // The first language tag has 13 characters and is too long, and the second is just spaces once
  // decoded; both count as missing.
  for (const auto& c : cases) {
    auto r = call("POST", path + c.query, &t, c.body);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(text(r.json, "error"), c.error) << c.query;
  }
  auto l = call("GET", path, &t);
  // Still the one track from the start: the refused uploads left no row.
  ASSERT_EQ(l.json.get("audio_tracks")->items().size(), 1u);
  // Deleting through another asset's path leaves the track.
  auto b = asset(t);
  // The track exists, but not under asset b. The id of a track alone is not enough to delete it.
  EXPECT_EQ(call("DELETE", "/v1/assets/" + b.String() + "/audio-tracks/" + track, &t).status, 404);
  auto d = call("DELETE", path + "/" + track, &t);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(call("GET", path, &t).json.get("audio_tracks")->items().size(), 0u);
  // Deleting removes the uploaded file as well as the row.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/storage/t/" + t.id.String() + "/assets/" + a.String() + "/audio-src/" +
                                       track + ".mp3"));
}

TEST_F(JobsApi, RenditionSharesReuseTheParentMP4) {
  auto t = tenant(R"({"stream":true,"rendition_downloads":true})");
  auto a = asset(t, "ready", {"720p"});
  std::string path = "/v1/assets/" + a.String() + "/renditions/720p/share";
  auto s1 = call("POST", path, &t);
  ASSERT_EQ(s1.status, 200) << s1.body;
  EXPECT_EQ(s1.json.get("already")->as_bool(), false);
  std::string slug = text(s1.json, "slug");
  // Made from the asset's name "Clip" and the rung, followed by a part that is not fixed.
  EXPECT_EQ(slug.rfind("clip-720p-", 0), 0u) << slug;
  EXPECT_EQ(text(s1.json, "landing_url"), "/f/" + slug);
  auto s2 = call("POST", path, &t);
  EXPECT_EQ(s2.json.get("already")->as_bool(), true);
  // Sharing again returns the share that exists, so a repeated click does not leave a second file
  // entry.
  EXPECT_EQ(text(s2.json, "asset_id"), text(s1.json, "asset_id"));
  auto file = must(st_.queries.GetStoreFile(bg(), *Uuid::Parse(text(s1.json, "asset_id"))), "file");
  // The shared file points at the MP4 under the parent asset's folder, so no second copy is
  // stored. Nothing was written at that key; the test looks at the rows alone.
  EXPECT_EQ(file.object_key, "t/" + t.id.String() + "/assets/" + a.String() + "/mp4/720p.mp4");
  EXPECT_EQ(file.original_filename, "clip-720p.mp4");
  auto list = call("GET", "/v1/assets/" + a.String() + "/renditions/shared", &t);
  EXPECT_NE(list.body.find("\"720p\":{\"asset_id\""), std::string::npos) << list.body;
  // The asset has a 720p row alone, and a rung without a row cannot be shared.
  EXPECT_EQ(call("POST", "/v1/assets/" + a.String() + "/renditions/1080p/share", &t).status, 404);
  auto nocap = tenant();
  EXPECT_EQ(
      call("POST", "/v1/assets/" + asset(nocap, "ready", {"720p"}).String() + "/renditions/720p/share", &nocap).status,
      403);
  EXPECT_EQ(call("DELETE", path, &t).body, "{\"status\":\"unshared\"}\n");
  EXPECT_EQ(call("GET", "/v1/assets/" + a.String() + "/renditions/shared", &t).body, "{\"shared\":{}}\n");
}

TEST_F(JobsApi, PublicWatchRouteAppliesTenantStatusAndMaintenance) {
  auto t = tenant();
  std::string slug = "gone-" + Uuid::New().String().substr(0, 8);
  // The id is not needed: the public route finds the asset, and through it the tenant, by the
  // slug.
  asset(t, "ready", {}, slug);
  must(st_.queries.SetTenantStatus(bg(), {t.id, "suspended"}), "suspend");
  auto r = call("POST", "/v1/public/watch/" + slug + "/playback", nullptr);
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(text(r.json, "error"), "tenant suspended");

  // A second program that starts in maintenance refuses public playback too.
  auto live = tenant();
  std::string slug2 = "live-" + Uuid::New().String().substr(0, 8);
  asset(live, "ready", {}, slug2);
  // Written before the second program starts, so that it finds maintenance switched on from its
  // first request.
  must(st_.queries.SetSetting(bg(), {"platform.maintenance", R"({"enabled":true,"message":"back soon"})"}), "maint");
  int port = testproc::FreePort();
  auto p = testproc::Process::Start({testproc::BinPath("vostrel-api")}, env(port), dir_ + "/maint.log",
                                    testproc::Inherit::kNoVostrel);
  ASSERT_TRUE(p.WaitPort(port)) << p.Log();
  httpc::Client c;
  httpc::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/public/watch/" + slug2 + "/playback";
  auto m = c.Do(bg(), req);
  // Cleared before the answer is checked, because a failed ASSERT leaves the test and the setting
  // would stay on for programs started later.
  must(st_.queries.SetSetting(bg(), {"platform.maintenance", ""}), "unmaint");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 503) << m->body;
  EXPECT_EQ(m->body, "{\"error\":\"maintenance\",\"message\":\"back soon\"}\n");
  p.Stop();
}
}  // namespace

TEST_F(JobsApi, EncodingProfilesListTheSystemProfilesATenantIsEntitledTo) {
  // System profiles of this test, told apart from other tests' by a tag.
  std::string tag = Uuid::New().String().substr(0, 8);
  // A row without a tenant id is a system profile. It is inserted over the admin connection, with
  // the tag before its name.
  auto system = [&](const std::string& name, const std::string& kind, const std::string& rungs) {
    std::string id = Uuid::New().String();
    must(db_->Admin("INSERT INTO encoding_profiles (id, name, kind, renditions) VALUES ('" + id + "', '" + tag + "-" +
                    name + "', '" + kind + "', '" + rungs + "')"),
         "profile");
    return id;
  };
  system("a-h264", "ladder", R"([{"name":"720p","height":720,"video_bitrate":"2800k","audio_bitrate":"128k"}])");
  system("b-av1", "ladder", R"([{"name":"720p","height":720,"codecs":["av1"]}])");
  // One av1 rung and one h264 rung: the profile needs both codecs, so a tenant with either alone
  // must not see it.
  std::string mixed = system("c-mixed", "ladder", R"([{"codecs":["av1"]},{"codecs":["h264"]}])");
  system("d-pass", "passthrough", "[]");
  // Keeps the names that begin with this test's tag and cuts off the tag and the hyphen, so
  // "1a2b3c4d-a-h264" becomes "a-h264". The letters a to d make the expected order plain.
  auto names = [&](const Tenant& t) {
    auto r = call("GET", "/v1/encoding-profiles", &t);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (auto* list = r.json.get("profiles"))
      for (auto& p : list->items())
        if (text(p, "name").starts_with(tag)) out.push_back(text(p, "name").substr(tag.size() + 1));
    return out;
  };
  using V = std::vector<std::string>;

  // No codec rows: h264 alone, plus passthrough; a tenant's own profile never shows.
  auto plain = tenant();
  must(st_.WithTenantTx(bg(), plain.id, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateEncodingProfile(bg(), {plain.id, tag + "-own", "ladder", store::RawJSON{"[]"}}));
    return Ok();
  }));
  EXPECT_EQ(names(plain), (V{"a-h264", "d-pass"}));

  auto av1 = tenant();
  must(st_.queries.SetTenantAllowedCodec(bg(), {.tenant_id = av1.id, .codec = "av1"}), "codec");
  // With a codec row of its own the tenant no longer gets h264 by default, so "a-h264" is gone.
  EXPECT_EQ(names(av1), (V{"b-av1", "d-pass"}));

  // Both codecs, and an allow-list of one profile.
  auto both = tenant(R"({"stream":true})", "viewer");
  for (const char* c : {"h264", "av1"})
    must(st_.queries.SetTenantAllowedCodec(bg(), {.tenant_id = both.id, .codec = c}), "codec");
  EXPECT_EQ(names(both), (V{"a-h264", "b-av1", "c-mixed", "d-pass"}));
  // One row is enough to turn the allow-list on and hide every profile that is not in it.
  must(db_->Admin("INSERT INTO tenant_allowed_profiles (tenant_id, profile_id) VALUES ('" + both.id.String() + "', '" +
                  mixed + "')"),
       "allow-list");
  auto r = call("GET", "/v1/encoding-profiles", &both);
  ASSERT_EQ(r.status, 200);
  // Counted without the tag filter, as the allow-list must also hide system profiles that other
  // tests left.
  ASSERT_EQ(r.json.get("profiles")->items().size(), 1u) << r.body;
  const auto& view = r.json.get("profiles")->items()[0];
  EXPECT_EQ(text(view, "id"), mixed);
  // The codecs of both rungs gathered into one list, h264 first although the av1 rung comes first
  // in the profile.
  EXPECT_EQ(view.get("codecs")->Dump(), R"(["h264","av1"])");
  EXPECT_EQ(view.get("renditions")->Dump(), R"([{"codecs":["av1"]},{"codecs":["h264"]}])");
  EXPECT_TRUE(view.get("is_system")->as_bool());
  // An exact count, so that a field added to the answer is noticed here.
  EXPECT_EQ(view.members().size(), 9u);

  EXPECT_EQ(call("GET", "/v1/encoding-profiles", nullptr).status, 401);
}

}  // namespace e2e_jobs_jobs_api_test
