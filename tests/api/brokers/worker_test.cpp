// The worker broker in process against a real database and Redis: claims,
// leases, reports from the claiming node only, the key kept until
// finalisation, grants for the asset's own node, leases that survive a
// restart, and the reaper.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "api/brokers/leases.h"
#include "api/platform/scoped_storage.h"
#include "api/server.h"
#include "api/tenant/jobs.h"
#include "auth/auth.h"
#include "http/response.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "readtoken/readtoken.h"
#include "redis/redis.h"
#include "signup/signup.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/check.h"
#include "support/inproc.h"
#include "support/testdb.h"

// Own namespace: the file shares a unity batch with other suites.
namespace api_brokers_worker_test {

using namespace vostrel;
using namespace vostrel::api;
using json = nlohmann::json;

namespace {
Context bg() { return Context::Background(); }
// Signs the JWTs of the issuer in the fixture. The broker calls below authenticate with node
// tokens instead, so no test mints a JWT from it.
const std::string kSecret(32, 'b');

using testsupport::Call;
using testsupport::StringBody;

// Keeps each publication as one line of text, "job pct" or "job pct status", so a test can compare
// a whole sequence in order with a single vector. Both publish methods and take() lock the same
// mutex, since the server and the leases share this one object.
class Recorded : public progress::Publisher {
 public:
  void Publish(const Context&, const std::string& job, int pct) override {
    std::lock_guard lk(mu);
    got.push_back(job + " " + std::to_string(pct));
  }
  void PublishStatus(const Context&, const std::string& job, int pct, const std::string& s) override {
    std::lock_guard lk(mu);
    got.push_back(job + " " + std::to_string(pct) + " " + s);
  }
  // Hands over the lines and leaves the list empty in one step under the lock. Tests also call it
  // just to discard what was published so far, so that the next take() holds only the calls they
  // are about to make.
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(got, {});
  }
  std::mutex mu;
  std::vector<std::string> got;
};

// The database gets only the hash of the token, so the plain token has to be kept here for the
// Authorization header.
struct Node {
  Uuid id;
  std::string token;
};

// One API server over the test database and Redis; `restart()` drops it
// and builds a fresh one, as a restarted process would.
struct Broker {
  explicit Broker(testsupport::TestDB* db) : db(db), st(db->Store()), jwt(kSecret, std::chrono::minutes(15)) {
    auto r = redis::Connect(bg(), db->RedisURL());
    EXPECT_TRUE(r);
    rdb = *r;
    (void)rdb->Do(bg(), {"DEL", "vostrel:jobs"});
    // The queue is built after the stream was deleted, not before: deleting a Redis stream also
    // deletes its consumer groups, and claims need the group to exist again.
    auto q = queue::Queue::New(bg(), rdb);
    EXPECT_TRUE(q);
    queue = *q;
    // The database outlives each test: no leases of earlier ones.
    EXPECT_TRUE(db->Admin("DELETE FROM broker_leases"));
    // Has to follow the DELETE above, because it loads the rows of broker_leases into memory.
    // Leases left by an earlier test would otherwise be held here too and spoil the size checks.
    restart();
    EXPECT_TRUE(EnsureParentStorageNode(bg(), st, ParentPublicBaseURL("http://api.test/", "")));
    // Part of a fresh UUID goes into the slug because tenants of earlier tests stay in the
    // database and a fixed slug would repeat.
    tenant =
        st.queries.CreateTenant(bg(), {.name = "Broker", .slug = "broker-" + Uuid::New().String().substr(0, 8)})->id;
  }
  // The old server goes first, since it holds a raw pointer to the leases replaced on the next
  // line. Store, queue and publisher are kept, so what a new instance knows about open leases can
  // only come from the database.
  void restart() {
    srv.reset();
    leases = std::make_unique<BrokerLeases>(st, queue.get(), nullptr, &pub, logging::Default());
    Deps d;
    d.store = &st;
    d.jwt = &jwt;
    d.queue = queue.get();
    d.progress_publisher = &pub;
    d.app_base_url = "http://api.test/";
    d.leases = leases.get();
    srv = std::make_unique<Server>("127.0.0.1:0", std::nullopt, d);
    // Runs before any request reaches the new server. Until it has read the stored leases, a
    // report from a node that claimed before the restart would find no lease.
    EXPECT_TRUE(leases->Load(bg()));
  }
  // Registers a worker node with a token of its own. The token is "vwk_" plus 43 characters, 47 in
  // all; the 12 characters after the prefix are overwritten from a UUID, which keeps the length
  // and makes each token, and so its hash, different.
  Node node(const std::string& label) {
    std::string tok = "vwk_" + std::string(43, 'a');
    tok.replace(4, 12, Uuid::New().String().substr(0, 12));
    auto row = st.queries.CreateWorkerNode(bg(), label, signup::HashToken(tok));
    EXPECT_TRUE(row) << row.error().message();
    return {row->id, tok};
  }
  // Sends a POST as the given node straight into the root handler, without a socket; the response
  // lands in the writer of the returned Call. An empty body is sent as length 0 with no body
  // object, as the claims do.
  Call call(const Node& n, const std::string& path, const std::string& body = "") {
    Call c;
    http::Request::Init in;
    in.method = "POST";
    in.target = path;
    in.remote_addr = "10.1.2.3:5555";
    in.header.Set("Host", "api.test");
    in.header.Set("Authorization", "Bearer " + n.token);
    in.content_length = static_cast<int64_t>(body.size());
    if (!body.empty()) in.body = std::make_shared<StringBody>(body);
    auto r = http::Request::FromInit(std::move(in));
    EXPECT_TRUE(r.has_value());
    srv->Root()(c.w, *r);
    return c;
  }
  // An asset with a source and a queued job whose entry is in the stream.
  std::pair<Uuid, Uuid> queued(const std::string& type = "transcode", const std::string& status = "queued") {
    Uuid asset, job;
    // The rows are written in one tenant transaction that ends before the job is enqueued, so a
    // claim can't read an entry whose job row isn't there yet.
    auto tx = st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = tenant, .name = "clip"}));
      asset = a.id;
      VOSTREL_TRY(q.CreateStreamVideo(
          bg(),
          {.asset_id = asset, .tenant_id = tenant, .status = "ready", .source_key = prefix(asset) + "source.mp4"}));
      VOSTREL_ASSIGN(auto j, q.CreateJob(bg(), {.tenant_id = tenant,
                                                .asset_id = asset,
                                                .type = type,
                                                .status = status,
                                                .preset = "default",
                                                .profile_id = std::nullopt,
                                                .audio_track_id = std::nullopt}));
      job = j.id;
      return Ok();
    });
    EXPECT_TRUE(tx) << tx.error().message();
    // Enqueued whatever the type and status passed in. That is how tests get an entry for a job
    // that is already canceled, or for an audio job the broker must not hand out.
    EXPECT_TRUE(queue->Enqueue(bg(), job.String(), tenant.String(), asset.String(), "default"));
    return {asset, job};
  }
  // Ends in a slash, so callers append the relative part directly, as in "hls" or "source.mp4".
  std::string prefix(const Uuid& asset) { return "t/" + tenant.String() + "/assets/" + asset.String() + "/"; }
  // The result of the transaction is dropped: if the read fails, a default row comes back and the
  // caller's comparison of status or error fails instead.
  store::Job job(const Uuid& id) {
    store::Job row;
    (void)st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(row, q.GetJob(bg(), {.id = id, .tenant_id = tenant}));
      return Ok();
    });
    return row;
  }
  // Gives an empty string when the asset has no key or the read fails.
  std::string assetKey(const Uuid& asset) {
    std::string k;
    (void)st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto row, q.GetAssetKey(bg(), {.asset_id = asset, .tenant_id = tenant}));
      k = row.key_hex;
      return Ok();
    });
    return k;
  }
  // Returns the first column of the first row, or -1 when the query fails or has no row. The
  // callers read counters and counts, which are never negative, so -1 can't pass for a result. The
  // column has to hold a number, since stoll throws on other text.
  int64_t scalar(const std::string& sql) {
    auto rows = db->Pool()->Query(bg(), sql);
    if (!rows || !rows->Next()) return -1;
    return std::stoll(std::string(rows->Text(0)));
  }
  // The summary form of XPENDING has the number of entries delivered but not yet acknowledged as
  // its first element. Entries nobody has claimed are not in it, so 0 after a claim means the
  // entry was acknowledged. A reply of another shape gives -1.
  int64_t pending() {
    auto r = rdb->Do(bg(), {"XPENDING", "vostrel:jobs", "workers"});
    if (!r || !r->Array() || r->Array()->empty() || !(*r->Array())[0].Int()) return -1;
    return *(*r->Array())[0].Int();
  }

  testsupport::TestDB* db;
  store::Store st;
  auth::JWTIssuer jwt;
  std::shared_ptr<redis::Client> rdb;
  std::shared_ptr<queue::Queue> queue;
  Recorded pub;
  std::unique_ptr<BrokerLeases> leases;
  // Declared after what it points to. Members are destroyed in reverse order, so the server goes
  // before the leases, and the leases before the publisher and the queue.
  std::unique_ptr<Server> srv;
  Uuid tenant;
};

// A full completion report in which only the entry id and the poster key vary. The total of
// 123456789012345 bytes doesn't fit in 32 bits, and width and height are null to cover a worker
// that doesn't know them.
std::string complete(const std::string& entry, const std::string& poster = "") {
  return json{{"entry_id", entry},
              {"renditions", json::array({{{"name", "240p"}, {"height", 240}, {"bytes", 1000}, {"codec", "h264"}}})},
              {"poster_key", poster},
              {"sprite_key", ""},
              {"vtt_key", ""},
              {"mp4_key", ""},
              {"total_bytes", 123456789012345},
              {"duration_secs", 3.5},
              {"width", nullptr},
              {"height", nullptr},
              {"video_codec", "h264"},
              {"audio_codec", "aac"}}
      .dump();
}
}  // namespace

TEST(WorkerBroker, ClaimReportAndCompleteOnlyFromTheClaimingNode) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-a"), other = b.node("render-b");
  auto [asset, job] = b.queued();
  // The asset already plays under a key from an earlier transcode.
  ASSERT_OK(b.st.WithTenantTx(bg(), b.tenant, [&, &asset = asset](store::Queries& q) {
    return q.UpsertAssetKey(
        bg(),
        {.asset_id = asset, .tenant_id = b.tenant, .key_hex = std::string(32, '1'), .iv_hex = std::string(32, '2')});
  }));

  auto c = b.call(a, "/v1/broker/claim");
  ASSERT_EQ(c.status(), 200) << c.w.body;
  auto cl = c.body();
  std::vector<std::string> keys;
  // Parsed a second time with ordered_json because plain nlohmann::json sorts object keys by name,
  // which would hide the order in which the server wrote the fields.
  auto ordered = nlohmann::ordered_json::parse(c.w.body);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "entry_id", "tenant_id", "asset_id", "source_key",
                                            "output_prefix", "duration_secs", "pertitle", "key_hex", "iv_hex", "ladder",
                                            "rendition_downloads", "storage_url", "storage_token"}));
  EXPECT_EQ(cl["job_id"], job.String());
  EXPECT_EQ(cl["output_prefix"], b.prefix(asset) + "hls");
  EXPECT_EQ(cl["source_key"], b.prefix(asset) + "source.mp4");
  // 32 hex digits are a 128-bit key.
  EXPECT_EQ(cl["key_hex"].get<std::string>().size(), 32u);
  EXPECT_FALSE(cl["ladder"]["renditions"].empty());
  const std::string entry = cl["entry_id"];
  EXPECT_EQ(b.job(job).status, "running");

  // The grant is for this host's storage (the parent), on the asset prefix.
  auto parent = b.st.queries.GetStorageNodeByLabel(bg(), "__parent__");
  ASSERT_TRUE(parent);
  EXPECT_EQ(cl["storage_url"], "http://api.test");
  const std::string tok = cl["storage_token"];
  // One token carries both scopes checked here, "w" for the output and "d" for the source, and is
  // bound to the asset prefix. A path under the same tenant but another asset has to fail.
  EXPECT_TRUE(readtoken::VerifyScope(parent->read_token_pub, b.prefix(asset) + "hls/master.m3u8", "w", tok));
  EXPECT_TRUE(readtoken::VerifyScope(parent->read_token_pub, b.prefix(asset) + "source.mp4", "d", tok));
  EXPECT_FALSE(
      readtoken::VerifyScope(parent->read_token_pub, "t/" + b.tenant.String() + "/assets/x/source.mp4", "r", tok));

  // Until the job is finalised the asset keeps serving its current key.
  EXPECT_EQ(b.assetKey(asset), std::string(32, '1'));

  // Another node can report nothing on this job, and leaves the lease alone.
  EXPECT_EQ(b.call(other, "/v1/broker/jobs/" + job.String() + "/progress", R"({"percent":50})").status(), 403);
  auto foreign = b.call(other, "/v1/broker/jobs/" + job.String() + "/complete", complete(entry));
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_EQ(foreign.error(), "no lease for this job");
  EXPECT_EQ(b.call(other, "/v1/broker/jobs/" + job.String() + "/fail", json{{"entry_id", entry}}.dump()).status(), 403);
  EXPECT_EQ(b.job(job).status, "running");

  // Progress is clamped; a fraction is refused.
  b.pub.take();
  struct P {
    std::string body;
    int status, stored;
  };
  // 150 is stored as 100 and -5 as 0, while 12.5 gets a 400 and stores nothing; its last field is
  // not read. The values also show that progress may go down, from 100 to 0. Four reports give
  // three publications, since the refused one publishes nothing.
  for (const P& p : {P{R"({"percent":150})", 200, 100}, P{R"({"percent":-5})", 200, 0},
                     P{R"({"percent":12.5})", 400, 0}, P{R"({"percent":40})", 200, 40}}) {
    auto pr = b.call(a, "/v1/broker/jobs/" + job.String() + "/progress", p.body);
    EXPECT_EQ(pr.status(), p.status) << p.body << " " << pr.w.body;
    if (p.status == 200) {
      EXPECT_EQ(b.job(job).progress, p.stored) << p.body;
    }
  }
  EXPECT_EQ(b.pub.take(), (std::vector<std::string>{job.String() + " 100", job.String() + " 0", job.String() + " 40"}));

  // The lease holds after a wrong entry id and after a key of another asset.
  auto wrong = b.call(a, "/v1/broker/jobs/" + job.String() + "/complete", complete("0-1"));
  EXPECT_EQ(wrong.status(), 403);
  EXPECT_EQ(wrong.error(), "entry id mismatch");
  // Four ways out of the prefix: the key of another asset, a key that begins with the right prefix
  // and climbs out through "..", the bare prefix with no file name, and an absolute path. A plain
  // test of the beginning would let the second and third through.
  for (std::string bad : {"t/" + b.tenant.String() + "/assets/" + Uuid::New().String() + "/thumbs/poster.jpg",
                          b.prefix(asset) + "../" + Uuid::New().String() + "/thumbs/poster.jpg", b.prefix(asset),
                          std::string("/etc/passwd")}) {
    auto out = b.call(a, "/v1/broker/jobs/" + job.String() + "/complete", complete(entry, bad));
    EXPECT_EQ(out.status(), 400) << bad;
    EXPECT_EQ(out.error(), "output key outside the asset prefix");
  }
  // The refused reports must change nothing, because the valid completion below still needs the
  // same lease.
  EXPECT_EQ(b.job(job).status, "running");
  EXPECT_EQ(b.assetKey(asset), std::string(32, '1'));

  auto done = b.call(a, "/v1/broker/jobs/" + job.String() + "/complete",
                     complete(entry, b.prefix(asset) + "thumbs/poster.jpg"));
  ASSERT_EQ(done.status(), 200) << done.w.body;
  EXPECT_EQ(done.body()["status"], "completed");
  auto row = b.job(job);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.output_key, b.prefix(asset) + "hls");
  // The key handed out at claim is the asset's key now.
  EXPECT_EQ(b.assetKey(asset), cl["key_hex"]);
  // Completion also has to settle the bookkeeping: the node's counter goes up, the stored lease
  // goes, and the stream entry is acknowledged so that it isn't delivered again.
  EXPECT_EQ(b.scalar("SELECT jobs_done FROM worker_nodes WHERE id = '" + a.id.String() + "'"), 1);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM broker_leases"), 0);
  EXPECT_EQ(b.pending(), 0);
  // The null width of the report is stored as SQL NULL, not as 0, and the accepted poster key is
  // saved.
  EXPECT_EQ(b.scalar("SELECT count(*) FROM stream_videos WHERE asset_id = '" + asset.String() +
                     "' AND width IS NULL AND poster_key <> ''"),
            1);
  // The lease went with the first completion, so repeating the report is refused and can't count
  // the job twice.
  EXPECT_EQ(b.call(a, "/v1/broker/jobs/" + job.String() + "/complete", complete(entry)).error(),
            "no lease for this job");
  EXPECT_EQ(b.call(a, "/v1/broker/jobs/not-a-uuid/progress", R"({"percent":1})").error(), "invalid job id");
}

TEST(WorkerBroker, ARestartedAPIStillTakesTheClaimingNodesReport) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-a"), other = b.node("render-b");
  auto [asset, job] = b.queued();
  auto [asset2, job2] = b.queued();
  // One node may hold several leases at a time. Entries come in the order they were enqueued, so
  // c1 belongs to the first job and c2 to the second.
  auto c1 = b.call(a, "/v1/broker/claim");
  auto c2 = b.call(a, "/v1/broker/claim");
  ASSERT_EQ(c1.status(), 200);
  ASSERT_EQ(c2.status(), 200);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM broker_leases"), 2);
  // Keys are sealed at rest.
  EXPECT_EQ(b.scalar("SELECT count(*) FROM broker_leases WHERE key_hex LIKE 'v1:%' AND iv_hex LIKE 'v1:%'"), 2);

  b.restart();
  // Both leases come from their rows alone, since the new object started empty. The owner is
  // restored with them, as the refusal of the other node on the next line shows.
  EXPECT_EQ(b.leases->held().size(), 2u);
  EXPECT_EQ(b.call(other, "/v1/broker/jobs/" + job.String() + "/progress", R"({"percent":5})").status(), 403);
  // The error text is sent empty to check the fallback: the job row gets a general message instead
  // of an empty one.
  auto f = b.call(a, "/v1/broker/jobs/" + job.String() + "/fail",
                  json{{"entry_id", c1.body()["entry_id"]}, {"error", ""}}.dump());
  ASSERT_EQ(f.status(), 200) << f.w.body;
  EXPECT_EQ(f.body()["status"], "failed");
  auto row = b.job(job);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "remote worker reported failure");
  EXPECT_EQ(b.scalar("SELECT jobs_failed FROM worker_nodes WHERE id = '" + a.id.String() + "'"), 1);
  // The failed job's asset never got the new key.
  EXPECT_EQ(b.scalar("SELECT count(*) FROM asset_keys WHERE asset_id = '" + asset.String() + "'"), 0);

  auto d = b.call(a, "/v1/broker/jobs/" + job2.String() + "/complete", complete(c2.body()["entry_id"]));
  ASSERT_EQ(d.status(), 200) << d.w.body;
  // The lease row holds the key sealed, so this equality also proves that the restarted instance
  // turned it back into the very key the worker encrypted with.
  EXPECT_EQ(b.assetKey(asset2), c2.body()["key_hex"]);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM broker_leases"), 0);
  EXPECT_EQ(b.pending(), 0);
}

TEST(WorkerBroker, GrantsAreForTheAssetsRecordedNode) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-a");
  // Two different key pairs, so that the signature of the token tells which node the grant was
  // made for.
  auto kp1 = readtoken::GenerateKeypair(), kp2 = readtoken::GenerateKeypair();
  ASSERT_TRUE(kp1 && kp2);
  // "aaa" sorts first among the agents, but holds none of the asset.
  auto first = b.st.queries.CreateStorageNode(
      bg(), {"aaa-first", "agent", "https://10.0.0.1:9443", "", "", "", "", "", "", "", "", kp1->pub, kp1->priv, ""});
  auto home = b.st.queries.CreateStorageNode(
      bg(), {"zzz-home", "agent", "https://10.0.0.2:9443", "", "", "", "", "", "", "", "", kp2->pub, kp2->priv, ""});
  // Has a public URL like the other two but empty key fields, so no token can be signed for it.
  auto bare = b.st.queries.CreateStorageNode(
      bg(), {"mmm-bare", "agent", "https://10.0.0.3:9443", "", "", "", "", "", "", "", "", "", "", ""});
  ASSERT_TRUE(first && home && bare);
  ASSERT_OK(b.st.queries.SetStorageNodePublicURL(bg(), {first->id, "https://first.example"}));
  ASSERT_OK(b.st.queries.SetStorageNodePublicURL(bg(), {home->id, "https://home.example"}));
  ASSERT_OK(b.st.queries.SetStorageNodePublicURL(bg(), {bare->id, "https://bare.example"}));

  auto [asset, job] = b.queued();
  // Set directly in the row before the claim, since the claim is what reads the recorded node.
  ASSERT_OK(b.db->Admin("UPDATE assets SET storage_node_id = '" + home->id.String() + "' WHERE id = '" +
                        asset.String() + "'"));
  auto c = b.call(a, "/v1/broker/claim");
  ASSERT_EQ(c.status(), 200) << c.w.body;
  EXPECT_EQ(c.body()["storage_url"], "https://home.example");
  std::string tok = c.body()["storage_token"];
  // The token must verify with the key of the recorded node and fail with the key of the one that
  // sorts first. The URL alone would not show that the two belong together.
  EXPECT_TRUE(readtoken::VerifyScope(kp2->pub, b.prefix(asset) + "hls/x.m4s", "w", tok));
  EXPECT_FALSE(readtoken::VerifyScope(kp1->pub, b.prefix(asset) + "hls/x.m4s", "w", tok));

  // A recorded node that cannot take scoped writes fails the job; no other
  // node is given the grant.
  auto [asset2, job2] = b.queued();
  ASSERT_OK(b.db->Admin("UPDATE assets SET storage_node_id = '" + bare->id.String() + "' WHERE id = '" +
                        asset2.String() + "'"));
  b.pub.take();
  auto none = b.call(a, "/v1/broker/claim");
  // The worker sees an ordinary "no work" answer, not an error: the fault lies with the storage of
  // the asset, and it is recorded on the job and published as "0 failed".
  EXPECT_EQ(none.status(), 204) << none.w.body;
  auto row = b.job(job2);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error,
            "storage token unavailable: no storage node with public_url + read_token_key configured for "
            "scoped worker writes");
  EXPECT_EQ(b.pub.take(), (std::vector<std::string>{job2.String() + " 0 failed"}));
  // The failed job leaves no lease behind; the one still held is that of the first claim.
  EXPECT_EQ(b.leases->held().size(), 1u);
  EXPECT_EQ(b.pending(), 1);  // only the first job's entry
}

TEST(WorkerBroker, EntriesThatCannotRunAreDroppedOrLeft) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-a");

  auto t0 = std::chrono::steady_clock::now();
  // With an empty stream the claim waits for work before it answers 204. The bound of 1.9 seconds
  // only checks the wait from below.
  EXPECT_EQ(b.call(a, "/v1/broker/claim").status(), 204);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));

  // An audio job is left pending for a local worker, its row untouched.
  auto [aa, audio] = b.queued("audio");
  EXPECT_EQ(b.call(a, "/v1/broker/claim").status(), 204);
  EXPECT_EQ(b.job(audio).status, "queued");
  EXPECT_EQ(b.pending(), 1);

  // A deleted job and a canceled one are acknowledged and not handed out;
  // the next entry is.
  auto [ad, deleted] = b.queued();
  // Only the row goes. The stream entry written by queued() stays, which leaves an entry that
  // points at no job.
  ASSERT_OK(b.st.WithTenantTx(bg(), b.tenant, [&, &deleted = deleted](store::Queries& q) -> Status {
    auto n = q.DeleteJob(bg(), {.id = deleted, .tenant_id = b.tenant});
    if (!n) return std::unexpected(n.error());
    return {};
  }));
  auto [ac, canceled] = b.queued("transcode", "canceled");
  auto [ar, runnable] = b.queued();
  // Each claim deals with one entry: the first meets the deleted job, the second the canceled one,
  // and both answer 204. The runnable job comes with the third call, so a worker has to keep
  // asking after a 204.
  EXPECT_EQ(b.call(a, "/v1/broker/claim").status(), 204);
  EXPECT_EQ(b.call(a, "/v1/broker/claim").status(), 204);
  EXPECT_EQ(b.job(canceled).status, "canceled");
  auto c = b.call(a, "/v1/broker/claim");
  ASSERT_EQ(c.status(), 200) << c.w.body;
  EXPECT_EQ(c.body()["job_id"], runnable.String());
  // The two dropped entries are no longer counted, so they were acknowledged.
  EXPECT_EQ(b.pending(), 2);  // the audio entry and the running job's

  // Without a job queue the broker says so.
  Deps d;
  d.store = &b.st;
  d.jwt = &b.jwt;
  d.leases = b.leases.get();
  // Replaces the server alone. The leases stay alive in the fixture, and the node still
  // authenticates, so the 503 comes from the absent queue.
  b.srv = std::make_unique<Server>("127.0.0.1:0", std::nullopt, d);
  auto nq = b.call(a, "/v1/broker/claim");
  EXPECT_EQ(nq.status(), 503);
  EXPECT_EQ(nq.error(), "queue unavailable");
}

// A claim whose job could not be started once left the entry pending on the
// broker's consumer for good, and the job "queued" with a live entry, so
// neither another node nor the requeue check ever took it.
TEST(WorkerBroker, AJobThatCouldNotStartIsHandedOutAgain) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-a");
  Node c = b.node("render-c");
  auto [asset, job] = b.queued();
  // Makes the step to "running" fail in the database after the entry has already been taken from
  // the stream.
  ASSERT_OK(b.db->Admin("REVOKE UPDATE ON jobs FROM vostrel_app"));
  auto failed = b.call(a, "/v1/broker/claim");
  // Restored before any check on the result. The database is shared with later tests, and a failed
  // ASSERT in between would leave them without the right to update jobs.
  ASSERT_OK(b.db->Admin("GRANT UPDATE ON jobs TO vostrel_app"));
  EXPECT_EQ(failed.status(), 503);
  EXPECT_EQ(failed.error(), "claim setup failed");
  // Job still queued, nothing pending and no lease: the delivered entry was acknowledged, and the
  // job has to be back in the stream as an undelivered one, or the next claim would find nothing.
  EXPECT_EQ(b.job(job).status, "queued");
  EXPECT_EQ(b.pending(), 0);
  EXPECT_EQ(b.leases->held().size(), 0u);

  auto got = b.call(c, "/v1/broker/claim");
  ASSERT_EQ(got.status(), 200) << got.w.body;
  EXPECT_EQ(got.body()["job_id"], job.String());
  EXPECT_EQ(b.job(job).status, "running");
  EXPECT_EQ(b.pending(), 1);
  EXPECT_EQ(b.call(a, "/v1/broker/claim").status(), 204);  // handed out once
  (void)asset;
}

TEST(WorkerBroker, TheReaperFailsJobsOfSilentWorkers) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-a");
  auto [asset, stale] = b.queued();
  auto [asset2, fresh] = b.queued();
  ASSERT_EQ(b.call(a, "/v1/broker/claim").status(), 200);
  ASSERT_EQ(b.call(a, "/v1/broker/claim").status(), 200);
  ASSERT_OK(b.db->Admin("DELETE FROM platform_audit_events"));
  Time now = Now();
  // Changed and put back to age the leases without waiting. l1 is used again at the end, where its
  // entry id makes the late report otherwise correct.
  auto l1 = b.leases->held().peek(stale, a.id);
  auto l2 = b.leases->held().peek(fresh, a.id);
  ASSERT_TRUE(l1 && l2);
  // The limit is exclusive: at 15 minutes and 1 second the lease has expired, at exactly 15
  // minutes it still holds. The same `now` is passed to ReapOnce, so time spent in the test can't
  // push the second lease over the edge.
  l1->created = now - std::chrono::minutes(15) - std::chrono::seconds(1);
  l2->created = now - std::chrono::minutes(15);
  b.leases->held().put(*l1);
  b.leases->held().put(*l2);

  b.leases->ReapOnce(bg(), now);
  auto row = b.job(stale);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "worker lease expired: no progress for 15m0s (worker presumed dead)");
  EXPECT_EQ(b.job(fresh).status, "running");
  EXPECT_EQ(b.leases->held().size(), 1u);
  EXPECT_EQ(b.scalar("SELECT jobs_failed FROM worker_nodes WHERE id = '" + a.id.String() + "'"), 1);
  // Filtered by job, node and reason, so the event must name the worker that went silent as well
  // as the job.
  EXPECT_EQ(
      b.scalar(
          "SELECT count(*) FROM platform_audit_events WHERE action = 'platform.worker.lease_reaped' AND target = '" +
          stale.String() + "' AND metadata->>'node_id' = '" + a.id.String() +
          "' AND metadata->>'reason' = 'lease_expired'"),
      1);
  EXPECT_EQ(b.scalar("SELECT count(*) FROM broker_leases WHERE job_id = '" + stale.String() + "'"), 0);
  // The entry of the reaped job was acknowledged along with its failure; what remains is the entry
  // of the running one.
  EXPECT_EQ(b.pending(), 1);
  // A later report on the reaped job is refused.
  EXPECT_EQ(b.call(a, "/v1/broker/jobs/" + stale.String() + "/complete", complete(l1->entry_id)).error(),
            "no lease for this job");
}

// A Redis restart without its data once left jobs "queued" for good: a job
// queued long enough whose entry is gone gets exactly one new entry.
TEST(WorkerBroker, QueuedJobsWithoutAnEntryAreEnqueuedAgainOnce) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  // Jobs of earlier tests in this database are none of this test's business.
  ASSERT_OK(b.db->Admin("UPDATE jobs SET status = 'failed' WHERE status = 'queued'"));
  auto [asset, lost] = b.queued();
  auto [asset2, kept] = b.queued();
  auto [asset3, young] = b.queued();
  // The stream loses the first and the third job's entries.
  ASSERT_TRUE(b.rdb->Do(bg(), {"DEL", "vostrel:jobs"}));
  // Built for its effect on Redis: the DEL took the consumer group with it, and the claims below
  // need it back.
  ASSERT_TRUE(queue::Queue::New(bg(), b.rdb));
  ASSERT_TRUE(b.queue->Enqueue(bg(), kept.String(), b.tenant.String(), asset2.String(), "default"));
  // Only two jobs are made old. That gives one old job without an entry, one old job with an
  // entry, and a recent job without one.
  ASSERT_OK(b.db->Admin("UPDATE jobs SET updated_at = now() - interval '10 minutes' WHERE id IN ('" + lost.String() +
                        "', '" + kept.String() + "')"));
  JobRequeue requeue(b.st, *b.queue, logging::Default());
  // Just the first of the three qualifies: `kept` is old enough but has a live entry, and `young`
  // has no entry but was updated moments ago. The second pass finds the new entry and adds
  // nothing.
  EXPECT_EQ(requeue.Once(bg(), Now()), 1);
  EXPECT_EQ(requeue.Once(bg(), Now()), 0);  // idempotent
  auto ids = b.queue->LiveJobIDs(bg());
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{lost.String(), kept.String()}));  // the young job is left to its request
  // Entries come in stream order, so `kept`, enqueued by hand, is delivered before the one the
  // requeue added.
  auto got = b.queue->Claim(bg(), "c1", std::chrono::milliseconds(100));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->job_id, kept.String());
  got = b.queue->Claim(bg(), "c1", std::chrono::milliseconds(100));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->job_id, lost.String());
  // The first entry was deleted with the stream, so the asset and the preset of the new one had to
  // be filled in from the job row.
  EXPECT_EQ((*got)->asset_id, asset.String());
  EXPECT_EQ((*got)->preset, "default");
  (void)asset3;
  (void)young;
}

namespace {
// Tracks made under the replaced key go back to pending with a local audio
// job queued for each; they are never left ready and undecryptable.
TEST(WorkerBroker, CompletionRequeuesAudioTracksMadeUnderTheOldKey) {
  VOSTREL_TEST_DB(db);
  Broker b(db);
  Node a = b.node("render-audio");
  auto [asset, job] = b.queued();
  Uuid track = Uuid::New();
  auto tx = b.st.WithTenantTx(bg(), b.tenant, [&, &asset = asset](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateUploadedAudioTrack(bg(), {.id = track,
                                                  .tenant_id = b.tenant,
                                                  .asset_id = asset,
                                                  .lang = "de",
                                                  .label = "Deutsch",
                                                  .source_key = b.prefix(asset) + "audio/de.m4a"}));
    // Set to ready in the same transaction, so that the completion finds a finished track to send
    // back.
    return q.SetUploadedAudioTrackStatus(bg(), {.id = track, .tenant_id = b.tenant, .status = "ready", .error = ""});
  });
  ASSERT_TRUE(tx) << tx.error().message();
  auto c = b.call(a, "/v1/broker/claim");
  ASSERT_EQ(c.status(), 200) << c.w.body;
  auto d = b.call(a, "/v1/broker/jobs/" + job.String() + "/complete", complete(c.body()["entry_id"]));
  ASSERT_EQ(d.status(), 200) << d.w.body;
  std::string status;
  int audio_jobs = 0;
  auto read = b.st.WithTenantTx(bg(), b.tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto t, q.GetUploadedAudioTrack(bg(), {.id = track, .tenant_id = b.tenant}));
    status = t.status;
    // The fixture makes a new tenant for each test, so the list holds just this test's jobs and
    // the limit of 50 can't cut any off.
    VOSTREL_ASSIGN(auto jobs, q.ListJobs(bg(), {.tenant_id = b.tenant, .limit = 50, .offset = 0}));
    for (auto& j : jobs)
      if (j.type == "audio" && j.status == "queued" && j.audio_track_id == track) ++audio_jobs;
    return Ok();
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(status, "pending");
  // Exactly one: none would leave the track pending for good, and two would process it twice.
  EXPECT_EQ(audio_jobs, 1);
  // XLEN counts entries whether or not they were acknowledged, so the completed transcode is still
  // in it. The second entry shows that the audio job was put in the stream and not only written as
  // a row.
  auto len = b.rdb->Do(bg(), {"XLEN", "vostrel:jobs"});
  ASSERT_TRUE(len && len->Int());
  EXPECT_EQ(*len->Int(), 2);  // the transcode's entry and the audio job's
}
}  // namespace

}  // namespace api_brokers_worker_test
