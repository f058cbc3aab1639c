// A real storage node enrolled through the API and reached over mutual TLS
// with the issued certificates, an asset placed on it and read back through
// the API's router; the parent node and its scoped object API over the API's
// own storage, and its record across starts.
#include <chrono>
#include <thread>

#include "e2e/storagenodes/fixture.h"
#include "httpc/httpc.h"
#include "playtoken/playtoken.h"
#include "readtoken/readtoken.h"
#include "storage/backend.h"
#include "storagerouter/storagerouter.h"
#include "support/timing.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_storagenodes_parent_e2e_test {

using namespace vostrel;
using namespace vostrel::nodestest;

namespace {

store::StorageNode parentRow(const testsupport::TestDB* db) {
  auto st = db->Store();
  auto row = st.queries.GetStorageNodeByLabel(Context::Background(), "__parent__");
  EXPECT_TRUE(row) << (row ? "" : row.error().message());
  return row ? *row : store::StorageNode{};
}

std::string scopeToken(const std::string& priv, const std::string& prefix, const std::string& ops) {
  auto t = readtoken::MintScope(priv, prefix, ops, Now() + std::chrono::hours(1));
  EXPECT_TRUE(t);
  return t ? *t : std::string();
}

TEST_F(StorageNodesE2E, AssetIsPlacedOnAnEnrolledNodeAndReadBackThroughTheRouter) {
  if (clip().empty()) GTEST_SKIP() << "ffmpeg could not make a clip";
  std::string host = testproc::NodeLoopbackHost(), label = "disk-" + Uuid::New().String().substr(0, 6);
  auto e = op_.call("POST", "/v1/platform/storage/nodes",
                    J({{"label", label}, {"kind", "agent"}, {"host", host}, {"role", "stream"}}));
  ASSERT_EQ(e.status, 201) << e.body;
  std::string id = str(e.json, "id");
  // The node runs with the certificates of the enrolment answer; the API
  // reaches it with the client certificate it kept.
  testproc::StoreNodeProc node(e.json, host, tmpdir("node"));
  ASSERT_TRUE(node.up()) << node.log();

  // Switched off, then on again.
  std::string aw = "/v1/platform/storage/nodes/" + id + "/accept-writes";
  ASSERT_EQ(op_.call("POST", aw, J({{"accept", false}})).status, 200);
  EXPECT_FALSE(nodeNamed(op_, label).get("accept_writes")->as_bool());
  auto on = op_.call("POST", aw, J({{"accept", true}}));
  ASSERT_EQ(on.status, 200);
  EXPECT_TRUE(on.json.get("accept_writes")->as_bool());

  // New videos go only to a node that remote workers and edges can be
  // granted: one with a public URL (kept here with proxy delivery, which the
  // reads below go through).
  EXPECT_FALSE(nodeNamed(op_, label).get("video_uploads")->as_bool());
  ASSERT_EQ(op_.call("PUT", "/v1/platform/storage/nodes/" + id + "/serve-mode",
                     J({{"serve_mode", "proxy"}, {"public_url", "https://" + host + ":9444"}}))
                .status,
            200);
  EXPECT_TRUE(nodeNamed(op_, label).get("video_uploads")->as_bool());

  auto tenant = testproc::NewTenant(db_);
  ASSERT_TRUE(tenant);
  ASSERT_EQ(
      op_.call("PUT", "/v1/platform/tenants/" + tenant->id.String() + "/storage-pin", J({{"node_id", id}})).status,
      204);

  // The health poller reaches the node over mutual TLS (a pass every 30 s).
  wire::Json view;
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(70));
  while (std::chrono::steady_clock::now() < until) {
    view = nodeNamed(op_, label);
    if (view.get("healthy") && view.get("healthy")->as_bool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(view.get("healthy")->as_bool()) << view.Dump() << node.log();
  EXPECT_GT(*view.get("disk_total")->as_int(), 0);
  EXPECT_TRUE(view.get("last_health_at")->as_int().has_value());

  ASSERT_EQ(testproc::TusUpload(*api_, tenant->member, clip(), testproc::TusMetadata({{"filename", "clip.mp4"}})), 201);
  auto asset = waitAsset(*api_, tenant->member);
  ASSERT_EQ(str(asset, "status"), "ready") << asset.Dump() << api_->log();
  auto asset_id = *Uuid::Parse(str(asset, "id"));

  auto st = db_->Store();
  std::optional<Uuid> placed;
  std::string source;
  ASSERT_TRUE(st.WithTenantTx(Context::Background(), tenant->id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(placed, q.GetAssetStorageNode(Context::Background(), asset_id));
    VOSTREL_ASSIGN(auto a, q.GetAsset(Context::Background(), {asset_id, tenant->id}));
    source = a.source_key;
    return Ok();
  }));
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->String(), id);
  ASSERT_FALSE(source.empty());
  // The bytes are on the node's disk, not in the API's own storage.
  EXPECT_EQ(readFile(node.root() + "/" + source), clip());
  EXPECT_FALSE(fs::exists(api_->dir() + "/storage/" + source));

  // Read back through the API's router: the scoped API over its routing
  // backend sends the asset's keys to the node.
  auto parent = parentRow(db_);
  std::string prefix = "t/" + tenant->id.String() + "/assets/" + asset_id.String() + "/";
  std::string tok = scopeToken(parent.read_token_key, prefix, "r");
  auto got = api_->call("GET", "/s/" + source + "?t=" + tok);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == clip()) << "read back " << got.body.size() << " bytes";
  auto listed = api_->call("GET", "/slist?prefix=" + prefix, "", {{"Authorization", "Bearer " + tok}});
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(source), std::string::npos) << listed.body;

  // A direct-mode edge on the same database and primary storage plays the
  // asset from the node: its routing backend sends the asset's keys there.
  {
    std::string hls = prefix + "hls/";
    auto node_be = storagerouter::BackendForNode(Context::Background(), st, *Uuid::Parse(id));
    ASSERT_TRUE(node_be) << node_be.error().message();
    std::string segment(5000, 's');
    for (auto [name, body] : std::vector<std::pair<std::string, std::string>>{
             {"master.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nh264/v0.m3u8\n"},
             {"h264/v0.m3u8", "#EXTM3U\n#EXT-X-MAP:URI=\"v0/init.mp4\"\n#EXTINF:4.000,\nv0/1.m4s\n#EXT-X-ENDLIST\n"},
             {"h264/v0/1.m4s", segment}}) {
      storage::StringReader rd(body);
      ASSERT_TRUE((*node_be)->Put(Context::Background(), hls + name, rd, int64_t(body.size()), ""));
    }
    EXPECT_FALSE(fs::exists(api_->dir() + "/storage/" + hls + "master.m3u8"));
    int port = testproc::FreePort();
    std::string edge = "http://127.0.0.1:" + std::to_string(port);
    auto edgep = testproc::Process::Start({testproc::BinPath("vostrel-edge")},
                                          {{"VOSTREL_EDGE_ADDR", "127.0.0.1:" + std::to_string(port)},
                                           {"VOSTREL_EDGE_BASE_URL", edge},
                                           {"VOSTREL_DATABASE_URL", db_->AppURL()},
                                           {"VOSTREL_REDIS_URL", db_->RedisURL()},
                                           {"VOSTREL_JWT_SECRET", testproc::kJWTSecret},
                                           {"VOSTREL_PLAYBACK_KEY", play_key_},
                                           {"VOSTREL_SECRET_KEY", testsupport::kTestSecretKey},
                                           {"VOSTREL_STORAGE_LOCAL_ROOT", api_->dir() + "/storage"},
                                           {"VOSTREL_LOG_FORMAT", "json"}},
                                          tmpdir("edge.log"), testproc::Inherit::kNoVostrel);
    ASSERT_TRUE(edgep.WaitPort(port)) << edgep.Log();
    std::string tok =
        playtoken::Signer(play_key_).Sign(asset_id.String(), tenant->id.String(), "", std::time(nullptr) + 600);
    httpc::Client c;
    auto get = [&](const std::string& path, const std::string& range = "") {
      httpc::Request rq;
      rq.method = "GET";
      rq.url = edge + path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + tok;
      if (!range.empty()) rq.headers.Set("Range", range);
      auto rs = c.Do(Context::Background(), rq);
      EXPECT_TRUE(rs) << path;
      return rs ? *rs : httpc::Response{};
    };
    auto master = get("/hls/" + asset_id.String() + "/master.m3u8");
    EXPECT_EQ(master.status, 200) << master.body << edgep.Log();
    EXPECT_NE(master.body.find("h264/v0.m3u8?token=" + tok), std::string::npos) << master.body;
    auto seg = get("/hls/" + asset_id.String() + "/h264/v0/1.m4s");
    EXPECT_EQ(seg.status, 200);
    EXPECT_TRUE(seg.body == segment) << seg.body.size() << " bytes";
    // The source on the node, a range of it as a seeking player asks.
    std::string file = source.substr(source.rfind('/') + 1);
    auto part = get("/source/" + asset_id.String() + "/" + file, "bytes=10-109");
    EXPECT_EQ(part.status, 206) << part.body;
    EXPECT_EQ(part.headers.Get("Content-Range"), "bytes 10-109/" + std::to_string(clip().size()));
    EXPECT_TRUE(part.body == clip().substr(10, 100));
  }

  // The node holds an asset: deleting it is refused.
  ASSERT_EQ(op_.call("PUT", "/v1/platform/tenants/" + tenant->id.String() + "/storage-pin", "{}").status, 204);
  EXPECT_EQ(op_.call("DELETE", "/v1/platform/storage/nodes/" + id).status, 409);
}

TEST_F(StorageNodesE2E, ParentNodeServesTheScopedObjectAPIOverTheAPIsStorage) {
  auto view = nodeNamed(op_, "__parent__");
  ASSERT_FALSE(view.is_null());
  EXPECT_EQ(str(view, "url"), base_url_);  // trailing slashes removed
  EXPECT_EQ(str(view, "public_url"), base_url_);
  EXPECT_EQ(str(view, "kind"), "agent");
  EXPECT_EQ(str(view, "role"), "combo");
  // The parent is this host's primary storage: healthy from its own disk
  // figures, never probed over the node protocol at its API URL.
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(40));
  while (!view.get("healthy")->as_bool() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    view = nodeNamed(op_, "__parent__");
  }
  EXPECT_TRUE(view.get("healthy")->as_bool()) << view.Dump();
  EXPECT_GT(*view.get("disk_free")->as_int(), 0);

  auto parent = parentRow(db_);
  std::string prefix = "t/" + Uuid::New().String() + "/assets/" + Uuid::New().String() + "/";
  std::string key = prefix + "hls/seg-1.ts";
  std::string rwd = scopeToken(parent.read_token_key, prefix, "rwd");
  auto other = readtoken::GenerateKeypair();
  ASSERT_TRUE(other);
  struct Case {
    std::string method, path, token, body;
    int status;
  } cases[] = {
      {"PUT", "/s/" + key, scopeToken(other->priv, prefix, "rwd"), "x", 403},          // another node's key
      {"PUT", "/s/" + key, scopeToken(parent.read_token_key, prefix, "r"), "x", 403},  // no "w"
      {"PUT", "/s/t/other/x", rwd, "x", 403},                                          // outside the prefix
      {"POST", "/s/" + key, rwd, "x", 405},  // the scoped handler's router refuses the method
      {"PUT", "/s/" + key, rwd, "segment bytes", 201},
      {"GET", "/s/" + key, rwd, "", 200},
  };
  for (auto& c : cases) {
    auto r = api_->call(c.method, c.path, c.body, {{"Authorization", "Bearer " + c.token}});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
  }
  EXPECT_EQ(readFile(api_->dir() + "/storage/" + key), "segment bytes");
  EXPECT_EQ(api_->call("GET", "/s/" + key + "?t=" + rwd).body, "segment bytes");
  auto list = api_->call("GET", "/slist?prefix=" + prefix + "&t=" + rwd);
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(key), std::string::npos) << list.body;
  EXPECT_EQ(api_->call("DELETE", "/s/" + key, "", {{"Authorization", "Bearer " + rwd}}).status, 204);
  EXPECT_FALSE(fs::exists(api_->dir() + "/storage/" + key));
}

// Last: it removes and re-creates the parent record.
TEST_F(StorageNodesE2E, ZzParentRecordFollowsTheConfiguredBaseURLAcrossStarts) {
  auto before = parentRow(db_);
  ASSERT_FALSE(before.read_token_pub.empty());
  {
    // Same base URL: nothing changes.
    testproc::ApiProc again(db_, tmpdir("again"), {{"VOSTREL_APP_BASE_URL", base_url_ + "/"}});
    ASSERT_TRUE(again.up()) << again.log();
    auto same = parentRow(db_);
    EXPECT_EQ(same.id, before.id);
    EXPECT_EQ(same.public_url, before.public_url);
    EXPECT_EQ(same.read_token_key, before.read_token_key);
    EXPECT_EQ(count(db_, "SELECT count(*) FROM storage_nodes WHERE label = '__parent__'"), 1);
  }
  {
    testproc::ApiProc moved(db_, tmpdir("moved"), {{"VOSTREL_APP_BASE_URL", "https://api.vostrel.test///"}});
    ASSERT_TRUE(moved.up()) << moved.log();
    auto after = parentRow(db_);
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.public_url, "https://api.vostrel.test");
    EXPECT_EQ(after.url, before.url);  // only the public URL follows
    EXPECT_EQ(after.read_token_pub, before.read_token_pub);
  }
  // Without its record the scoped API is off.
  ASSERT_EQ(op_.call("DELETE", "/v1/platform/storage/nodes/" + before.id.String()).status, 204);
  auto off = api_->call("GET", "/s/t/x/assets/y/z?t=abc");
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(off.err(), "scoped storage not configured");
  EXPECT_EQ(api_->call("GET", "/slist?prefix=t/").err(), "scoped storage not configured");
  // The next start makes a new one with a new key pair.
  testproc::ApiProc fresh(db_, tmpdir("fresh"), {{"VOSTREL_APP_BASE_URL", base_url_}});
  ASSERT_TRUE(fresh.up()) << fresh.log();
  auto made = parentRow(db_);
  EXPECT_NE(made.id, before.id);
  EXPECT_NE(made.read_token_pub, before.read_token_pub);
  EXPECT_EQ(made.public_url, base_url_);
}

}  // namespace

}  // namespace e2e_storagenodes_parent_e2e_test
