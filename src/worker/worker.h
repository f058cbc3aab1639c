#pragma once
// Local-mode job processing: one claimed queue entry run end to end on the
// database, storage, the progress channel and the event emitter.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "events/events.h"
#include "jobs/jobs.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "storage/backend.h"
#include "store/store.h"
#include "transcode/audio.h"
#include "transcode/encoders.h"
#include "worker/compute.h"

namespace vostrel::worker {

// What the job loop needs of a job processor (tests give their own).
// ProcessJob's answer for an entry whose job no longer waits (canceled,
// finished, deleted, or taken by another entry): acknowledged, not run.
inline constexpr ErrorKind kJobNotWaiting{"worker: job is not waiting to run"};
// ProcessJob's answer for a job canceled or failed elsewhere (a takedown)
// while it ran: the work was stopped, its output removed, nothing recorded;
// the entry is acknowledged and the job keeps the state it was given.
inline constexpr ErrorKind kJobEnded{"worker: job ended while it ran"};

class JobProcessor {
 public:
  virtual ~JobProcessor() = default;
  virtual Status ProcessJob(const Context& ctx, const queue::Job& job) const = 0;
  // A failed attempt that will run again: the row shows "queued" with the
  // attempt's error; no event, no "failed" message. A job no longer running
  // keeps its state (logged). Fails when the row could not be written.
  virtual Status MarkRetrying(const Context& ctx, const queue::Job& job, const Error& err) const = 0;
  // The job has failed for good: "failed", job.failed, a "failed" message.
  // A job no longer under way keeps its state, and nothing is sent (logged).
  // Fails when the row could not be written (the event and message still go).
  virtual Status FailPermanently(const Context& ctx, const std::string& tenant, const std::string& job,
                                 const std::string& asset, const Error& err) const = 0;
};

struct WorkerOptions {
  std::string packager_bin;  // empty: ResolvePackagerBin()
  // How often a running job's row is read, so a cancel or a takedown stops
  // the work within about this long.
  std::chrono::milliseconds watch_every{1000};
};

class Worker : public JobProcessor {
 public:
  Worker(store::Store st, storage::BackendPtr backend, std::shared_ptr<progress::Publisher> progress,
         std::shared_ptr<events::Emitter> emitter, transcode::Encoder encoder, WorkerOptions opts = {});

  Status ProcessJob(const Context& ctx, const queue::Job& job) const override;
  Status MarkRetrying(const Context& ctx, const queue::Job& job, const Error& err) const override;
  Status FailPermanently(const Context& ctx, const std::string& tenant, const std::string& job,
                         const std::string& asset, const Error& err) const override;

  // Re-encodes the asset's ready extra audio tracks under a new content key,
  // so they stay playable beside video packaged with that key. A track that
  // cannot be redone is marked failed; only a cancelled context is an error.
  // Tracks already in done are skipped; each track redone (or marked failed)
  // is added to it.
  Status RedoAudioTracks(const Context& ctx, const Uuid& tenant, const Uuid& asset, const std::string& key_hex,
                         const std::string& iv_hex, std::set<Uuid>* done = nullptr) const;
  // Finalises a transcode whose output is under fin.KeyHex: ready audio
  // tracks are redone under that key first, also tracks an audio-track job
  // finishes meanwhile, so the key is recorded only once every ready track
  // was made under it.
  Status FinishTranscode(const Context& ctx, jobs::FinalizeInput fin) const;

 private:
  // The transcode run of a job marked running; ended() is called when a
  // progress write finds the job no longer running.
  Status RunTranscode(const Context& ctx, const queue::Job& qj, const Uuid& tenant, const Uuid& job, const Uuid& asset,
                      const std::function<void()>& ended) const;
  Status ProcessAudioJob(const Context& ctx, const std::optional<Uuid>& track, const Uuid& tenant, const Uuid& asset,
                         const Uuid& job) const;
  // Encodes one track file and stores it under t/<tenant>/assets/<asset>/audio/<track>/.
  Status EncodeAudioTrack(const Context& ctx, const std::string& local, const Uuid& tenant, const Uuid& asset,
                          const Uuid& track, const transcode::EncryptionOptions& enc) const;
  void SetAudioFailed(const Context& ctx, const Uuid& tenant, const Uuid& track, const Error& err) const;
  void emit(const Context& ctx, const char* type, const Uuid& tenant, const Uuid& job, const Uuid& asset) const;

  store::Store store_;
  storage::BackendPtr backend_;
  std::shared_ptr<progress::Publisher> progress_;
  std::shared_ptr<events::Emitter> emitter_;
  transcode::Encoder encoder_;
  WorkerOptions opts_;
};

// Deletes every object under the asset's hls/, dash/ and mp4/ prefixes;
// failures are ignored.
void PurgeAssetOutput(const Context& ctx, storage::Backend& be, const Uuid& tenant, const Uuid& asset);

// A UUID or the parser's complaint ("invalid UUID length: 3", ...).
Result<Uuid> ParseUUID(std::string_view s);

}  // namespace vostrel::worker
