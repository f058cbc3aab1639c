// Upload to playback in a real browser: a short clip goes up through tus to
// the real vostrel-api, the real vostrel-worker (local mode) packages it as
// encrypted HLS with two rungs, and Chromium with Shaka Player plays it
// through the real vostrel-edge (ClearKey with the key from the edge's key
// route) and switches rendition. Tokens for another address, expired tokens
// and a spent egress quota are refused. Then a second vostrel-edge in broker
// mode (no database: the API's edge broker with a registered edge token)
// plays the same asset, refuses the same tokens and a page the tenant's embed
// list does not name, and reports its egress to the API.
// The tenant row is written as the administrative role: no route makes a
// tenant without a signup and its mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/auth.h"
#include "e2e/playback/kit.h"
#include "playtoken/playtoken.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_playback_playback_browser_test {

using namespace vostrel;
using namespace e2e_playback_kit;
namespace fs = std::filesystem;

namespace {

// The browser driver's verdict per case.
struct Played {
  bool played = false;
  int before = 0, after = 0, status = 0, key_fetches = 0, thumb_status = 0, thumb_width = 0;
  std::string key_system, thumb_uri;
  std::vector<int> heights;
  std::string raw;
};

std::map<std::string, Played> playInBrowser(const std::string& dir, const std::string& tag, const wire::Json& cases,
                                            const std::string& page_host = "") {
  std::string cfg = dir + "/" + tag + ".json";
  std::ofstream(cfg) << wire::Json::Object({{"cases", cases}, {"page_host", page_host}}).Dump();
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  std::string source = src ? src : ".";
  auto p = testproc::Process::Start({"/usr/bin/node", source + "/tests/e2e/playback/play.mjs", cfg},
                                    {{"VOSTREL_SOURCE_DIR", source}}, dir + "/" + tag + "-browser.log");
  p.Wait();
  std::string log = p.Log();
  std::map<std::string, Played> out;
  auto at = log.find("RESULT ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "browser driver: " << log;
    return out;
  }
  auto j = wire::Parse(log.substr(at + 7, log.find('\n', at) - at - 7));
  if (!j || !j->get("results")) {
    ADD_FAILURE() << "browser driver: " << log;
    return out;
  }
  for (const auto& r : j->get("results")->items()) {
    Played pl;
    pl.played = r.get("played") && r.get("played")->as_bool();
    auto num = [&](const wire::Json* v) { return v && v->is_number() ? static_cast<int>(v->as_double()) : 0; };
    pl.before = num(r.get("before"));
    pl.after = num(r.get("after"));
    pl.status = num(r.get("status"));
    pl.key_fetches = num(r.get("keyFetches"));
    pl.key_system = str(r, "keySystem");
    pl.thumb_status = num(r.get("thumbStatus"));
    pl.thumb_width = num(r.get("thumbWidth"));
    pl.thumb_uri = str(r, "thumbUri");
    for (const auto& h : r.get("heights")->items()) pl.heights.push_back(num(&h));
    pl.raw = r.Dump();
    out[str(r, "name")] = pl;
  }
  if (out.size() != cases.items().size()) ADD_FAILURE() << log;
  return out;
}

wire::Json playCase(const std::string& name, const std::string& url, bool switch_rendition = false,
                    const std::string& thumbs = "") {
  return wire::Json::Object({{"name", name}, {"url", url}, {"switch", switch_rendition}, {"thumbs", thumbs}});
}

}  // namespace

TEST(PlaybackBrowser, UploadedAssetPlaysThroughTheEdgeAndRefusalsHold) {
  VOSTREL_TEST_DB(db);
  using testproc::Program;
  testproc::Platform p(db, {.programs = {Program::kApi, Program::kWorker, Program::kEdge},
                            .program_env = {{Program::kEdge, {{"VOSTREL_EDGE_CORS_ORIGIN", "*"}}}},
                            .name = "playback"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string dir = p.dir(), api = p.api_url(), edge = p.edge_url();
  auto& apip = p.proc(Program::kApi);
  auto& edgep = p.proc(Program::kEdge);

  // A 10 s clip (three 4 s segments), 320x240 with sound.
  std::string clip = dir + "/clip.mp4";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=10:size=320x240:rate=25 -f lavfi -i "
      "sine=frequency=440:duration=10 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" +
      clip + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // A tenant whose default profile has two H.264 rungs.
  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Play', 'play-" + tid.String().substr(0, 8) + "', '{\"stream\":true}')"));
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
             .name = "two",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"180p","height":180,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":32},"video_bitrate":"","audio_bitrate":"64k"},{"name":"240p","height":240,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":30},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    profile = p.id;
    return Ok();
  }));
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();

  // Upload through tus, then the two-rung transcode.
  std::string asset = uploadClip(api, member, clip, "clip.mp4");
  ASSERT_FALSE(asset.empty()) << apip.Log();
  ASSERT_TRUE(queueTranscode(api, member, asset, profile.String()));
  ASSERT_TRUE(waitFor([&] { return hasOutput(api, member, asset); }, std::chrono::seconds(180)))
      << p.log(Program::kWorker);

  // The packaged media playlists are encrypted (cbcs).
  std::string hls = dir + "/storage/t/" + tid.String() + "/assets/" + asset + "/hls";
  EXPECT_NE(readFile(hls + "/h264/v0.m3u8").find("METHOD=SAMPLE-AES"), std::string::npos);

  // The viewer's playback URL, bound to the loopback address the browser comes from.
  auto pb = call("POST", api + "/v1/assets/" + asset + "/playback", member, "{}");
  ASSERT_EQ(pb.status, 200) << pb.body;
  std::string master = str(pb.json(), "url");
  ASSERT_EQ(master.rfind(edge + "/hls/" + asset + "/master.m3u8?token=", 0), 0u) << master;
  // A token the API bound to another viewer's address.
  auto other = call("POST", api + "/v1/assets/" + asset + "/playback", member, "{}",
                    {{"Content-Type", "application/json"}, {"X-Forwarded-For", "203.0.113.9"}});
  ASSERT_EQ(other.status, 200) << other.body;
  std::string elsewhere = str(other.json(), "url");
  playtoken::Signer signer(p.playback_key());
  std::string expired =
      edge + "/hls/" + asset + "/master.m3u8?token=" +
      signer.Sign(asset, tid.String(), "127.0.0.1",
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                          .count() -
                      60);

  // The ClearKey answer names the key id the packager wrote.
  std::string token = master.substr(master.find("token=") + 6);
  auto ck = call("GET", edge + "/clearkey/" + asset + "?token=" + token, "");
  EXPECT_EQ(ck.status, 200) << ck.body;
  EXPECT_NE(ck.body.find("\"kty\":\"oct\""), std::string::npos) << ck.body;

  // The seek-preview track on the edge, with the viewer's token.
  std::string thumbs = edge + "/thumbs/" + asset + "/thumbs.vtt?token=" + token;
  auto res = playInBrowser(dir, "direct",
                           wire::Json::Array({playCase("play", master, true, thumbs),
                                              playCase("another address", elsewhere), playCase("expired", expired)}));
  auto& play = res["play"];
  EXPECT_TRUE(play.played) << play.raw << "\n" << edgep.Log();
  EXPECT_EQ(play.key_system, "org.w3.clearkey") << play.raw;
  EXPECT_GE(play.key_fetches, 1) << play.raw;
  EXPECT_EQ(play.heights, (std::vector<int>{180, 240})) << play.raw;
  EXPECT_NE(play.before, 0) << play.raw;
  EXPECT_NE(play.after, play.before) << "no rendition switch: " << play.raw;
  // Seek previews load through the edge: the picture the track names carries the token.
  EXPECT_EQ(play.thumb_uri.rfind(edge + "/thumbs/" + asset + "/sprite.jpg?token=", 0), 0u) << play.raw;
  EXPECT_EQ(play.thumb_status, 200) << play.raw;
  EXPECT_EQ(play.thumb_width, 800) << play.raw;  // five 160-pixel tiles a row
  EXPECT_FALSE(res["another address"].played);
  EXPECT_EQ(res["another address"].status, 403) << res["another address"].raw;
  EXPECT_FALSE(res["expired"].played);
  EXPECT_EQ(res["expired"].status, 403) << res["expired"].raw;

  // A spent monthly egress quota stops the master playlist with 402.
  ASSERT_TRUE(st.queries.UpsertTenantPlan(ctx, {tid, "tiny", 0, 1000, 0}));
  ASSERT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
    return q.InsertUsageRecord(ctx, {tid, "egress_bytes", 1000, asset});
  }));
  auto spent = playInBrowser(dir, "quota", wire::Json::Array({playCase("spent", master)}));
  EXPECT_FALSE(spent["spent"].played);
  EXPECT_EQ(spent["spent"].status, 402) << spent["spent"].raw;

  EXPECT_EQ(edgep.Stop(), 0);

  // Broker mode: the operator registers an edge node; its token and the
  // playback public key are all that edge gets. The quota spent above does
  // not stop it (quotas are the direct edge's gate).
  auto op = jwt.IssuePlatform(*db->AddOperator());
  ASSERT_TRUE(op);
  auto reg = call("POST", api + "/v1/platform/edges", *op, R"({"label":"browser-edge"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  std::string edge_token = str(reg.json(), "token");
  // The tenant embeds on the page's host only.
  auto emb = call("PUT", api + "/v1/account/embed", member, R"({"embed_enabled":true,"embed_domains":"localhost"})");
  ASSERT_EQ(emb.status, 200) << emb.body;
  auto egressSum = [&] {
    int64_t sum = 0;
    EXPECT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto sums, q.SumUsageSince(ctx, {tid, Time{}}));
      for (const auto& s : sums)
        if (s.metric == "egress_bytes") sum = s.total;
      return Ok();
    }));
    return sum;
  };
  int64_t egress_before = egressSum();

  auto broker_edge = p.StartBrokerEdge(edge_token, "broker-edge.log", {{"VOSTREL_EDGE_CORS_ORIGIN", "*"}});
  ASSERT_TRUE(broker_edge.up) << broker_edge.proc.Log();
  auto& bedgep = broker_edge.proc;
  const std::string bedge = broker_edge.url();
  auto atBroker = [&](const std::string& url) { return bedge + url.substr(edge.size()); };
  auto bck = call("GET", bedge + "/clearkey/" + asset + "?token=" + token, "");
  EXPECT_EQ(bck.status, 200) << bck.body << bedgep.Log();
  EXPECT_EQ(bck.body, ck.body);

  auto bres = playInBrowser(
      dir, "broker",
      wire::Json::Array({playCase("play", atBroker(master), true), playCase("another address", atBroker(elsewhere)),
                         playCase("expired", atBroker(expired))}));
  auto& bplay = bres["play"];
  EXPECT_TRUE(bplay.played) << bplay.raw << "\n" << bedgep.Log() << apip.Log();
  EXPECT_EQ(bplay.key_system, "org.w3.clearkey") << bplay.raw;
  EXPECT_GE(bplay.key_fetches, 1) << bplay.raw;
  EXPECT_EQ(bplay.heights, (std::vector<int>{180, 240})) << bplay.raw;
  EXPECT_NE(bplay.before, 0) << bplay.raw;
  EXPECT_NE(bplay.after, bplay.before) << "no rendition switch: " << bplay.raw;
  EXPECT_FALSE(bres["another address"].played);
  EXPECT_EQ(bres["another address"].status, 403) << bres["another address"].raw;
  EXPECT_FALSE(bres["expired"].played);
  EXPECT_EQ(bres["expired"].status, 403) << bres["expired"].raw;

  // A page on a host the embed list does not name is refused.
  auto foreign =
      playInBrowser(dir, "embedder", wire::Json::Array({playCase("foreign page", atBroker(master))}), "127.0.0.2");
  EXPECT_FALSE(foreign["foreign page"].played);
  EXPECT_EQ(foreign["foreign page"].status, 403) << foreign["foreign page"].raw;
  auto refused = call("GET", atBroker(master), "", "", {{"Origin", "http://127.0.0.2:9"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "domain_not_allowed\n");

  // The edge posts what it served when it shuts down; the API charges the tenant.
  EXPECT_EQ(bedgep.Stop(), 0) << bedgep.Log();
  EXPECT_GT(egressSum(), egress_before) << apip.Log();
}

}  // namespace e2e_playback_playback_browser_test
