// Storage migrations through the real API program: an asset uploaded onto a
// storage node enrolled through the API is moved to the parent node (the
// API's own storage) and back, each time copied, verified and repointed by
// the API's runner, with the old copy kept until its grace time is over.
#include <chrono>
#include <thread>

#include "e2e/storagenodes/fixture.h"
#include "readtoken/readtoken.h"
#include "storage/agent.h"
#include "support/timing.h"
#include "testproc/testproc.h"
#include "worker/broker.h"
#include "worker/broker_migrate.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_migrations_e2e_test {

using namespace vostrel;
using namespace vostrel::nodestest;

namespace {

bool healthy(const OperatorSession& op, const std::string& label) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(70));
  while (std::chrono::steady_clock::now() < until) {
    auto v = nodeNamed(op, label);
    if (v.get("healthy") && v.get("healthy")->as_bool()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// The newest migration view of the asset, once there are `rows` of them and
// it has left the working states.
wire::Json settled(const OperatorSession& op, const std::string& asset, size_t rows) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(60));
  wire::Json last;
  while (std::chrono::steady_clock::now() < until) {
    auto list = op.call("GET", "/v1/platform/storage/migrations");
    std::vector<wire::Json> mine;
    for (auto& m : list.json.items())
      if (str(m, "asset_id") == asset) mine.push_back(m);
    if (mine.size() >= rows) {
      last = mine[0];  // newest first
      std::string st = str(last, "status");
      if (st == "done" || st == "failed" || st == "canceled") return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return last;
}

std::optional<Uuid> assetNode(const testsupport::TestDB* db, const Uuid& tenant, const Uuid& asset) {
  std::optional<Uuid> node;
  auto st = db->Store();
  (void)st.WithTenantTx(Context::Background(), tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(node, q.GetAssetStorageNode(Context::Background(), asset));
    return Ok();
  });
  return node;
}

TEST_F(StorageNodesE2E, AssetMovesBetweenAnEnrolledNodeAndTheParent) {
  if (clip().empty()) GTEST_SKIP() << "ffmpeg could not make a clip";
  std::string host = testproc::NodeLoopbackHost(), label = "mig-" + Uuid::New().String().substr(0, 6);
  auto e = op_.call("POST", "/v1/platform/storage/nodes",
                    J({{"label", label}, {"kind", "agent"}, {"host", host}, {"role", "combo"}}));
  ASSERT_EQ(e.status, 201) << e.body;
  std::string node_id = str(e.json, "id");
  testproc::StoreNodeProc node(e.json, host, tmpdir("mig-node"), true);
  ASSERT_TRUE(node.up()) << node.log();
  ASSERT_TRUE(healthy(op_, label)) << node.log();
  ASSERT_TRUE(healthy(op_, "__parent__"));
  std::string parent_id = str(nodeNamed(op_, "__parent__"), "id");
  // New videos go only to a node remote workers can be granted: one with a
  // public URL (proxy delivery kept).
  ASSERT_EQ(op_.call("PUT", "/v1/platform/storage/nodes/" + node_id + "/serve-mode",
                     J({{"serve_mode", "proxy"}, {"public_url", "https://" + host + ":9444"}}))
                .status,
            200);

  auto tenant = testproc::NewTenant(db_);
  ASSERT_TRUE(tenant);
  ASSERT_EQ(
      op_.call("PUT", "/v1/platform/tenants/" + tenant->id.String() + "/storage-pin", J({{"node_id", node_id}})).status,
      204);
  ASSERT_EQ(testproc::TusUpload(*api_, tenant->member, clip(), testproc::TusMetadata({{"filename", "clip.mp4"}})), 201);
  auto asset = waitAsset(*api_, tenant->member);
  ASSERT_EQ(str(asset, "status"), "ready") << asset.Dump() << api_->log();
  std::string asset_id = str(asset, "id");
  auto aid = *Uuid::Parse(asset_id);
  ASSERT_EQ(assetNode(db_, tenant->id, aid)->String(), node_id);
  std::string source;
  {
    auto st = db_->Store();
    ASSERT_TRUE(st.WithTenantTx(Context::Background(), tenant->id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto a, q.GetAsset(Context::Background(), {aid, tenant->id}));
      source = a.source_key;
      return Ok();
    }));
  }
  ASSERT_EQ(readFile(node.root() + "/" + source), clip());
  ASSERT_FALSE(fs::exists(api_->dir() + "/storage/" + source));

  // Node to parent.
  auto pv = op_.call("GET", "/v1/platform/storage/migrate/preview?asset_id=" + asset_id + "&dst_node=" + parent_id);
  ASSERT_EQ(pv.status, 200) << pv.body;
  EXPECT_EQ(*pv.json.get("asset_count")->as_int(), 1);
  EXPECT_TRUE(pv.json.get("fits")->as_bool());
  auto go = op_.call("POST", "/v1/platform/storage/migrate", J({{"asset_id", asset_id}, {"dst_node", parent_id}}));
  ASSERT_EQ(go.status, 200) << go.body;
  EXPECT_EQ(*go.json.get("created")->as_int(), 1);
  auto m = settled(op_, asset_id, 1);
  ASSERT_EQ(str(m, "status"), "done") << m.Dump() << api_->log();
  EXPECT_GT(*m.get("files_done")->as_int(), 0);
  EXPECT_EQ(assetNode(db_, tenant->id, aid)->String(), parent_id);
  EXPECT_EQ(readFile(api_->dir() + "/storage/" + source), clip());
  EXPECT_EQ(readFile(node.root() + "/" + source), clip()) << "the old copy outlives the move";
  // The API reads the asset from its own storage right away.
  auto parent = db_->Store().queries.GetStorageNodeByLabel(Context::Background(), "__parent__");
  ASSERT_TRUE(parent);
  std::string prefix = "t/" + tenant->id.String() + "/assets/" + asset_id + "/";
  auto tok = readtoken::MintScope(parent->read_token_key, prefix, "rwd", Now() + std::chrono::hours(1));
  ASSERT_TRUE(tok);
  ASSERT_EQ(api_->call("DELETE", "/s/" + source, "", {{"Authorization", "Bearer " + *tok}}).status, 204);
  EXPECT_FALSE(fs::exists(api_->dir() + "/storage/" + source)) << "the scoped API still routed to the node";
  EXPECT_TRUE(fs::exists(node.root() + "/" + source));

  // Parent back to the node, which serves tokens on its public listener.
  ASSERT_EQ(op_.call("PUT", "/v1/platform/storage/nodes/" + node_id + "/serve-mode",
                     J({{"serve_mode", "token"}, {"public_url", node.public_base()}}))
                .status,
            200);
  {
    // The copy deleted above is restored first.
    std::ofstream(api_->dir() + "/storage/" + source, std::ios::binary) << clip();
  }
  auto back = op_.call("POST", "/v1/platform/storage/migrate", J({{"asset_id", asset_id}, {"dst_node", node_id}}));
  ASSERT_EQ(back.status, 200) << back.body;
  auto m2 = settled(op_, asset_id, 2);
  ASSERT_EQ(str(m2, "status"), "done") << m2.Dump() << api_->log();
  EXPECT_NE(str(m2, "id"), str(m, "id"));
  EXPECT_EQ(assetNode(db_, tenant->id, aid)->String(), node_id);
  EXPECT_EQ(readFile(node.root() + "/" + source), clip());
  EXPECT_TRUE(fs::exists(api_->dir() + "/storage/" + source));
  EXPECT_EQ(count(db_, "SELECT count(*) FROM storage_migrations WHERE asset_id = '" + asset_id +
                           "' AND source_deleted_at IS NULL AND source_delete_after > now() + interval '2 hours'"),
            2);

  // The node still holds the asset: it cannot be deleted.
  ASSERT_EQ(op_.call("PUT", "/v1/platform/tenants/" + tenant->id.String() + "/storage-pin", "{}").status, 204);
  EXPECT_EQ(op_.call("DELETE", "/v1/platform/storage/nodes/" + node_id).status, 409);
}

// A node enrolled through the API with its public token listener on.
struct ServingNode {
  std::string id, label, ca;
  std::unique_ptr<testproc::StoreNodeProc> proc;
};
ServingNode enrol(const OperatorSession& op, const std::string& name) {
  ServingNode n;
  std::string host = testproc::NodeLoopbackHost();
  n.label = name + "-" + Uuid::New().String().substr(0, 6);
  auto e = op.call("POST", "/v1/platform/storage/nodes",
                   J({{"label", n.label}, {"kind", "agent"}, {"host", host}, {"role", "combo"}}));
  EXPECT_EQ(e.status, 201) << e.body;
  n.id = str(e.json, "id");
  n.ca = str(e.json, "ca_cert");
  n.proc = std::make_unique<testproc::StoreNodeProc>(e.json, host, tmpdir(n.label), true);
  EXPECT_TRUE(n.proc->up()) << n.proc->log();
  EXPECT_EQ(op.call("PUT", "/v1/platform/storage/nodes/" + n.id + "/serve-mode",
                    J({{"serve_mode", "token"}, {"public_url", n.proc->public_base()}}))
                .status,
            200);
  return n;
}

void writeObject(const std::string& root, const std::string& key, const std::string& data) {
  fs::create_directories(fs::path(root + "/" + key).parent_path());
  std::ofstream(root + "/" + key, std::ios::binary) << data;
}

// The worker's copier over the real broker routes and the nodes' real public
// listeners. Those serve certificates of the platform authority, which the
// worker program checks against the system's roots: here the copier's
// scoped clients are given that authority instead.
TEST_F(StorageNodesE2E, ARemoteWorkerCopiesAMigrationBetweenTwoNodes) {
  auto a = enrol(op_, "wsrc");
  auto b = enrol(op_, "wdst");
  ASSERT_TRUE(a.proc && a.proc->up() && b.proc && b.proc->up());
  ASSERT_TRUE(healthy(op_, a.label));
  ASSERT_TRUE(healthy(op_, b.label));
  auto tenant = testproc::NewTenant(db_);
  ASSERT_TRUE(tenant);
  auto w = op_.call("POST", "/v1/platform/workers", J({{"label", "mover"}}));
  ASSERT_EQ(w.status, 201) << w.body;
  worker::BrokerIdentity who;
  who.hostname = "mover-host";
  who.os = "linux";
  worker::BrokerClient client(base_url_ + "/", str(w.json, "token"), who);
  std::vector<std::string> opened;
  worker::MigrationCopier copier(
      logging::Logger(logging::Level::kError, logging::Format::kText, logging::FileOutput(stderr)), &client,
      [&](const std::string& url, const std::string& token) {
        opened.push_back(url);
        return storage::NewScopedClientCA(url, token, a.ca);
      });
  // Nothing queued: nothing claimed.
  auto idle = copier.RunOnce(Context::Background());
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(*idle);

  // Queued without a start request, as after a restart; should the API's
  // own poller (once a minute) take it first, the next asset goes.
  auto st = db_->Store();
  Uuid asset;
  std::string migration, prefix;
  for (int attempt = 0; attempt < 3; ++attempt) {
    asset = Uuid::New();
    prefix = "t/" + tenant->id.String() + "/assets/" + asset.String() + "/";
    ASSERT_TRUE(db_->Admin("INSERT INTO assets (id, tenant_id, size_bytes, storage_node_id) VALUES ('" +
                           asset.String() + "', '" + tenant->id.String() + "', 10, '" + a.id + "')"));
    writeObject(a.proc->root(), prefix + "source.mp4", "source bytes");
    writeObject(a.proc->root(), prefix + "hls/seg-1.m4s", "segment one");
    writeObject(b.proc->root(), prefix + "hls/seg-1.m4s", "segment one");  // already there
    auto m = st.queries.CreateStorageMigration(Context::Background(),
                                               {asset, tenant->id, *Uuid::Parse(a.id), *Uuid::Parse(b.id), 10, 0});
    ASSERT_TRUE(m);
    migration = m->id.String();
    auto ran = copier.RunOnce(Context::Background());
    ASSERT_TRUE(ran) << ran.error().message();
    if (*ran) break;
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  auto done = *st.queries.GetStorageMigration(Context::Background(), *Uuid::Parse(migration));
  ASSERT_EQ(done.status, "done") << done.error << api_->log();
  EXPECT_EQ(done.files_done, 2);
  EXPECT_EQ(opened, (std::vector<std::string>{a.proc->public_base(), b.proc->public_base()}));
  for (const char* action : {"storage.migrate.claimed", "storage.migrate.completed"})
    EXPECT_EQ(count(db_, std::string("SELECT count(*) FROM audit_events WHERE action = '") + action +
                             "' AND target = '" + migration + "'"),
              1)
        << action;
  EXPECT_EQ(assetNode(db_, tenant->id, asset)->String(), b.id);
  EXPECT_EQ(readFile(b.proc->root() + "/" + prefix + "source.mp4"), "source bytes");
  // The worker never deletes, and the API keeps the old copy for now.
  EXPECT_EQ(readFile(a.proc->root() + "/" + prefix + "source.mp4"), "source bytes");
}

}  // namespace

}  // namespace e2e_migrations_e2e_test
