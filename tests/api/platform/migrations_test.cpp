// Storage migrations in process against a real database: the operator routes,
// the API's runner with cancels and repoint failures landing mid-way, the
// deferred deletion of the source copy, and the migration broker. Nodes are
// local folders handed to the router; the parent node is the primary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/platform/migration_runner.h"
#include "api/server.h"
#include "auth/auth.h"
#include "db/pool.h"
#include "http/response.h"
#include "logging/logging.h"
#include "readtoken/readtoken.h"
#include "storage/backend.h"
#include "storagemigrate/storagemigrate.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/inproc.h"
#include "support/testdb.h"

// Own namespace: the file shares a unity batch with other suites.
namespace api_platform_migrations_test {

using namespace vostrel;
using namespace vostrel::api;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Moves assets between storage nodes through the operator routes, the runner and the worker
// broker, then checks the migration row, the asset's node and the bytes in each folder. The
// Migrations fixture builds a store, router, runner and server for each test over one shared
// database, and clears the migrations table first so that no old row gets picked up. Tests start a
// move by route or insert a row by hand, wait in settled() when the work runs in the background,
// and backdate timestamps instead of waiting for delays.
const std::string kSecret(32, 'm');
Context bg() { return Context::Background(); }

using testsupport::Call;
using testsupport::StringBody;

// Builds the request in memory and hands it straight to the handler, so no socket is involved. The
// bearer may be an operator's or a worker's token, and the reply is recorded in the returned Call.
Call run(const Handler& h, const std::string& method, const std::string& target, const std::string& body,
         const std::string& bearer) {
  Call c;
  http::Request::Init in;
  in.method = method;
  in.target = target;
  in.remote_addr = "10.1.2.3:4444";
  in.header.Set("Host", "api.test");
  in.header.Set("Authorization", "Bearer " + bearer);
  in.content_length = static_cast<int64_t>(body.size());
  // An empty body is left unset, with a content length of 0, so the handler sees a request that
  // carries no body.
  if (!body.empty()) in.body = std::make_shared<StringBody>(body);
  auto r = http::Request::FromInit(std::move(in));
  EXPECT_TRUE(r.has_value());
  h(c.w, *r);
  return c;
}

// A folder backend with a hook before each call, to land a cancel or a
// repoint elsewhere at a chosen step.
class Hooked : public storage::Backend {
 public:
  explicit Hooked(storage::BackendPtr inner) : in_(std::move(inner)) {}
  // Runs before the call reaches the inner backend, and may do so on the runner's thread instead
  // of the test's. Leave it empty for a plain pass-through.
  std::function<void(const std::string& op, std::string_view key)> hook;
  Status Delete(const Context& c, std::string_view k) override {
    fire("delete", k);
    return in_->Delete(c, k);
  }
  Result<storage::ReaderPtr> Get(const Context& c, std::string_view k) override {
    fire("get", k);
    return in_->Get(c, k);
  }
  // Range reads and presigned links skip the hook, so a test cannot trigger a change on them.
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view k, int64_t o, int64_t l) override {
    return in_->GetRange(c, k, o, l);
  }
  Result<std::vector<std::string>> List(const Context& c, std::string_view p) override {
    fire("list", p);
    return in_->List(c, p);
  }
  Result<std::string> PresignGet(const Context& c, std::string_view k, std::chrono::seconds s) override {
    return in_->PresignGet(c, k, s);
  }
  Status Put(const Context& c, std::string_view k, storage::Reader& b, int64_t n, std::string_view t) override {
    fire("put", k);
    return in_->Put(c, k, b, n, t);
  }
  Result<storage::ObjectInfo> Stat(const Context& c, std::string_view k) override {
    fire("stat", k);
    return in_->Stat(c, k);
  }

 private:
  // Calling an empty std::function throws, so the hook is tested first.
  void fire(const std::string& op, std::string_view k) {
    if (hook) hook(op, k);
  }
  storage::BackendPtr in_;
};

// Errors are returned as text in angle brackets, so a failed read shows its reason in the mismatch
// of the calling expectation.
std::string read(storage::Backend& b, const std::string& key) {
  auto r = b.Get(bg(), key);
  if (!r) return "<" + r.error().message() + ">";
  auto s = storage::ReadAll(**r);
  (void)(*r)->Close();  // a read body has nothing left to report
  return s ? *s : "<read error>";
}
// Returns void because ASSERT_TRUE leaves the function with a plain return.
void put(storage::Backend& b, const std::string& key, const std::string& data) {
  storage::StringReader r(data);
  ASSERT_TRUE(b.Put(bg(), key, r, static_cast<int64_t>(data.size()), ""));
}

class Migrations : public ::testing::Test {
 protected:
  // The order follows the dependencies: the store first, then the router over it, then the runner
  // and server that use both. The parent record and the tenant need the store or the database to
  // be ready.
  void SetUp() override {
    auto r = testsupport::Shared();
    if (!r) {
      // A missing test database skips the test, while any other setup error fails it.
      if (r.error().is(testsupport::kSkip)) GTEST_SKIP() << r.error().message();
      FAIL() << r.error().message();
    }
    db_ = *r;
    st_ = std::make_unique<store::Store>(db_->Store());
    // The table is shared, and a row left queued by another test could be run by the poller or
    // claimed through the broker here.
    ASSERT_TRUE(db_->Admin("DELETE FROM storage_migrations"));
    // A folder name of its own for each test keeps objects apart, even when tests run at the same
    // time.
    root_ = (fs::temp_directory_path() / ("vostrel-mig-" + Uuid::New().String())).string();
    primary_ = *storage::NewLocal(root_ + "/primary");
    router_ = std::make_unique<storagerouter::Router>(st_.get(), primary_);
    parent_ = parentNode();
    runner_ = std::make_unique<MigrationRunner>(st_.get(), router_.get(), *logging::Discard());
    Deps d;
    // The server gets plain pointers to objects the fixture owns, so it must be gone before they
    // are. TearDown therefore resets it first.
    d.store = st_.get();
    d.jwt = &jwt_;
    d.router = router_.get();
    d.backend = primary_;
    d.migrations = runner_.get();
    srv_ = std::make_unique<Server>("127.0.0.1:0", std::nullopt, d);
    op_ = *jwt_.IssuePlatform(*db_->AddOperator());
    tenant_ = Uuid::New();
    ASSERT_TRUE(db_->Admin("INSERT INTO tenants (id, name, slug) VALUES ('" + tenant_.String() + "', 'm', 'm-" +
                           tenant_.String() + "')"));
  }
  void TearDown() override {
    srv_.reset();
    runner_.reset();  // its drains end first
    // The folders are removed only once the runner is gone, so no drain is still writing there.
    // The error code form keeps a failed removal from throwing.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The parent record, made once per database.
  Uuid parentNode() {
    // Looked up by label first, because the record stays in the shared database after the test
    // that made it.
    auto got = st_->queries.GetStorageNodeByLabel(bg(), "__parent__");
    Uuid id;
    if (got) {
      id = got->id;
    } else {
      auto keys = *readtoken::GenerateKeypair();
      auto made = st_->queries.CreateStorageNode(
          bg(), {"__parent__", "agent", "", "", "", "", "", "", "", "", "", keys.pub, keys.priv, ""});
      EXPECT_TRUE(made) << made.error().message();
      id = made->id;
    }
    // Runs for a found record too, since an earlier test may have left it with other health
    // figures or another address.
    serve(id, "http://api.test");
    return id;
  }
  // A healthy node with room and a public listener.
  void serve(const Uuid& id, const std::string& url, int64_t free = int64_t(1) << 40) {
    // The default of 2^40 bytes (1 TiB) is far more than the small assets here need, so capacity
    // matters only where a test passes a lower figure.
    ASSERT_TRUE(st_->queries.UpdateStorageNodeHealth(bg(), {id, true, free, 0, free}));
    ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET public_url = '" + url + "', accept_writes = true WHERE id = '" +
                           id.String() + "'"));
  }
  // A node whose objects live in a folder of its own, reached by the router.
  std::pair<Uuid, std::shared_ptr<Hooked>> folderNode(const std::string& name) {
    // The label gets a random ending because node records outlive the test. The agent address ends
    // in .invalid, which never resolves, so a call that bypassed the folder backend would fail
    // instead of reaching a real host.
    auto keys = *readtoken::GenerateKeypair();
    auto made = st_->queries.CreateStorageNode(
        bg(), {name + "-" + Uuid::New().String().substr(0, 8), "agent", "https://nowhere.invalid:9443", "", "", "", "",
               "", "", "", "", keys.pub, keys.priv, "combo"});
    EXPECT_TRUE(made) << made.error().message();
    auto be = std::make_shared<Hooked>(*storage::NewLocal(root_ + "/" + name));
    // Ties the node's id to the folder, so the runner and the server reach it through the router.
    // The same object is returned to the test, which can set hooks on it or read it directly.
    router_->UseBackend(made->id, be);
    serve(made->id, "https://" + name + ".test");
    return {made->id, be};
  }
  // Makes only the record. Capacity checks use size_bytes, which need not match any stored object,
  // so a test adds objects with put when it needs them.
  Uuid asset(const Uuid& node, int64_t size = 10) {
    auto id = Uuid::New();
    EXPECT_TRUE(db_->Admin("INSERT INTO assets (id, tenant_id, size_bytes, storage_node_id) VALUES ('" + id.String() +
                           "', '" + tenant_.String() + "', " + std::to_string(size) + ", '" + node.String() + "')"));
    return id;
  }
  std::string prefix(const Uuid& a) { return "t/" + tenant_.String() + "/assets/" + a.String() + "/"; }
  // Read inside a tenant transaction because the asset belongs to tenant_. An asset without a node
  // gives an empty optional.
  std::optional<Uuid> nodeOf(const Uuid& a) {
    std::optional<Uuid> n;
    EXPECT_TRUE(st_->WithTenantTx(bg(), tenant_, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(n, q.GetAssetStorageNode(bg(), a));
      return Ok();
    }));
    return n;
  }
  Call opCall(const std::string& method, const std::string& path, const std::string& body = "") {
    return run(srv_->Root(), method, path, body, op_);
  }
  Call start(const Uuid& a, const Uuid& dst) {
    return opCall("POST", "/v1/platform/storage/migrate",
                  json{{"asset_id", a.String()}, {"dst_node", dst.String()}}.dump());
  }
  // Returns the first row listed for the asset, so it suits tests with one move per asset. If
  // there is none, it records a failure and returns an empty row so that the caller can go on.
  store::StorageMigration row(const Uuid& asset) {
    auto rows = st_->queries.ListStorageMigrations(bg());
    for (auto& m : *rows)
      if (m.asset_id == asset) return m;
    ADD_FAILURE() << "no migration for " << asset.String();
    return {};
  }
  // Waits until the asset's migration leaves the working states.
  store::StorageMigration settled(const Uuid& asset) {
    // Polls for up to 20 seconds. On timeout the last row seen is returned, still in a working
    // state, and the caller's status check then fails with it.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    store::StorageMigration m;
    while (std::chrono::steady_clock::now() < until) {
      m = row(asset);
      if (m.status != "queued" && m.status != "copying" && m.status != "verifying") {
        // The drain may still be finishing its last step.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Read again after the pause, because the first copy may lack what the drain wrote after
        // the status.
        return row(asset);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m;
  }
  // Gives the seconds until the source may be deleted, a bar, and the time it was deleted. A text
  // such as "7300|" means due in 7300 seconds and not deleted yet. A missing row gives "?".
  std::string dueIn(const Uuid& m) {
    auto rows = db_->Pool()->Query(bg(),
                                   "SELECT extract(epoch FROM source_delete_after - now())::bigint::text, "
                                   "coalesce(source_deleted_at::text, '') FROM storage_migrations WHERE id = $1",
                                   std::vector<db::Param>{m.String()});
    if (!rows || !rows->Next()) return "?";
    return std::string(rows->Text(0)) + "|" + std::string(rows->Text(1));
  }
  // Counts audit events for one action and target. A failed query gives -1, which cannot be
  // mistaken for a count of none.
  int64_t audits(const std::string& action, const Uuid& target) {
    auto rows =
        db_->Pool()->Query(bg(), "SELECT count(*)::text FROM platform_audit_events WHERE action = $1 AND target = $2",
                           std::vector<db::Param>{action, target.String()});
    if (!rows || !rows->Next()) return -1;
    return std::stoll(std::string(rows->Text(0)));
  }

  testsupport::TestDB* db_ = nullptr;
  // Declared in the order they depend on each other. Members are destroyed in reverse, so the
  // store outlives the router, runner and server that point to it.
  std::unique_ptr<store::Store> st_;
  auth::JWTIssuer jwt_{kSecret, std::chrono::minutes(15)};
  std::string root_, op_;
  storage::BackendPtr primary_;
  std::unique_ptr<storagerouter::Router> router_;
  std::unique_ptr<MigrationRunner> runner_;
  std::unique_ptr<Server> srv_;
  Uuid parent_, tenant_;
};

// Sends each kind of bad request first and checks that none left a row, then previews the same
// selections, and only at the end starts a real move of the two assets on node a.
TEST_F(Migrations, OperatorRoutesRefuseBadScopesAndTargets) {
  auto [a_id, a] = folderNode("a");
  auto [full_id, full] = folderNode("full");
  // Lowers the free space to 1000 bytes, the figure that the capacity checks below work with.
  serve(full_id, "https://full.test", 1000);
  auto [sick_id, sick] = folderNode("sick");
  ASSERT_TRUE(st_->queries.UpdateStorageNodeHealth(bg(), {sick_id, false, 1 << 30, 0, 1 << 30}));
  auto [closed_id, closed] = folderNode("closed");
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET public_url = '' WHERE id = '" + closed_id.String() + "'"));
  // One byte apart on purpose. Against 1000 free bytes 950 fits and 951 does not, so 50 bytes are
  // held back as a margin.
  Uuid fits = asset(a_id, 950), too_big = asset(a_id, 951);
  Uuid unpinned = Uuid::New();
  ASSERT_TRUE(db_->Admin("INSERT INTO assets (id, tenant_id) VALUES ('" + unpinned.String() + "', '" +
                         tenant_.String() + "')"));
  auto body = [](std::initializer_list<std::pair<const std::string, std::string>> kv) {
    json j = json::object();
    for (auto& [k, v] : kv) j[k] = v;
    return j.dump();
  };
  const std::string A = a_id.String(), P = parent_.String();
  // In the case that names both an asset and a node, the asset lies on the target itself while the
  // node is the parent. Had the node won, source and target would differ and this error could not
  // appear.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "invalid body"},
      {"{}", 400, "invalid dst_node"},
      {body({{"dst_node", Uuid::New().String()}, {"node_id", A}}), 404, "target node not found"},
      {body({{"dst_node", sick_id.String()}, {"node_id", A}}), 400, "target node is unhealthy or not accepting writes"},
      {body({{"dst_node", closed_id.String()}, {"node_id", A}}), 400,
       "target node has no public_url / read token key (set serve-mode first)"},
      {body({{"dst_node", P}, {"tenant_id", tenant_.String()}}), 400,
       "tenant scope requires node_id (which node's data to move)"},
      {body({{"dst_node", P}, {"asset_id", "nope"}}), 400, "invalid asset_id"},
      {body({{"dst_node", P}, {"asset_id", unpinned.String()}}), 400,
       "asset has no pinned storage node (it is on the parent server)"},
      {body({{"dst_node", P}, {"node_id", Uuid::New().String()}}), 400, "selection is empty"},
      {body({{"dst_node", A}, {"asset_id", fits.String()}, {"node_id", P}}), 400,
       "target node is the same as the source node"},  // the asset wins over the node
      {body({{"dst_node", full_id.String()}, {"asset_id", too_big.String()}}), 400,
       "insufficient capacity on target node"},
  };
  for (auto& c : cases) {
    auto r = opCall("POST", "/v1/platform/storage/migrate", c.body);
    EXPECT_EQ(r.status(), c.status) << c.body << " " << r.w.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // The capacity refusal also carries the two figures it compared, so the operator can see how far
  // off the selection is.
  auto big = opCall("POST", "/v1/platform/storage/migrate",
                    body({{"dst_node", full_id.String()}, {"asset_id", too_big.String()}}));
  EXPECT_EQ(big.body()["total_bytes"], 951);
  EXPECT_EQ(big.body()["target_free"], 1000);
  // Checked before the accepted request below, so an empty list proves that none of the refused
  // ones created a row.
  EXPECT_TRUE(st_->queries.ListStorageMigrations(bg())->empty());

  // The preview answers the same selection without refusing.
  auto pv = opCall("GET", "/v1/platform/storage/migrate/preview?dst_node=" + full_id.String() + "&node_id=" + A);
  ASSERT_EQ(pv.status(), 200) << pv.w.body;
  // Both assets of the node count: 950 + 951 = 1901 bytes against 1000 free. The answer is still
  // 200, with fits set to false.
  EXPECT_EQ(pv.w.body, "{\"asset_count\":2,\"total_bytes\":1901,\"target_free\":1000,\"fits\":false}\n");
  auto one =
      opCall("GET", "/v1/platform/storage/migrate/preview?dst_node=" + full_id.String() + "&asset_id=" + fits.String());
  EXPECT_TRUE(one.body()["fits"].get<bool>()) << one.w.body;
  // An empty selection is an error when starting a move but a normal answer in the preview, where
  // zero bytes fit.
  auto none = opCall("GET", "/v1/platform/storage/migrate/preview?dst_node=" + P + "&node_id=" + Uuid::New().String());
  EXPECT_EQ(none.w.body, "{\"asset_count\":0,\"total_bytes\":0,\"target_free\":" + std::to_string(int64_t(1) << 40) +
                             ",\"fits\":true}\n");
  EXPECT_EQ(opCall("GET", "/v1/platform/storage/migrate/preview?dst_node=x").error(), "invalid dst_node");

  // A node that reports no figures (an S3 store) has no known bound: the
  // selection fits, where a check against its zero free bytes refused all.
  auto [s3_id, s3] = folderNode("s3");
  ASSERT_TRUE(st_->queries.UpdateStorageNodeHealth(bg(), {s3_id, true, 0, 0, 0}));
  auto unbounded = opCall("GET", "/v1/platform/storage/migrate/preview?dst_node=" + s3_id.String() + "&node_id=" + A);
  // The free figure is still reported as 0 while fits is true, so a client should rely on fits and
  // not compare the numbers itself.
  EXPECT_EQ(unbounded.w.body, "{\"asset_count\":2,\"total_bytes\":1901,\"target_free\":0,\"fits\":true}\n");

  // Cancel of an id that names no running move answers 404; a bad one is refused.
  EXPECT_EQ(opCall("POST", "/v1/platform/storage/migrations/" + Uuid::New().String() + "/cancel").w.body,
            "{\"error\":\"no running migration with that id\"}\n");
  EXPECT_EQ(opCall("POST", "/v1/platform/storage/migrations/x/cancel").status(), 400);

  // A node selection makes one row per asset with its bytes, then runs them.
  auto ok = opCall("POST", "/v1/platform/storage/migrate", body({{"dst_node", P}, {"node_id", A}}));
  ASSERT_EQ(ok.status(), 200) << ok.w.body;
  EXPECT_EQ(ok.w.body, "{\"created\":2}\n");
  auto list = opCall("GET", "/v1/platform/storage/migrations").body();
  ASSERT_EQ(list.size(), 2u);
  for (auto& v : list) {
    // Neither asset has any objects, so the file count is 0 however far the background run has got
    // by now.
    EXPECT_EQ(v["files_total"], 0);
    // The bytes come from the asset's recorded size, fixed when the row is made, not from what is
    // found in storage.
    EXPECT_EQ(v["total_bytes"], v["asset_id"] == fits.String() ? 950 : 951);
    EXPECT_EQ(v["src_node_id"], A);
    EXPECT_TRUE(v["created_at"].is_number_integer());
    EXPECT_FALSE(v.contains("started_at"));
  }
  // An asset without objects still completes: there is nothing to copy, and its record is
  // repointed.
  EXPECT_EQ(settled(fits).status, "done");
  EXPECT_EQ(settled(too_big).status, "done");
}

// Covers the life of one successful move: copy, repoint, the wait while the source is kept, and
// the later sweep that rescues late writes before it deletes.
TEST_F(Migrations, RunnerMovesAnAssetOffTheParentAndDeletesTheSourceOnlyLater) {
  auto [n_id, node] = folderNode("n");
  Uuid a = asset(parent_);
  const std::string p = prefix(a);
  put(*primary_, p + "source.mp4", "source bytes");
  put(*primary_, p + "hls/seg-1.m4s", "segment");
  // The router has cached the parent (the primary backend) for the asset.
  auto before = router_->resolve(bg(), p + "source.mp4");
  ASSERT_TRUE(before);
  // A null backend is a valid answer here. It stands for the primary one, so the result is checked
  // for an error separately.
  EXPECT_EQ(*before, nullptr);

  ASSERT_EQ(start(a, n_id).status(), 200);
  auto m = settled(a);
  ASSERT_EQ(m.status, "done") << m.error;
  EXPECT_EQ(m.files_done, 2);
  EXPECT_EQ(nodeOf(a), n_id);
  EXPECT_EQ(read(*node, p + "source.mp4"), "source bytes");
  // Routed to the node at once, not after the cached entry runs out.
  auto after = router_->resolve(bg(), p + "source.mp4");
  ASSERT_TRUE(after);
  // Compares addresses: the router must return the very object registered for the node, which a
  // stale cache entry would not.
  EXPECT_EQ(after->get(), node.get());
  // The source copy stays while grants and other caches may still name it.
  EXPECT_EQ(read(*primary_, p + "source.mp4"), "source bytes");
  std::string due = dueIn(m.id);
  // Takes the part before the bar, the seconds that remain. The delay must be longer than two
  // hours (7200 seconds).
  int64_t secs = std::stoll(due.substr(0, due.find('|')));
  EXPECT_GT(secs, 7200) << due;
  EXPECT_EQ(due.substr(due.find('|')), "|");
  // The row is done but not yet due, so the sweep handles nothing and returns 0.
  EXPECT_EQ(runner_->SweepSources(bg()), 0);
  EXPECT_EQ(audits("platform.storage.migrate.complete", a), 1);

  // Late writes: a worker still holding its grant on the parent wrote a new
  // object there and an old version of one the node already has anew.
  put(*primary_, p + "thumbs/late.jpg", "late thumb");
  // Gives both sides the same key with different contents, so the sweep has to choose between
  // them.
  put(*node, p + "hls/seg-1.m4s", "newer segment");
  put(*primary_, p + "hls/seg-1.m4s", "old");
  // Makes the deletion due by moving its time into the past, so the test need not wait for hours.
  ASSERT_TRUE(
      db_->Admin("UPDATE storage_migrations SET source_delete_after = now() - interval '1 second' WHERE id = '" +
                 m.id.String() + "'"));
  EXPECT_EQ(runner_->SweepSources(bg()), 1);
  // The whole prefix is gone from the source, including the object that was written after the
  // move.
  EXPECT_TRUE(primary_->List(bg(), p)->empty());
  // Before deleting, the sweep copied over the key that the node lacked. The segment checked next
  // was already there and was left alone, so a late old version cannot replace it.
  EXPECT_EQ(read(*node, p + "thumbs/late.jpg"), "late thumb");
  EXPECT_EQ(read(*node, p + "hls/seg-1.m4s"), "newer segment");
  EXPECT_NE(dueIn(m.id).substr(dueIn(m.id).find('|')), "|");
  // The row now has its deletion time, so a second sweep does not take it up again.
  EXPECT_EQ(runner_->SweepSources(bg()), 0);
}

// A finished move leaves a copy due for deletion, but the asset may point at that copy again by
// then. The sweep has to look at the asset's current node, not only at the row.
TEST_F(Migrations, SourceCopyOfAnAssetMovedBackIsKept) {
  auto [n_id, node] = folderNode("back");
  Uuid a = asset(n_id);
  const std::string p = prefix(a);
  put(*node, p + "source.mp4", "bytes");
  ASSERT_EQ(start(a, parent_).status(), 200);
  ASSERT_EQ(settled(a).status, "done");
  EXPECT_EQ(nodeOf(a), parent_);
  EXPECT_EQ(read(*primary_, p + "source.mp4"), "bytes");
  // Moved back before the first copy's deletion was due: that copy is live.
  ASSERT_TRUE(
      db_->Admin("UPDATE assets SET storage_node_id = '" + n_id.String() + "' WHERE id = '" + a.String() + "'"));
  // Needs no filter by id, because SetUp cleared the table and this test made a single row.
  ASSERT_TRUE(db_->Admin("UPDATE storage_migrations SET source_delete_after = now() - interval '1 second'"));
  // The sweep returns the rows it dealt with, not the copies it deleted: this one counts although
  // its files are kept.
  EXPECT_EQ(runner_->SweepSources(bg()), 1);
  EXPECT_EQ(read(*node, p + "source.mp4"), "bytes");
}

// Lands a cancel or another repoint between two steps of the runner, by way of a hook on the
// target. A put happens while copying, and a list when the copy is being verified, just before the
// repoint.
TEST_F(Migrations, CancelOrRepointElsewhereMidWayIsNotOverwritten) {
  struct Case {
    const char* name;
    const char* op;      // the target backend's call that triggers the change
    const char* change;  // "cancel" or "move"
    const char* status;
    const char* error_prefix;
    bool repointed;
  } cases[] = {
      {"canceled while copying", "put", "cancel", "canceled", "", false},
      {"canceled while verifying", "list", "cancel", "canceled", "", false},
      {"asset moved elsewhere before the repoint", "list", "move", "failed",
       "repoint: asset is no longer on the source node", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [src_id, src] = folderNode("src");
    auto [dst_id, dst] = folderNode("dst");
    auto [other_id, other] = folderNode("other");
    Uuid a = asset(src_id);
    const std::string p = prefix(a);
    put(*src, p + "source.mp4", "one");
    put(*src, p + "hls/seg-1.m4s", "two");
    // The runner puts two objects, so the hook can be called more than once. Exchanging the flag
    // lets the change happen the first time only, and atomically, since the call comes from
    // another thread.
    std::atomic<bool> fired{false};
    // The node id comes from a structured binding, so it is captured by name, as not every
    // compiler takes one through a default capture. The rest is captured by reference and lives
    // only for one pass of the loop.
    dst->hook = [&, &other_id = other_id, id = a](const std::string& op, std::string_view) {
      if (op != c.op || fired.exchange(true)) return;
      if (std::string(c.change) == "cancel") {
        // Cancels through the operator's route while the runner waits inside its own call to the
        // target, so the cancel is certain to land in the middle of that step.
        auto m = row(id);
        EXPECT_EQ(opCall("POST", "/v1/platform/storage/migrations/" + m.id.String() + "/cancel").status(), 200);
      } else {
        EXPECT_TRUE(db_->Admin("UPDATE assets SET storage_node_id = '" + other_id.String() + "' WHERE id = '" +
                               id.String() + "'"));
      }
    };
    ASSERT_EQ(start(a, dst_id).status(), 200);
    auto m = settled(a);
    EXPECT_TRUE(fired);
    EXPECT_EQ(m.status, c.status) << m.error;
    // An empty prefix matches any text, so the two cancel cases put no demand on the error.
    EXPECT_TRUE(m.error.starts_with(c.error_prefix)) << m.error;
    // In the third case the asset now lies on the other node. The runner must leave it there and
    // not pull it to the target.
    EXPECT_EQ(nodeOf(a) == dst_id, c.repointed);
    // The source copy is never touched.
    EXPECT_EQ(read(*src, p + "source.mp4"), "one");
    // A cancel is the operator's choice and not a failure, so no failure event is recorded and the
    // asset stays where it was.
    if (std::string(c.change) == "cancel") {
      EXPECT_EQ(audits("platform.storage.migrate.fail", a), 0);
      EXPECT_EQ(nodeOf(a), src_id);
    }
    // The router still holds this backend after the pass ends, so the hook is cleared before the
    // locals it refers to go away.
    dst->hook = nullptr;
  }
}

// The broker: a registered worker node's token.
std::string workerToken(Server& srv, const std::string& op) {
  auto c = run(srv.Root(), "POST", "/v1/platform/workers", json{{"label", "mover"}}.dump(), op);
  // The token is taken from the reply to the registration. If it were absent, the empty string
  // returned would make the later broker calls fail.
  EXPECT_EQ(c.status(), 201) << c.w.body;
  return c.body().value("token", "");
}

// Plays the remote worker by hand: it claims rows, copies objects with put, and reports back. The
// asset x goes through a short copy, a full copy and a stale move in turn, so each part depends on
// where the one before left the asset.
TEST_F(Migrations, BrokerHandsOutGrantsTakesReportsAndReverifies) {
  std::string wk = workerToken(*srv_, op_);
  auto wcall = [&](const std::string& path, const std::string& body = "") {
    return run(srv_->Root(), "POST", path, body, wk);
  };
  // An empty queue is answered with 204 and no body, while an unknown worker token is refused with
  // 401.
  EXPECT_EQ(wcall("/v1/broker/migrate/claim").status(), 204);
  EXPECT_EQ(run(srv_->Root(), "POST", "/v1/broker/migrate/claim", "", "vwk_nope").status(), 401);

  auto [a_id, a] = folderNode("wa");
  auto [b_id, b] = folderNode("wb");
  // A move off the parent is the API's own (the worker would reach the
  // parent's storage through the API anyway): the broker passes it over.
  auto queued = [&](const Uuid& asset, const Uuid& src, const Uuid& dst) {
    // Inserts the row directly. The operator's route would also start the API's own runner, which
    // could take the row before the worker claims it.
    auto m = st_->queries.CreateStorageMigration(bg(), {asset, tenant_, src, dst, 1, 0});
    EXPECT_TRUE(m);
    return *m;
  };
  Uuid on_parent = asset(parent_);
  auto pm = queued(on_parent, parent_, b_id);
  EXPECT_EQ(wcall("/v1/broker/migrate/claim").status(), 204);
  // The refused claim must not change the row, since it is still waiting for the API's own runner.
  EXPECT_EQ(st_->queries.GetStorageMigration(bg(), pm.id)->status, "queued");
  ASSERT_TRUE(db_->Admin("DELETE FROM storage_migrations"));

  Uuid x = asset(a_id);
  const std::string p = prefix(x);
  put(*a, p + "source.mp4", "src bytes");
  put(*a, p + "hls/seg-1.m4s", "seg");
  auto mx = queued(x, a_id, b_id);
  auto claim = wcall("/v1/broker/migrate/claim");
  ASSERT_EQ(claim.status(), 200) << claim.w.body;
  auto cj = claim.body();
  // Checks key order in the raw text, because the parsed object keeps its keys sorted and would
  // hide it. Each key must be found at or after the position of the one before.
  size_t at = 0;
  for (const char* k :
       {"migration_id", "asset_id", "tenant_id", "prefix", "src_url", "src_token", "dst_url", "dst_token"}) {
    size_t found = claim.w.body.find(std::string("\"") + k + "\":");
    EXPECT_TRUE(found != std::string::npos && found >= at) << k << " out of order in " << claim.w.body;
    // A missing key leaves the position where it was, so one failure does not spoil the checks for
    // the keys after it.
    at = found == std::string::npos ? at : found;
  }
  EXPECT_EQ(cj["migration_id"], mx.id.String());
  EXPECT_EQ(cj["prefix"], p);
  EXPECT_EQ(cj["src_url"], "https://wa.test");
  EXPECT_EQ(cj["dst_url"], "https://wb.test");
  auto an = *st_->queries.GetStorageNode(bg(), a_id);
  auto bn = *st_->queries.GetStorageNode(bg(), b_id);
  // The tokens are checked against each node's own public key. The source token allows "r" but not
  // "w", so a worker cannot change the source, and the target token also allows "d" but only under
  // this asset's prefix.
  EXPECT_TRUE(readtoken::VerifyScope(an.read_token_pub, p + "source.mp4", "r", cj["src_token"].get<std::string>()));
  EXPECT_FALSE(readtoken::VerifyScope(an.read_token_pub, p + "source.mp4", "w", cj["src_token"].get<std::string>()));
  EXPECT_TRUE(readtoken::VerifyScope(bn.read_token_pub, p + "x", "d", cj["dst_token"].get<std::string>()));
  EXPECT_FALSE(readtoken::VerifyScope(bn.read_token_pub, "t/" + tenant_.String() + "/assets/other/x", "r",
                                      cj["dst_token"].get<std::string>()));
  const std::string base = "/v1/broker/migrate/" + mx.id.String();
  EXPECT_EQ(wcall(base + "/progress", R"({"files_done":-5})").w.body, "{\"status\":\"ok\"}\n");
  // A negative count is accepted but stored as 0.
  EXPECT_EQ(st_->queries.GetStorageMigration(bg(), mx.id)->files_done, 0);
  EXPECT_EQ(wcall(base + "/progress", "nope").error(), "invalid body");
  EXPECT_EQ(wcall("/v1/broker/migrate/x/progress", "{}").status(), 400);
  EXPECT_EQ(wcall("/v1/broker/migrate/" + Uuid::New().String() + "/progress", "{}").status(), 404);

  // The worker copied only part: the server's own check refuses it.
  put(*b, p + "source.mp4", "src bytes");
  // Only one of the two source objects is on the target, so the missing segment makes the check
  // fail with 422. The row ends as failed and the asset keeps its node.
  auto short_copy = wcall(base + "/complete");
  EXPECT_EQ(short_copy.status(), 422);
  EXPECT_EQ(short_copy.error(), "re-verify failed");
  auto failed = *st_->queries.GetStorageMigration(bg(), mx.id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.error.starts_with("server re-verify: ")) << failed.error;
  EXPECT_EQ(nodeOf(x), a_id);
  // The row has left the copying state, so a late progress report gets 409 and cannot bring it
  // back.
  EXPECT_EQ(wcall(base + "/progress", R"({"files_done":1})").status(), 409);

  // A full copy is verified and finalised; the source stays for later.
  auto again = queued(x, a_id, b_id);
  ASSERT_EQ(wcall("/v1/broker/migrate/claim").status(), 200);
  // The first object is still there from the failed attempt, so adding the segment makes the copy
  // complete.
  put(*b, p + "hls/seg-1.m4s", "seg");
  auto done = wcall("/v1/broker/migrate/" + again.id.String() + "/complete");
  EXPECT_EQ(done.w.body, "{\"status\":\"completed\"}\n");
  EXPECT_EQ(st_->queries.GetStorageMigration(bg(), again.id)->status, "done");
  EXPECT_EQ(nodeOf(x), b_id);
  EXPECT_EQ(read(*a, p + "source.mp4"), "src bytes");

  // A repoint that cannot happen is reported, not answered "completed".
  auto stale = queued(x, a_id, b_id);  // the asset is on b by now
  // The claim succeeds even though the asset has already left the source, so the mismatch only
  // comes up at completion.
  ASSERT_EQ(wcall("/v1/broker/migrate/claim").status(), 200);
  // Both folders still hold both objects, so the verification passes and the repoint is the step
  // that fails.
  auto refused = wcall("/v1/broker/migrate/" + stale.id.String() + "/complete");
  EXPECT_EQ(refused.status(), 500);
  EXPECT_EQ(refused.error(), "repoint failed");
  auto sr = *st_->queries.GetStorageMigration(bg(), stale.id);
  EXPECT_EQ(sr.status, "failed");
  EXPECT_TRUE(sr.error.starts_with("repoint: ")) << sr.error;

  // Failure reports, and reports after a cancel.
  Uuid y = asset(a_id);
  auto fy = queued(y, a_id, b_id);
  ASSERT_EQ(wcall("/v1/broker/migrate/claim").status(), 200);
  // The report counts even when its body cannot be parsed. The row fails with a general message,
  // marked as coming from the worker.
  EXPECT_EQ(wcall("/v1/broker/migrate/" + fy.id.String() + "/fail", "{not json").w.body, "{\"status\":\"failed\"}\n");
  EXPECT_EQ(st_->queries.GetStorageMigration(bg(), fy.id)->error, "worker: remote worker reported failure");
  auto cy = queued(y, a_id, b_id);
  ASSERT_EQ(wcall("/v1/broker/migrate/claim").status(), 200);
  ASSERT_EQ(opCall("POST", "/v1/platform/storage/migrations/" + cy.id.String() + "/cancel").status(), 200);
  // After the cancel none of the three reports may change the row, so each gets the same 409. The
  // check after the loop confirms that the row stays canceled.
  for (const char* step : {"/progress", "/complete", "/fail"}) {
    auto r = wcall("/v1/broker/migrate/" + cy.id.String() + step, "{}");
    EXPECT_EQ(r.status(), 409) << step;
    EXPECT_EQ(r.error(), "migration not in copying");
  }
  EXPECT_EQ(st_->queries.GetStorageMigration(bg(), cy.id)->status, "canceled");

  // A source without a public listener: the claimed row fails.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET public_url = '' WHERE id = '" + a_id.String() + "'"));
  auto nz = queued(y, a_id, b_id);
  // The claim takes the row before it finds that no token can be made for the source. It then
  // fails the row at once, so the row does not stay in copying with no worker on it.
  auto nope = wcall("/v1/broker/migrate/claim");
  EXPECT_EQ(nope.status(), 503);
  EXPECT_EQ(nope.error(), "storage token unavailable");
  auto nr = *st_->queries.GetStorageMigration(bg(), nz.id);
  EXPECT_EQ(nr.status, "failed");
  EXPECT_EQ(nr.error, "claim: scoped storage token unavailable");
}

}  // namespace

namespace {
// Prepares one row for each duty of the poller and then starts it, so that all three are handled
// with no request from an operator.
TEST_F(Migrations, PollerReapsRunsQueuedRowsAndDeletesDueSources) {
  auto [n_id, node] = folderNode("poll");
  // A row queued without a start request (as after a restart), one stalled
  // since its claim, and a done one whose source copy is due.
  Uuid queued = asset(parent_);
  put(*primary_, prefix(queued) + "source.mp4", "q");
  // The row is only inserted, and nothing tells a runner about it, so just the poller can find it.
  ASSERT_TRUE(st_->queries.CreateStorageMigration(bg(), {queued, tenant_, parent_, n_id, 1, 0}));
  Uuid stalled = asset(parent_);
  auto sm = *st_->queries.CreateStorageMigration(bg(), {stalled, tenant_, parent_, n_id, 1, 0});
  // Sets both the start and the last progress to 7201 seconds ago, one second over two hours, so
  // neither time makes the row look alive.
  ASSERT_TRUE(
      db_->Admin("UPDATE storage_migrations SET status = 'copying', started_at = now() - interval '7201 seconds', "
                 "progress_at = now() - interval '7201 seconds' WHERE id = '" +
                 sm.id.String() + "'"));
  Uuid moved = asset(n_id);
  // The asset already points at the node, so this copy on the primary is the one left behind. Both
  // sides hold the same bytes, and nothing has to be rescued before the deletion.
  put(*primary_, prefix(moved) + "source.mp4", "old copy");
  put(*node, prefix(moved) + "source.mp4", "old copy");
  auto dm = *st_->queries.CreateStorageMigration(bg(), {moved, tenant_, parent_, n_id, 1, 0});
  ASSERT_TRUE(
      db_->Admin("UPDATE storage_migrations SET status = 'done', source_delete_after = now() - interval '1 second' "
                 "WHERE id = '" +
                 dm.id.String() + "'"));

  // A second runner with a poll interval of one second. The fixture's own runner is never started,
  // so the work seen here comes from this one.
  MigrationRunner poller(st_.get(), router_.get(), *logging::Discard(), {.poll_interval = std::chrono::seconds(1)});
  auto [ctx, cancel] = bg().WithCancel();
  poller.Start(ctx);
  auto m = settled(queued);
  // The deletion is a separate task from the move awaited above and may finish later, so it gets a
  // wait of its own, of at most 10 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (primary_->Stat(bg(), prefix(moved) + "source.mp4") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stops the poller before the results are read, so the rows and folders no longer change during
  // the checks.
  cancel();
  poller.Stop();
  EXPECT_EQ(m.status, "done") << m.error;
  EXPECT_EQ(read(*node, prefix(queued) + "source.mp4"), "q");
  auto reaped = *st_->queries.GetStorageMigration(bg(), sm.id);
  // A stalled row ends as failed and is not put back in the queue.
  EXPECT_EQ(reaped.status, "failed");
  EXPECT_EQ(reaped.error, "reaped: worker died or stalled");
  EXPECT_FALSE(primary_->Stat(bg(), prefix(moved) + "source.mp4"));
  EXPECT_EQ(read(*node, prefix(moved) + "source.mp4"), "old copy");
}
}  // namespace

namespace {
// While the asset still points at the node, the copy on the primary looks unused. A second move
// back onto the primary may be writing there, so the sweep must hold off.
TEST_F(Migrations, SourceDeletionWaitsWhileAnotherMoveOfTheAssetIsUnderWay) {
  auto [n_id, node] = folderNode("busy");
  Uuid a = asset(n_id);
  const std::string p = prefix(a);
  put(*primary_, p + "source.mp4", "old copy");
  put(*node, p + "source.mp4", "old copy");
  auto done = *st_->queries.CreateStorageMigration(bg(), {a, tenant_, parent_, n_id, 1, 0});
  ASSERT_TRUE(
      db_->Admin("UPDATE storage_migrations SET status = 'done', source_delete_after = now() - interval '1 second' "
                 "WHERE id = '" +
                 done.id.String() + "'"));
  // The operator moves it back meanwhile: that move may be copying onto the old copy.
  auto back = *st_->queries.CreateStorageMigration(bg(), {a, tenant_, n_id, parent_, 1, 0});
  // Sets the state by hand, so the move looks under way for the whole test while no thread is
  // copying.
  ASSERT_TRUE(db_->Admin("UPDATE storage_migrations SET status = 'copying', started_at = now() WHERE id = '" +
                         back.id.String() + "'"));
  // The row counts as handled although its deletion was only put off, and the old copy is still
  // there.
  EXPECT_EQ(runner_->SweepSources(bg()), 1);
  EXPECT_EQ(read(*primary_, p + "source.mp4"), "old copy");
  std::string due = dueIn(done.id);
  // An hour is 3600 seconds. The lower bound of 3000 leaves room for the time that passes before
  // the row is read.
  EXPECT_GT(std::stoll(due.substr(0, due.find('|'))), 3000) << due;  // retried in an hour
  EXPECT_EQ(due.substr(due.find('|')), "|");
}
}  // namespace

}  // namespace api_platform_migrations_test
