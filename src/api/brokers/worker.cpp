#include "api/brokers/worker.h"

#include <algorithm>

#include "api/brokers/leases.h"
#include "api/brokers/shared.h"
#include "api/guards.h"
#include "api/kit/body.h"
#include "api/kit/reply.h"
#include "db/pool.h"
#include "jobs/assetkey.h"
#include "jobs/enqueue.h"
#include "jobs/jobs.h"
#include "jobs/messages.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "storage/keys.h"
#include "store/queries.h"
#include "store/store.h"
#include "usage/stored.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {
constexpr int64_t kProgressCap = 4096;
constexpr int64_t kFailCap = 16384;
constexpr int64_t kCompleteCap = 262144;
constexpr auto kClaimWait = std::chrono::seconds(2);

std::string Consumer(const store::WorkerNode& node) { return "broker-" + node.id.String(); }

// A reported output key names an object of this asset: below its prefix,
// with no "." or ".." segment that could step out of it.
bool KeyOfAsset(const std::string& key, const std::string& prefix) {
  if (key.empty()) return true;
  if (!key.starts_with(prefix) || key.size() == prefix.size()) return false;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('/', i);
    if (j == std::string::npos) j = key.size();
    std::string_view seg(key.data() + i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return key.find('\\') == std::string::npos;
}
}  // namespace

void WorkerBrokerGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (WorkerBrokerGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("POST /v1/broker/claim", {g.Worker()}, h(&WorkerBrokerGroup::Claim));
  routes.Handle("POST /v1/broker/jobs/{id}/progress", {g.Worker()}, h(&WorkerBrokerGroup::Progress));
  routes.Handle("POST /v1/broker/jobs/{id}/complete", {g.Worker()}, h(&WorkerBrokerGroup::Complete));
  routes.Handle("POST /v1/broker/jobs/{id}/fail", {g.Worker()}, h(&WorkerBrokerGroup::Fail));
}

void WorkerBrokerGroup::Claim(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  if (!queue_) return kit::WriteError(w, 503, "queue unavailable");
  const Context& ctx = r.Context();
  auto got = queue_->Claim(ctx, Consumer(*node), kClaimWait);
  if (!got) return kit::WriteError(w, 503, "claim failed");
  if (!*got) return kit::WriteNoContent(w);
  const queue::Job e = **got;
  auto ack = [&] {
    if (auto a = queue_->Ack(ctx, e.entry_id); !a)
      log_.Warn("broker claim: entry not acknowledged", {{"entry", e.entry_id}, {"err", a.error()}});
  };
  auto drop = [&] {
    ack();
    kit::WriteNoContent(w);
  };
  // The job fails before any lease exists: its entry goes, the worker gets nothing.
  auto fail_unleased = [&](const Uuid& tenant, const Uuid& job, const Uuid& asset, const std::string& reason) {
    int64_t n = 1;
    auto st = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(n, q.FailJob(ctx, {.id = job, .error = reason, .tenant_id = tenant}));
      return Ok();
    });
    if (!st) log_.Warn("broker claim: failed job's status not recorded", {{"job", job}, {"err", st.error()}});
    ack();
    if (st && n == 0) {
      log_.Info("broker claim: job no longer under way; its state is kept, not failed", {{"job", job}});
      return kit::WriteNoContent(w);
    }
    leases_->Emit(ctx, "job.failed", tenant, job, asset);
    if (progress_) progress_->PublishStatus(ctx, job.String(), 0, "failed");
    kit::WriteNoContent(w);
  };

  auto job = Uuid::Parse(e.job_id);
  auto tenant = Uuid::Parse(e.tenant_id);
  auto asset = Uuid::Parse(e.asset_id);
  if (!job || !tenant || !asset) return drop();

  store::Job row;
  auto read = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(row, q.GetJob(ctx, {.id = *job, .tenant_id = *tenant}));
    return Ok();
  });
  if (!read) {
    log_.Warn("broker claim: job not found; acking", {{"job", *job}, {"err", read.error()}});
    return drop();
  }
  if (row.type == "audio") {
    // Audio jobs need the database; the entry stays pending for a local worker.
    log_.Info("broker claim: leaving audio job for a local worker", {{"job", *job}});
    return kit::WriteNoContent(w);
  }
  store::GetAssetRow arow;
  read = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(arow, q.GetAsset(ctx, {.id = *asset, .tenant_id = *tenant}));
    return Ok();
  });
  if (!read) {
    log_.Warn("broker claim: asset not found; acking", {{"job", *job}, {"err", read.error()}});
    return drop();
  }
  auto ladder = jobs::ResolveLadder(ctx, *store_, e.preset, *tenant, *job, arow);
  if (!ladder) return fail_unleased(*tenant, *job, *asset, ladder.error().message());
  auto keyiv = jobs::NewAESKeyIV();
  if (!keyiv) return fail_unleased(*tenant, *job, *asset, keyiv.error().message());

  // Only a job that still waits is handed out (a canceled or finished one
  // keeps its state and its entry is dropped). The asset's key is not
  // touched here: the new key is stored when the new output is finalised,
  // so the current output stays playable meanwhile, and for good when the
  // job fails.
  int64_t started = 0;
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(started, q.StartJob(ctx, {.id = *job, .tenant_id = *tenant, .reclaimed = false}));
    return Ok();
  });
  if (!st) {
    // The entry is this node's now and nobody else reclaims it (no local
    // worker need run), while the job still looks queued with a live entry:
    // it would wait for good. A fresh entry takes its place; should that
    // fail too, the job has no entry and the requeue check puts one back.
    log_.Error("broker claim: running/key tx failed", {{"job", *job}, {"err", st.error()}});
    if (auto q = queue_->Enqueue(ctx, e.job_id, e.tenant_id, e.asset_id, e.preset); !q)
      log_.Warn("broker claim: job not enqueued again", {{"job", *job}, {"err", q.error()}});
    ack();
    return kit::WriteError(w, 503, "claim setup failed");
  }
  if (started == 0) {
    log_.Info("broker claim: job is not waiting; acking", {{"job", *job}, {"status", row.status}});
    return drop();
  }
  leases_->Emit(ctx, "job.running", *tenant, *job, *asset);

  const std::string prefix = storage::AssetPrefix(*tenant, *asset);
  auto grant = MintAssetGrant(ctx, *store_, prefix, "rwd", arow);
  if (!grant) {
    log_.Error("broker claim: storage token mint failed", {{"job", *job}, {"err", grant.error()}});
    return fail_unleased(*tenant, *job, *asset, "storage token unavailable: " + grant.error().message());
  }

  leases_->Put(ctx, {*job, e.entry_id, node->id, *tenant, *asset, keyiv->first, keyiv->second, Now()});
  AuditNode(audit_, r, "job.claimed", job->String(), *node, *tenant);
  bool downloads = jobs::TenantHasRenditionDownloads(ctx, store_, *tenant);
  kit::WriteJSON(w, 200,
                 jobs::Claim{.job_id = job->String(),
                             .entry_id = e.entry_id,
                             .tenant_id = tenant->String(),
                             .asset_id = asset->String(),
                             .source_key = arow.source_key,
                             .output_prefix = prefix + "hls",
                             .duration_secs = ladder->duration_secs,
                             .pertitle = ladder->per_title,
                             .key_hex = keyiv->first,
                             .iv_hex = keyiv->second,
                             .ladder = {.renditions = {ladder->ladder.renditions}},
                             .rendition_downloads = downloads,
                             .storage_url = grant->url,
                             .storage_token = grant->token});
}

void WorkerBrokerGroup::Progress(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  auto job = Uuid::Parse(r.PathValue("id"));
  if (!job) return kit::WriteError(w, 400, "invalid job id");
  auto lease = leases_->held().peek(*job, node->id);
  if (!lease) return kit::WriteError(w, 403, "no lease for this job");
  jobs::Progress in;
  if (!kit::DecodeBody(r, in, kProgressCap)) return kit::WriteError(w, 400, "invalid body");
  int pct = static_cast<int>(std::clamp<int64_t>(in.percent, 0, 100));
  const Context& ctx = r.Context();
  leases_->Touch(ctx, Now(), *job, node->id);
  // A long job must not look abandoned to the local workers' reclaim.
  if (queue_)
    if (auto k = queue_->KeepClaim(ctx, Consumer(*node), lease->entry_id); !k)
      log_.Warn("broker progress: claim not renewed", {{"job", *job}, {"err", k.error()}});
  int64_t n = 1;
  auto st = store_->WithTenantTx(ctx, lease->tenant_id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(n, q.SetJobProgress(ctx, {.id = *job, .progress = pct, .tenant_id = lease->tenant_id}));
    return Ok();
  });
  if (!st) log_.Warn("broker progress: not recorded", {{"job", *job}, {"err", st.error()}});
  // Each report, repeated every few seconds while the job runs, is how its
  // worker hears of a cancel or a takedown.
  if (st && n == 0) return Ended(w, r, *job, *node, "broker progress");
  if (progress_) progress_->Publish(ctx, job->String(), pct);
  kit::WriteJSON(w, 200, jobs::Outcome{"ok"});
}

void WorkerBrokerGroup::Ended(ResponseWriter& w, Request& r, const Uuid& job, const store::WorkerNode& node,
                              const char* route) {
  const Context& ctx = r.Context();
  auto lease = leases_->held().take(job, node.id);
  std::string state = "unknown";
  if (lease) {
    auto read = store_->WithTenantTx(ctx, lease->tenant_id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto row, q.GetJob(ctx, {.id = job, .tenant_id = lease->tenant_id}));
      state = row.status;
      return Ok();
    });
    if (!read && read.error().is(db::kNoRows)) state = "deleted";
    leases_->SettleEnded(ctx, *lease);
  }
  log_.Info(std::string(route) + ": job no longer running; worker told to stop",
            {{"job", job}, {"node", node.id}, {"state", state}});
  kit::WriteJSON(w, 409, jobs::Ended{jobs::kJobEndedText, state});
}

void WorkerBrokerGroup::Complete(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  auto job = Uuid::Parse(r.PathValue("id"));
  if (!job) return kit::WriteError(w, 400, "invalid job id");
  jobs::Completion in;
  if (!kit::DecodeBody(r, in, kCompleteCap)) return kit::WriteError(w, 400, "invalid body");
  auto& held = leases_->held();
  auto lease = held.take(*job, node->id);
  if (!lease) return kit::WriteError(w, 403, "no lease for this job");
  if (in.entry_id != lease->entry_id) {
    held.put(*lease);
    return kit::WriteError(w, 403, "entry id mismatch");
  }
  // Keys are recorded for the asset and served by the edge: a worker may
  // name objects of its own asset only.
  const std::string prefix = storage::AssetPrefix(lease->tenant_id, lease->asset_id);
  for (const auto* k : {&in.poster_key, &in.sprite_key, &in.vtt_key, &in.mp4_key}) {
    if (!KeyOfAsset(*k, prefix)) {
      held.put(*lease);
      return kit::WriteError(w, 400, "output key outside the asset prefix");
    }
  }
  const Context& ctx = r.Context();
  jobs::FinalizeInput fin;
  fin.tenant_id = lease->tenant_id;
  fin.asset_id = lease->asset_id;
  fin.job_id = *job;
  fin.output_key = prefix + "hls";
  // The key handed out at claim becomes the asset's key with the output
  // packaged under it, in the same transaction.
  fin.key_hex = lease->key_hex;
  fin.iv_hex = lease->iv_hex;
  fin.duration_secs = in.duration_secs;
  fin.width = in.width;
  fin.height = in.height;
  fin.video_codec = in.video_codec;
  fin.audio_codec = in.audio_codec;
  fin.poster_key = in.poster_key;
  fin.sprite_key = in.sprite_key;
  fin.vtt_key = in.vtt_key;
  fin.m_p4_key = in.mp4_key;
  for (auto& rs : in.renditions)
    fin.renditions.push_back({rs.name, static_cast<int>(rs.height), rs.bytes, rs.codec, rs.mp4_file.value});
  // Ready extra audio tracks are encrypted under the key this output replaces;
  // a remote worker cannot redo them, so they go back to pending in the same
  // transaction and a local audio job makes each again under the new key.
  std::vector<Uuid> redo;
  fin.before = [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.LockForTx(ctx, jobs::AssetKeyLock(fin.asset_id)));
    VOSTREL_ASSIGN(auto ready, q.ListReadyUploadedAudioTracks(ctx, fin.tenant_id, fin.asset_id));
    redo.clear();
    for (auto& t : ready) {
      VOSTREL_TRY(q.SetUploadedAudioTrackStatus(
          ctx, {.id = t.id, .tenant_id = fin.tenant_id, .status = "pending", .error = ""}));
      redo.push_back(t.id);
    }
    return Ok();
  };
  // The worker stored every output before reporting: measured before the
  // job reads as completed.
  usage::NoteStored(store_, backend_, lease->tenant_id, usage::kStoredAsset, lease->asset_id);
  if (auto st = jobs::FinalizeJob(ctx, *store_, fin); !st) {
    if (st.error().is(jobs::kJobNotRunning)) {
      held.put(*lease);
      return Ended(w, r, *job, *node, "broker complete");
    }
    held.put(*lease);
    log_.Error("broker complete: finalize failed", {{"job", *job}, {"err", st.error()}});
    return kit::WriteError(w, 503, "finalize failed");
  }
  for (const Uuid& track : redo) {
    if (queue_ && jobs::EnqueueAudio(ctx, *store_, *queue_, lease->tenant_id, lease->asset_id, track)) continue;
    log_.Warn("broker complete: audio track not requeued", {{"track", track}});
    auto st = store_->WithTenantTx(ctx, lease->tenant_id, [&](store::Queries& q) {
      return q.SetUploadedAudioTrackStatus(ctx, {.id = track,
                                                 .tenant_id = lease->tenant_id,
                                                 .status = "failed",
                                                 .error = "re-encrypt: could not queue the track"});
    });
    if (!st) log_.Warn("broker complete: audio track left pending", {{"track", track}, {"err", st.error()}});
  }
  leases_->Drop(ctx, *job, node->id);
  if (queue_)
    if (auto a = queue_->Ack(ctx, lease->entry_id); !a)
      log_.Warn("broker complete: entry not acknowledged", {{"job", *job}, {"err", a.error()}});
  if (auto n = store_->queries.IncWorkerNodeJobsDone(ctx, node->id); !n)
    log_.Warn("broker complete: node job count not raised", {{"node", node->id}, {"err", n.error()}});
  leases_->Emit(ctx, "job.completed", lease->tenant_id, *job, lease->asset_id);
  if (progress_) progress_->PublishStatus(ctx, job->String(), 100, "completed");
  AuditNode(audit_, r, "job.completed", job->String(), *node, lease->tenant_id);
  kit::WriteJSON(w, 200, jobs::Outcome{"completed"});
}

void WorkerBrokerGroup::Fail(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  auto job = Uuid::Parse(r.PathValue("id"));
  if (!job) return kit::WriteError(w, 400, "invalid job id");
  jobs::Failure in;
  if (!kit::DecodeBody(r, in, kFailCap)) return kit::WriteError(w, 400, "invalid body");
  auto& held = leases_->held();
  auto lease = held.take(*job, node->id);
  if (!lease) return kit::WriteError(w, 403, "no lease for this job");
  if (in.entry_id != lease->entry_id) {
    held.put(*lease);
    return kit::WriteError(w, 403, "entry id mismatch");
  }
  leases_->SettleFailed(r.Context(), *lease, in.error.empty() ? "remote worker reported failure" : in.error);
  AuditNode(audit_, r, "job.failed", job->String(), *node, lease->tenant_id);
  kit::WriteJSON(w, 200, jobs::Outcome{"failed"});
}

}  // namespace vostrel::api
