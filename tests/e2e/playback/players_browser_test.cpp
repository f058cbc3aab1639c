// Every kind of encrypted output the worker makes plays to its end in
// Chromium with hls.js and with Shaka Player, through the real vostrel-edge,
// from a page on another origin: H.264 ladders from sources with and
// without B-frames, 720p and 1080p (with B-frames) sources, a 29.97 fps one,
// a portrait source, an AV1 source, an AV1 ladder, and a 40 s source (ten
// whole segments, where a one-frame audio tail once kept hls.js from its
// end). Each output's audio and video playlists end together. hls.js takes
// the answer's ClearKey master and posts its licence request to the answer's
// licence URL; Shaka takes the identity key. A broker-mode edge plays one
// of them the same way. (A source without video makes no output.)
// The tenant row is written as the administrative role: no route makes a
// tenant without a signup and its mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "auth/auth.h"
#include "e2e/playback/kit.h"
#include "support/testdb.h"
#include "testproc/platform.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_playback_players_browser_test {

using namespace vostrel;
using namespace e2e_playback_kit;
namespace fs = std::filesystem;

namespace {

struct Source {
  std::string name, ffmpeg_video, size, profile;
  std::string rate = "25";
  int seconds = 3;
};

}  // namespace

TEST(PlayersBrowser, EveryEncryptedOutputPlaysToTheEndInHlsJsAndShaka) {
  VOSTREL_TEST_DB(db);
  using testproc::Program;
  testproc::Platform p(db, {.programs = {Program::kApi, Program::kWorker, Program::kEdge},
                            .program_env = {{Program::kEdge, {{"VOSTREL_EDGE_CORS_ORIGIN", "*"}}}},
                            .name = "players"});
  ASSERT_TRUE(p.up()) << p.error();
  const std::string dir = p.dir(), api = p.api_url(), edge = p.edge_url();
  auto& apip = p.proc(Program::kApi);
  auto& worker = p.proc(Program::kWorker);
  auto& edgep = p.proc(Program::kEdge);

  // A tenant with an H.264 ladder of two rungs and an AV1 ladder of one.
  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Players', 'players-" + tid.String().substr(0, 8) + "', '{\"stream\":true}')"));
  auto st = db->Store();
  auto ctx = Context::Background();
  for (const char* codec : {"h264", "av1"})
    ASSERT_TRUE(st.queries.SetTenantAllowedCodec(ctx, {.tenant_id = tid, .codec = codec}));
  std::map<std::string, std::string> profiles;
  ASSERT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(
        auto h,
        q.CreateEncodingProfile(
            ctx,
            {.tenant_id = tid,
             .name = "h264",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"144p","height":144,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":32},"video_bitrate":"","audio_bitrate":"64k"},{"name":"240p","height":240,"codecs":["h264"],"quality_mode":"crf","crf":{"h264":30},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    VOSTREL_ASSIGN(
        auto a,
        q.CreateEncodingProfile(
            ctx,
            {.tenant_id = tid,
             .name = "av1",
             .kind = "ladder",
             .renditions =
                 {R"([{"name":"240p","height":240,"codecs":["av1"],"quality_mode":"crf","crf":{"av1":40},"video_bitrate":"","audio_bitrate":"64k"}])"},
             .is_default = false,
             .per_title = false}));
    profiles["h264"] = h.id.String();
    profiles["av1"] = a.id.String();
    return Ok();
  }));
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();

  // Three-second clips with sound, so the run stays short; the long one is small.
  const Source sources[] = {
      {"bframes", "-c:v libx264 -preset veryfast -bf 3", "320x240", "h264"},
      {"no-bframes", "-c:v libx264 -preset veryfast -profile:v baseline -bf 0", "320x240", "h264"},
      {"720p", "-c:v libx264 -preset ultrafast", "1280x720", "h264"},
      {"1080p-bframes", "-c:v libx264 -preset veryfast -bf 3", "1920x1080", "h264"},
      {"29.97fps", "-c:v libx264 -preset veryfast", "320x240", "h264", "30000/1001"},
      {"portrait", "-c:v libx264 -preset veryfast", "240x320", "h264"},
      {"av1-source", "-c:v libsvtav1 -preset 12 -g 25", "320x240", "h264"},
      {"av1-ladder", "-c:v libx264 -preset veryfast", "320x240", "av1"},
      {"40s", "-c:v libx264 -preset veryfast", "160x120", "h264", "25", 40},
  };
  std::map<std::string, std::string> assets;
  std::map<std::string, int> seconds;
  for (const auto& s : sources) {
    seconds[s.name] = s.seconds;
    std::string clip = dir + "/" + s.name + ".mp4";
    const std::string secs = std::to_string(s.seconds);
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=" + secs + ":size=" + s.size +
                      ":rate=" + s.rate + " -f lavfi -i sine=frequency=440:duration=" + secs + " " + s.ffmpeg_video +
                      " -pix_fmt yuv420p -c:a aac -shortest '" + clip + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string asset = uploadClip(api, member, clip, s.name + ".mp4");
    ASSERT_FALSE(asset.empty()) << apip.Log();
    ASSERT_TRUE(queueTranscode(api, member, asset, profiles[s.profile]));
    assets[s.name] = asset;
  }
  for (const auto& [name, asset] : assets)
    ASSERT_TRUE(waitFor([&, &asset = asset] { return hasOutput(api, member, asset); }, std::chrono::seconds(300)))
        << name << "\n"
        << worker.Log();

  // Plays the cases in the browser and checks each reached its end with the
  // player's own way to the key.
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  std::string source = src ? src : ".";
  auto playAll = [&](const std::string& tag, const std::vector<wire::Json>& cases) {
    std::string cfg = dir + "/" + tag + ".json";
    std::ofstream(cfg) << wire::Json::Object({{"cases", wire::Json::Array(cases)}}).Dump();
    auto driver = testproc::Process::Start({"/usr/bin/node", source + "/tests/e2e/playback/players.mjs", cfg},
                                           {{"VOSTREL_SOURCE_DIR", source}}, dir + "/" + tag + "-browser.log");
    driver.Wait();
    std::string log = driver.Log();
    auto at = log.find("RESULT ");
    ASSERT_NE(at, std::string::npos) << log;
    auto result = wire::Parse(log.substr(at + 7, log.find('\n', at) - at - 7));
    ASSERT_TRUE(result && result->get("results")) << log;
    ASSERT_EQ(result->get("results")->items().size(), cases.size()) << log;
    // The page is on another origin than the edge.
    EXPECT_EQ(str(*result, "origin").rfind("http://localhost:", 0), 0u) << log;
    auto num = [](const wire::Json& r, const char* k) {
      auto* v = r.get(k);
      return v && v->is_number() ? v->as_double() : 0.0;
    };
    // One AAC frame at the sources' 44.1 kHz, and the playlists' rounding.
    const double frame = 1024.0 / 44100 + 0.002;
    for (const auto& r : result->get("results")->items()) {
      SCOPED_TRACE(tag + ": " + str(r, "name") + " in " + str(r, "player") + ": " + r.Dump());
      EXPECT_TRUE(r.get("ended") && r.get("ended")->as_bool());
      EXPECT_GT(num(r, "time"), seconds[str(r, "name")] - 0.5);
      EXPECT_GT(num(r, "height"), 0);
      // The audio playlist ends with every video playlist of the output.
      const wire::Json* ends = r.get("ends");
      ASSERT_TRUE(ends && ends->get("audio") && ends->get("video"));
      ASSERT_EQ(ends->get("audio")->items().size(), 1u);
      ASSERT_FALSE(ends->get("video")->items().empty());
      for (const auto& v : ends->get("video")->items())
        EXPECT_NEAR(v.as_double(), ends->get("audio")->items()[0].as_double(), frame);
      if (str(r, "player") == "hls") {
        EXPECT_GE(num(r, "licences"), 1) << "hls.js played without a ClearKey licence";
      } else {
        EXPECT_EQ(str(r, "keySystem"), "org.w3.clearkey");
        EXPECT_GE(num(r, "keys"), 1);
      }
    }
    if (HasFailure()) ADD_FAILURE() << log;
  };
  // Each asset once per player, with the viewer's own URL on the given edge.
  auto casesFor = [&](const std::string& at_edge, const std::vector<std::string>& names) {
    std::vector<wire::Json> cases;
    for (const auto& name : names) {
      const std::string& asset = assets[name];
      auto pb = call("POST", api + "/v1/assets/" + asset + "/playback", member, "{}");
      EXPECT_EQ(pb.status, 200) << pb.body;
      // The answer's URLs, as a player page takes them, on the edge under test.
      auto on_edge = [&](const char* field) {
        std::string u = str(pb.json(), field);
        EXPECT_EQ(u.rfind(edge, 0), 0u) << field << ": " << pb.body;
        return at_edge + u.substr(std::min(u.size(), edge.size()));
      };
      // The long clip plays faster, so the run stays short.
      const double rate = seconds[name] > 10 ? 4 : 1;
      cases.push_back(wire::Json::Object(
          {{"name", name}, {"player", "shaka"}, {"url", on_edge("url")}, {"licence", ""}, {"rate", rate}}));
      cases.push_back(wire::Json::Object({{"name", name},
                                          {"player", "hls"},
                                          {"url", on_edge("clearkey_url")},
                                          {"licence", on_edge("licence_url")},
                                          {"rate", rate}}));
    }
    return cases;
  };
  std::vector<std::string> names;
  for (const auto& s : sources) names.push_back(s.name);
  playAll("direct", casesFor(edge, names));
  if (HasFailure()) ADD_FAILURE() << edgep.Log();
  EXPECT_EQ(edgep.Stop(), 0);

  // A broker-mode edge (no database: the API's edge broker) plays the same way.
  auto op = jwt.IssuePlatform(*db->AddOperator());
  ASSERT_TRUE(op);
  auto reg = call("POST", api + "/v1/platform/edges", *op, R"({"label":"players-edge"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  // Its embed check lets the test page's host through.
  auto emb = call("PUT", api + "/v1/account/embed", member, R"({"embed_enabled":true,"embed_domains":"localhost"})");
  ASSERT_EQ(emb.status, 200) << emb.body;
  auto broker_edge =
      p.StartBrokerEdge(str(reg.json(), "token"), "broker-edge.log", {{"VOSTREL_EDGE_CORS_ORIGIN", "*"}});
  ASSERT_TRUE(broker_edge.up) << broker_edge.proc.Log();
  auto& bedgep = broker_edge.proc;
  const std::string bedge = broker_edge.url();
  playAll("broker", casesFor(bedge, {"bframes"}));
  if (HasFailure()) ADD_FAILURE() << bedgep.Log() << apip.Log();
  EXPECT_EQ(bedgep.Stop(), 0);
}

}  // namespace e2e_playback_players_browser_test
