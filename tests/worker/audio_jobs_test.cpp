// Audio-track jobs through the worker on local storage and a real database:
// plain and encrypted renditions, a bad key, a missing track id, and
// sources that are playlists or file lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proc/proc.h"
#include "storage/backend.h"
#include "support/testdb.h"
#include "transcode/audio.h"
#include "worker/worker.h"

using namespace vostrel;
namespace fs = std::filesystem;

#define ASSERT_OK(e)                                     \
  do {                                                   \
    auto _s = (e);                                       \
    ASSERT_TRUE(_s.has_value()) << _s.error().message(); \
  } while (0)

namespace {
Context bg() { return Context::Background(); }
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Env {
  store::Store st;
  std::string root;
  storage::BackendPtr be;
  Uuid tenant, asset;
  std::unique_ptr<worker::Worker> w;

  static void Make(Env& e, testsupport::TestDB* db) {
    e.st = db->Store();
    e.root = (fs::temp_directory_path() / ("vostrel-audio-" + Uuid::New().String())).string();
    e.be = *storage::NewLocal(e.root);
    auto t = e.st.Queries.CreateTenant(bg(), {.name = "A", .slug = "aud-" + Uuid::New().String().substr(0, 8)});
    ASSERT_TRUE(t);
    e.tenant = t->id;
    ASSERT_OK(e.st.WithTenantTx(bg(), e.tenant, [&](sqlcgen::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = e.tenant, .name = "v"}));
      e.asset = a.id;
      return Ok();
    }));
    e.w = std::make_unique<worker::Worker>(e.st, e.be, nullptr, nullptr, transcode::CPUEncoder());
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // A track whose upload holds `content` (a tone when empty), and its job.
  std::pair<Uuid, Uuid> Track(const std::string& name, const std::string& content = "") {
    Uuid track = Uuid::New(), job;
    std::string key = "t/" + tenant.String() + "/assets/" + asset.String() + "/audio-src/" + name;
    std::string path = root + "/" + key;
    fs::create_directories(fs::path(path).parent_path());
    if (content.empty()) {
      auto r = proc::Run(bg(), {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                                "-c:a", "aac", "-f", "adts", path});
      EXPECT_TRUE(r && r->code == 0);
    } else {
      std::ofstream(path) << content;
    }
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](sqlcgen::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto t, q.CreateUploadedAudioTrack(bg(), {.id = track, .tenant_id = tenant, .asset_id = asset,
                                                               .lang = "en", .label = "E", .source_key = key}));
      (void)t;
      VOSTREL_ASSIGN(auto j, q.CreateJob(bg(), {.tenant_id = tenant, .asset_id = asset, .type = "audio", .status = "queued",
                                                .preset = "", .profile_id = std::nullopt, .audio_track_id = track}));
      job = j.id;
      return Ok();
    }));
    return {track, job};
  }
  Status Run(const Uuid& job) {
    return w->ProcessJob(bg(), {.EntryID = "1-0", .JobID = job.String(), .TenantID = tenant.String(),
                                .AssetID = asset.String(), .Preset = "", .Deliveries = 0});
  }
  std::string TrackStatus(const Uuid& track) {
    std::string s;
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](sqlcgen::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto t, q.GetUploadedAudioTrack(bg(), {.id = track, .tenant_id = tenant}));
      s = t.status + (t.error.empty() ? "" : ": " + t.error);
      return Ok();
    }));
    return s;
  }
  std::string Dir(const Uuid& track) {
    return root + "/t/" + tenant.String() + "/assets/" + asset.String() + "/audio/" + track.String();
  }
  void SetKey(const std::string& key_hex) {
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](sqlcgen::Queries& q) {
      return q.UpsertAssetKey(bg(), {.asset_id = asset, .tenant_id = tenant, .key_hex = key_hex,
                                     .iv_hex = "0102030405060708090a0b0c0d0e0f10"});
    }));
  }
};
}  // namespace

TEST(AudioJobs, PlainThenEncryptedRendition) {
  VOSTREL_TEST_DB(db);
  Env e;
  Env::Make(e, db);
  // No key row: a plain rendition; a key-less source name is stored as .bin.
  auto [t1, j1] = e.Track("noext");
  ASSERT_OK(e.Run(j1));
  EXPECT_EQ(e.TrackStatus(t1), "ready");
  std::string pl = slurp(e.Dir(t1) + "/audio.m3u8");
  EXPECT_EQ(pl.find("#EXT-X-KEY"), std::string::npos) << pl;
  EXPECT_TRUE(fs::exists(e.Dir(t1) + "/audio_000.ts"));

  e.SetKey("00112233445566778899aabbccddeeff");
  auto [t2, j2] = e.Track("b.m4a");
  ASSERT_OK(e.Run(j2));
  pl = slurp(e.Dir(t2) + "/audio.m3u8");
  EXPECT_NE(pl.find("#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\",IV=0x0102030405060708090a0b0c0d0e0f10"),
            std::string::npos)
      << pl;
  for (auto& f : fs::directory_iterator(e.Dir(t2))) {
    auto n = f.path().filename().string();
    EXPECT_TRUE(n == "audio.m3u8" || (n.starts_with("audio_") && n.ends_with(".ts"))) << n;
  }
}

TEST(AudioJobs, FailuresMarkTheTrack) {
  VOSTREL_TEST_DB(db);
  Env e;
  Env::Make(e, db);
  e.SetKey("0011223344556677889900");  // 11 bytes
  auto [t1, j1] = e.Track("a.m4a");
  auto st = e.Run(j1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audio encode: audio: key must be 16 bytes");
  EXPECT_EQ(e.TrackStatus(t1), "failed: audio encode: audio: key must be 16 bytes");

  // Playlists and file lists are refused before ffmpeg reads them.
  auto [t2, j2] = e.Track("list.m3u8", "#EXTM3U\n#EXTINF:1,\nfile:///etc/passwd\n");
  st = e.Run(j2);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("audio encode: "), std::string::npos) << st.error().message();
  EXPECT_EQ(e.TrackStatus(t2).rfind("failed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(e.Dir(t2) + "/audio.m3u8"));
  auto [t3, j3] = e.Track("list.txt", "ffconcat version 1.0\nfile '/etc/passwd'\n");
  st = e.Run(j3);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(e.Dir(t3) + "/audio.m3u8"));

  // A job row without a track.
  Uuid job;
  ASSERT_OK(e.st.WithTenantTx(bg(), e.tenant, [&](sqlcgen::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto j, q.CreateJob(bg(), {.tenant_id = e.tenant, .asset_id = e.asset, .type = "audio", .status = "queued",
                                              .preset = "", .profile_id = std::nullopt, .audio_track_id = std::nullopt}));
    job = j.id;
    return Ok();
  }));
  st = e.Run(job);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audio job missing track id");
}
