// Links handed out before stop playing: two clips go up to the real
// vostrel-api and are packaged by the real vostrel-worker; a viewer holds a
// playback link of each, on a direct-mode vostrel-edge and on a broker-mode
// one. A takedown, an asset's own switch, a tenant's suspension and
// maintenance each refuse the held link's next key, playlist and segment
// requests within 5 s on both edges, and the revert serves them again.
// The tenant and its codec rule are written as the administrative role: no
// route makes a tenant without a signup and its mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "auth/auth.h"
#include "httpc/httpc.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_playback_revoke_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

struct Answer {
  int status = 0;
  std::string body;
  httpc::Headers headers;
  wire::Json json() const {
    auto j = wire::Parse(body);
    return j ? *j : wire::Json();
  }
};

std::string str(const wire::Json& j, const char* k) {
  auto* v = j.get(k);
  return v && v->is_string() ? v->as_string() : "";
}

Answer call(const std::string& method, const std::string& url, const std::string& token = "",
            const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpc::Client c;
  httpc::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty() && headers.empty()) r.headers.Set("Content-Type", "application/json");
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  auto resp = c.Do(Context::Background(), r);
  if (!resp) return {};
  return {resp->status, resp->body, resp->headers};
}

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool waitFor(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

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

// What a player holds once it has started: the master playlist's URL and the
// URLs it read from the playlists.
struct Held {
  std::string master, media, key, segment;
  std::vector<std::string> all() const { return {master, media, key, segment}; }
};

// Reads the playlists as a player would; empty fields when one failed.
Held start(const std::string& master) {
  Held h;
  h.master = master;
  auto m = call("GET", master);
  if (m.status != 200) return h;
  std::string base = master.substr(0, master.rfind('/') + 1);
  h.media = base + firstURI(m.body);
  auto media = call("GET", h.media);
  if (media.status != 200) return h;
  auto k = media.body.find("URI=\"");
  if (k != std::string::npos) h.key = media.body.substr(k + 5, media.body.find('"', k + 5) - k - 5);
  h.segment = h.media.substr(0, h.media.rfind('/') + 1) + firstURI(media.body);
  return h;
}

// Every request of the held link answers the status (the same status for all).
std::string statuses(const Held& h) {
  std::string out;
  for (const auto& u : h.all()) out += std::to_string(call("GET", u).status) + " ";
  return out;
}
bool allAnswer(const Held& h, int status) {
  for (const auto& u : h.all())
    if (call("GET", u).status != status) return false;
  return true;
}

}  // namespace

TEST(PlaybackRevoke, TakedownDisableSuspensionAndMaintenanceEndIssuedLinksOnBothEdges) {
  VOSTREL_TEST_DB(db);
  testproc::Platform p(db, {.programs = {testproc::Program::kApi, testproc::Program::kWorker, testproc::Program::kEdge},
                            .name = "revoke"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string api = p.api_url(), edge = p.edge_url(), dir = p.dir();

  // The broker-mode edge: an edge node's token and the playback public key only.
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  auto op = jwt.IssuePlatform(*db->AddOperator());
  ASSERT_TRUE(op);
  auto reg = call("POST", api + "/v1/platform/edges", *op, R"({"label":"revoke-edge"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  auto broker_edge = p.StartBrokerEdge(str(reg.json(), "token"), "broker-edge.log");
  ASSERT_TRUE(broker_edge.up) << broker_edge.proc.Log();
  const std::string bedge = broker_edge.url();
  auto& edgep = p.proc(testproc::Program::kEdge);
  auto& bedgep = broker_edge.proc;

  // A tenant whose default profile has one small H.264 rung.
  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Revoke', 'revoke-" + tid.String().substr(0, 8) + "', '{\"stream\":true}')"));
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

  // Two 3 s clips, uploaded through tus and packaged.
  std::vector<std::string> assets;
  for (const char* name : {"one.mp4", "two.mp4"}) {
    std::string clip = dir + "/" + name;
    std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i "
        "sine=frequency=440:duration=3 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac "
        "-shortest '" +
        clip + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string bytes = readFile(clip);
    auto made = call("POST", api + "/v1/uploads/", member, "",
                     {{"Tus-Resumable", "1.0.0"},
                      {"Upload-Length", std::to_string(bytes.size())},
                      {"Upload-Metadata", "filename " + wire::EncodeStd(name)}});
    ASSERT_EQ(made.status, 201) << made.body;
    std::string loc = made.headers.Get("Location");
    auto put =
        call("PATCH", loc.rfind("http", 0) == 0 ? loc : api + loc, member, bytes,
             {{"Tus-Resumable", "1.0.0"}, {"Upload-Offset", "0"}, {"Content-Type", "application/offset+octet-stream"}});
    ASSERT_EQ(put.status, 204) << put.body;
    std::string asset;
    ASSERT_TRUE(waitFor(
        [&] {
          auto lib = call("GET", api + "/v1/library?active=0", member).json();
          auto* items = lib.get("items");
          if (!items) return false;
          for (auto& it : items->items()) {
            if (str(it, "name") != name) continue;
            if (str(call("GET", api + "/v1/assets/" + str(it, "id"), member).json(), "status") == "ready")
              asset = str(it, "id");
          }
          return !asset.empty();
        },
        std::chrono::seconds(60)))
        << p.log(testproc::Program::kApi);
    auto job = call("POST", api + "/v1/jobs", member,
                    wire::Json::Object({{"asset_id", asset}, {"profile_id", profile.String()}}).Dump());
    ASSERT_EQ(job.status, 202) << job.body;
    assets.push_back(asset);
  }
  for (const auto& asset : assets) {
    ASSERT_TRUE(waitFor(
        [&] {
          auto d = call("GET", api + "/v1/assets/" + asset, member).json();
          return d.get("has_output") && d.get("has_output")->as_bool();
        },
        std::chrono::seconds(180)))
        << p.log(testproc::Program::kWorker);
  }

  // The viewer's links, issued before any change, started on both edges.
  std::vector<Held> held;  // asset 0 direct, asset 0 broker, asset 1 direct, asset 1 broker
  for (const auto& asset : assets) {
    auto pb = call("POST", api + "/v1/assets/" + asset + "/playback", member, "{}");
    ASSERT_EQ(pb.status, 200) << pb.body;
    std::string master = str(pb.json(), "url");
    ASSERT_EQ(master.rfind(edge + "/", 0), 0u) << master;
    for (const auto& at : {edge, bedge}) {
      Held h = start(at + master.substr(edge.size()));
      ASSERT_FALSE(h.segment.empty()) << h.master << "\n" << edgep.Log() << bedgep.Log();
      ASSERT_EQ(h.key.rfind(at + "/key/" + asset + "?token=", 0), 0u) << h.key;
      EXPECT_TRUE(allAnswer(h, 200)) << statuses(h);
      held.push_back(h);
    }
  }
  const std::vector<Held> first{held[0], held[1]}, second{held[2], held[3]};

  // Refused within 5 s on both edges, served again within 5 s of the revert.
  auto refusedThenServed = [&](const std::string& what, const std::vector<Held>& links, int status,
                               const std::function<void()>& revert) {
    for (const auto& h : links)
      EXPECT_TRUE(waitFor([&] { return allAnswer(h, status); }, std::chrono::seconds(5)))
          << what << ": " << h.master << " answers " << statuses(h);
    revert();
    for (const auto& h : links)
      EXPECT_TRUE(waitFor([&] { return allAnswer(h, 200); }, std::chrono::seconds(5)))
          << what << " reverted: " << h.master << " answers " << statuses(h);
  };

  // A takedown of the first asset; the second plays on.
  auto td = call("POST", api + "/v1/platform/dmca", *op,
                 wire::Json::Object({{"tenant_id", tid.String()},
                                     {"asset_id", assets[0]},
                                     {"complainant", "rights holder"},
                                     {"reason", "copyright notice"}})
                     .Dump());
  ASSERT_EQ(td.status, 201) << td.body;
  refusedThenServed("takedown", first, 403, [&] {
    for (const auto& h : second) EXPECT_TRUE(allAnswer(h, 200)) << statuses(h);
    auto rv = call("POST", api + "/v1/platform/dmca/" + str(td.json(), "id") + "/revert", *op, "{}");
    ASSERT_EQ(rv.status, 200) << rv.body;
  });

  // The tenant switches its second asset off.
  auto off = call("POST", api + "/v1/assets/" + assets[1] + "/enabled", member, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  refusedThenServed("disable", second, 403, [&] {
    for (const auto& h : first) EXPECT_TRUE(allAnswer(h, 200)) << statuses(h);
    auto on = call("POST", api + "/v1/assets/" + assets[1] + "/enabled", member, R"({"enabled":true})");
    ASSERT_EQ(on.status, 200) << on.body;
  });

  // The operator suspends the tenant: both assets stop.
  auto sus = call("POST", api + "/v1/platform/tenants/" + tid.String() + "/status", *op, R"({"status":"suspended"})");
  ASSERT_EQ(sus.status, 200) << sus.body;
  refusedThenServed("suspension", held, 403, [&] {
    auto act = call("POST", api + "/v1/platform/tenants/" + tid.String() + "/status", *op, R"({"status":"active"})");
    ASSERT_EQ(act.status, 200) << act.body;
  });

  // Maintenance: every edge answers 503.
  auto mon = call("PUT", api + "/v1/platform/maintenance", *op, R"({"enabled":true,"message":"back soon"})");
  ASSERT_EQ(mon.status, 200) << mon.body;
  refusedThenServed("maintenance", held, 503, [&] {
    auto moff = call("PUT", api + "/v1/platform/maintenance", *op, R"({"enabled":false,"message":""})");
    ASSERT_EQ(moff.status, 200) << moff.body;
  });

  if (HasFailure()) ADD_FAILURE() << edgep.Log() << "\n" << bedgep.Log();
  EXPECT_EQ(edgep.Stop(), 0);
  EXPECT_EQ(bedgep.Stop(), 0);
}

}  // namespace e2e_playback_revoke_test
