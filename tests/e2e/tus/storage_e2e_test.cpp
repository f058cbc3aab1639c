// The real vostrel-api with S3 storage that refuses its writes: moto_server
// enforcing SigV4 while the API signs with a wrong secret (403
// SignatureDoesNotMatch). The request that finishes a tus upload must tell
// its client; once the API has the right secret the client sends its last
// part again and the same asset becomes ready, its source byte for byte in
// the bucket.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "e2e/playback/kit.h"
#include "storage/s3.h"
#include "support/testdb.h"
#include "testproc/apiproc.h"
#include "testproc/moto.h"
#include "testproc/platform.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_tus_storage_test {

using namespace vostrel;
using e2e_playback_kit::readFile;
using e2e_playback_kit::str;
using e2e_playback_kit::tryCall;
using e2e_playback_kit::waitFor;

TEST(TusStorage, ARefusedWriteIsTheClientsErrorAndTheUploadIsFinishedLater) {
  VOSTREL_TEST_DB(db);
  testproc::Moto moto;
  if (!moto.Start(true)) GTEST_SKIP() << "moto_server not available";
  auto key = testproc::EnforcedKey(moto, "media");
  ASSERT_TRUE(key.error.empty()) << key.error;

  using testproc::Program;
  std::map<std::string, std::string> s3 = {{"VOSTREL_STORAGE_BACKEND", "s3"},
                                           {"VOSTREL_S3_ENDPOINT", moto.endpoint()},
                                           {"VOSTREL_S3_BUCKET", "media"},
                                           {"VOSTREL_S3_REGION", "us-east-1"},
                                           {"VOSTREL_S3_ACCESS_KEY", key.access_key},
                                           {"VOSTREL_S3_SECRET_KEY", "not-the-secret"}};
  testproc::Platform platform(db, {.programs = {Program::kApi}, .env = s3, .name = "tus-storage"});
  ASSERT_TRUE(platform.up()) << platform.error();
  const std::string api = platform.api_url();

  Uuid tid = Uuid::New();
  ASSERT_TRUE(db->Admin("INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" + tid.String() +
                        "', 'Refused', 'refused-" + tid.String().substr(0, 8) + "', '{\"stream\":true}')"));
  auth::JWTIssuer jwt(testproc::kJWTSecret, std::chrono::minutes(30));
  std::string member = jwt.Issue(db->AddMember(tid, "member").value(), tid, "member").value();

  std::string clip = platform.dir() + "/clip.mp4";
  std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=160x120:rate=25 -c:v libx264 -preset "
      "ultrafast -pix_fmt yuv420p '" +
      clip + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string bytes = readFile(clip);
  const size_t half = bytes.size() / 2;

  // Two uploads, each sent in two parts: one whose asset is kept, one whose
  // asset the tenant deletes before the part is sent again.
  struct Upload {
    std::string name, loc, asset;
  };
  auto patch = [&](const Upload& u, size_t from, size_t to) {
    return tryCall("PATCH", u.loc, member, bytes.substr(from, to - from),
                   {{"Tus-Resumable", "1.0.0"},
                    {"Upload-Offset", std::to_string(from)},
                    {"Content-Type", "application/offset+octet-stream"}});
  };
  auto offset = [&](const Upload& u) {
    return tryCall("HEAD", u.loc, member, "", {{"Tus-Resumable", "1.0.0"}}).headers.Get("Upload-Offset");
  };
  // Asset ids by name, from the library.
  auto library = [&] {
    std::map<std::string, std::string> ids;
    auto lib = tryCall("GET", api + "/v1/library?active=0", member).json();
    if (auto* items = lib.get("items"))
      for (auto& it : items->items()) ids[str(it, "name")] = str(it, "id");
    return ids;
  };
  auto status = [&](const std::string& asset) {
    return str(tryCall("GET", api + "/v1/assets/" + asset, member).json(), "status");
  };
  auto st = db->Store();
  auto ctx = Context::Background();
  std::vector<Upload> ups = {{"kept.mp4", "", ""}, {"deleted.mp4", "", ""}};
  for (auto& u : ups) {
    auto made = tryCall("POST", api + "/v1/uploads/", member, "",
                        {{"Tus-Resumable", "1.0.0"},
                         {"Upload-Length", std::to_string(bytes.size())},
                         {"Upload-Metadata", "filename " + wire::EncodeStd(u.name)}});
    ASSERT_EQ(made.status, 201) << made.body;
    u.loc = made.headers.Get("Location");
    if (u.loc.rfind("http", 0) != 0) u.loc = api + u.loc;
    auto first = patch(u, 0, half);
    ASSERT_EQ(first.status, 204) << first.body;

    // The last part: storage refuses it, and so the client is told.
    auto last = patch(u, half, bytes.size());
    EXPECT_EQ(last.status, 503) << last.body;
    EXPECT_EQ(last.body, "ERR_STORAGE_UNAVAILABLE: the upload could not be stored, send its last part again later\n");
    EXPECT_EQ(last.headers.Get("Upload-Offset"), std::to_string(half));
    // A client that asks where to go on is told to send that part again,
    // not that its upload is done.
    EXPECT_EQ(offset(u), std::to_string(half));
    // The asset made for it says what happened.
    u.asset = library()[u.name];
    ASSERT_FALSE(u.asset.empty()) << tryCall("GET", api + "/v1/library?active=0", member).body;
    EXPECT_EQ(status(u.asset), "failed");
    std::string why;
    ASSERT_TRUE(st.WithTenantTx(ctx, tid, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto sv, q.GetStreamVideo(ctx, {*Uuid::Parse(u.asset), tid}));
      why = sv.error;
      return Ok();
    }));
    EXPECT_EQ(why.rfind("ingest: store: storage: s3 put: ", 0), 0u) << why;
    EXPECT_NE(why.find("signature"), std::string::npos) << why;
  }
  EXPECT_EQ(library().size(), 2u);
  auto bucket = *storage::NewS3({moto.endpoint(), "media", key.access_key, key.secret_key, "us-east-1", false});
  // (The enforcing server checks a listing's signature only for a prefix
  // that needs no escaping.)
  auto listed = bucket->List(ctx, "t");
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty()) << ::testing::PrintToString(*listed);
  ASSERT_EQ(tryCall("DELETE", api + "/v1/assets/" + ups[1].asset, member).status, 204);

  // The API again, with the right secret: the uploads were kept, and the
  // part sent again finishes each. The kept asset becomes ready; the
  // deleted one stays gone and its upload makes a new asset.
  auto& apip = platform.proc(Program::kApi);
  ASSERT_EQ(apip.Stop(), 0) << apip.Log();
  std::map<std::string, std::string> fixed = {{"VOSTREL_S3_SECRET_KEY", key.secret_key}};
  auto again = platform.Start(Program::kApi, fixed, "api-again.log");
  auto env = platform.Env(Program::kApi);
  for (auto& [k, v] : fixed) env[k] = v;
  ASSERT_TRUE(platform.WaitReady(Program::kApi, again, env)) << again.Log();
  for (auto& u : ups) {
    EXPECT_EQ(offset(u), std::to_string(half)) << u.name;
    auto done = patch(u, half, bytes.size());
    EXPECT_EQ(done.status, 204) << u.name << " " << done.body << again.Log();
    EXPECT_EQ(done.headers.Get("Upload-Offset"), std::to_string(bytes.size())) << u.name;
  }
  std::map<std::string, std::string> now;
  ASSERT_TRUE(waitFor(
      [&] {
        now = library();
        return now.size() == 2 && status(now["kept.mp4"]) == "ready" && status(now["deleted.mp4"]) == "ready";
      },
      std::chrono::seconds(60)))
      << again.Log();
  EXPECT_EQ(now["kept.mp4"], ups[0].asset);
  EXPECT_NE(now["deleted.mp4"], ups[1].asset);
  for (const auto& name : {"kept.mp4", "deleted.mp4"}) {
    auto src = bucket->Get(ctx, "t/" + tid.String() + "/assets/" + now[name] + "/source.mp4");
    ASSERT_TRUE(src) << name << ": " << src.error().message();
    EXPECT_TRUE(storage::ReadAll(**src).value_or("") == bytes) << name;
  }
  // Finished, the uploads leave nothing behind.
  EXPECT_TRUE(
      waitFor([&] { return std::filesystem::is_empty(platform.dir() + "/uploads"); }, std::chrono::seconds(10)));
  EXPECT_EQ(again.Stop(), 0);
}

}  // namespace e2e_tus_storage_test
