// The platform on Ceph's S3 gateway: the real vostrel-api, vostrel-worker and
// two vostrel-edge programs (direct and broker mode) with the S3 backend as
// their primary storage, against a private one-node cluster (scripts/ceph)
// that checks every signature. A clip goes up through tus, is packaged, plays
// through both edges (the broker edge reads through the API's scoped mount),
// and moves off the gateway to an enrolled storage node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "auth/auth.h"
#include "e2e/playback/kit.h"
#include "httpc/httpc.h"
#include "storage/s3.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/apiproc.h"
#include "testproc/ceph.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_ceph_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

using e2e_playback_kit::Answer;
using e2e_playback_kit::readFile;
using e2e_playback_kit::str;
using e2e_playback_kit::waitFor;
// Programs are polled while they start: a refused connection reads as status 0.
using e2e_playback_kit::tryCall;

// The first line of a playlist that is no tag.
std::string firstURI(const std::string& playlist) {
  size_t at = 0;
  while (at < playlist.size()) {
    size_t nl = playlist.find('\n', at);
    std::string line = playlist.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line[0] != '#') return line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return "";
}

// What a player fetches first: the master playlist, a media playlist, its
// key and its first segment, following the edge's redirect for it as players
// do; the segment's bytes (empty when a step failed) and where they came
// from: the edge itself (empty) or the redirect's target.
struct Played {
  std::string segment_url, segment, why, redirected_to;
};
// ca: the storage CA's certificate, which a node's public listener shows.
Played play(const std::string& master, const std::string& ca = "") {
  Played p;
  auto failed = [](std::string why) {
    Played f;
    f.why = std::move(why);
    return f;
  };
  auto m = tryCall("GET", master);
  if (m.status != 200) return failed("master " + std::to_string(m.status) + " " + m.body);
  std::string media_url = master.substr(0, master.rfind('/') + 1) + firstURI(m.body);
  auto media = tryCall("GET", media_url);
  if (media.status != 200) return failed("media " + std::to_string(media.status) + " " + media.body);
  if (auto k = media.body.find("URI=\""); k != std::string::npos) {
    std::string key = media.body.substr(k + 5, media.body.find('"', k + 5) - k - 5);
    auto kr = tryCall("GET", key);
    if (kr.status != 200 || kr.body.size() != 16) return failed("key " + std::to_string(kr.status));
  }
  p.segment_url = media_url.substr(0, media_url.rfind('/') + 1) + firstURI(media.body);
  auto seg = tryCall("GET", p.segment_url);
  if (seg.status == 302) {
    p.redirected_to = seg.headers.Get("Location");
    httpc::Options o;
    o.ca_pem = ca;
    httpc::Request req;
    req.url = p.redirected_to;
    auto got = httpc::Client(o).Do(Context::Background(), req);
    seg = got ? Answer{got->status, got->body, got->headers} : Answer{0, got.error().message(), {}};
  }
  if (seg.status != 200)
    return failed("segment " + std::to_string(seg.status) + " " + seg.body + " (" + p.redirected_to + ")");
  p.segment = seg.body;
  return p;
}

// The part of an edge URL's path after the asset id ("h264/v0/1.m4s").
std::string afterAsset(const std::string& url, const std::string& asset) {
  std::string path = url.substr(0, url.find('?'));
  auto at = path.find("/" + asset + "/");
  return at == std::string::npos ? path : path.substr(at + asset.size() + 2);
}

}  // namespace

TEST(CephStorage, UploadTranscodePlayOnBothEdgesAndMoveOffTheGateway) {
  VOSTREL_TEST_DB(db);
  testproc::CephCluster ceph;
  auto started = ceph.Start();
  if (started == testproc::CephCluster::Outcome::kAbsent) GTEST_SKIP() << ceph.why();
  ASSERT_EQ(started, testproc::CephCluster::Outcome::kStarted) << ceph.why();
  // The platform as scripts/dev starts it, with the gateway as primary storage.
  using testproc::Program;
  std::map<std::string, std::string> on_gateway = {{"VOSTREL_STORAGE_BACKEND", "s3"}};
  for (auto& [k, v] : ceph.env()) on_gateway[k] = v;
  testproc::Platform platform(
      db, {.programs = {Program::kApi, Program::kWorker, Program::kEdge}, .env = on_gateway, .name = "ceph"});
  ASSERT_TRUE(platform.up()) << platform.error();
  const std::string dir = platform.dir(), api = platform.api_url(), edge = platform.edge_url();
  auto& apip = platform.proc(Program::kApi);
  auto& worker = platform.proc(Program::kWorker);
  auto& edgep = platform.proc(Program::kEdge);

  // The broker-mode edge holds no storage settings: it reads through the API.
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  auto op = jwt.IssuePlatform(*db->AddOperator());
  ASSERT_TRUE(op);
  auto reg = tryCall("POST", api + "/v1/platform/edges", *op, R"({"label":"ceph-edge"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto broker_edge = platform.StartBrokerEdge(str(reg.json(), "token"), "broker-edge.log");
  ASSERT_TRUE(broker_edge.up) << broker_edge.proc.Log();
  auto& bedgep = broker_edge.proc;
  const std::string bedge = broker_edge.url();

  // A tenant whose profile has one small H.264 rung.
  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Ceph', 'ceph-" + tid.String().substr(0, 8) + "', '{\"stream\":true}')"));
  auto st = db->Store();
  auto ctx = Context::Background();
  ASSERT_TRUE(st.queries.SetTenantAllowedCodec(ctx, {.tenant_id = tid, .codec = "h264"}));
  Uuid profile;
  ASSERT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(
        auto p,
        q.CreateEncodingProfile(
            ctx,
            {.tenant_id = tid,
             .name = "one",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"180p","height":180,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":32},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    profile = p.id;
    return Ok();
  }));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();

  // A 3 s clip through tus.
  std::string clip = dir + "/clip.mp4";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
      clip + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string bytes = readFile(clip);
  auto made = tryCall("POST", api + "/v1/uploads/", member, "",
                      {{"Tus-Resumable", "1.0.0"},
                       {"Upload-Length", std::to_string(bytes.size())},
                       {"Upload-Metadata", "filename " + wire::EncodeStd("clip.mp4")}});
  ASSERT_EQ(made.status, 201) << made.body;
  std::string loc = made.headers.Get("Location");
  auto put = tryCall(
      "PATCH", loc.rfind("http", 0) == 0 ? loc : api + loc, member, bytes,
      {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}});
  ASSERT_EQ(put.status, 204) << put.body;
  std::string asset;
  ASSERT_TRUE(waitFor(
      [&] {
        auto lib = tryCall("GET", api + "/v1/library?active=0", member).json();
        auto* items = lib.get("items");
        if (!items) return false;
        for (auto& it : items->items())
          if (str(tryCall("GET", api + "/v1/assets/" + str(it, "id"), member).json(), "status") == "ready")
            asset = str(it, "id");
        return !asset.empty();
      },
      std::chrono::seconds(60)))
      << apip.Log();
  auto job = tryCall("POST", api + "/v1/jobs", member,
                     wire::Json::Object({{"asset_id", asset}, {"profile_id", profile.String()}}).Dump());
  ASSERT_EQ(job.status, 202) << job.body;
  ASSERT_TRUE(waitFor(
      [&] {
        auto d = tryCall("GET", api + "/v1/assets/" + asset, member).json();
        return d.get("has_output") && d.get("has_output")->as_bool();
      },
      std::chrono::seconds(180)))
      << worker.Log();

  // Source and packaged output are in the bucket, none of it on local disk.
  storage::S3Config cfg{ceph.endpoint(), ceph.bucket(), ceph.access_key(), ceph.secret_key(), ceph.region(), false};
  auto s3 = *storage::NewS3(cfg);
  std::string prefix = "t/" + tid.String() + "/assets/" + asset + "/";
  auto keys = s3->List(ctx, prefix);
  ASSERT_TRUE(keys) << keys.error().message();
  std::string source_key;
  int playlists = 0;
  for (const auto& k : *keys) {
    if (k.find("/source") != std::string::npos) source_key = k;
    if (k.ends_with(".m3u8")) ++playlists;
  }
  ASSERT_FALSE(source_key.empty()) << ::testing::PrintToString(*keys);
  EXPECT_GE(playlists, 2) << ::testing::PrintToString(*keys);
  {
    auto src = s3->Get(ctx, source_key);
    ASSERT_TRUE(src) << src.error().message();
    EXPECT_TRUE(storage::ReadAll(**src).value_or("") == bytes);
  }
  EXPECT_FALSE(fs::exists(dir + "/storage/t")) << "objects were written to the local root";
  // The stored key of a segment an edge URL names.
  auto storageKey = [&](const std::string& url) -> std::string {
    for (const auto& k : *keys)
      if (k.ends_with("/" + afterAsset(url, asset))) return k;
    return "";
  };
  // Plays through an edge until `there` holds of the play, within the edge's
  // memory of an asset's node (30 s) and a margin; every play on the way
  // must get the segment.
  std::string storage_ca;  // set once a node is enrolled
  auto switched = [&](const std::string& url, const std::function<bool(const Played&)>& there) {
    std::string why;
    bool ok = waitFor(
        [&] {
          auto p = play(url, storage_ca);
          if (p.segment.empty()) {
            why = p.why;
            return true;
          }
          return there(p);
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(why.empty()) << url << ": a play failed on the way: " << why;
    return ok && why.empty();
  };
  auto inBucket = [&](const std::string& url) -> std::string {
    auto r = s3->Get(ctx, storageKey(url));
    return r ? storage::ReadAll(**r).value_or("") : "";
  };

  // Playback through both edges: the direct edge reads the bucket itself, the
  // broker edge through the API's scoped mount with a read scope token.
  auto pb = tryCall("POST", api + "/v1/assets/" + asset + "/playback", member, "{}");
  ASSERT_EQ(pb.status, 200) << pb.body;
  std::string master = str(pb.json(), "url");
  ASSERT_EQ(master.rfind(edge + "/", 0), 0u) << master;
  for (const auto& at : {edge, bedge}) {
    auto p = play(at + master.substr(edge.size()));
    ASSERT_FALSE(p.segment.empty()) << at << ": " << p.why << "\n" << edgep.Log() << bedgep.Log() << apip.Log();
    EXPECT_TRUE(p.segment == inBucket(p.segment_url)) << at << " " << p.segment_url;
  }

  // A storage node, enrolled once the asset is placed (placement would prefer it).
  std::string host = testproc::NodeLoopbackHost();
  auto e =
      tryCall("POST", api + "/v1/platform/storage/nodes", *op,
              wire::Json::Object({{"label", "ceph-dst"}, {"kind", "agent"}, {"host", host}, {"role", "combo"}}).Dump());
  ASSERT_EQ(e.status, 201) << e.body;
  std::string node_id = str(e.json(), "id");
  storage_ca = str(e.json(), "ca_cert");
  testproc::StoreNodeProc node(e.json(), host, dir + "/node", true);
  ASSERT_TRUE(node.up()) << node.log();
  ASSERT_EQ(tryCall("PUT", api + "/v1/platform/storage/nodes/" + node_id + "/serve-mode", *op,
                    wire::Json::Object({{"serve_mode", "token"}, {"public_url", node.public_base()}}).Dump())
                .status,
            200);
  auto nodeView = [&](const std::string& label) {
    auto nodes = tryCall("GET", api + "/v1/platform/storage/nodes", *op).json();
    for (auto& n : nodes.items())
      if (str(n, "label") == label) return n;
    return wire::Json();
  };
  ASSERT_TRUE(waitFor(
      [&] {
        auto v = nodeView("ceph-dst");
        return v.get("healthy") && v.get("healthy")->as_bool();
      },
      std::chrono::seconds(70)))
      << node.log();
  std::string parent_id = str(nodeView("__parent__"), "id");
  ASSERT_FALSE(parent_id.empty());

  // Off the gateway: the asset moves to the enrolled node, copied from the
  // bucket by the API's runner and verified there. Placement records no node
  // for what it leaves on the primary storage, and only an asset with a
  // recorded node can be moved; one moved onto the parent earlier records
  // the parent, which this row stands for (written as the administrative role).
  ASSERT_TRUE(db->Admin("UPDATE assets SET storage_node_id = '" + parent_id + "' WHERE id = '" + asset + "'"));
  auto go = tryCall("POST", api + "/v1/platform/storage/migrate", *op,
                    wire::Json::Object({{"asset_id", asset}, {"dst_node", node_id}}).Dump());
  ASSERT_EQ(go.status, 200) << go.body;
  // The asset's migration to dst once it has left queued, copying and verifying.
  auto settled = [&](const std::string& dst) {
    wire::Json out;
    EXPECT_TRUE(waitFor(
        [&] {
          auto list = tryCall("GET", api + "/v1/platform/storage/migrations", *op).json();
          for (auto& m : list.items()) {
            auto st = str(m, "status");
            if (str(m, "asset_id") == asset && str(m, "dst_node_id") == dst && st != "queued" && st != "copying" &&
                st != "verifying")
              out = m;
          }
          return !out.is_null();
        },
        std::chrono::seconds(60)))
        << "the move to " << dst << " did not settle";
    return out;
  };
  wire::Json moved = settled(node_id);
  ASSERT_EQ(str(moved, "status"), "done") << moved.Dump() << apip.Log();
  for (const auto& k : *keys) {
    auto r = s3->Get(ctx, k);
    ASSERT_TRUE(r) << k;
    EXPECT_TRUE(readFile(node.root() + "/" + k) == storage::ReadAll(**r).value_or("")) << k;
  }
  // Both edges now play it from the node: the broker edge at once (it reads
  // through the API, which routes the asset anew), the direct edge once its
  // 30 s memory of the asset's old place runs out (the old copy outlives
  // it). Then it sends players to the node, whose serve mode is token. Every
  // play meanwhile gets the segment's bytes from one copy or the other.
  auto onNode = [&](const Played& p) { return readFile(node.root() + "/" + storageKey(p.segment_url)); };
  {
    auto p = play(bedge + master.substr(edge.size()));
    EXPECT_FALSE(p.segment.empty()) << "broker edge after the move: " << p.why;
    EXPECT_TRUE(p.segment == onNode(p)) << p.segment_url;
  }
  EXPECT_TRUE(switched(edge + master.substr(edge.size()), [&](const Played& p) {
    return p.redirected_to.rfind(node.public_base() + "/pub/", 0) == 0 && p.segment == onNode(p);
  })) << "the direct edge did not send players to the node";

  // Back onto the gateway, which reports no capacity figures: the move is
  // taken and the objects land in the bucket again, byte for byte.
  for (const auto& k : *keys) ASSERT_TRUE(s3->Delete(ctx, k)) << k;
  auto back = tryCall("POST", api + "/v1/platform/storage/migrate", *op,
                      wire::Json::Object({{"asset_id", asset}, {"dst_node", parent_id}}).Dump());
  ASSERT_EQ(back.status, 200) << back.body;
  wire::Json returned = settled(parent_id);
  ASSERT_EQ(str(returned, "status"), "done") << returned.Dump() << apip.Log();
  for (const auto& k : *keys) {
    auto r = s3->Get(ctx, k);
    ASSERT_TRUE(r) << k;
    EXPECT_TRUE(readFile(node.root() + "/" + k) == storage::ReadAll(**r).value_or("")) << k;
  }
  // Again the broker edge at once, the direct edge once its memory of the
  // node runs out (until then it sends players to the node's copy, which
  // outlives that): then it serves the segment from the bucket itself.
  {
    auto p = play(bedge + master.substr(edge.size()));
    EXPECT_FALSE(p.segment.empty()) << "broker edge after the move back: " << p.why;
    EXPECT_TRUE(p.segment == inBucket(p.segment_url)) << p.segment_url;
  }
  EXPECT_TRUE(switched(edge + master.substr(edge.size()), [&](const Played& p) {
    return p.redirected_to.empty() && p.segment == inBucket(p.segment_url);
  })) << "the direct edge did not serve the segment from the bucket again";

  if (HasFailure()) ADD_FAILURE() << "gateway log:\n" << ceph.GatewayLog();
  EXPECT_EQ(edgep.Stop(), 0);
  EXPECT_EQ(bedgep.Stop(), 0);
}

}  // namespace e2e_ceph_test
