// Worker broker: a remote worker (no database, Redis or storage credentials)
// claims a job of the job stream through the API, transcodes it against a
// scoped storage grant, and reports back; the API finalises the job.
//
// Leases are held in memory and written through to broker_leases, so an API
// restarted while a job runs still takes the claiming node's reports.
#include <cmath>

#include "audit/audit.h"
#include "events/events.h"
#include "api/leases.h"
#include "api/misc_common.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "readtoken/readtoken.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "transcode/ladder.h"
#include "worker/jobs.h"
#include "worker/media.h"

namespace vostrel::api {

namespace {
// The caps are in bytes and grow with what each report carries: one number, an error text, or a
// list of renditions with their keys.
constexpr int64_t kProgressCap = 4096;
constexpr int64_t kFailCap = 16384;
constexpr int64_t kCompleteCap = 262144;
// How long a claim request is held open waiting for a job before it is answered with 204.
constexpr auto kClaimWait = std::chrono::seconds(2);
// reapBrokerLeasesOnce writes this period into the job's error as the literal "15m0s", so the two
// have to be changed together. With a pass every 60 seconds, a silent worker is noticed about 15
// to 16 minutes after its last activity.
constexpr auto kLeaseIdle = std::chrono::minutes(15);
constexpr auto kReapEvery = std::chrono::seconds(60);
// Counted from the moment of minting. Progress reports extend the lease but do not mint a new
// storage grant.
constexpr auto kGrantTTL = std::chrono::hours(2);
// Ends up in the job's error text after "storage token unavailable: " when a claim cannot get a
// grant.
constexpr const char* kNoNode = "no storage node with public_url + read_token_key configured for scoped worker writes";

struct ProgressBody {
  int64_t percent = 0;
  VOSTREL_FIELDS(percent)
};
// entry_id has to repeat the value from the claim answer. An empty error is replaced by a general
// text before it is stored.
struct FailBody {
  std::string entry_id;
  std::string error;
  VOSTREL_FIELDS(entry_id, error)
};
struct RenditionSizeBody {
  std::string name;
  int64_t height = 0;
  int64_t bytes = 0;
  std::string codec;
  std::string mp4_file;
  VOSTREL_FIELDS(name, height, bytes, codec, mp4_file)
};
// Sent once the output is in storage. The four output keys may be empty, meaning that the worker
// made no such file, and an absent width or height stays absent on its way to FinalizeInput.
struct CompleteBody {
  std::string entry_id;
  std::vector<RenditionSizeBody> renditions;
  std::string poster_key, sprite_key, vtt_key, mp4_key;
  wire::Json total_bytes;  // accepted, not used
  double duration_secs = 0;
  std::optional<int32_t> width, height;
  std::string video_codec, audio_codec;
  VOSTREL_FIELDS(entry_id, renditions, poster_key, sprite_key, vtt_key, mp4_key, total_bytes, duration_secs, width,
                 height, video_codec, audio_codec)
};

// The trailing slash is part of the contract: keyOfAsset compares against it, and callers append
// names such as "hls" directly.
std::string assetPrefix(const Uuid& tenant, const Uuid& asset) {
  return "t/" + tenant.String() + "/assets/" + asset.String() + "/";
}

// A reported output key names an object of this asset: below its prefix,
// with no "." or ".." segment that could step out of it.
bool keyOfAsset(const std::string& key, const std::string& prefix) {
  // Empty stands for an output that was not made and is accepted.
  if (key.empty()) return true;
  // The prefix by itself names no object, so a key has to be longer than it.
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return false;
  size_t i = 0;
  // Walks the segments between slashes. A key ending in "hls/../x" fails at the ".." segment
  // although it starts with the right prefix, while a name such as "a..b" passes because whole
  // segments are compared.
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    std::string_view seg(key.data() + i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  // A backslash is refused as well, because some systems read it as a path separator, which the
  // split on "/" would not notice.
  return key.find('\\') == std::string::npos;
}

// Fills the row by position, so the order has to follow the fields of store::BrokerLease.
// LoadBrokerLeases does the reverse.
store::BrokerLease leaseRow(const BrokerLease& l) {
  return {l.jobID, l.entryID, l.nodeID, l.tenantID, l.assetID, l.keyHex, l.ivHex, l.created};
}
}  // namespace

void Server::mount_broker() {
  // Without JWT support none of the broker routes exist. Each handler is wrapped in
  // workerAuthMiddleware and still checks workerNode itself before doing anything.
  if (!deps_.JWT) return;
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return workerAuthMiddleware([this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); });
  };
  handle("POST /v1/broker/claim", h(&Server::claimBrokerJobHandler));
  handle("POST /v1/broker/jobs/{id}/progress", h(&Server::brokerProgressHandler));
  handle("POST /v1/broker/jobs/{id}/complete", h(&Server::brokerCompleteHandler));
  handle("POST /v1/broker/jobs/{id}/fail", h(&Server::brokerFailHandler));
}

// ---- shared steps ----

void Server::emitBroker(const Context& ctx, const char* type, const Uuid& tenant, const Uuid& job,
                        const Uuid& asset) const {
  // Events are optional and their result is dropped, so a failed emit does not change the outcome
  // of a job.
  if (!deps_.Events) return;
  (void)deps_.Events->Emit(ctx, tenant, type,
                           wire::Json::Map({{"job_id", job.String()}, {"asset_id", asset.String()}}));
}

// The actor is a worker node rather than a user, so the user id is left empty and the node goes
// into the metadata.
void Server::auditBroker(Request& r, const std::string& action, const std::string& target,
                         const store::WorkerNode& node, const Uuid& tenant) const {
  if (!deps_.Audit) return;
  deps_.Audit->Log(r.Context(), action, target, clientIP(r), tenant, Uuid{},
                   wire::Json::Map({{"node", node.label}, {"node_id", node.id.String()}}));
}

// Ends a job that failed during the claim, before a lease exists. It marks the job failed,
// acknowledges the entry so the stream does not deliver it again, and tells listeners. The steps
// are best effort and no result is reported to the caller, which answers 204 as if there were no
// work.
void Server::brokerFailNoLease(const Context& ctx, const std::string& entry, const std::string& reason,
                               const Uuid& tenant, const Uuid& job, const Uuid& asset) const {
  (void)deps_.Store->WithTenantTx(ctx, tenant, [&](store::Queries& q) {
    return q.SetJobStatus(ctx, {.id = job, .status = "failed", .error = reason, .tenant_id = tenant});
  });
  if (deps_.Queue) (void)deps_.Queue->Ack(ctx, entry);
  emitBroker(ctx, "job.failed", tenant, job, asset);
  if (deps_.ProgressPublisher) deps_.ProgressPublisher->PublishStatus(ctx, job.String(), 0, "failed");
}

// ---- storage grants ----

Result<std::pair<std::string, std::string>> Server::mintNodeScopedStorageTokenTTL(
    const std::string& prefix, const std::string& ops, std::chrono::seconds ttl,
    const store::StorageNode& node) const {
  // A grant is an address plus a token made with that node's key, so a node lacking either cannot
  // give one.
  if (node.public_url.empty() || node.read_token_key.empty()) return Fail(kNoNode);
  // The expiry is cut to whole microseconds, the precision of the time point passed to MintScope.
  auto exp = std::chrono::time_point_cast<std::chrono::microseconds>(Now() + ttl);
  VOSTREL_ASSIGN(auto tok, readtoken::MintScope(node.read_token_key, prefix, ops, exp));
  return std::pair<std::string, std::string>{node.public_url, tok};
}

Result<std::pair<std::string, std::string>> Server::mintNodeScopedStorageToken(
    const std::string& prefix, const std::string& ops, const store::StorageNode& node) const {
  return mintNodeScopedStorageTokenTTL(prefix, ops, kGrantTTL, node);
}

Result<std::pair<std::string, std::string>> Server::mintScopedStorageToken(const Context& ctx,
                                                                           const std::string& prefix,
                                                                           const std::string& ops,
                                                                           const store::GetAssetRow& asset) const {
  if (!deps_.Store) return Fail(kNoNode);
  // The grant is for the node the asset's objects are routed to and no
  // other: its recorded node, else the primary storage, whose record is the
  // parent node. Another node would hold none of the asset's objects.
  Result<store::StorageNode> node = asset.storage_node_id
                                          ? deps_.Store->Queries.GetStorageNode(ctx, *asset.storage_node_id)
                                          : deps_.Store->Queries.GetStorageNodeByLabel(
                                                ctx, std::string(storagerouter::kParentLabel));
  if (!node) {
    // A missing node record is a matter of configuration and gets the fixed text; other store
    // errors keep their cause.
    if (node.error().is(db::kNoRows)) return Fail(kNoNode);
    return Wrap(node.error(), "storage node of the asset");
  }
  return mintNodeScopedStorageToken(prefix, ops, *node);
}

// The grant covers the whole asset prefix it is given, so one token serves for all the output of
// the job.
Result<std::pair<std::string, std::string>> Server::mintJobStorageToken(const Context& ctx, const std::string& prefix,
                                                                        const store::GetAssetRow& asset) const {
  return mintScopedStorageToken(ctx, prefix, "rwd", asset);
}

// ---- claim ----

void Server::claimBrokerJobHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  if (!deps_.Queue) return writeError(w, 503, "queue unavailable");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  // The consumer name is built from the node id. brokerProgressHandler has to build the same name,
  // or KeepClaim would not refer to this claim.
  auto got = deps_.Queue->Claim(ctx, "broker-" + node->id.String(), kClaimWait);
  if (!got) return writeError(w, 503, "claim failed");
  // The outer result tells whether the queue call worked, the inner one whether a job came within
  // the wait. No job is a normal 204 and the worker asks again.
  if (!*got) return w.WriteHeader(204);
  const queue::Job e = **got;
  // For entries that can never be run: acknowledging removes them from the pending ones, and the
  // worker sees the same 204 as for an empty queue.
  auto drop = [&] {
    (void)deps_.Queue->Ack(ctx, e.EntryID);
    w.WriteHeader(204);
  };

  auto job = Uuid::Parse(e.JobID);
  auto tenant = Uuid::Parse(e.TenantID);
  auto asset = Uuid::Parse(e.AssetID);
  // Ids that do not parse will not do so on a later delivery either, so the entry is dropped.
  if (!job || !tenant || !asset) return drop();

  store::Job row;
  auto read = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.GetJob(ctx, {.id = *job, .tenant_id = *tenant}));
    return Ok();
  });
  if (!read) {
    logger_.Warn("broker claim: job not found; acking", {{"job", *job}, {"err", read.error()}});
    return drop();
  }
  if (row.type == "audio") {
    // Audio jobs need the database; the entry stays pending for a local worker.
    logger_.Info("broker claim: leaving audio job for a local worker", {{"job", *job}});
    return w.WriteHeader(204);
  }
  store::GetAssetRow arow;
  read = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(arow, q.GetAsset(ctx, {.id = *asset, .tenant_id = *tenant}));
    return Ok();
  });
  if (!read) {
    logger_.Warn("broker claim: asset not found; acking", {{"job", *job}, {"err", read.error()}});
    return drop();
  }
  // The ladder and the key are prepared before StartJob, so a job that cannot be set up goes to
  // failed without having been announced as running.
  auto ladder = worker::ResolveLadder(ctx, *deps_.Store, e.Preset, *tenant, *job, arow);
  if (!ladder) {
    brokerFailNoLease(ctx, e.EntryID, ladder.error().message(), *tenant, *job, *asset);
    return w.WriteHeader(204);
  }
  auto keyiv = worker::NewAESKeyIV();
  if (!keyiv) {
    brokerFailNoLease(ctx, e.EntryID, keyiv.error().message(), *tenant, *job, *asset);
    return w.WriteHeader(204);
  }

  // Only a job that still waits is handed out (a canceled or finished one
  // keeps its state and its entry is dropped). The asset's key is not
  // touched here: the new key is stored when the new output is finalised,
  // so the current output stays playable meanwhile, and for good when the
  // job fails.
  int64_t started = 0;
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Returns the number of rows changed. Zero means the job was no longer waiting, for instance
    // because it was canceled after the row above was read.
    VOSTREL_ASSIGN(started, q.StartJob(ctx, {.id = *job, .tenant_id = *tenant, .reclaimed = false}));
    return Ok();
  });
  if (!st) {
    logger_.Error("broker claim: running/key tx failed", {{"job", *job}, {"err", st.error()}});
    // The entry is not acknowledged here, so the job is not lost when the store is down for a
    // moment.
    return writeError(w, 503, "claim setup failed");
  }
  if (started == 0) {
    logger_.Info("broker claim: job is not waiting; acking", {{"job", *job}, {"status", row.status}});
    return drop();
  }
  emitBroker(ctx, "job.running", *tenant, *job, *asset);

  const std::string prefix = assetPrefix(*tenant, *asset);
  // The job is already marked running at this point, so a failed mint has to mark it failed;
  // returning alone would leave it running with no worker and no lease for the reaper to find.
  auto grant = mintJobStorageToken(ctx, prefix, arow);
  if (!grant) {
    logger_.Error("broker claim: storage token mint failed", {{"job", *job}, {"err", grant.error()}});
    brokerFailNoLease(ctx, e.EntryID, "storage token unavailable: " + grant.error().message(), *tenant, *job, *asset);
    return w.WriteHeader(204);
  }

  // The lease ties job, entry and node together and keeps the new key until completion. It is set
  // up before the answer is written, so the worker's first report finds it.
  BrokerLease lease{*job, e.EntryID, node->id, *tenant, *asset, keyiv->first, keyiv->second, Now()};
  leases.put(lease);
  // The in-memory lease is enough for this process, so a failed write is only logged.
  if (auto p = deps_.Store->Queries.PutBrokerLease(ctx, leaseRow(lease)); !p)
    logger_.Warn("broker claim: lease not persisted (lost on restart)", {{"job", *job}, {"err", p.error()}});
  auditBroker(r, "job.claimed", job->String(), *node, *tenant);
  bool downloads = worker::TenantHasRenditionDownloads(ctx, deps_.Store, *tenant);

  // If the text does not parse, the worker gets an empty rendition list instead of a missing
  // field.
  auto rungs = wire::Parse(transcode::RenditionsJSON(ladder->Ladder.Renditions));
  // Holds what a worker without database access needs: where to read and write, the grant for it,
  // the key to encrypt under and the ladder. The worker has to send entry_id back when it reports
  // completion or failure.
  auto answer = wire::Json::Object({{"job_id", job->String()},
                                    {"entry_id", e.EntryID},
                                    {"tenant_id", tenant->String()},
                                    {"asset_id", asset->String()},
                                    {"source_key", arow.source_key},
                                    {"output_prefix", prefix + "hls"},
                                    {"duration_secs", ladder->DurationSecs},
                                    {"pertitle", ladder->PerTitle},
                                    {"key_hex", keyiv->first},
                                    {"iv_hex", keyiv->second},
                                    {"ladder", wire::Json::Object({{"renditions", rungs ? *rungs : wire::Json::Array()}})},
                                    {"rendition_downloads", downloads},
                                    {"storage_url", grant->first},
                                    {"storage_token", grant->second}});
  misc::answer(w, 200, answer);
}

// ---- progress, completion, failure ----

void Server::brokerProgressHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  auto job = misc::pathUUID(r, "id");
  if (!job) return writeError(w, 400, "invalid job id");
  // Looks without removing, as the job goes on. The lease is found by job and node together, so
  // one node cannot report on a job leased to another.
  auto lease = leases.peek(*job, node->id);
  if (!lease) return writeError(w, 403, "no lease for this job");
  ProgressBody in;
  if (!misc::readBody(r, kProgressCap, in)) return writeError(w, 400, "invalid body");
  // Keeps the stored value in range whatever was sent: 250 becomes 100 and -5 becomes 0. Clamping
  // is done in 64 bits, before the narrowing cast.
  int pct = static_cast<int>(std::clamp<int64_t>(in.percent, 0, 100));
  const Context& ctx = r.Context();
  Time now = Now();
  // The stored row is updated only when touch returns true, so the memory lease decides when a
  // write is due.
  if (leases.touch(now, *job, node->id) && deps_.Store)
    (void)deps_.Store->Queries.TouchBrokerLease(ctx, {.job_id = *job, .node_id = node->id, .active_at = now});
  // A long job must not look abandoned to the local workers' reclaim.
  if (deps_.Queue) (void)deps_.Queue->KeepClaim(ctx, "broker-" + node->id.String(), lease->entryID);
  // Storing the percentage is best effort; a lost update is made good by the next report.
  if (deps_.Store)
    (void)deps_.Store->WithTenantTx(ctx, lease->tenantID, [&](store::Queries& q) {
      return q.SetJobProgress(ctx, {.id = *job, .progress = pct, .tenant_id = lease->tenantID});
    });
  if (deps_.ProgressPublisher) deps_.ProgressPublisher->Publish(ctx, job->String(), pct);
  misc::answer(w, 200, wire::Json::Object({{"status", "ok"}}));
}

void Server::brokerCompleteHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  auto job = misc::pathUUID(r, "id");
  if (!job) return writeError(w, 400, "invalid job id");
  CompleteBody in;
  if (!misc::readBody(r, kCompleteCap, in)) return writeError(w, 400, "invalid body");
  // Checks that do not need the lease come before take, so these exits have nothing to put back.
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // Taking the lease out lets a single report finish the job: a repeated or simultaneous one finds
  // no lease and gets 403. In return, each refusal from here until the job is finalised has to put
  // the lease back, or the worker could not try again.
  auto lease = leases.take(*job, node->id);
  if (!lease) return writeError(w, 403, "no lease for this job");
  // The entry id links the report to this particular claim, not just to the job.
  if (in.entry_id != lease->entryID) {
    leases.put(*lease);
    return writeError(w, 403, "entry id mismatch");
  }
  // Keys are recorded for the asset and served by the edge: a worker may
  // name objects of its own asset only.
  const std::string prefix = assetPrefix(lease->tenantID, lease->assetID);
  for (const auto* k : {&in.poster_key, &in.sprite_key, &in.vtt_key, &in.mp4_key}) {
    if (!keyOfAsset(*k, prefix)) {
      leases.put(*lease);
      return writeError(w, 400, "output key outside the asset prefix");
    }
  }
  const Context& ctx = r.Context();
  worker::FinalizeInput fin;
  fin.TenantID = lease->tenantID;
  fin.AssetID = lease->assetID;
  fin.JobID = *job;
  // Built here from the lease, not taken from the report. It has to equal the output_prefix given
  // at claim, which is where the worker wrote.
  fin.OutputKey = prefix + "hls";
  // The key handed out at claim becomes the asset's key with the output
  // packaged under it, in the same transaction.
  fin.KeyHex = lease->keyHex;
  fin.IVHex = lease->ivHex;
  fin.DurationSecs = in.duration_secs;
  fin.Width = in.width;
  fin.Height = in.height;
  fin.VideoCodec = in.video_codec;
  fin.AudioCodec = in.audio_codec;
  fin.PosterKey = in.poster_key;
  fin.SpriteKey = in.sprite_key;
  fin.VTTKey = in.vtt_key;
  fin.MP4Key = in.mp4_key;
  // Names, sizes and codecs are passed on as the worker reported them.
  for (auto& rs : in.renditions)
    fin.Renditions.push_back({rs.name, static_cast<int>(rs.height), rs.bytes, rs.codec, rs.mp4_file});
  // Ready extra audio tracks are encrypted under the key this output replaces;
  // a remote worker cannot redo them, so they go back to pending in the same
  // transaction and a local audio job makes each again under the new key.
  std::vector<Uuid> redo;
  fin.Before = [&](store::Queries& q) -> Status {
    // The lock on the asset's key comes before the list is read, so other holders of the same lock
    // cannot change the key between the listing and the commit.
    VOSTREL_TRY(q.LockForTx(ctx, worker::AssetKeyLock(fin.AssetID)));
    VOSTREL_ASSIGN(auto ready, q.ListReadyUploadedAudioTracks(ctx, fin.TenantID, fin.AssetID));
    // Starts the list afresh whenever the hook runs, so it holds the tracks of that run alone.
    redo.clear();
    for (auto& t : ready) {
      VOSTREL_TRY(q.SetUploadedAudioTrackStatus(
          ctx, {.id = t.id, .tenant_id = fin.TenantID, .status = "pending", .error = ""}));
      redo.push_back(t.id);
    }
    return Ok();
  };
  if (auto st = worker::FinalizeJob(ctx, *deps_.Store, fin); !st) {
    // With the lease back and the entry not acknowledged, the worker can send the same completion
    // again after the 503.
    leases.put(*lease);
    logger_.Error("broker complete: finalize failed", {{"job", *job}, {"err", st.error()}});
    return writeError(w, 503, "finalize failed");
  }
  // Queued after the commit, so an audio job that starts at once already sees the new key and the
  // pending track.
  for (const Uuid& track : redo)
    if (!deps_.Queue || !enqueueAudioEncode(ctx, lease->tenantID, lease->assetID, track)) {
      // A track that could not be queued is marked failed, since as pending it would wait for a
      // job that does not exist.
      logger_.Warn("broker complete: audio track not requeued", {{"track", track}});
      (void)deps_.Store->WithTenantTx(ctx, lease->tenantID, [&](store::Queries& q) {
        return q.SetUploadedAudioTrackStatus(ctx, {.id = track, .tenant_id = lease->tenantID, .status = "failed",
                                                   .error = "re-encrypt: could not queue the track"});
      });
    }
  (void)deps_.Store->Queries.DeleteBrokerLease(ctx, {.job_id = *job, .node_id = node->id});
  // Acknowledged after the output is recorded. Until then the entry stays pending, so an API that
  // stops midway does not lose the job.
  if (deps_.Queue) (void)deps_.Queue->Ack(ctx, lease->entryID);
  (void)deps_.Store->Queries.IncWorkerNodeJobsDone(ctx, node->id);
  emitBroker(ctx, "job.completed", lease->tenantID, *job, lease->assetID);
  if (deps_.ProgressPublisher) deps_.ProgressPublisher->PublishStatus(ctx, job->String(), 100, "completed");
  auditBroker(r, "job.completed", job->String(), *node, lease->tenantID);
  misc::answer(w, 200, wire::Json::Object({{"status", "completed"}}));
}

void Server::brokerFailHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  auto job = misc::pathUUID(r, "id");
  if (!job) return writeError(w, 400, "invalid job id");
  FailBody in;
  if (!misc::readBody(r, kFailCap, in)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // Works as in brokerCompleteHandler: the first report takes the lease, and a wrong entry id puts
  // it back.
  auto lease = leases.take(*job, node->id);
  if (!lease) return writeError(w, 403, "no lease for this job");
  if (in.entry_id != lease->entryID) {
    leases.put(*lease);
    return writeError(w, 403, "entry id mismatch");
  }
  const Context& ctx = r.Context();
  // Keeps the job's error from being empty, so a failed job shows some reason.
  std::string reason = in.error.empty() ? "remote worker reported failure" : in.error;
  (void)deps_.Store->WithTenantTx(ctx, lease->tenantID, [&](store::Queries& q) {
    return q.SetJobStatus(ctx, {.id = *job, .status = "failed", .error = reason, .tenant_id = lease->tenantID});
  });
  (void)deps_.Store->Queries.DeleteBrokerLease(ctx, {.job_id = *job, .node_id = node->id});
  // A reported failure is final for this entry: acknowledging it means the queue does not offer
  // the job to another worker.
  if (deps_.Queue) (void)deps_.Queue->Ack(ctx, lease->entryID);
  (void)deps_.Store->Queries.IncWorkerNodeJobsFailed(ctx, node->id);
  emitBroker(ctx, "job.failed", lease->tenantID, *job, lease->assetID);
  if (deps_.ProgressPublisher) deps_.ProgressPublisher->PublishStatus(ctx, job->String(), 0, "failed");
  auditBroker(r, "job.failed", job->String(), *node, lease->tenantID);
  misc::answer(w, 200, wire::Json::Object({{"status", "failed"}}));
}

// ---- reaper and restart ----

void Server::reapBrokerLeasesOnce(const Context& ctx, Time now) {
  if (!deps_.Store) return;
  // The time comes in as an argument, so one pass judges all leases against the same moment. Each
  // stale lease then gets the same ending as a failure reported by the worker.
  for (const BrokerLease& l : leases.reapStale(kLeaseIdle, now)) {
    (void)deps_.Store->WithTenantTx(ctx, l.tenantID, [&](store::Queries& q) {
      return q.SetJobStatus(ctx, {.id = l.jobID,
                                  .status = "failed",
                                  .error = "worker lease expired: no progress for 15m0s (worker presumed dead)",
                                  .tenant_id = l.tenantID});
    });
    (void)deps_.Store->Queries.DeleteBrokerLease(ctx, {.job_id = l.jobID, .node_id = l.nodeID});
    // The entry is acknowledged, so a job given up here is not run again from the queue. A late
    // report from the worker will find no stored row for its lease.
    if (deps_.Queue) (void)deps_.Queue->Ack(ctx, l.entryID);
    (void)deps_.Store->Queries.IncWorkerNodeJobsFailed(ctx, l.nodeID);
    emitBroker(ctx, "job.failed", l.tenantID, l.jobID, l.assetID);
    if (deps_.ProgressPublisher) deps_.ProgressPublisher->PublishStatus(ctx, l.jobID.String(), 0, "failed");
    (void)deps_.Store->Queries.InsertPlatformAuditEvent(
        ctx, {.admin_id = std::nullopt,
              .action = "platform.worker.lease_reaped",
              .target = l.jobID.String(),
              .metadata = {"{\"node_id\":" + jsonString(l.nodeID.String()) + ",\"reason\":\"lease_expired\"}"},
              .ip = ""});
    logger_.Warn("broker lease reaped (worker presumed dead)",
                 {{"job", l.jobID}, {"node", l.nodeID}, {"tenant", l.tenantID}});
  }
}

// Blocks its caller, so it needs a thread of its own. It sleeps before each pass, which puts the
// first one 60 seconds after the start, and ends when Sleep returns false.
void Server::runLeaseReaper(const Context& ctx) {
  while (ctx.Sleep(kReapEvery)) reapBrokerLeasesOnce(ctx, Now());
}

// Has to run at start before workers report, since the handlers look leases up in memory and
// answer 403 for one that is not there. The key and IV come back with the lease, so a job claimed
// before the restart can still be finalised. If the rows cannot be read, the error is returned and
// no lease is added.
Status Server::LoadBrokerLeases(const Context& ctx) {
  if (!deps_.Store) return Ok();
  VOSTREL_ASSIGN(auto rows, deps_.Store->Queries.ListBrokerLeases(ctx));
  for (auto& l : rows)
    leases.put({l.job_id, l.entry_id, l.node_id, l.tenant_id, l.asset_id, l.key_hex, l.iv_hex, l.active_at});
  return Ok();
}

}  // namespace vostrel::api
