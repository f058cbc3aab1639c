/*
 * Serves the transcode job routes and streams job progress as server-sent events. A create request
 * is checked first, then enqueueTranscode writes the job row in a tenant transaction and adds the
 * queue entry after the commit; AutoTranscode takes the same path without a request. The event
 * handlers take a place at the stream gate, send the stored state and then relay updates from a
 * progress channel until the viewer or the work is done. Error answers must come before
 * startStream, which fixes the status at 200. mount_jobs binds the handlers to their guards.
 */
#include <algorithm>
#include <chrono>
#include <set>

#include "audit/audit.h"
#include "base/chan.h"
#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "plans/plans.h"
#include "profiles/profiles.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "storage/keys.h"
#include "store/queries.h"
#include "store/store.h"
#include "telemetry/telemetry.h"
#include "tenantstatus/tenantstatus.h"
#include "transcode/ladder.h"

namespace vostrel::api {

namespace {
using wire::Json;

// These mark why enqueueTranscode refused, so that its callers can tell the causes apart:
// createJobHandler answers 403 for the codec and 400 for the others, and AutoTranscode skips
// quietly on the codec alone.
constexpr ErrorKind kPassthroughProfile{"passthrough profiles are for live streams"};
constexpr ErrorKind kProfileNotFound{"profile not found"};
constexpr ErrorKind kNotVideo{"only video files can be transcoded"};
constexpr ErrorKind kCodecNotEntitled{"profile needs a codec the tenant is not entitled to"};

// The error is handed the kind's address, so k must be a constant that outlives it, like those
// above.
Error kind_error(const ErrorKind& k) { return Error(k.name, &k); }

// Any other status, such as "queued" or "running", counts as unfinished and keeps an event stream
// following the job.
bool isTerminal(std::string_view s) { return s == "completed" || s == "failed" || s == "canceled"; }

Json jobJSON(const store::Job& j) {
  return Json::Object({{"id", j.id.String()},
                       {"asset_id", j.asset_id.String()},
                       {"status", j.status},
                       {"progress", static_cast<int64_t>(j.progress)},
                       {"preset", j.preset},
                       {"output_key", j.output_key},
                       {"error", j.error}});
}

// One event frame, flushed at once.
bool writeFrame(ResponseWriter& w, const Json& obj) {
  // The blank line ends the event; without it the browser would go on waiting for more of the same
  // one.
  std::string f = "data: " + obj.Dump() + "\n\n";
  // False means the viewer can no longer be written to; the event handlers return on it, which is
  // how an abandoned stream ends.
  if (!w.Write(f)) return false;
  return static_cast<bool>(w.Flush());
}
bool writeSSE(ResponseWriter& w, int percent, const std::string& status) {
  return writeFrame(w, Json::Object({{"progress", static_cast<int64_t>(percent)}, {"status", status}}));
}
// Carries the job's id as well, because one stream here reports on many jobs.
bool writeJobSSE(ResponseWriter& w, const std::string& job, int percent, const std::string& status) {
  return writeFrame(w, Json::Object({{"job_id", job}, {"progress", static_cast<int64_t>(percent)}, {"status", status}}));
}

// A place among the open streams, or the refusal answered (the ticket is empty).
std::optional<StreamGate::Ticket> enterStream(StreamGate& gate, ResponseWriter& w, Request& r, const Uuid& tenant) {
  // Without claims a default Uuid is passed as the user; the tenant is still the real one.
  auto c = claimsFromContext(r.Context());
  auto [ticket, refusal] = gate.Enter(c ? c->UserID : Uuid{}, tenant);
  switch (refusal) {
    // The caller must keep the ticket in a local for as long as it streams, since it stands for
    // the place taken.
    case StreamGate::Refusal::kNone: return std::move(ticket);
    case StreamGate::Refusal::kUser:
      w.Header().Set("Retry-After", "30");
      writeError(w, 429, "too many open event streams for this user; close one first");
      break;
    case StreamGate::Refusal::kTenant:
      w.Header().Set("Retry-After", "30");
      writeError(w, 429, "too many open event streams for this tenant; close one first");
      break;
    case StreamGate::Refusal::kServer:
      w.Header().Set("Retry-After", "30");
      writeError(w, 503, "the server has no room for another event stream; try again later");
      break;
  }
  return std::nullopt;
}

// Call it only when nothing can be refused any more: once the 200 is written, a later failure can
// only end the stream.
void startStream(ResponseWriter& w) {
  // A progress stream lives as long as its viewer: the answer's time bound is lifted.
  w.SetWriteDeadline(std::nullopt);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  (void)w.Flush();
}

// A status sent with the update wins, even at 100 percent. Without one the percentage decides: 40
// gives "running", 100 gives "completed".
std::string updateStatus(const progress::Update& u) {
  if (!u.Status.empty()) return u.Status;
  return u.Percent >= 100 ? "completed" : "running";
}

// The query takes the tenant along with the id, so another tenant's job is not found. out may be
// null when only the JSON is wanted; it is written only on success.
Result<Json> loadJob(const store::Store& st, const Context& ctx, const Uuid& tenant, const Uuid& id,
                     store::Job* out) {
  store::Job job;
  auto s = st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(job, q.GetJob(ctx, {id, tenant}));
    return Ok();
  });
  if (!s) return Fail(s.error());
  if (out) *out = job;
  return jobJSON(job);
}
}  // namespace

// nullopt means the flags are unknown, either for want of the service or because the read failed.
// Callers decide what that means: tenantHasCap answers false, while createJobHandler refuses only
// on flags it has read.
std::optional<std::string> Server::tenantCaps(const Context& ctx, const Uuid& tenant) const {
  if (!deps_.Capabilities) return std::nullopt;
  auto c = deps_.Capabilities->Status(ctx, tenant);
  if (!c) return std::nullopt;
  return *c;
}

bool Server::tenantHasCap(const Context& ctx, const Uuid& tenant, std::string_view flag) const {
  auto c = tenantCaps(ctx, tenant);
  return c && capabilities::Has(*c, flag);
}

void Server::auditMedia(Request& r, const Uuid& tenant, const std::string& action, const std::string& target,
                        const std::string& meta_json) {
  if (!deps_.Audit) return;
  std::optional<Json> meta;
  // Metadata that does not parse is left out; the audit entry itself is still written.
  if (!meta_json.empty())
    if (auto j = wire::Parse(meta_json)) meta = *j;
  deps_.Audit->Log(r.Context(), action, target, clientIP(r), tenant, actorID(r), meta);
}

// Takes the caller's q so that the check reads within the same transaction that will create the
// job. Without a plans service there is no quota.
Status Server::checkTranscodeQuota(const Context& ctx, const store::Queries& q, const Uuid& tenant) {
  if (!deps_.Plans) return Ok();
  return deps_.Plans->CheckTranscode(ctx, q, tenant);
}

bool Server::isQuotaError(const Error& e) { return e.is(plans::kQuotaExceeded); }

// The given profile comes first, then the tenant's default. nullopt is a valid outcome: the job is
// then created without a profile and the checks on profiles are skipped.
std::optional<Uuid> Server::resolveProfileID(const Context& ctx, std::optional<Uuid> profile, const Uuid& tenant) {
  if (profile) return profile;
  if (!deps_.Store) return std::nullopt;
  auto d = deps_.Store->Queries.GetTenantDefaultProfile(ctx, tenant);
  if (!d) return std::nullopt;
  return *d;
}

bool Server::profileAllowedForTenant(const Context& ctx, const Uuid& tenant, const Uuid& profile) {
  auto ids = deps_.Store->Queries.ListTenantAllowedProfileIDs(ctx, tenant);
  // An empty list means the tenant is not restricted. With A and B listed, A passes and C is
  // refused.
  if (!ids || ids->empty()) return true;
  for (const auto& id : *ids)
    if (id == profile) return true;
  return false;
}

// Checks the profile and the quota, turns a stored file into a stream asset where needed, and
// creates the job, all in one transaction. Returns the new job's id, or an error whose kind tells
// the cause.
Result<Uuid> Server::enqueueTranscode(const Context& ctx, std::optional<Uuid> profile, const std::string& preset,
                                      const Uuid& tenant, const Uuid& asset) {
  if (!deps_.Store || !deps_.Queue) return Fail("jobs not configured");
  Uuid job_id;
  auto s = deps_.Store->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    if (profile) {
      auto p = q.GetEncodingProfile(ctx, {*profile, tenant});
      if (!p) return Fail(kind_error(kProfileNotFound));
      // A passthrough profile has nothing to transcode to; it is refused before the codecs are
      // looked at.
      if (p->kind == profiles::kKindPassthrough) return Fail(kind_error(kPassthroughProfile));
      auto allowed = profiles::AllowedCodecSet(q.ListTenantAllowedCodecs(ctx, tenant).value_or(std::vector<std::string>{}));
      // Two answers in one: a failed result means the renditions could not be judged and reads as
      // an unknown profile, while a false value means the tenant lacks a codec.
      auto ok = profiles::Entitled(p->kind, p->renditions.data, allowed);
      if (!ok) return Fail(kind_error(kProfileNotFound));
      if (!*ok) return Fail(kind_error(kCodecNotEntitled));
    }
    // Stands before the asset is touched, so a tenant over quota is refused with its file still of
    // type "store".
    VOSTREL_TRY(checkTranscodeQuota(ctx, q, tenant));
    VOSTREL_ASSIGN(auto master, q.GetAssetMaster(ctx, {asset, tenant}));
    // A plain stored file becomes a stream asset on its first transcode: its type changes, it gets
    // a slug if it has none, and a video row if one is missing. Assets of another type go straight
    // to the job.
    if (master.asset_type == "store") {
      VOSTREL_ASSIGN(auto file, q.GetStoreFile(ctx, asset));
      // Lowered first, so "Video/MP4" passes; "audio/mpeg" is refused before the type is changed.
      if (kit::ToLower(file.content_type).rfind("video/", 0) != 0) return Fail(kind_error(kNotVideo));
      VOSTREL_TRY(q.SetAssetType(ctx, {asset, tenant, "stream"}));
      auto org = q.GetAssetOrg(ctx, asset, tenant);
      if (org && org->slug.empty()) (void)q.SetAssetSlug(ctx, {asset, tenant, kit::GeneratedAssetSlug(master.name)});
      // A video row that is already there is kept as it stands. A new one starts as "probing" and
      // points at the key of the uploaded file.
      if (!q.GetStreamVideo(ctx, {asset, tenant})) {
        VOSTREL_TRY(q.CreateStreamVideo(
            ctx, {asset, tenant, "probing", storage::AssetKey(tenant, asset, "file")}));
      }
    }
    // The id is carried out of the callback because the queue entry is made only after the
    // transaction has ended.
    VOSTREL_ASSIGN(auto job, q.CreateJob(ctx, {tenant, asset, "transcode", "queued", preset, profile, std::nullopt}));
    job_id = job.id;
    return Ok();
  });
  if (!s) return Fail(s.error());
  // The entry follows the commit, so a worker never claims an uncommitted job.
  VOSTREL_TRY(deps_.Queue->Enqueue(ctx, job_id.String(), tenant.String(), asset.String(), preset));
  return job_id;
}

// Uses the tenant's default profile and the "default" preset. A default profile the tenant has no
// codec for is logged and counts as success, so the caller's own work does not fail over it; other
// errors are passed on.
Status Server::AutoTranscode(const Context& ctx, const Uuid& tenant, const Uuid& asset) {
  auto profile = resolveProfileID(ctx, std::nullopt, tenant);
  auto r = enqueueTranscode(ctx, profile, "default", tenant, asset);
  if (!r && r.error().is(kCodecNotEntitled)) {
    logger_.Warn("auto-transcode skipped: default profile not codec-entitled for tenant", {{"tenant", tenant.String()}});
    return Ok();
  }
  if (!r) return Fail(r.error());
  return Ok();
}

// Asks from remote to local: an online worker node is enough even when local work is switched off.
// Needs deps_.Store, which createJobHandler has checked by then.
bool Server::transcodeAvailable(const Context& ctx) const {
  auto online = deps_.Store->Queries.CountOnlineWorkerNodes(ctx);
  if (online && *online > 0) return true;
  if (!boolSettingDefaultOn(ctx, "worker.local_enabled")) return false;
  // A local-mode worker announces itself with a heartbeat; a packager on this
  // server means a worker beside the API can run the job.
  if (deps_.Telemetry) {
    // Without telemetry, or with no heartbeat, the answer rests on whether a packager is found.
    auto local = deps_.Telemetry->Online(ctx);
    if (local && *local > 0) return true;
  }
  return !transcode::ResolvePackagerBin().empty();
}

void Server::createJobHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store || !deps_.Queue) return writeError(w, 503, "jobs not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  const Context& ctx = r.Context();
  auto body = kit::ParseLeadingValue(r, 65536);
  if (!body || !(body->is_object() || body->is_null())) return writeError(w, 400, "invalid body");
  auto asset_text = kit::TextMember(*body, "asset_id");
  auto preset_text = kit::TextMember(*body, "preset");
  auto profile_text = kit::TextMember(*body, "profile_id");
  // Each member has two layers: a failed outer value makes the body invalid, while an empty inner
  // one is replaced by a default below.
  if (!asset_text || !preset_text || !profile_text) return writeError(w, 400, "invalid body");
  auto asset = Uuid::Parse(asset_text->value_or(""));
  if (!asset) return writeError(w, 400, "invalid asset_id");
  std::string preset = preset_text->value_or("");
  // A missing preset and an empty one both mean "default".
  if (preset.empty()) preset = "default";
  if (!transcode::IsValidPreset(preset)) return writeError(w, 400, "unknown preset");
  if (auto caps = tenantCaps(ctx, *tenant); caps && !capabilities::Has(*caps, capabilities::kStream))
    return writeError(w, 403, "stream is not enabled for this tenant");
  std::optional<Uuid> profile;
  // When the request names no profile this stays empty, and resolveProfileID looks for the
  // tenant's default further down.
  if (profile_text->has_value()) {
    profile = Uuid::Parse(**profile_text);
    if (!profile) return writeError(w, 400, "invalid profile_id");
    if (!profileAllowedForTenant(ctx, *tenant, *profile))
      return writeError(w, 403, "profile not allowed for this tenant");
  }
  // Asked before anything is written, so that no job is queued while there is nobody to run it.
  if (!transcodeAvailable(ctx)) {
    return writeError(w, 503, boolSettingDefaultOn(ctx, "worker.local_enabled")
                                  ? "transcoding is unavailable: no online transcode worker (start vostrel-worker "
                                    "with our packager: VOSTREL_PACKAGER_BIN, or packager on its PATH)"
                                  : "transcoding is unavailable: no online transcode worker");
  }
  auto job = enqueueTranscode(ctx, resolveProfileID(ctx, profile, *tenant), preset, *tenant, *asset);
  if (!job) {
    const auto& e = job.error();
    // Causes the caller can act on get their own status and text. What is left is logged with its
    // detail and answered with a plain 500, so internal messages stay in the log.
    if (e.is(kPassthroughProfile)) return writeError(w, 400, "passthrough profiles are for live streams");
    if (e.is(kProfileNotFound)) return writeError(w, 400, "profile not found");
    if (e.is(kNotVideo)) return writeError(w, 400, "only video files can be transcoded");
    if (e.is(kCodecNotEntitled)) return writeError(w, 403, "this profile requires a codec your tenant is not entitled to");
    if (isQuotaError(e)) return writeError(w, 402, "transcode quota exceeded for this billing period");
    logger_.Warn("create job failed", {{"tenant", tenant->String()}, {"err", e.message()}});
    return writeError(w, 500, "create job failed");
  }
  auditMedia(r, *tenant, "job.create", job->String(),
             Json::Map({{"asset_id", asset->String()}, {"preset", preset}}).Dump());
  // 202, not 200: the job is only queued at this point and a worker runs it later.
  kit::WriteJSON(w, 202, Json::Object({{"job_id", job->String()}}));
}

void Server::presetsHandler(ResponseWriter& w, Request&) {
  std::vector<Json> list;
  for (const auto& p : transcode::Presets())
    list.push_back(Json::Object({{"id", p.ID}, {"label", p.Label}, {"description", p.Description}}));
  kit::WriteJSON(w, 200, Json::Object({{"presets", Json::Array(std::move(list))}}));
}

void Server::listJobsHandler(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant || !deps_.Store) return writeError(w, 401, "no tenant");
  auto [limit, offset] = listParams(r);
  std::vector<Json> list;
  // The callback fills list, which is read only when the transaction has succeeded.
  auto s = deps_.Store->WithTenantTx(r.Context(), *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto jobs, q.ListJobs(r.Context(), {*tenant, limit, offset}));
    for (const auto& j : jobs) list.push_back(jobJSON(j));
    return Ok();
  });
  if (!s) return writeError(w, 500, "list failed");
  kit::WriteJSON(w, 200, Json::Object({{"jobs", Json::Array(std::move(list))}}));
}

void Server::getJobHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "jobs not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid job id");
  auto j = loadJob(*deps_.Store, r.Context(), *tenant, *id, nullptr);
  if (!j) return writeError(w, 404, "job not found");
  kit::WriteJSON(w, 200, *j);
}

void Server::cancelJobHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  const Context& ctx = r.Context();
  // A job under way is canceled; a finished one keeps its outcome and the
  // caller is told so instead of hearing "canceled".
  enum { kCanceled, kMissing, kFinished } outcome = kCanceled;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto n, q.CancelActiveJob(ctx, {*id, *tenant}));
    if (n > 0) return Ok();
    // Nothing was canceled, so the row is read to learn why. A job already "canceled" leaves the
    // outcome at kCanceled: a repeated cancel answers 200 again, while a "completed" one answers
    // 409.
    auto j = q.GetJob(ctx, {*id, *tenant});
    if (!j) {
      // Only a missing row means 404; another read error fails the transaction and becomes a 500.
      if (!j.error().is(db::kNoRows)) return Fail(j.error());
      outcome = kMissing;
    } else if (j->status != "canceled") {
      outcome = kFinished;
    }
    return Ok();
  });
  if (!s) return writeError(w, 500, "cancel failed");
  if (outcome == kMissing) return writeError(w, 404, "job not found");
  if (outcome == kFinished) return writeError(w, 409, "job is not cancelable");
  auditMedia(r, *tenant, "job.cancel", id->String(), "");
  kit::WriteJSON(w, 200, Json::Object({{"status", "canceled"}}));
}

void Server::retryJobHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store || !deps_.Queue) return writeError(w, 503, "not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  const Context& ctx = r.Context();
  store::Job job;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // The requeued row is kept for the queue entry below, which is made only after this
    // transaction.
    VOSTREL_ASSIGN(job, q.RequeueJob(ctx, {*id, *tenant}));
    return Ok();
  });
  if (!s) {
    store::Job any;
    if (!loadJob(*deps_.Store, ctx, *tenant, *id, &any)) return writeError(w, 404, "job not found");
    return writeError(w, 409, "job is not retryable");
  }
  // One live entry per job: an entry that still waits (the job was canceled
  // before any runner took it) runs the requeued job; a second would run it twice.
  auto waiting = deps_.Queue->HasQueuedEntry(ctx, job.id.String());
  if (!waiting || !*waiting) {
    // Built from the job's own row, so a retry runs with the asset and preset stored there and
    // needs no body.
    auto e = deps_.Queue->Enqueue(ctx, job.id.String(), job.tenant_id.String(), job.asset_id.String(), job.preset);
    if (!e) return writeError(w, 500, "enqueue failed");
  }
  auditMedia(r, *tenant, "job.retry", id->String(), "");
  kit::WriteJSON(w, 200, Json::Object({{"status", "queued"}}));
}

void Server::deleteJobHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid id");
  // matchedRow makes a delete that hit no row a kNotFound, which becomes a 404 instead of a false
  // 204.
  auto s = deps_.Store->WithTenantTx(r.Context(), *tenant,
                                     [&](store::Queries& q) { return matchedRow(q.DeleteJob(r.Context(), {*id, *tenant})); });
  if (notFound(s)) return writeError(w, 404, "job not found");
  if (!s) return writeError(w, 500, "delete failed");
  auditMedia(r, *tenant, "job.delete", id->String(), "");
  w.WriteHeader(204);
}

void Server::jobEventsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store || !deps_.Progress) return writeError(w, 503, "progress not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return writeError(w, 400, "invalid job id");
  const Context& ctx = r.Context();
  store::Job job;
  // The job is looked up before a place is taken, so an unknown id uses none and can still be
  // answered with a 404.
  if (!loadJob(*deps_.Store, ctx, *tenant, *id, &job)) return writeError(w, 404, "job not found");
  auto ticket = enterStream(streamGate, w, r, *tenant);
  if (!ticket) return;
  startStream(w);
  // The stored state goes out first, so the viewer sees something before the next update. A
  // finished job gets this one frame and no subscription.
  if (!writeSSE(w, job.progress, job.status) || isTerminal(job.status)) return;
  auto ch = deps_.Progress->Subscribe(ctx, id->String());
  if (!ch) return;
  for (;;) {
    auto u = (*ch)->Recv(ctx);
    if (!u) return;
    std::string st = updateStatus(*u);
    if (!writeSSE(w, u->Percent, st)) return;
    // 100 percent ends the stream whatever the status says: an update with 100 and "running" is
    // sent as it is and is the last.
    if (isTerminal(st) || u->Percent >= 100) return;
  }
}

void Server::jobsEventsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store || !deps_.MultiProgress) return writeError(w, 503, "progress not configured");
  auto tenant = kit::TenantOf(r);
  if (!tenant) return writeError(w, 401, "no tenant");
  // The place comes before the listing, so a refused viewer costs no query; startStream comes
  // after it, so a failed listing can still be answered with a 500.
  auto ticket = enterStream(streamGate, w, r, *tenant);
  if (!ticket) return;
  const Context& ctx = r.Context();
  std::vector<store::Job> jobs;
  auto s = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // At most 200 jobs are taken, and the set of followed jobs is filled from these alone: one
    // created after the stream opened is not in it.
    VOSTREL_ASSIGN(jobs, q.ListJobs(ctx, {*tenant, 200, 0}));
    return Ok();
  });
  if (!s) return writeError(w, 500, "list failed");
  startStream(w);
  // Only the tenant's own unfinished jobs are followed: the pattern
  // subscription hears every tenant's progress.
  std::set<std::string> watch;
  for (const auto& j : jobs) {
    // Each listed job gets a frame with its stored state, finished or not; only the unfinished
    // ones are followed further.
    if (!writeJobSSE(w, j.id.String(), j.progress, j.status)) return;
    if (!isTerminal(j.status)) watch.insert(j.id.String());
  }
  auto ch = deps_.MultiProgress->SubscribeAll(ctx);
  if (!ch) return;
  for (;;) {
    auto u = (*ch)->Recv(ctx);
    if (!u) return;
    if (!watch.count(u->JobID)) continue;
    std::string st = updateStatus(*u);
    // Removed before the write: this last update has already passed the filter and is still sent,
    // while later ones for the same job are dropped.
    if (isTerminal(st) || u->Percent >= 100) watch.erase(u->JobID);
    if (!writeJobSSE(w, u->JobID, u->Percent, st)) return;
  }
}

void Server::mount_jobs() {
  // Without a token issuer nobody could sign in, so no job route is mounted at all.
  if (!deps_.JWT) return;
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  // Binds a member function to this server as a handler. It holds a plain pointer, so the server
  // must outlive its routes.
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  std::vector<Middleware> reader{auth};
  // auth stands first because the role check reads the claims it leaves in the request. Routes
  // that change something use this list; those that only read need neither a role nor the CSRF
  // check.
  std::vector<Middleware> changer{auth, requireRole("member"), csrfMiddleware};
  handle("GET /v1/jobs", chain(h(&Server::listJobsHandler), reader));
  handle("POST /v1/jobs", chain(h(&Server::createJobHandler), changer));
  handle("GET /v1/presets", chain(h(&Server::presetsHandler), reader));
  handle("GET /v1/jobs/events", chain(h(&Server::jobsEventsHandler), reader));
  handle("GET /v1/jobs/{id}", chain(h(&Server::getJobHandler), reader));
  handle("POST /v1/jobs/{id}/cancel", chain(h(&Server::cancelJobHandler), changer));
  handle("POST /v1/jobs/{id}/retry", chain(h(&Server::retryJobHandler), changer));
  handle("DELETE /v1/jobs/{id}", chain(h(&Server::deleteJobHandler), changer));
  handle("GET /v1/jobs/{id}/events", chain(h(&Server::jobEventsHandler), reader));
}

}  // namespace vostrel::api
