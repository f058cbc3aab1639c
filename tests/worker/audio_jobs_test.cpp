// Audio-track jobs through the worker on local storage and a real database:
// plain and encrypted renditions, a bad key, a missing track id, and
// sources that are playlists or file lists; audio-track jobs and
// re-transcodes agree on the asset's key.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>

#include "jobs/jobs.h"
#include "proc/proc.h"
#include "storage/backend.h"
#include "support/check.h"
#include "support/testdb.h"
#include "transcode/audio.h"
#include "worker/worker.h"

// Own namespace: the file shares a unity batch with other suites.
namespace worker_audio_jobs_test {

using namespace vostrel;
namespace fs = std::filesystem;

namespace {
Context bg() { return Context::Background(); }
// A file that cannot be opened reads as an empty string, which decryptsUnder rejects.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reads two digits per byte, so 32 digits give 16 bytes and an odd last digit is dropped. Writing
// the bound as i + 1 < size also avoids an unsigned underflow on empty input.
std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Whether a whole AES-128-CBC segment decrypts (padding intact) to MPEG-TS.
bool decryptsUnder(const std::string& data, const std::string& key_hex, const std::string& iv_hex) {
  // Each must come out as 16 bytes, because OpenSSL takes bare pointers here and reads that many
  // without knowing the length.
  auto key = unhex(key_hex), iv = unhex(iv_hex);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // EVP_DecryptUpdate may write up to one block more than its input, hence the 16 spare bytes.
  std::string out(data.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // The chain stops at the first failure, so each call runs just on a context that the one before
  // it left ready. The final call checks the padding.
  bool ok =
      !data.empty() && EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) == 1 &&
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) == 1 &&
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  // A wrong key can still yield valid padding by chance, about once in 256 tries, so the first
  // byte is compared with 0x47, the sync byte that starts an MPEG-TS packet.
  return ok && n1 + n2 > 0 && static_cast<unsigned char>(out[0]) == 0x47;
}

// Local storage that runs a step once, at the first store under a prefix:
// it stands for another job committing while this one is under way.
class Interleaved : public storage::Backend {
 public:
  // step runs inside Put on the thread that is storing, so whatever it captures by reference must
  // outlive the worker's run.
  Interleaved(storage::BackendPtr in, std::string prefix, std::function<void()> step)
      : in_(std::move(in)), prefix_(std::move(prefix)), step_(std::move(step)) {}
  Status Delete(const Context& ctx, std::string_view key) override { return in_->Delete(ctx, key); }
  Result<storage::ReaderPtr> Get(const Context& ctx, std::string_view key) override { return in_->Get(ctx, key); }
  Result<storage::ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t off, int64_t len) override {
    return in_->GetRange(ctx, key, off, len);
  }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    return in_->List(ctx, prefix);
  }
  Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::chrono::seconds life) override {
    return in_->PresignGet(ctx, key, life);
  }
  Status Put(const Context& ctx, std::string_view key, storage::Reader& body, int64_t size,
             std::string_view type) override {
    // The prefix is tested first, so other stores do not use up the one shot. The flag is set
    // before step_ runs, so a store made meanwhile cannot fire it again, and the step finishes
    // before the object itself is written.
    if (key.starts_with(prefix_) && !fired_.exchange(true)) step_();
    return in_->Put(ctx, key, body, size, type);
  }
  Result<storage::ObjectInfo> Stat(const Context& ctx, std::string_view key) override { return in_->Stat(ctx, key); }
  // Tests assert this, since without the step they would pass or fail for a reason that has
  // nothing to do with the interleaving.
  bool fired() const { return fired_; }

 private:
  storage::BackendPtr in_;
  std::string prefix_;
  std::function<void()> step_;
  std::atomic<bool> fired_{false};
};

// 32 hex digits make the 16 bytes that AES-128 needs. The two pairs differ in both key and IV, so
// a playlist or a segment shows which one was used.
const std::string kKey1 = "00112233445566778899aabbccddeeff", kIV1 = "0102030405060708090a0b0c0d0e0f10";
const std::string kKey2 = "ffeeddccbbaa99887766554433221100", kIV2 = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// One tenant with one asset, a storage directory of its own and a worker over both. Construct it
// empty, then call Make before anything else; the destructor removes the directory.
struct Env {
  store::Store st;
  std::string root;
  storage::BackendPtr be;
  Uuid tenant, asset;
  std::unique_ptr<worker::Worker> w;

  // Returns void because the ASSERT macros leave the function with a plain return, which a
  // constructor does not allow.
  static void Make(Env& e, testsupport::TestDB* db) {
    e.st = db->Store();
    // A fresh id in the name keeps tests that run side by side out of each other's files.
    e.root = (fs::temp_directory_path() / ("vostrel-audio-" + Uuid::New().String())).string();
    e.be = *storage::NewLocal(e.root);
    auto t = e.st.queries.CreateTenant(bg(), {.name = "A", .slug = "aud-" + Uuid::New().String().substr(0, 8)});
    ASSERT_TRUE(t);
    e.tenant = t->id;
    ASSERT_OK(e.st.WithTenantTx(bg(), e.tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto a, q.CreateAsset(bg(), {.tenant_id = e.tenant, .name = "v"}));
      e.asset = a.id;
      return Ok();
    }));
    e.w = std::make_unique<worker::Worker>(e.st, e.be, nullptr, nullptr, transcode::CPUEncoder());
  }
  ~Env() {
    std::error_code ec;
    // The error_code overload does not throw on file system errors, which matters in a destructor.
    fs::remove_all(root, ec);
  }
  // A track whose upload holds `content` (a tone when empty), and its job.
  std::pair<Uuid, Uuid> Track(const std::string& name, const std::string& content = "") {
    // The id is chosen up front so that it can go into both the track row and the job row; the job
    // id is known just after its insert.
    Uuid track = Uuid::New(), job;
    std::string key = "t/" + tenant.String() + "/assets/" + asset.String() + "/audio-src/" + name;
    // Writes directly to the disk, past the storage interface, so it relies on the local backend
    // keeping a key as a path below root.
    std::string path = root + "/" + key;
    fs::create_directories(fs::path(path).parent_path());
    if (content.empty()) {
      // A two-second 300 Hz tone. The format is given with -f because a name such as "noext" has
      // no extension for ffmpeg to pick one from.
      auto r = proc::Run(bg(), {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:duration=2",
                                "-c:a", "aac", "-f", "adts", path});
      EXPECT_TRUE(r && r->code == 0);
    } else {
      // The temporary stream is closed at the end of this statement, so the content is on disk
      // before a job can read it.
      std::ofstream(path) << content;
    }
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(
          auto t,
          q.CreateUploadedAudioTrack(
              bg(),
              {.id = track, .tenant_id = tenant, .asset_id = asset, .lang = "en", .label = "E", .source_key = key}));
      (void)t;
      // Created in the same transaction as the track it refers to, so neither row is left without
      // the other.
      VOSTREL_ASSIGN(auto j, q.CreateJob(bg(), {.tenant_id = tenant,
                                                .asset_id = asset,
                                                .type = "audio",
                                                .status = "queued",
                                                .preset = "",
                                                .profile_id = std::nullopt,
                                                .audio_track_id = track}));
      job = j.id;
      return Ok();
    }));
    return {track, job};
  }
  Status Run(const Uuid& job) {
    // Hands the worker a hand-made queue entry directly, so the test gets the returned Status and
    // knows that the job has ended.
    return w->ProcessJob(bg(), {.entry_id = "1-0",
                                .job_id = job.String(),
                                .tenant_id = tenant.String(),
                                .asset_id = asset.String(),
                                .preset = "",
                                .deliveries = 0});
  }
  std::string TrackStatus(const Uuid& track) {
    std::string s;
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto t, q.GetUploadedAudioTrack(bg(), {.id = track, .tenant_id = tenant}));
      // Joins both columns, giving "ready" or, for example, "failed: audio encode: ...", so one
      // comparison checks the state and the reason.
      s = t.status + (t.error.empty() ? "" : ": " + t.error);
      return Ok();
    }));
    return s;
  }
  // The place on disk of what Prefix names as a storage key; the two must change together.
  std::string Dir(const Uuid& track) {
    return root + "/t/" + tenant.String() + "/assets/" + asset.String() + "/audio/" + track.String();
  }
  void SetKey(const std::string& key_hex, const std::string& iv_hex = kIV1) {
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) {
      // An upsert, so a second call replaces the key of the asset, which the later tests use to
      // change it in the middle of a job.
      return q.UpsertAssetKey(bg(), {.asset_id = asset, .tenant_id = tenant, .key_hex = key_hex, .iv_hex = iv_hex});
    }));
  }
  void SetStatus(const Uuid& track, const std::string& status) {
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) {
      return q.SetUploadedAudioTrackStatus(bg(), {.id = track, .tenant_id = tenant, .status = status, .error = ""});
    }));
  }
  // Ends in a slash, so that Interleaved matches objects inside the directory of this track and
  // nothing that merely begins with the same text.
  std::string Prefix(const Uuid& track) {
    return "t/" + tenant.String() + "/assets/" + asset.String() + "/audio/" + track.String() + "/";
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

  // Set after the first job has finished, so the same asset gives one plain and one encrypted
  // track. The IV is the default, kIV1, which the playlist line below must show.
  e.SetKey("00112233445566778899aabbccddeeff");
  auto [t2, j2] = e.Track("b.m4a");
  ASSERT_OK(e.Run(j2));
  pl = slurp(e.Dir(t2) + "/audio.m3u8");
  EXPECT_NE(pl.find("#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\",IV=0x0102030405060708090a0b0c0d0e0f10"),
            std::string::npos)
      << pl;
  // Nothing but the playlist and its segments may be stored: the playlist names enc.key, but the
  // key file itself must not lie beside the media.
  for (auto& f : fs::directory_iterator(e.Dir(t2))) {
    auto n = f.path().filename().string();
    EXPECT_TRUE(n == "audio.m3u8" || (n.starts_with("audio_") && n.ends_with(".ts"))) << n;
  }
}

TEST(AudioJobs, FailuresMarkTheTrack) {
  VOSTREL_TEST_DB(db);
  Env e;
  Env::Make(e, db);
  // 22 digits. The row is accepted as it is, and the length is refused when the job encodes.
  e.SetKey("0011223344556677889900");  // 11 bytes
  auto [t1, j1] = e.Track("a.m4a");
  auto st = e.Run(j1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "audio encode: audio: key must be 16 bytes");
  // The reason returned to the caller must also reach the track row, word for word.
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
  ASSERT_OK(e.st.WithTenantTx(bg(), e.tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto j, q.CreateJob(bg(), {.tenant_id = e.tenant,
                                              .asset_id = e.asset,
                                              .type = "audio",
                                              .status = "queued",
                                              .preset = "",
                                              .profile_id = std::nullopt,
                                              .audio_track_id = std::nullopt}));
    job = j.id;
    return Ok();
  }));
  st = e.Run(job);
  ASSERT_FALSE(st);
  // This message lacks the "audio encode: " prefix of the first case, because the job stops before
  // there is anything to encode.
  EXPECT_EQ(st.error().message(), "audio job missing track id");
}

// A re-transcode records a new key while an audio-track job is encoding under
// the old one: the job makes the track again under the new key.
TEST(AudioJobs, TrackMadeWhileTheKeyChangesEndsUnderTheNewKey) {
  VOSTREL_TEST_DB(db);
  Env e;
  Env::Make(e, db);
  e.SetKey(kKey1);
  auto [t, j] = e.Track("a.m4a");
  // The first store under the prefix comes when a rendition made with kKey1 is ready to be saved,
  // so the key row changes between encoding and the end of the job.
  auto be = std::make_shared<Interleaved>(e.be, e.Prefix(t), [&] { e.SetKey(kKey2, kIV2); });
  // A worker of its own is needed, because e.w was built on the unwrapped storage and would never
  // run the step.
  worker::Worker w(e.st, be, nullptr, nullptr, transcode::CPUEncoder());
  ASSERT_OK(w.ProcessJob(bg(), {.entry_id = "1-0",
                                .job_id = j.String(),
                                .tenant_id = e.tenant.String(),
                                .asset_id = e.asset.String(),
                                .preset = "",
                                .deliveries = 0}));
  ASSERT_TRUE(be->fired());
  EXPECT_EQ(e.TrackStatus(t), "ready");
  EXPECT_NE(slurp(e.Dir(t) + "/audio.m3u8").find("IV=0x" + kIV2), std::string::npos);
  // The playlist alone is not enough: its IV could be new while the segment is still encrypted
  // with the old key.
  EXPECT_TRUE(decryptsUnder(slurp(e.Dir(t) + "/audio_000.ts"), kKey2, kIV2));
}

// An audio-track job finishes under the old key while a re-transcode redoes
// the ready tracks: the re-transcode redoes that track too before it records
// its key.
TEST(AudioJobs, ReTranscodeRedoesATrackFinishedMeanwhile) {
  VOSTREL_TEST_DB(db);
  Env e;
  Env::Make(e, db);
  e.SetKey(kKey1);
  auto [t1, j1] = e.Track("one.m4a");
  auto [t2, j2] = e.Track("two.m4a");
  ASSERT_OK(e.Run(j1));
  ASSERT_OK(e.Run(j2));        // its rendition is under the old key...
  e.SetStatus(t2, "pending");  // ...and its job has not committed yet
  Uuid job;
  ASSERT_OK(e.st.WithTenantTx(bg(), e.tenant, [&](store::Queries& q) -> Status {
    // Stands for a transcode already under way; FinishTranscode is expected to move this row to
    // completed.
    VOSTREL_ASSIGN(auto jr, q.CreateJob(bg(), {.tenant_id = e.tenant,
                                               .asset_id = e.asset,
                                               .type = "transcode",
                                               .status = "running",
                                               .preset = "default",
                                               .profile_id = std::nullopt,
                                               .audio_track_id = std::nullopt}));
    job = jr.id;
    return Ok();
  }));
  // The audio job commits while the re-transcode redoes the first track.
  auto be = std::make_shared<Interleaved>(e.be, e.Prefix(t1), [&, &t2 = t2] { e.SetStatus(t2, "ready"); });
  worker::Worker w(e.st, be, nullptr, nullptr, transcode::CPUEncoder());
  jobs::FinalizeInput fin;
  fin.tenant_id = e.tenant;
  fin.asset_id = e.asset;
  fin.job_id = job;
  fin.output_key = "t/" + e.tenant.String() + "/assets/" + e.asset.String() + "/hls";
  // The new key travels in the input while the database still holds kKey1, because it may be
  // recorded just after the tracks match it.
  fin.key_hex = kKey2;
  fin.iv_hex = kIV2;
  // At the start just t1 is ready. Saving its new rendition flips t2 to ready, so a list of tracks
  // read once at the beginning would miss t2; the ready tracks have to be looked up again before
  // the key is recorded.
  ASSERT_OK(w.FinishTranscode(bg(), fin));
  ASSERT_TRUE(be->fired());
  ASSERT_OK(e.st.WithTenantTx(bg(), e.tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto k, q.GetAssetKey(bg(), {.asset_id = e.asset, .tenant_id = e.tenant}));
    EXPECT_EQ(k.key_hex, kKey2);
    VOSTREL_ASSIGN(auto jr, q.GetJob(bg(), {.id = job, .tenant_id = e.tenant}));
    EXPECT_EQ(jr.status, "completed");
    return Ok();
  }));
  // t1 was ready from the start and t2 became ready midway, and both must end under the key that
  // the row now holds.
  for (const Uuid& t : {t1, t2}) {
    EXPECT_EQ(e.TrackStatus(t), "ready");
    EXPECT_TRUE(decryptsUnder(slurp(e.Dir(t) + "/audio_000.ts"), kKey2, kIV2)) << t.String();
  }
}

}  // namespace worker_audio_jobs_test
