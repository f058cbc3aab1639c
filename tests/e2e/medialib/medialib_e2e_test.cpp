// The media library through the real API program on real PostgreSQL and
// Redis: tus uploads ingested and probed by ffprobe, URL and Drive pulls,
// subtitles, asset routes, folders and the library listing.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "auth/auth.h"
#include "httpc/httpc.h"
#include "support/testdb.h"
#include "support/timing.h"
#include "testproc/platform.h"
#include "testproc/tinyserver.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_medialib_medialib_e2e_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {

const char* kJWT = "0123456789abcdef0123456789abcdef-media";

std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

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
int64_t num(const wire::Json& j, const char* k) {
  auto* v = j.get(k);
  return v && v->is_number() ? v->as_int().value_or(static_cast<int64_t>(v->as_double())) : -1;
}

// The clip every upload and pull uses: 2 s of test pattern and a tone.
struct Clip {
  std::string path, bytes;
};

// One API process for the whole binary, plus the fake remote servers.
struct World {
  testsupport::TestDB* db = nullptr;
  std::string dir, base;
  int port = 0;
  testproc::Process api;
  std::unique_ptr<testproc::TinyServer> remote, drive;
  Clip clip;
  std::mutex mu;
  std::vector<std::string> drive_requests;

  std::string log() const { return api.Log(); }
};

World* world = nullptr;
// Stops the API and removes the scratch folder when the binary ends.
struct WorldOwner {
  ~WorldOwner() {
    if (!world) return;
    int rc = world->api.Stop();
    if (rc != 0) std::fprintf(stderr, "vostrel-api exited with %d\n%s\n", rc, world->log().c_str());
    std::string dir = world->dir;
    delete world;
    world = nullptr;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
} world_owner;

std::string driveAnswer(World* w, const std::string& target, const std::string& raw) {
  {
    std::lock_guard lk(w->mu);
    w->drive_requests.push_back(raw);
  }
  const std::string& clip = w->clip.bytes;
  if (target.find("id=DIRECT") != std::string::npos)
    return testproc::HttpAnswer(200, clip, "Content-Type: video/quicktime\r\n");
  if (target.find("id=BIG") != std::string::npos) {
    if (target.find("confirm=t&") != std::string::npos)
      return testproc::HttpAnswer(200,
                                  "<html><form action=\"/uc?confirm=CfM-1&amp;export=download&amp;id=BIG\">"
                                  "download_warning_1_BIG=warn-9</form></html>",
                                  "Content-Type: text/html; charset=utf-8\r\nSet-Cookie: NID=abc; Path=/\r\n");
    if (target.find("confirm=CfM-1&") != std::string::npos &&
        raw.find("download_warning=warn-9") != std::string::npos && raw.find("NID=abc") != std::string::npos)
      return testproc::HttpAnswer(200, clip,
                                  "Content-Type: application/octet-stream\r\n"
                                  "Content-Disposition: attachment; filename=\"movie.MKV\"\r\n");
    return testproc::HttpAnswer(403, "no");
  }
  if (target.find("id=PRIVATE") != std::string::npos)
    return testproc::HttpAnswer(200, "<html>Sign in</html>", "Content-Type: text/html\r\n");
  return testproc::HttpAnswer(404, "missing");
}

World* setup(testsupport::TestDB* db) {
  if (world) return world;
  auto* w = new World;
  w->db = db;
  w->dir = (fs::temp_directory_path() / ("vostrel-media-e2e-" + std::to_string(getpid()))).string();
  fs::create_directories(w->dir);
  w->clip.path = w->dir + "/clip.mp4";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=10 -f lavfi -i "
      "sine=frequency=440:duration=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
      w->clip.path + "'";
  if (std::system(cmd.c_str()) != 0) return nullptr;
  w->clip.bytes = readFile(w->clip.path);
  w->remote = std::make_unique<testproc::TinyServer>([w](const std::string& target, const std::string&) {
    const std::string& clip = w->clip.bytes;
    if (target.rfind("/clip.mp4", 0) == 0) return testproc::HttpAnswer(200, clip, "Content-Type: video/mp4\r\n");
    if (target == "/stream.mp4")  // no Content-Length: ends when the connection closes
      return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nConnection: close\r\n\r\n" + clip;
    if (target == "/hop") return testproc::HttpAnswer(302, "moved", "Location: http://10.1.2.3/clip.mp4\r\n");
    return testproc::HttpAnswer(404, "missing");
  });
  w->drive = std::make_unique<testproc::TinyServer>(
      [w](const std::string& target, const std::string& raw) { return driveAnswer(w, target, raw); });
  // The API as testproc::Platform starts it, pulling from loopback servers
  // (the remote and the stand-in for Google Drive); the assertions read its JSON log.
  auto l = testproc::NewLayout(w->dir);
  w->port = l.api_port;
  w->base = "http://127.0.0.1:" + std::to_string(w->port);
  auto env = testproc::DevSettings(db, testproc::Program::kApi, l);
  env["VOSTREL_JWT_SECRET"] = kJWT;
  env["VOSTREL_LOG_FORMAT"] = "json";
  env["VOSTREL_PULL_ALLOW_LOOPBACK"] = "true";
  env["VOSTREL_DRIVE_DOWNLOAD_URL"] = w->drive->base() + "/uc";
  w->api = testproc::Process::Start({testproc::BinPath("vostrel-api")}, env, w->dir + "/api.log",
                                    testproc::Inherit::kNoVostrel);
  if (!w->api.WaitPort(w->port, std::chrono::seconds(60))) return nullptr;
  world = w;
  return w;
}

#define WORLD(w)         \
  VOSTREL_TEST_DB(db_);  \
  World* w = setup(db_); \
  ASSERT_NE(w, nullptr) << "ffmpeg or the API did not start";

struct Tenant {
  Uuid id;
  std::string member, viewer;
};

Tenant newTenant(World* w, bool stream = true) {
  Tenant t;
  t.id = Uuid::New();
  std::string caps = stream ? R"({"stream":true,"store":true})" : R"({"store":true})";
  auto st = w->db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + t.id.String() + "', 'T', '" +
                         t.id.String() + "', '" + caps + "')");
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  auth::JWTIssuer jwt(kJWT, std::chrono::minutes(30));
  t.member = jwt.Issue(w->db->AddMember(t.id, "member").value(), t.id, "member").value();
  t.viewer = jwt.Issue(w->db->AddMember(t.id, "viewer").value(), t.id, "viewer").value();
  return t;
}

// Rows of tenant tables are written under the tenant's row-level security.
std::string asTenant(const Tenant& t) {
  return "SELECT set_config('app.current_tenant', '" + t.id.String() + "', true); ";
}

Answer call(World* w, const std::string& method, const std::string& path, const std::string& token,
            const std::string& body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpc::Client c;
  httpc::Request r;
  r.method = method;
  r.url = path.rfind("http", 0) == 0 ? path : w->base + path;
  r.body = body;
  if (!token.empty()) r.headers.Set("Authorization", "Bearer " + token);
  if (!body.empty() && headers.empty()) r.headers.Set("Content-Type", "application/json");
  for (auto& [k, v] : headers) r.headers.Set(k, v);
  auto resp = c.Do(Context::Background(), r);
  if (!resp) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
    return {};
  }
  return {resp->status, resp->body, resp->headers};
}

// A whole tus upload in PATCHes of `chunk` bytes; returns the creation status.
int tusUpload(World* w, const std::string& token, const std::string& data, const std::string& metadata,
              size_t chunk = 1 << 20) {
  auto made =
      call(w, "POST", "/v1/uploads/", token, "",
           {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", std::to_string(data.size())}, {"Upload-Metadata", metadata}});
  if (made.status != 201) return made.status;
  std::string loc = made.headers.Get("Location");
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min(chunk, data.size() - off);
    auto p = call(w, "PATCH", loc, token, data.substr(off, n),
                  {{"Tus-Resumable", "1.0.0"},
                   {"Upload-Offset", std::to_string(off)},
                   {"Content-Type", "application/offset+octet-stream"}});
    if (p.status != 204) return p.status;
    off += n;
  }
  return 201;
}

std::string meta(std::initializer_list<std::pair<std::string, std::string>> kv) {
  std::string out;
  for (auto& [k, v] : kv) {
    if (!out.empty()) out += ",";
    out += k + " " + wire::EncodeStd(v);
  }
  return out;
}

// The tenant's assets in the library (every kind, enabled or not).
std::vector<wire::Json> library(World* w, const Tenant& t, const std::string& query = "active=0") {
  auto a = call(w, "GET", "/v1/library?" + query, t.member);
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  auto* items = j.get("items");
  return items ? items->items() : std::vector<wire::Json>{};
}

// Waits until the asset named `name` reaches a final status; its detail view.
wire::Json waitAsset(World* w, const Tenant& t, const std::string& name) {
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(60));
  while (std::chrono::steady_clock::now() < until) {
    for (auto& it : library(w, t)) {
      if (str(it, "name") != name) continue;
      auto d = call(w, "GET", "/v1/assets/" + str(it, "id"), t.member).json();
      std::string st = str(d, "status");
      if (st == "ready" || st == "failed") return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace

TEST(MediaLibrary, TusUploadIsStoredProbedAndFiled) {
  WORLD(w);
  Tenant t = newTenant(w);
  auto folder = call(w, "POST", "/v1/folders", t.member, R"({"name":"Clips"})").json();
  std::string folder_id = str(folder, "id");
  ASSERT_FALSE(folder_id.empty());

  // A client-sent tenant id is replaced by the authenticated one.
  ASSERT_EQ(tusUpload(w, t.member, w->clip.bytes,
                      meta({{"filename", "holiday.final.MP4"},
                            {"folder", folder_id},
                            {"tenant_id", Uuid::New().String()},
                            {"extra", "x"}}),
                      300 * 1024),
            201);
  auto a = waitAsset(w, t, "holiday.final.MP4");
  ASSERT_EQ(str(a, "status"), "ready") << a.Dump() << w->log();
  EXPECT_EQ(str(a, "video_codec"), "h264");
  EXPECT_EQ(str(a, "audio_codec"), "aac");
  EXPECT_EQ(num(a, "width"), 160);
  EXPECT_EQ(num(a, "height"), 120);
  EXPECT_NEAR(a.get("duration_secs")->as_double(), 2.0, 0.2);
  EXPECT_EQ(num(a, "size_bytes"), static_cast<int64_t>(w->clip.bytes.size()));
  EXPECT_EQ(str(a, "folder_id"), folder_id);
  EXPECT_TRUE(RE2::FullMatch(str(a, "slug"), "holiday-final-mp4-[0-9a-f]{6}")) << str(a, "slug");
  std::string key = str(a, "source_key");
  EXPECT_EQ(key, "t/" + t.id.String() + "/assets/" + str(a, "id") + "/source.MP4");
  EXPECT_EQ(readFile(w->dir + "/storage/" + key), w->clip.bytes);
  auto* tracks = a.get("audio_tracks");
  ASSERT_TRUE(tracks && tracks->items().size() == 1) << a.Dump();
  EXPECT_EQ(num(tracks->items()[0], "stream_index"), 0);
  EXPECT_EQ(str(tracks->items()[0], "codec"), "aac");
  EXPECT_EQ(a.get("has_output")->as_bool(), false);
  // The upload's data is gone once ingested; only its info stays (for HEAD)
  // until the reaper takes it. The upload task removes it after filing the
  // asset, so the probe can finish first on a busy machine.
  auto dataLeft = [&] {
    size_t left = 0;
    for (auto& e : fs::directory_iterator(w->dir + "/uploads"))
      left += e.is_regular_file() && e.path().extension() != ".info";
    return left;
  };
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
  while (dataLeft() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dataLeft(), 0u);

  // No file name: an empty name, a "video-" slug and a ".bin" source. Bytes
  // that are no media end "failed" with the probe's message.
  ASSERT_EQ(tusUpload(w, t.member, "not a video at all", ""), 201);
  auto bad = waitAsset(w, t, "");
  EXPECT_EQ(str(bad, "status"), "failed");
  EXPECT_TRUE(RE2::FullMatch(str(bad, "source_key"), ".*/source\\.bin")) << bad.Dump();

  // Viewers may not upload.
  EXPECT_EQ(tusUpload(w, t.viewer, "x", ""), 403);
}

TEST(MediaLibrary, UploadedAssetIntoAnotherTenantsFolderStaysUnfiled) {
  WORLD(w);
  Tenant a = newTenant(w), b = newTenant(w);
  std::string foreign = str(call(w, "POST", "/v1/folders", b.member, R"({"name":"B's"})").json(), "id");
  ASSERT_EQ(tusUpload(w, a.member, w->clip.bytes, meta({{"filename", "sneaky.mp4"}, {"folder", foreign}})), 201);
  auto asset = waitAsset(w, a, "sneaky.mp4");
  EXPECT_EQ(str(asset, "status"), "ready");
  EXPECT_EQ(asset.get("folder_id"), nullptr) << asset.Dump();
}

size_t uploadFiles(World* w) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(w->dir + "/uploads")) n += e.is_regular_file();
  return n;
}

TEST(MediaLibrary, StreamCapabilityIsRequired) {
  WORLD(w);
  Tenant t = newTenant(w, /*stream=*/false);
  auto r = call(w, "POST", "/v1/assets/pull", t.member, R"({"url":")" + w->remote->base() + R"(/clip.mp4"})");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(str(r.json(), "error"), "stream_not_enabled");
  EXPECT_TRUE(library(w, t).empty());
}

// An upload that could not become an asset is refused at creation with its
// reason, before any byte (it used to be taken whole, then dropped).
TEST(MediaLibrary, UploadThatCannotBecomeAnAssetIsRefusedAtCreation) {
  WORLD(w);
  Tenant off = newTenant(w, /*stream=*/false), small = newTenant(w);
  ASSERT_TRUE(
      w->db->Admin("INSERT INTO tenant_plans (tenant_id, plan, transcode_seconds, egress_bytes, storage_bytes) "
                   "VALUES ('" +
                   small.id.String() + "', 'tiny', 0, 0, 100000)"));
  auto create = [&](const Tenant& t, const std::string& length, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> h = {{"Tus-Resumable", "1.0.0"}};
    if (length.empty()) h.push_back({"Upload-Defer-Length", "1"});
    else h.push_back({"Upload-Length", length});
    if (!body.empty()) h.push_back({"Content-Type", "application/offset+octet-stream"});
    return call(w, "POST", "/v1/uploads/", t.member, body, h);
  };
  size_t before = uploadFiles(w);
  struct Case {
    const char* what;
    const Tenant& t;
    std::string length, body;
    int status;
    std::string text;
  } cases[] = {
      {"no stream capability", off, "1000", "", 403, "ERR_STREAM_NOT_ENABLED: stream is not enabled for this tenant\n"},
      {"no stream, deferred length", off, "", "", 403,
       "ERR_STREAM_NOT_ENABLED: stream is not enabled for this tenant\n"},
      {"no stream, bytes with the creation", off, "4", "abcd", 403,
       "ERR_STREAM_NOT_ENABLED: stream is not enabled for this tenant\n"},
      {"declared length over the quota", small, "100001", "", 413,
       "ERR_STORAGE_QUOTA_EXCEEDED: storage quota exceeded: the upload does not fit\n"},
      {"50 GiB slot", small, "53687091200", "", 413,
       "ERR_STORAGE_QUOTA_EXCEEDED: storage quota exceeded: the upload does not fit\n"},
  };
  for (const auto& c : cases) {
    auto r = create(c.t, c.length, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, c.text) << c.what;
    EXPECT_TRUE(r.headers.Get("Location").empty()) << c.what;
  }
  EXPECT_EQ(uploadFiles(w), before);
  // What fits is taken, and a deferred length is counted as the bytes arrive.
  for (std::string length : {"100000", ""}) {
    auto made = create(small, length);
    EXPECT_EQ(made.status, 201) << made.body;
    // Terminated again, so no other test sees the files.
    EXPECT_EQ(call(w, "DELETE", made.headers.Get("Location"), small.member, "", {{"Tus-Resumable", "1.0.0"}}).status,
              204);
  }
  EXPECT_EQ(uploadFiles(w), before);
  EXPECT_TRUE(library(w, off).empty());
}

TEST(MediaLibrary, PullsFromLinksAndDrive) {
  WORLD(w);
  Tenant t = newTenant(w);
  auto pull = [&](const std::string& body) { return call(w, "POST", "/v1/assets/pull", t.member, body); };

  // A signed link: its query stays out of the stored extension.
  auto r = pull(R"({"name":"signed","url":")" + w->remote->base() + R"(/clip.mp4?sig=1&X-Token=abc"})");
  ASSERT_EQ(r.status, 202) << r.body << w->log();
  auto a = call(w, "GET", "/v1/assets/" + str(r.json(), "asset_id"), t.member).json();
  EXPECT_EQ(str(a, "status"), "ready") << a.Dump();
  EXPECT_TRUE(RE2::FullMatch(str(a, "source_key"), ".*/source\\.mp4")) << str(a, "source_key");
  EXPECT_EQ(num(a, "width"), 160);

  // No Content-Length: the bytes are counted as they arrive.
  r = pull(R"({"name":"streamed","url":")" + w->remote->base() + R"(/stream.mp4"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(str(call(w, "GET", "/v1/assets/" + str(r.json(), "asset_id"), t.member).json(), "status"), "ready");

  // The guarded client refuses private addresses, also behind a redirect;
  // credentials in the link reach neither the log nor the stored error.
  r = pull(R"({"name":"private","url":"http://user:hunter2@10.20.30.40/x.mp4?sig=topsecret"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(str(r.json(), "error"), "pull failed");
  // The console shows why.
  const std::string refused =
      "That address is not allowed: links to private, loopback or link-local addresses cannot be imported.";
  EXPECT_EQ(str(r.json(), "message"), refused);
  auto priv = waitAsset(w, t, "private");
  EXPECT_EQ(str(priv, "status"), "failed");
  r = pull(R"({"name":"hop","url":")" + w->remote->base() + R"(/hop"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(str(r.json(), "message"), refused) << r.body;
  r = pull(R"({"name":"gone","url":")" + w->remote->base() + R"(/missing.mp4?token=zzz-secret"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "{\"error\":\"pull failed\"}\n");
  std::string log = w->log();
  EXPECT_NE(log.find("asset pull failed"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
  EXPECT_EQ(log.find("zzz-secret"), std::string::npos) << log;

  // Bad requests leave nothing behind.
  EXPECT_EQ(pull("{").status, 400);
  EXPECT_EQ(str(pull(R"({"url":""})").json(), "error"), "url required");
  EXPECT_EQ(str(pull(R"({"url":"ftp://h.example/x"})").json(), "error"), "url must be http or https");

  // Drive: a file served at once, and a large file behind the interstitial
  // page (confirmation token and cookies), stored under the answer's name.
  r = pull(R"({"name":"direct","url":"https://drive.google.com/open?id=DIRECT"})");
  ASSERT_EQ(r.status, 202) << r.body << w->log();
  a = call(w, "GET", "/v1/assets/" + str(r.json(), "asset_id"), t.member).json();
  EXPECT_TRUE(RE2::FullMatch(str(a, "source_key"), ".*/source\\.mov")) << a.Dump();
  r = pull(R"({"name":"big","url":"https://drive.google.com/file/d/BIG/view?usp=sharing"})");
  ASSERT_EQ(r.status, 202) << r.body;
  a = call(w, "GET", "/v1/assets/" + str(r.json(), "asset_id"), t.member).json();
  EXPECT_EQ(str(a, "status"), "ready");
  EXPECT_TRUE(RE2::FullMatch(str(a, "source_key"), ".*/source\\.MKV")) << a.Dump();
  {
    std::lock_guard lk(w->mu);
    ASSERT_FALSE(w->drive_requests.empty());
    EXPECT_NE(w->drive_requests[0].find("User-Agent: Mozilla/5.0 (compatible; Vostrel/1.0)"), std::string::npos);
  }
  r = pull(R"({"name":"locked","url":"https://drive.google.com/file/d/PRIVATE/view"})");
  EXPECT_EQ(r.status, 502);
  auto locked = waitAsset(w, t, "locked");
  EXPECT_EQ(str(locked, "status"), "failed");
  auto detail = library(w, t);
  (void)detail;

  // Bulk: blank entries get no result; failures do not stop the batch.
  std::string folder = str(call(w, "POST", "/v1/folders", t.member, R"({"name":"Bulk"})").json(), "id");
  r = call(w, "POST", "/v1/assets/pull-bulk", t.member,
           R"({"folder_id":")" + folder + R"(","urls":[" )" + w->remote->base() + R"(/clip.mp4 ","  ","ftp://x/y",")" +
               w->remote->base() + R"(/missing"]})");
  ASSERT_EQ(r.status, 202) << r.body;
  auto bulk = r.json();
  EXPECT_EQ(num(bulk, "queued"), 1);
  auto& results = bulk.get("results")->items();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(str(results[0], "asset_id").empty());
  EXPECT_EQ(str(results[1], "error"), "url must be http or https");
  EXPECT_EQ(str(results[2], "error"), "pull failed");
  auto filed = library(w, t, "active=0&folder_id=" + folder);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(str(filed[0], "id"), str(results[0], "asset_id"));
  EXPECT_EQ(call(w, "POST", "/v1/assets/pull-bulk", t.member, R"({"urls":[]})").status, 400);
}

TEST(MediaLibrary, Subtitles) {
  WORLD(w);
  Tenant t = newTenant(w);
  auto r = call(w, "POST", "/v1/assets/pull", t.member,
                R"({"name":"subbed","url":")" + w->remote->base() + R"(/clip.mp4"})");
  ASSERT_EQ(r.status, 202);
  std::string id = str(r.json(), "asset_id");
  std::string path = "/v1/assets/" + id + "/subtitles";
  const std::string vtt = "\xEF\xBB\xBF\r\n\nWEBVTT\n\n00:00.000 --> 00:01.000\nhello\n";
  auto up = call(w, "POST", path + "?lang=pt-br", t.member, vtt, {{"Content-Type", "text/vtt"}});
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(str(up.json(), "label"), "PT-BR");
  std::string sub = str(up.json(), "id");
  std::string stored = w->dir + "/storage/t/" + t.id.String() + "/assets/" + id + "/subs/" + sub + ".vtt";
  EXPECT_EQ(readFile(stored), vtt);  // byte for byte, mark included
  EXPECT_EQ(call(w, "POST", path + "?lang=en&label=English", t.member, "WEBVTT\n").status, 201);

  auto list = call(w, "GET", path, t.viewer).json();
  auto& subs = list.get("subtitles")->items();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(str(subs[0], "lang"), "en");
  EXPECT_EQ(subs[0].get("storage_key"), nullptr);

  struct Bad {
    std::string query, body, token;
    int status;
  };
  for (const auto& b : std::vector<Bad>{{"?lang=en", "1\n00:00:01,000 --> 00:00:02,000\nsrt\n", t.member, 400},
                                        {"?lang=abcdefghijklm", "WEBVTT\n", t.member, 400},
                                        {"?lang=%20%20", "WEBVTT\n", t.member, 400},
                                        {"?lang=en", "WEBVTT\n", t.viewer, 403},
                                        {"?lang=en", "WEBVTT" + std::string(5242881 - 6, 'x'), t.member, 413}})
    EXPECT_EQ(call(w, "POST", path + b.query, b.token, b.body, {{"Content-Type", "text/vtt"}}).status, b.status)
        << b.query;
  EXPECT_EQ(call(w, "POST", path + "?lang=en", t.member, "WEBVTT" + std::string(5242880 - 6, 'x'),
                 {{"Content-Type", "text/vtt"}})
                .status,
            201);
  EXPECT_EQ(call(w, "POST", "/v1/assets/" + Uuid::New().String() + "/subtitles?lang=en", t.member, "WEBVTT\n").status,
            404);

  EXPECT_EQ(call(w, "DELETE", "/v1/subtitles/" + sub, t.member).status, 204);
  EXPECT_FALSE(fs::exists(stored));
  EXPECT_EQ(call(w, "DELETE", "/v1/subtitles/" + sub, t.member).status, 404);  // gone
  // Another tenant cannot see the tracks: the asset is not theirs (once an
  // empty list, now 404 as the asset itself answers).
  Tenant other = newTenant(w);
  EXPECT_EQ(call(w, "GET", path, other.member).status, 404);
}

TEST(MediaLibrary, AssetRoutes) {
  WORLD(w);
  Tenant t = newTenant(w), other = newTenant(w);
  auto r =
      call(w, "POST", "/v1/assets/pull", t.member, R"({"name":"crud","url":")" + w->remote->base() + R"(/clip.mp4"})");
  ASSERT_EQ(r.status, 202);
  std::string id = str(r.json(), "asset_id");
  std::string p = "/v1/assets/" + id;

  auto list = call(w, "GET", "/v1/assets?limit=abc", t.viewer).json();
  ASSERT_EQ(list.get("assets")->items().size(), 1u);
  EXPECT_EQ(list.get("assets")->items()[0].get("enabled")->as_bool(), true);
  EXPECT_EQ(list.get("assets")->items()[0].get("slug"), nullptr);
  EXPECT_EQ(call(w, "GET", "/v1/assets", other.member).body, "{\"assets\":[]}\n");
  EXPECT_EQ(call(w, "GET", p, other.member).status, 404);
  // Each row of a page shows its own folder and switch: one filed and
  // switched off, one not, in the list and in the detail alike.
  {
    std::string folder = str(call(w, "POST", "/v1/folders", t.member, R"({"name":"Filed"})").json(), "id");
    auto bulk = call(w, "POST", "/v1/assets/pull-bulk", t.member,
                     R"({"folder_id":")" + folder + R"(","urls":[")" + w->remote->base() + R"(/clip.mp4"]})");
    ASSERT_EQ(bulk.status, 202) << bulk.body;
    std::string filed = str(bulk.json().get("results")->items()[0], "asset_id");
    ASSERT_EQ(call(w, "POST", "/v1/assets/" + filed + "/enabled", t.member, R"({"enabled":false})").status, 200);
    auto page = call(w, "GET", "/v1/assets", t.viewer).json();
    auto& items = page.get("assets")->items();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& it : items) {
      bool is_filed = str(it, "id") == filed;
      EXPECT_EQ(it.get("enabled")->as_bool(), !is_filed) << str(it, "id");
      if (is_filed) EXPECT_EQ(str(it, "folder_id"), folder);
      else EXPECT_EQ(it.get("folder_id"), nullptr);
      auto one = call(w, "GET", "/v1/assets/" + str(it, "id"), t.viewer).json();
      EXPECT_EQ(one.get("enabled")->as_bool(), !is_filed);
      EXPECT_EQ(str(one, "folder_id"), is_filed ? folder : "");
    }
  }
  EXPECT_EQ(call(w, "GET", "/v1/assets/nope", t.member).status, 400);

  EXPECT_EQ(str(call(w, "PATCH", p, t.member, R"({"name":"   "})").json(), "error"), "name required");
  EXPECT_EQ(call(w, "PATCH", p, t.viewer, R"({"name":"x"})").status, 403);
  auto ren = call(w, "PATCH", p, t.member, R"({"name":"  Renamed  "} trailing junk)");
  EXPECT_EQ(ren.body, "{\"name\":\"Renamed\",\"status\":\"renamed\"}\n");
  EXPECT_EQ(call(w, "PATCH", p, other.member, R"({"name":"x"})").status, 404);

  auto del = call(w, "DELETE", p + "/source", t.member);
  EXPECT_EQ(del.body, "{\"status\":\"source deleted\"}\n");
  auto after = call(w, "GET", p, t.member).json();
  EXPECT_EQ(str(after, "source_key"), "");
  EXPECT_EQ(num(after, "size_bytes"), 0);
  EXPECT_EQ(str(call(w, "DELETE", p + "/source", t.member).json(), "error"), "no source file (already removed)");

  // Deleting purges the whole asset prefix.
  ASSERT_EQ(call(w, "POST", p + "/subtitles?lang=en", t.member, "WEBVTT\n").status, 201);
  std::string prefix = w->dir + "/storage/t/" + t.id.String() + "/assets/" + id;
  EXPECT_TRUE(fs::exists(prefix));
  EXPECT_EQ(call(w, "DELETE", p, other.member).status, 404);
  EXPECT_EQ(call(w, "DELETE", p, t.viewer).status, 403);
  EXPECT_EQ(call(w, "DELETE", p, t.member).status, 204);
  EXPECT_EQ(call(w, "GET", p, t.member).status, 404);
  bool any = false;
  if (fs::exists(prefix))
    for (auto& e : fs::recursive_directory_iterator(prefix)) any = any || e.is_regular_file();
  EXPECT_FALSE(any);
}

TEST(MediaLibrary, FoldersRefuseCyclesAndForeignFolders) {
  WORLD(w);
  Tenant t = newTenant(w), other = newTenant(w);
  auto mk = [&](const Tenant& who, const std::string& name, const std::string& parent) {
    std::string body = R"({"name":")" + name + R"(","parent_id":")" + parent + R"("})";
    return call(w, "POST", "/v1/folders", who.member, body);
  };
  auto A = mk(t, "A", "").json(), B = mk(t, "B", str(A, "id")).json(), C = mk(t, "C", str(B, "id")).json();
  EXPECT_EQ(str(C, "parent_id"), str(B, "id"));
  EXPECT_EQ(A.get("parent_id"), nullptr);
  std::string foreign = str(mk(other, "F", "").json(), "id");

  EXPECT_EQ(str(mk(t, std::string(81, 'n'), "").json(), "error"), "name required (1-80 chars)");
  EXPECT_EQ(mk(t, std::string(80, 'n'), "").status, 201);
  // Another tenant's folder is no parent, for a new folder or a move.
  auto bad = mk(t, "X", foreign);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(str(bad.json(), "error"), "create failed");
  std::string pa = "/v1/folders/" + str(A, "id");
  auto mv = call(w, "PATCH", pa, t.member, R"({"name":"A2","parent_id":")" + foreign + R"("})");
  EXPECT_EQ(str(mv.json(), "error"), "update failed");

  // A folder may not go below itself, whatever the form of its id.
  std::string upper = str(A, "id");
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(str(call(w, "PATCH", pa, t.member, R"({"parent_id":")" + upper + R"("})").json(), "error"),
            "a folder cannot be its own parent");
  auto cyc = call(w, "PATCH", pa, t.member, R"({"name":"renamed","parent_id":")" + str(C, "id") + R"("})");
  EXPECT_EQ(cyc.status, 400);
  EXPECT_EQ(str(cyc.json(), "error"), "a folder cannot be moved into its own subfolder");

  // Nothing of the refused updates was applied.
  auto folders = call(w, "GET", "/v1/folders", t.viewer).json().get("folders")->items();
  for (auto& f : folders)
    if (str(f, "id") == str(A, "id")) {
      EXPECT_EQ(str(f, "name"), "A");
      EXPECT_EQ(f.get("parent_id"), nullptr);
    }
  // A legal move, then a move back to the top with an empty parent.
  EXPECT_EQ(
      call(w, "PATCH", "/v1/folders/" + str(C, "id"), t.member, R"({"parent_id":")" + str(A, "id") + R"("})").status,
      200);
  EXPECT_EQ(call(w, "PATCH", "/v1/folders/" + str(C, "id"), t.member, R"({"parent_id":""})").status, 200);

  // An asset goes into an own folder only.
  auto pr = call(w, "POST", "/v1/assets/pull", t.member,
                 R"({"name":"filed","url":")" + w->remote->base() + R"(/clip.mp4","folder_id":")" + foreign + R"("})");
  ASSERT_EQ(pr.status, 202);
  std::string asset = str(pr.json(), "asset_id");
  EXPECT_EQ(call(w, "GET", "/v1/assets/" + asset, t.member).json().get("folder_id"), nullptr);
  auto set = call(w, "POST", "/v1/assets/" + asset + "/folder", t.member, R"({"folder_id":")" + foreign + R"("})");
  EXPECT_EQ(str(set.json(), "error"), "move failed");
  EXPECT_EQ(
      call(w, "POST", "/v1/assets/" + asset + "/folder", t.member, R"({"folder_id":")" + str(B, "id") + R"("})").body,
      "{\"status\":\"moved\"}\n");
  EXPECT_EQ(str(call(w, "GET", "/v1/assets/" + asset, t.member).json(), "folder_id"), str(B, "id"));

  // Deleting A takes B along; the asset returns to the top level.
  EXPECT_EQ(call(w, "DELETE", pa, t.member).body, "{\"status\":\"deleted\"}\n");
  EXPECT_EQ(call(w, "GET", "/v1/assets/" + asset, t.member).json().get("folder_id"), nullptr);
  EXPECT_EQ(call(w, "GET", "/v1/folders", other.member).json().get("folders")->items().size(), 1u);
}

// Two moves sent at once, each legal alone, would close a loop together:
// one of each pair is refused and no folder ends up inside its own subtree.
TEST(MediaLibrary, ConcurrentFolderMovesCannotCloseALoop) {
  WORLD(w);
  Tenant t = newTenant(w);
  auto mk = [&](const std::string& name) {
    return str(call(w, "POST", "/v1/folders", t.member, R"({"name":")" + name + R"("})").json(), "id");
  };
  for (int round = 0; round < 15; ++round) {
    std::string x = mk("x" + std::to_string(round)), y = mk("y" + std::to_string(round));
    ASSERT_FALSE(x.empty() || y.empty());
    int sx = 0, sy = 0;
    std::thread tx(
        [&] { sx = call(w, "PATCH", "/v1/folders/" + x, t.member, R"({"parent_id":")" + y + R"("})").status; });
    std::thread ty(
        [&] { sy = call(w, "PATCH", "/v1/folders/" + y, t.member, R"({"parent_id":")" + x + R"("})").status; });
    tx.join();
    ty.join();
    EXPECT_EQ(std::min(sx, sy), 200) << "round " << round;
    EXPECT_EQ(std::max(sx, sy), 400) << "round " << round;
  }
  // Every folder's chain of parents ends at the top.
  std::map<std::string, std::string> parent;
  auto listed = call(w, "GET", "/v1/folders", t.member).json();
  for (auto& f : listed.get("folders")->items()) parent[str(f, "id")] = str(f, "parent_id");
  for (auto& [id, p] : parent) {
    std::string cur = p;
    size_t steps = 0;
    while (!cur.empty() && steps++ <= parent.size()) cur = parent[cur];
    EXPECT_TRUE(cur.empty()) << "folder " << id << " is in a loop";
  }
}

TEST(MediaLibrary, SlugsEnablingAndLibrary) {
  WORLD(w);
  Tenant t = newTenant(w), other = newTenant(w);
  auto pull = [&](const Tenant& who, const std::string& name) {
    auto r = call(w, "POST", "/v1/assets/pull", who.member,
                  R"({"name":")" + name + R"(","url":")" + w->remote->base() + R"(/clip.mp4"})");
    EXPECT_EQ(r.status, 202) << r.body;
    return str(r.json(), "asset_id");
  };
  std::string a = pull(t, "Summer Trip"), b = pull(t, "Second"), c = pull(other, "Theirs");
  auto slug = [&](const Tenant& who, const std::string& id, const std::string& body) {
    return call(w, "POST", "/v1/assets/" + id + "/slug", who.member, body);
  };
  EXPECT_TRUE(RE2::FullMatch(str(slug(t, a, R"({"regenerate":true})").json(), "slug"), "summer-trip-[0-9a-f]{6}"));
  EXPECT_EQ(slug(t, a, R"j({"slug":"My Video! (2024)"})j").body, "{\"slug\":\"my-video-2024\"}\n");
  EXPECT_EQ(slug(t, a, R"({"slug":"my-video-2024"})").status, 200);  // its own slug again
  EXPECT_EQ(slug(t, a, R"({"slug":"!!!"})").body, "{\"slug\":\"\"}\n");
  EXPECT_EQ(str(call(w, "GET", "/v1/assets/" + a, t.member).json(), "slug"), "my-video-2024");
  auto taken = slug(t, b, R"({"slug":"my-video-2024"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(str(taken.json(), "error"), "that slug is already in use");
  EXPECT_EQ(slug(other, c, R"({"slug":"my-video-2024"})").status, 500);  // held system-wide

  EXPECT_EQ(call(w, "POST", "/v1/assets/" + b + "/enabled", t.member, "{}").body, "{\"enabled\":false}\n");
  auto active = library(w, t, "");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(str(active[0], "id"), a);
  EXPECT_EQ(str(active[0], "asset_type"), "stream");
  EXPECT_EQ(str(active[0], "transcode_state"), "");
  EXPECT_EQ(str(*active[0].get("summary"), "status"), "ready");
  EXPECT_EQ(library(w, t, "active=0&type=video").size(), 2u);
  EXPECT_EQ(library(w, t, "active=0&type=store").size(), 0u);
  EXPECT_EQ(library(w, t, "active=0&folder_id=not-a-uuid").size(), 2u);
  EXPECT_EQ(library(w, t, "active=0&limit=1").size(), 1u);

  // The transcode state follows outputs first, then the newest job.
  ASSERT_TRUE(w->db->Admin(asTenant(t) + "INSERT INTO jobs (tenant_id, asset_id, type, status) VALUES ('" +
                           t.id.String() + "', '" + b + "', 'transcode', 'failed')"));
  auto items = library(w, t, "active=0");
  for (auto& it : items)
    if (str(it, "id") == b) {
      EXPECT_EQ(str(it, "transcode_state"), "failed");
    }
  ASSERT_TRUE(w->db->Admin(asTenant(t) +
                           "INSERT INTO rendition_outputs (asset_id, tenant_id, name, height, bytes) VALUES ('" + b +
                           "', '" + t.id.String() + "', '720p', 720, 1000)"));
  for (auto& it : library(w, t, "active=0"))
    if (str(it, "id") == b) {
      EXPECT_EQ(str(it, "transcode_state"), "transcoded");
    }
  auto detail = call(w, "GET", "/v1/assets/" + b, t.member).json();
  EXPECT_EQ(num(detail, "transcoded_bytes"), 1000);
  EXPECT_EQ(detail.get("has_output")->as_bool(), true);

  // One name gives one slug: the one ingest writes for a pulled asset, the
  // slug route's regenerated one and the one it makes of the name as typed.
  Tenant third = newTenant(w);
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {{"Rock - Live", "rock---live"}, {"--Mixed__Case--", "mixed-case"}, {"a - b", "a---b"}};
  for (const auto& c : cases) {
    std::string id = pull(third, c.name);
    const std::string generated = std::string(c.slug) + "-[0-9a-f]{6}";
    EXPECT_TRUE(RE2::FullMatch(str(call(w, "GET", "/v1/assets/" + id, third.member).json(), "slug"), generated))
        << c.name;
    EXPECT_TRUE(RE2::FullMatch(str(slug(third, id, R"({"regenerate":true})").json(), "slug"), generated)) << c.name;
    EXPECT_EQ(str(slug(third, id, R"({"slug":")" + std::string(c.name) + R"("})").json(), "slug"), c.slug);
  }
}

TEST(MediaLibrary, StorageQuotaHoldsForEveryWayIn) {
  WORLD(w);
  Tenant t = newTenant(w);
  const int64_t clip = static_cast<int64_t>(w->clip.bytes.size());
  ASSERT_TRUE(w->db->Admin(asTenant(t) + "INSERT INTO tenant_plans (tenant_id, plan, storage_bytes) VALUES ('" +
                           t.id.String() + "', 'tiny', " + std::to_string(clip + 1000) + ")"));
  auto pull = [&](const std::string& name, const std::string& path) {
    return call(w, "POST", "/v1/assets/pull", t.member,
                R"({"name":")" + name + R"(","url":")" + w->remote->base() + path + R"("})");
  };
  auto first = pull("fits", "/clip.mp4");
  ASSERT_EQ(first.status, 202) << first.body;
  std::string id = str(first.json(), "asset_id");

  // Declared length, no declared length (counted as the bytes arrive), and a tus upload.
  for (auto [name, path] :
       std::vector<std::pair<std::string, std::string>>{{"declared", "/clip.mp4"}, {"undeclared", "/stream.mp4"}}) {
    auto r = pull(name, path);
    EXPECT_EQ(r.status, 402) << name << ": " << r.body;
    EXPECT_EQ(str(r.json(), "error"), "storage quota exceeded");
    auto a = waitAsset(w, t, name);
    EXPECT_EQ(str(a, "status"), "failed") << name;
    std::string src = w->dir + "/storage/t/" + t.id.String() + "/assets/" + str(a, "id");
    bool stored = false;
    if (fs::exists(src))
      for (auto& e : fs::recursive_directory_iterator(src)) stored = stored || e.is_regular_file();
    EXPECT_FALSE(stored) << name << ": nothing of a refused source stays";
  }
  // A tus upload declares its length: refused at creation, no asset made.
  ASSERT_EQ(tusUpload(w, t.member, w->clip.bytes, meta({{"filename", "uploaded.mp4"}})), 413);
  for (auto& it : library(w, t)) EXPECT_NE(str(it, "name"), "uploaded.mp4");

  // Subtitles and audio tracks count too.
  std::string big(2000, 'x');
  auto sub = call(w, "POST", "/v1/assets/" + id + "/subtitles?lang=en", t.member, "WEBVTT\n" + big,
                  {{"Content-Type", "text/vtt"}});
  EXPECT_EQ(sub.status, 402) << sub.body;
  auto audio = call(w, "POST", "/v1/assets/" + id + "/audio-tracks?lang=en&filename=dub.m4a", t.member, big,
                    {{"Content-Type", "audio/mp4"}});
  EXPECT_EQ(audio.status, 402) << audio.body;
  EXPECT_EQ(str(audio.json(), "error"), "storage quota exceeded");
  // A small track still fits.
  EXPECT_EQ(
      call(w, "POST", "/v1/assets/" + id + "/subtitles?lang=en", t.member, "WEBVTT\n", {{"Content-Type", "text/vtt"}})
          .status,
      201);
}

// Last: the program stops cleanly (under the sanitizers: no leak or error report).
TEST(MediaLibrary, ShutsDownCleanly) {
  WORLD(w);
  EXPECT_EQ(w->api.Stop(), 0) << w->log();
  EXPECT_EQ(w->log().find("Sanitizer"), std::string::npos) << w->log();
}

}  // namespace e2e_medialib_medialib_e2e_test
#undef WORLD
