#include "worker/worker.h"

#include <stdlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "db/pool.h"
#include "jobs/assetkey.h"
#include "jobs/jobs.h"
#include "logging/logging.h"
#include "probe/probe.h"
#include "storage/keys.h"
#include "transcode/ffmpeg.h"
#include "usage/stored.h"
#include "wire/json.h"

namespace vostrel::worker {
namespace fs = std::filesystem;

Result<Uuid> ParseUUID(std::string_view s) {
  if (auto u = Uuid::Parse(s)) return *u;
  if (s.size() != 36 && s.size() != 32 && s.size() != 38 && s.size() != 45)
    return Fail("invalid UUID length: " + std::to_string(s.size()));
  return Fail("invalid UUID format");
}

void PurgeAssetOutput(const Context& ctx, storage::Backend& be, const Uuid& tenant, const Uuid& asset) {
  for (const char* dir : {"hls/", "dash/", "mp4/"}) {
    auto keys = be.List(ctx, storage::AssetKey(tenant, asset, dir));
    if (!keys) continue;
    for (auto& k : *keys) (void)be.Delete(ctx, k);  // a leftover is overwritten by the next output
  }
}

Worker::Worker(store::Store st, storage::BackendPtr backend, std::shared_ptr<progress::Publisher> progress,
               std::shared_ptr<events::Emitter> emitter, transcode::Encoder encoder, WorkerOptions opts)
    : store_(std::move(st)),
      backend_(std::move(backend)),
      progress_(std::move(progress)),
      emitter_(std::move(emitter)),
      encoder_(std::move(encoder)),
      opts_(std::move(opts)) {}

void Worker::emit(const Context& ctx, const char* type, const Uuid& tenant, const Uuid& job, const Uuid& asset) const {
  if (!emitter_) return;
  // best effort: a lost event must not fail a job
  (void)emitter_->Emit(ctx, tenant, type, wire::Json::Map({{"job_id", job.String()}, {"asset_id", asset.String()}}));
}

namespace {
// Reads a running job's row every period (and at once when asked) and
// cancels the run when the row no longer says "running": a cancel, or a
// takedown's failure, reaches the work within about one period. A row that
// cannot be read is read again; only a state the row shows stops the run.
class EndWatch {
 public:
  EndWatch(const Context& ctx, const store::Store& st, const Uuid& tenant, const Uuid& job,
           std::chrono::milliseconds every, Context::CancelFunc stop) {
    th_ = std::thread([=, this, &st, stop = std::move(stop)] {
      std::unique_lock lk(mu_);
      for (;;) {
        cv_.wait_for(lk, every, [this] { return done_ || now_; });
        if (done_) return;
        now_ = false;
        lk.unlock();
        std::string state;
        auto read = st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
          VOSTREL_ASSIGN(auto row, q.GetJob(ctx, {.id = job, .tenant_id = tenant}));
          // "completed" is this run's own commit, seen before the run returns:
          // stopping then would cut its last steps (the job.completed event).
          if (row.status != "running" && row.status != "completed")
            state = row.status + (row.error.empty() ? "" : ": " + row.error);
          return Ok();
        });
        if (read && !state.empty()) {
          stop();
          lk.lock();
          ended_ = state;
          return;
        }
        if (!read && read.error().is(db::kNoRows)) {
          stop();
          lk.lock();
          ended_ = "deleted";
          return;
        }
        lk.lock();
      }
    });
  }
  ~EndWatch() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }
  // A progress write found the job ended: look now.
  void CheckNow() {
    {
      std::lock_guard lk(mu_);
      now_ = true;
    }
    cv_.notify_all();
  }
  // The state that ended the run ("canceled", "failed: ..."); empty while it runs.
  std::string Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;  // guards done_, now_, ended_
  std::condition_variable cv_;
  bool done_ = false, now_ = false;
  std::string ended_;
  std::thread th_;
};

// The job's state as its row says, for the log of a run that ended.
std::string JobState(const Context& ctx, const store::Store& st, const Uuid& tenant, const Uuid& job) {
  std::string state = "unknown";
  auto read = st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.GetJob(ctx, {.id = job, .tenant_id = tenant}));
    state = row.status + (row.error.empty() ? "" : ": " + row.error);
    return Ok();
  });
  if (!read && read.error().is(db::kNoRows)) state = "deleted";
  return state;
}
}  // namespace

Status Worker::ProcessJob(const Context& ctx, const queue::Job& qj) const {
  auto job = ParseUUID(qj.job_id);
  if (!job) return Wrap(job.error(), "worker: bad job id");
  auto tenant = ParseUUID(qj.tenant_id);
  if (!tenant) return Wrap(tenant.error(), "worker: bad tenant id");
  auto asset = ParseUUID(qj.asset_id);
  if (!asset) return Wrap(asset.error(), "worker: bad asset id");

  store::Job row;
  auto read = store_.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.GetJob(ctx, {.id = *job, .tenant_id = *tenant}));
    return Ok();
  });
  // The claim step: only a job that still waits is run. A fresh entry of a
  // canceled or finished job (or a second entry of a job already taken)
  // changes nothing and is dropped before any output is touched; a
  // reclaimed entry may take over a job left "running" by a stalled worker.
  VOSTREL_TRY(store_.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(int64_t n, q.StartJob(ctx, {.id = *job, .tenant_id = *tenant, .reclaimed = qj.deliveries > 0}));
    if (n == 0) return Fail(Error(kJobNotWaiting.name, &kJobNotWaiting));
    return Ok();
  }));
  const bool audio = read && row.type == "audio";
  Status st = Ok();
  std::string ended;
  {
    // From here the job runs until its row says otherwise.
    auto [jctx, stop] = ctx.WithCancel();
    EndWatch watch(ctx, store_, *tenant, *job, opts_.watch_every, stop);
    st = audio ? ProcessAudioJob(jctx, row.audio_track_id, *tenant, *asset, *job)
               : RunTranscode(jctx, qj, *tenant, *job, *asset, [&watch] { watch.CheckNow(); });
    ended = watch.Ended();
    stop();
  }
  // A run that recorded its output is done, whatever the row says since.
  if (st) ended.clear();
  if (ended.empty() && !st && st.error().is(jobs::kJobNotRunning)) ended = JobState(ctx, store_, *tenant, *job);
  // A finished run measured its output before recording it; what a failed
  // or purged one leaves is measured here.
  auto measure = [&] { usage::NoteStored(&store_, backend_.get(), *tenant, usage::kStoredAsset, *asset); };
  if (ended.empty()) {
    if (!st) measure();
    return st;
  }
  // The earlier output went at the start of the run; what is there now is
  // this run's, unrecorded.
  if (!audio) PurgeAssetOutput(ctx, *backend_, *tenant, *asset);
  measure();
  return Fail(Error(std::string(kJobEnded.name) + " (" + ended + ")", &kJobEnded));
}

Status Worker::RunTranscode(const Context& ctx, const queue::Job& qj, const Uuid& tenant, const Uuid& job,
                            const Uuid& asset, const std::function<void()>& ended) const {
  PurgeAssetOutput(ctx, *backend_, tenant, asset);
  store::GetAssetRow arow;
  VOSTREL_TRY(store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(arow, q.GetAsset(ctx, {.id = asset, .tenant_id = tenant}));
    return Ok();
  }));
  emit(ctx, "job.running", tenant, job, asset);

  auto rl = jobs::ResolveLadder(ctx, store_, qj.preset, tenant, job, arow);
  if (!rl) return Fail(Error(rl.error()).set_kind(&kRefused));
  auto encoders = JobEncoders(ctx, rl->ladder, encoder_.kind, encoder_.device);
  VOSTREL_ASSIGN(auto keyiv, jobs::NewAESKeyIV());
  auto [key_hex, iv_hex] = keyiv;

  ComputeInput in;
  in.encoder = encoder_;
  in.source_key = arow.source_key;
  in.output_key = storage::AssetKey(tenant, asset, "hls");  // the asset's prefix is the output's folder
  in.ladder = rl->ladder;
  in.duration_secs = rl->duration_secs;
  in.per_title = rl->per_title;
  in.encoders = encoders;
  in.key_hex = key_hex;
  in.packager_bin = opts_.packager_bin;
  in.on_progress = [&, t = tenant, j = job](int pct) {
    // Progress is advisory: the next tick writes again. A job that took no
    // progress has ended (canceled, taken down): its watch looks at once.
    int64_t n = 1;
    auto st = store_.WithTenantTx(ctx, t, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(n, q.SetJobProgress(ctx, {.id = j, .progress = pct, .tenant_id = t}));
      return Ok();
    });
    if (st && n == 0) ended();
    if (progress_) progress_->Publish(ctx, qj.job_id, pct);
  };
  in.rendition_downloads = jobs::TenantHasRenditionDownloads(ctx, &store_, tenant);
  auto res = Compute(ctx, *backend_, in);
  if (!res) {
    if (res.error().is(kSourceRefused)) {
      // The asset cannot be transcoded: it says so, as an upload refused at
      // ingest does.
      auto marked = store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) {
        return q.SetStreamVideoStatus(ctx, {.asset_id = asset, .status = "failed", .error = res.error().message()});
      });
      if (!marked)
        logging::Default().Warn("refused source: asset status not recorded",
                                {{"asset", asset}, {"err", marked.error()}});
    }
    return Fail(res.error());
  }

  jobs::FinalizeInput fin;
  fin.tenant_id = tenant;
  fin.asset_id = asset;
  fin.job_id = job;
  fin.output_key = in.output_key;
  fin.key_hex = key_hex;
  fin.iv_hex = iv_hex;
  fin.duration_secs = res->duration_secs > 0 ? res->duration_secs : rl->duration_secs;
  if (res->width > 0) fin.width = res->width;
  if (res->height > 0) fin.height = res->height;
  fin.video_codec = res->video_codec;
  fin.audio_codec = res->audio_codec;
  fin.poster_key = res->poster_key;
  fin.sprite_key = res->sprite_key;
  fin.vtt_key = res->vtt_key;
  fin.m_p4_key = res->m_p4_key;
  fin.renditions = res->renditions;
  VOSTREL_TRY(FinishTranscode(ctx, std::move(fin)));

  emit(ctx, "job.completed", tenant, job, asset);
  if (progress_) progress_->PublishStatus(ctx, qj.job_id, 100, "completed");
  return Ok();
}

Status Worker::MarkRetrying(const Context& ctx, const queue::Job& qj, const Error& err) const {
  auto tenant = Uuid::Parse(qj.tenant_id);
  auto job = Uuid::Parse(qj.job_id);
  if (!tenant || !job) return Ok();  // no row can belong to the entry
  int64_t n = 0;
  VOSTREL_TRY(store_.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(n, q.RequeueRunningJob(ctx, {.id = *job, .error = err.message(), .tenant_id = *tenant}));
    return Ok();
  }));
  if (n == 0)
    logging::Default().Info("job no longer running; its state is kept, not set to retry",
                            {{"job", *job}, {"state", JobState(ctx, store_, *tenant, *job)}});
  return Ok();
}

Status Worker::FailPermanently(const Context& ctx, const std::string& tenant_s, const std::string& job_s,
                               const std::string& asset_s, const Error& err) const {
  auto tenant = Uuid::Parse(tenant_s);
  if (!tenant) return Ok();  // no row can belong to the entry
  auto job = Uuid::Parse(job_s);
  if (!job) return Ok();
  Uuid asset = Uuid::Parse(asset_s).value_or(Uuid{});
  int64_t n = 1;
  auto st = store_.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(n, q.FailJob(ctx, {.id = *job, .error = err.message(), .tenant_id = *tenant}));
    return Ok();
  });
  if (st && n == 0) {
    logging::Default().Info("job no longer under way; its state is kept, not failed",
                            {{"job", *job}, {"state", JobState(ctx, store_, *tenant, *job)}});
    return Ok();
  }
  emit(ctx, "job.failed", *tenant, *job, asset);
  if (progress_) progress_->PublishStatus(ctx, job->String(), 0, "failed");
  return st;
}

void Worker::SetAudioFailed(const Context& ctx, const Uuid& tenant, const Uuid& track, const Error& err) const {
  // the caller returns the error, which the runner logs
  (void)store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) {
    return q.SetUploadedAudioTrackStatus(
        ctx, {.id = track, .tenant_id = tenant, .status = "failed", .error = err.message()});
  });
}

namespace {
constexpr ErrorKind kTracksBehind{"worker: an audio track was made under another key"};
constexpr ErrorKind kKeyChanged{"worker: the asset's key changed"};

// The asset's current key; none when it has no key row.
Result<transcode::EncryptionOptions> AssetKey(const Context& ctx, const store::Queries& q, const Uuid& tenant,
                                              const Uuid& asset) {
  auto k = q.GetAssetKey(ctx, {.asset_id = asset, .tenant_id = tenant});
  if (!k) {
    if (k.error().is(db::kNoRows)) return transcode::EncryptionOptions{};
    return Fail(k.error());
  }
  return transcode::EncryptionOptions{k->key_hex, k->iv_hex, "enc.key"};
}

struct WorkTempDir {
  std::string path;
  ~WorkTempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// Tenant uploads that are playlists or file lists would make ffmpeg read
// other files; only a self-contained, readable file is encoded.
Status CheckSource(const Context& ctx, const std::string& path) {
  auto pr = probe::Probe(ctx, path);
  if (!pr) return Wrap(pr.error(), "audio: source probe");
  return transcode::CheckSourceFormat(pr->format_name);
}
}  // namespace

Status Worker::EncodeAudioTrack(const Context& ctx, const std::string& local, const Uuid& tenant, const Uuid& asset,
                                const Uuid& track, const transcode::EncryptionOptions& enc) const {
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "vostrel-audio-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  WorkTempDir dir{tmpl};
  if (auto st = CheckSource(ctx, local); !st) return Wrap(st.error(), "audio encode");
  auto r = transcode::RunAudioRendition(ctx, local, dir.path, enc);
  if (!r) return Wrap(r.error(), "audio encode");
  std::string prefix = storage::AssetKey(tenant, asset, "audio/" + track.String());
  auto names = transcode::ListOutputs(dir.path);
  if (!names) return Fail(names.error());
  std::set<std::string> stored;
  for (auto& n : *names) {
    std::string key = prefix + "/" + n;
    auto st = PutFile(ctx, *backend_, key, dir.path + "/" + n);
    if (!st) {
      if (st.error().message().starts_with("open ")) continue;  // vanished: skipped
      return Fail(st.error());
    }
    stored.insert(key);
  }
  // Segments of an earlier, longer rendition would be left behind.
  if (auto old = backend_->List(ctx, prefix + "/"))
    for (auto& k : *old)
      if (!stored.count(k)) (void)backend_->Delete(ctx, k);  // a leftover segment is unreferenced
  return Ok();
}

Status Worker::ProcessAudioJob(const Context& ctx, const std::optional<Uuid>& track, const Uuid& tenant,
                               const Uuid& asset, const Uuid& job) const {
  if (!track) return Fail("audio job missing track id");
  store::UploadedAudioTrack t;
  auto read = store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(t, q.GetUploadedAudioTrack(ctx, {.id = *track, .tenant_id = tenant}));
    return Ok();
  });
  if (!read) return Wrap(read.error(), "load audio track");
  auto src = DownloadTo(ctx, *backend_, t.source_key);
  if (!src) {
    SetAudioFailed(ctx, tenant, *track, src.error());
    return Wrap(src.error(), "download audio");
  }
  // An asset without a key is unencrypted; one whose key cannot be read
  // must not get a track encoded in the clear.
  transcode::EncryptionOptions enc;
  auto keyed = store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(enc, AssetKey(ctx, q, tenant, asset));
    return Ok();
  });
  if (!keyed) {
    SetAudioFailed(ctx, tenant, *track, keyed.error());
    return Wrap(keyed.error(), "read asset key");
  }
  std::string prefix = storage::AssetKey(tenant, asset, "audio/" + track->String());
  for (int round = 1;; ++round) {
    if (auto st = EncodeAudioTrack(ctx, src->path(), tenant, asset, *track, enc); !st) {
      SetAudioFailed(ctx, tenant, *track, st.error());
      return st;
    }
    usage::NoteStored(&store_, backend_.get(), tenant, usage::kStoredAsset, asset);
    // A re-transcode may have recorded a new key while this track was made:
    // the track turns ready only under the key the asset has now.
    auto st = store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
      VOSTREL_TRY(q.LockForTx(ctx, jobs::AssetKeyLock(asset)));
      VOSTREL_ASSIGN(auto now, AssetKey(ctx, q, tenant, asset));
      if (now.key_hex != enc.key_hex || now.iv_hex != enc.iv_hex) {
        enc = now;
        return Fail(Error(kKeyChanged.name, &kKeyChanged));
      }
      VOSTREL_TRY(
          q.SetUploadedAudioTrackStatus(ctx, {.id = *track, .tenant_id = tenant, .status = "ready", .error = ""}));
      VOSTREL_ASSIGN(int64_t done, q.CompleteJob(ctx, {.id = job, .output_key = prefix, .tenant_id = tenant}));
      if (done == 0) return Fail(Error(jobs::kJobNotRunning.name, &jobs::kJobNotRunning));
      return Ok();
    });
    if (!st && st.error().is(kKeyChanged) && round < 3) continue;
    if (!st && st.error().is(kKeyChanged)) {
      Error e("audio encode: the asset's key kept changing");
      SetAudioFailed(ctx, tenant, *track, e);
      return Fail(e);
    }
    return st;
  }
}

Status Worker::FinishTranscode(const Context& ctx, jobs::FinalizeInput fin) const {
  constexpr int kRounds = 4;
  std::set<Uuid> done;
  for (int round = 1;; ++round) {
    // The extra audio tracks were encrypted under the asset's previous key.
    VOSTREL_TRY(RedoAudioTracks(ctx, fin.tenant_id, fin.asset_id, fin.key_hex, fin.iv_hex, &done));
    const bool last = round == kRounds;
    fin.before = [&](store::Queries& q) -> Status {
      VOSTREL_TRY(q.LockForTx(ctx, jobs::AssetKeyLock(fin.asset_id)));
      VOSTREL_ASSIGN(auto ready, q.ListReadyUploadedAudioTracks(ctx, fin.tenant_id, fin.asset_id));
      for (auto& t : ready) {
        if (done.count(t.id)) continue;
        // An audio-track job finished it under the previous key meanwhile.
        if (!last) return Fail(Error(kTracksBehind.name, &kTracksBehind));
        VOSTREL_TRY(
            q.SetUploadedAudioTrackStatus(ctx, {.id = t.id,
                                                .tenant_id = fin.tenant_id,
                                                .status = "failed",
                                                .error = "re-encrypt: the track was finished under the previous key"}));
      }
      return Ok();
    };
    // Every output is stored: measured before the job reads as completed.
    usage::NoteStored(&store_, backend_.get(), fin.tenant_id, usage::kStoredAsset, fin.asset_id);
    auto st = jobs::FinalizeJob(ctx, store_, fin);
    if (!st && st.error().is(kTracksBehind)) continue;
    return st;
  }
}

Status Worker::RedoAudioTracks(const Context& ctx, const Uuid& tenant, const Uuid& asset, const std::string& key_hex,
                               const std::string& iv_hex, std::set<Uuid>* done) const {
  std::vector<store::UploadedAudioTrack> tracks;
  auto listed = store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(tracks, q.ListReadyUploadedAudioTracks(ctx, tenant, asset));
    return Ok();
  });
  auto log = logging::Default();
  if (!listed) {
    log.Warn("audio tracks not listed; left as they are", {{"asset", asset}, {"err", listed.error()}});
    return Ok();
  }
  for (auto& t : tracks) {
    if (done && done->count(t.id)) continue;
    auto src = DownloadTo(ctx, *backend_, t.source_key);
    Status st = src ? EncodeAudioTrack(ctx, src->path(), tenant, asset, t.id, {key_hex, iv_hex, "enc.key"})
                    : Status(Fail(src.error().wrap("download audio")));
    if (ctx.Done()) return Fail(ctx.ErrOr().wrap("audio tracks"));
    if (!st) {
      // Served under the new key it would not decrypt: off until uploaded again.
      log.Warn("audio track not re-encrypted; marked failed", {{"track", t.id}, {"err", st.error()}});
      SetAudioFailed(ctx, tenant, t.id, st.error().wrap("re-encrypt"));
    }
    if (done) done->insert(t.id);
  }
  return Ok();
}

}  // namespace vostrel::worker
