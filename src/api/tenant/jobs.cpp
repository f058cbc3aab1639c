/*
 * Creates transcode jobs, lets tenants list, cancel, retry and delete them, streams their progress
 * and replaces lost queue entries. A job lives in two places, a row in the store and an entry in
 * the queue, and the row is committed before the entry is added. TranscodeJobs takes new jobs
 * through both steps, JobsGroup's Retry does so for old ones. JobRequeue covers a break between
 * the steps by adding entries for rows that wait without one. The event routes send the stored
 * state first and then relay updates from the progress subscription.
 */
#include "api/tenant/jobs.h"

#include <chrono>
#include <set>

#include "api/answers/tenant.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/rows.h"
#include "api/kit/settings.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "auth/context.h"
#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "plans/plans.h"
#include "profiles/profiles.h"
#include "progress/progress.h"
#include "queue/queue.h"
#include "settingcache/settingcache.h"
#include "storage/keys.h"
#include "store/queries.h"
#include "store/store.h"
#include "telemetry/telemetry.h"
#include "transcode/ladder.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;
using wire::Json;

namespace {

// Both places that read this switch take a missing value as on.
constexpr const char* kLocalWorker = "worker.local_enabled";
constexpr const char* kTakenDownText = "this asset was taken down by the platform and cannot be transcoded";

Error KindError(const ErrorKind& k) { return Error(k.name, &k); }

// Exact, lower-case status texts. Any other status counts as still under way, so the event streams
// go on following it.
bool IsTerminal(std::string_view s) { return s == "completed" || s == "failed" || s == "canceled"; }

answers::TranscodeJob JobView(const store::Job& j) {
  return {j.id, j.asset_id, j.status, j.progress, j.preset, j.output_key, j.error};
}

// One event frame, flushed at once.
template <class T>
bool WriteFrame(ResponseWriter& w, const T& frame) {
  // In an event stream the blank line closes the event; without it the viewer would go on waiting
  // for the rest. False means the write or the flush failed, and both event routes then stop.
  std::string f = "data: " + wire::Marshal(frame) + "\n\n";
  if (!w.Write(f)) return false;
  return static_cast<bool>(w.Flush());
}
bool WriteProgress(ResponseWriter& w, int percent, const std::string& status) {
  return WriteFrame(w, answers::JobProgress{percent, status});
}
bool WriteJobProgress(ResponseWriter& w, const std::string& job, int percent, const std::string& status) {
  return WriteFrame(w, answers::JobProgressEvent{job, percent, status});
}

// A place among the open streams, or the refusal answered (nullopt).
std::optional<StreamGate::Ticket> EnterStream(StreamGate& gate, ResponseWriter& w, Request& r, const Uuid& tenant) {
  // Without claims the gate is asked with the zero Uuid as the user; the tenant's count applies
  // all the same.
  auto c = auth::ClaimsFromContext(r.Context());
  auto [ticket, refusal] = gate.Enter(c ? c->user_id : Uuid{}, tenant);
  switch (refusal) {
    case StreamGate::Refusal::kNone:
      return std::move(ticket);
    case StreamGate::Refusal::kUser:
      // The header has to be set before WriteError, which sends the answer. Limits of one user or
      // tenant answer 429, a full server 503, as the caller can do nothing about that one.
      w.Header().Set("Retry-After", "30");
      kit::WriteError(w, 429, "too many open event streams for this user; close one first");
      break;
    case StreamGate::Refusal::kTenant:
      w.Header().Set("Retry-After", "30");
      kit::WriteError(w, 429, "too many open event streams for this tenant; close one first");
      break;
    case StreamGate::Refusal::kServer:
      w.Header().Set("Retry-After", "30");
      kit::WriteError(w, 503, "the server has no room for another event stream; try again later");
      break;
  }
  return std::nullopt;
}

// False when the viewer is already gone.
bool StartStream(ResponseWriter& w) {
  // A progress stream lives as long as its viewer: the answer's time bound is lifted.
  w.SetWriteDeadline(std::nullopt);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // From here on the status is fixed at 200, so a later failure can only end the stream. The flush
  // lets the viewer see the headers before the first event exists.
  w.WriteHeader(200);
  return static_cast<bool>(w.Flush());
}

// An update may carry a percentage alone: 40 gives "running", 100 gives "completed". A status that
// was sent wins, so "failed" at 100 stays "failed".
std::string UpdateStatus(const progress::Update& u) {
  if (!u.status.empty()) return u.status;
  return u.percent >= 100 ? "completed" : "running";
}

// Asks for job and tenant together, so a job of another tenant fails like an unknown id. The row
// is copied out of the lambda, as it is needed after the transaction has ended.
Result<store::Job> LoadJob(const store::Store& st, const Context& ctx, const Uuid& tenant, const Uuid& id) {
  store::Job job;
  VOSTREL_TRY(st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(job, q.GetJob(ctx, {id, tenant}));
    return Ok();
  }));
  return job;
}

}  // namespace

// --- TranscodeJobs

std::optional<Uuid> TranscodeJobs::ResolveProfile(const Context& ctx, std::optional<Uuid> profile,
                                                  const Uuid& tenant) const {
  // A profile named by the caller wins over the tenant's default. A default that cannot be read
  // gives nullopt, as having none does, and Enqueue then creates the job without a profile and
  // skips the profile checks.
  if (profile) return profile;
  auto d = store_->queries.GetTenantDefaultProfile(ctx, tenant);
  if (!d) return std::nullopt;
  return *d;
}

Result<Uuid> TranscodeJobs::Enqueue(const Context& ctx, std::optional<Uuid> profile, const std::string& preset,
                                    const Uuid& tenant, const Uuid& asset) const {
  // The order inside the transaction matters: profile, quota, takedown and file type are checked
  // before the first write, so those refusals leave the asset as it was. They come back as error
  // kinds, which Create turns into status codes.
  Uuid job_id;
  auto s = store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    if (profile) {
      auto p = q.GetEncodingProfile(ctx, {*profile, tenant});
      if (!p) return Fail(KindError(kProfileNotFound));
      if (p->kind == profiles::kKindPassthrough) return Fail(KindError(kPassthroughProfile));
      // A codec list that cannot be read counts as empty, which gives the narrowest entitlement
      // instead of failing the job.
      auto allowed =
          profiles::AllowedCodecSet(q.ListTenantAllowedCodecs(ctx, tenant).value_or(std::vector<std::string>{}));
      // Two different refusals: rungs that cannot be read make the profile count as not found,
      // while readable rungs that need a codec outside the set give kCodecNotEntitled, the refusal
      // that Auto tolerates.
      auto ok = profiles::Entitled(p->kind, p->renditions.data, allowed);
      if (!ok) return Fail(KindError(kProfileNotFound));
      if (!*ok) return Fail(KindError(kCodecNotEntitled));
    }
    // Without plans_ no quota applies. The check runs on this transaction's queries, next to the
    // row it is meant to limit.
    if (plans_) VOSTREL_TRY(plans_->CheckTranscode(ctx, q, tenant));
    VOSTREL_ASSIGN(auto master, q.GetAssetMaster(ctx, {asset, tenant}));
    VOSTREL_ASSIGN(auto down, q.CountActiveDmcaByAsset(ctx, asset));
    if (down > 0) return Fail(KindError(kTakenDown));
    // A plainly stored file becomes a stream asset when it is first transcoded: its type changes,
    // and it gets a slug and a stream row where these are missing.
    if (master.asset_type == "store") {
      VOSTREL_ASSIGN(auto file, q.GetStoreFile(ctx, asset));
      // Compared in lower case and by prefix: "Video/MP4" passes, "application/mp4" does not.
      if (kit::ToLower(file.content_type).rfind("video/", 0) != 0) return Fail(KindError(kNotVideo));
      VOSTREL_TRY(q.SetAssetType(ctx, {asset, tenant, "stream"}));
      auto org = q.GetAssetOrg(ctx, asset, tenant);
      // A slug already set is kept, as links may use it. If the lookup fails, the job goes on
      // without a new slug.
      if (org && org->slug.empty()) VOSTREL_TRY(q.SetAssetSlug(ctx, {asset, tenant, GeneratedAssetSlug(master.name)}));
      // Made only when the lookup finds none, so an existing stream row keeps its state. A new one
      // starts as "probing" with the key of the stored file.
      if (!q.GetStreamVideo(ctx, {asset, tenant})) {
        VOSTREL_TRY(q.CreateStreamVideo(ctx, {asset, tenant, "probing", storage::AssetKey(tenant, asset, "file")}));
      }
    }
    VOSTREL_ASSIGN(auto job, q.CreateJob(ctx, {tenant, asset, "transcode", "queued", preset, profile, std::nullopt}));
    job_id = job.id;
    return Ok();
  });
  if (!s) return Fail(s.error());
  // The entry follows the commit, so a worker never claims an uncommitted job.
  VOSTREL_TRY(queue_->Enqueue(ctx, job_id.String(), tenant.String(), asset.String(), preset));
  // Reached with both the row and the entry in place. When the queue refuses, the caller gets an
  // error but the committed row stays queued, and JobRequeue gives it an entry later.
  return job_id;
}

// Uses the tenant's default profile and the "default" preset. A default whose codec the tenant
// lacks is logged and reported as success, since it is a matter of settings and not of this asset;
// other refusals, such as a used-up quota, go back to the caller.
Status TranscodeJobs::Auto(const Context& ctx, const Uuid& tenant, const Uuid& asset) const {
  auto r = Enqueue(ctx, ResolveProfile(ctx, std::nullopt, tenant), "default", tenant, asset);
  if (!r && r.error().is(kCodecNotEntitled)) {
    log_.Warn("auto-transcode skipped: default profile not codec-entitled for tenant", {{"tenant", tenant.String()}});
    return Ok();
  }
  if (!r) return Fail(r.error());
  return Ok();
}

// --- JobsGroup

void JobsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (JobsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto change = [&g] { return std::vector<http::Middleware>{g.User(), Guards::Role("member"), Guards::CSRF()}; };
  routes.Handle("GET /v1/jobs", {g.User()}, h(&JobsGroup::List));
  routes.Handle("POST /v1/jobs", change(), h(&JobsGroup::Create));
  routes.Handle("GET /v1/presets", {g.User()}, h(&JobsGroup::Presets));
  routes.Handle("GET /v1/jobs/events", {g.User()}, h(&JobsGroup::AllEvents));
  routes.Handle("GET /v1/jobs/{id}", {g.User()}, h(&JobsGroup::Get));
  routes.Handle("POST /v1/jobs/{id}/cancel", change(), h(&JobsGroup::Cancel));
  routes.Handle("POST /v1/jobs/{id}/retry", change(), h(&JobsGroup::Retry));
  routes.Handle("DELETE /v1/jobs/{id}", change(), h(&JobsGroup::Delete));
  routes.Handle("GET /v1/jobs/{id}/events", {g.User()}, h(&JobsGroup::JobEvents));
}

// Nullopt means "not known", either because there is no cache or because it could not answer.
// Create lets such a request pass and refuses only when the capabilities were read and lack
// streaming.
std::optional<std::string> JobsGroup::TenantCaps(const Context& ctx, const Uuid& tenant) const {
  if (!s_.capabilities) return std::nullopt;
  auto c = s_.capabilities->Status(ctx, tenant);
  if (!c) return std::nullopt;
  return *c;
}

Result<bool> JobsGroup::ProfileAllowed(const Context& ctx, const Uuid& tenant, const Uuid& profile) const {
  VOSTREL_ASSIGN(auto ids, s_.store->queries.ListTenantAllowedProfileIDs(ctx, tenant));
  // An empty list means no restriction, not that nothing is allowed. A failed read stays an error
  // instead of becoming false, so Create can answer 503 (try again) rather than 403.
  if (ids.empty()) return true;
  for (const auto& id : ids)
    if (id == profile) return true;
  return false;
}

bool JobsGroup::TranscodeAvailable(const Context& ctx) const {
  // The first source that says yes decides. A failed count is not a no: it moves on to the next
  // source. With no nodes online and the local worker switched off, the answer is false without
  // asking for heartbeats or the packager.
  auto online = s_.store->queries.CountOnlineWorkerNodes(ctx);
  if (online && *online > 0) return true;
  if (!kit::SettingSwitch(*s_.store, ctx, kLocalWorker).value_or(true)) return false;
  // A local-mode worker announces itself with a heartbeat; a packager on this
  // server means a worker beside the API can run the job.
  if (s_.telemetry) {
    auto local = s_.telemetry->Online(ctx);
    if (local && *local > 0) return true;
  }
  return !transcode::ResolvePackagerBin().empty();
}

void JobsGroup::Create(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  const Context& ctx = r.Context();
  auto body = kit::ParseLeadingValue(r, 65536);
  if (!body || !(body->is_object() || body->is_null())) return kit::WriteError(w, 400, "invalid body");
  // TextMember's answer has two layers: an empty outer one refuses the body, an empty inner one
  // means that no text was given. So a missing preset falls back to "default", and a missing
  // profile_id leaves the choice to ResolveProfile.
  auto asset_text = kit::TextMember(*body, "asset_id");
  auto preset_text = kit::TextMember(*body, "preset");
  auto profile_text = kit::TextMember(*body, "profile_id");
  if (!asset_text || !preset_text || !profile_text) return kit::WriteError(w, 400, "invalid body");
  auto asset = Uuid::Parse(asset_text->value_or(""));
  if (!asset) return kit::WriteError(w, 400, "invalid asset_id");
  std::string preset = preset_text->value_or("");
  if (preset.empty()) preset = "default";
  if (!transcode::IsValidPreset(preset)) return kit::WriteError(w, 400, "unknown preset");
  if (auto caps = TenantCaps(ctx, *tenant); caps && !capabilities::Has(*caps, capabilities::kStream))
    return kit::WriteError(w, 403, "stream is not enabled for this tenant");
  std::optional<Uuid> profile;
  // A profile named in the body must be on the tenant's allow-list. Whether its codecs are allowed
  // is checked later, in Enqueue.
  if (profile_text->has_value()) {
    profile = Uuid::Parse(**profile_text);
    if (!profile) return kit::WriteError(w, 400, "invalid profile_id");
    auto allowed = ProfileAllowed(ctx, *tenant, *profile);
    if (!allowed) {
      // An unread allow-list is no permission.
      log_.Warn("create job: allowed profiles not read", {{"tenant", tenant->String()}, {"err", allowed.error()}});
      return kit::WriteError(w, 503, "the tenant's allowed profiles could not be read; try again shortly");
    }
    if (!*allowed) return kit::WriteError(w, 403, "profile not allowed for this tenant");
  }
  // Asked before Enqueue writes anything, so a refusal here leaves no job waiting for a worker
  // that is not there. The longer text, on how to start a worker, is for servers where the local
  // worker is switched on.
  if (!TranscodeAvailable(ctx)) {
    return kit::WriteError(w, 503,
                           kit::SettingSwitch(*s_.store, ctx, kLocalWorker).value_or(true)
                               ? "transcoding is unavailable: no online transcode worker (start vostrel-worker "
                                 "with our packager: VOSTREL_PACKAGER_BIN, or packager on its PATH)"
                               : "transcoding is unavailable: no online transcode worker");
  }
  auto job = transcodes_.Enqueue(ctx, transcodes_.ResolveProfile(ctx, profile, *tenant), preset, *tenant, *asset);
  if (!job) {
    const auto& e = job.error();
    if (e.is(TranscodeJobs::kPassthroughProfile))
      return kit::WriteError(w, 400, "passthrough profiles are for live streams");
    if (e.is(TranscodeJobs::kProfileNotFound)) return kit::WriteError(w, 400, "profile not found");
    if (e.is(TranscodeJobs::kNotVideo)) return kit::WriteError(w, 400, "only video files can be transcoded");
    if (e.is(TranscodeJobs::kTakenDown)) return kit::WriteError(w, 409, kTakenDownText);
    if (e.is(TranscodeJobs::kCodecNotEntitled))
      return kit::WriteError(w, 403, "this profile requires a codec your tenant is not entitled to");
    if (e.is(plans::kQuotaExceeded)) return kit::WriteError(w, 402, "transcode quota exceeded for this billing period");
    // Errors that match none of the kinds above are logged, because the caller hears only a
    // general text.
    log_.Warn("create job failed", {{"tenant", tenant->String()}, {"err", e.message()}});
    return kit::WriteError(w, 500, "create job failed");
  }
  kit::AuditTenant(s_.audit, r, *tenant, "job.create", job->String(),
                   Json::Map({{"asset_id", asset->String()}, {"preset", preset}}));
  // Answers 202, as the job is merely queued at this point; its outcome comes through the job and
  // event routes.
  kit::WriteJSON(w, 202, answers::JobQueued{*job});
}

void JobsGroup::Presets(ResponseWriter& w, Request&) {
  answers::TranscodePresets out;
  for (const auto& p : transcode::Presets()) out.presets.push_back({p.id, p.label, p.description});
  kit::WriteJSON(w, 200, out);
}

void JobsGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto [limit, offset] = kit::ListParams(r);
  answers::TranscodeJobs out;
  // limit and offset are structured bindings, which a lambda could not capture before C++20, so
  // they are copied in under the same names.
  auto s = s_.store->WithTenantRead(
      r.Context(), *tenant, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
        VOSTREL_ASSIGN(auto jobs, q.ListJobs(r.Context(), {*tenant, limit, offset}));
        for (const auto& j : jobs)
          out.jobs.push_back({j.id, j.asset_id, j.status, j.progress, j.preset, j.output_key, j.error, j.asset_name});
        return Ok();
      });
  if (!s) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void JobsGroup::Get(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid job id");
  auto j = LoadJob(*s_.store, r.Context(), *tenant, *id);
  if (!j) return kit::WriteError(w, 404, "job not found");
  kit::WriteJSON(w, 200, JobView(*j));
}

void JobsGroup::Cancel(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // A job under way is canceled; a finished one keeps its outcome and the
  // caller is told so instead of hearing "canceled".
  enum { kCanceled, kMissing, kFinished } outcome = kCanceled;
  auto s = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Counts the rows changed. On zero, the same transaction looks at the job to learn why: no row
    // is kMissing, a finished job is kFinished. A job already canceled keeps kCanceled, so
    // canceling twice answers 200 both times. The queue entry is left alone here, which is why
    // Retry looks for one.
    VOSTREL_ASSIGN(auto n, q.CancelActiveJob(ctx, {*id, *tenant}));
    if (n > 0) return Ok();
    auto j = q.GetJob(ctx, {*id, *tenant});
    if (!j) {
      if (!j.error().is(db::kNoRows)) return Fail(j.error());
      outcome = kMissing;
    } else if (j->status != "canceled") {
      outcome = kFinished;
    }
    return Ok();
  });
  if (!s) return kit::WriteError(w, 500, "cancel failed");
  if (outcome == kMissing) return kit::WriteError(w, 404, "job not found");
  if (outcome == kFinished) return kit::WriteError(w, 409, "job is not cancelable");
  kit::AuditTenant(s_.audit, r, *tenant, "job.cancel", id->String());
  kit::WriteJSON(w, 200, answers::Status{"canceled"});
}

void JobsGroup::Retry(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  store::Job job;
  bool down = false;
  auto s = s_.store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(job, q.RequeueJob(ctx, {*id, *tenant}));
    // A takedown committing meanwhile fails the requeued job itself.
    VOSTREL_ASSIGN(auto n, q.CountActiveDmcaByAsset(ctx, job.asset_id));
    // Failing the transaction takes the requeue back, so the job keeps its old status. The flag
    // carries the reason out, since the handler reads other failures as "not found" or "not
    // retryable".
    if (n > 0) return down = true, Fail(KindError(TranscodeJobs::kTakenDown));
    return Ok();
  });
  if (down) return kit::WriteError(w, 409, kTakenDownText);
  if (!s) {
    // The failed requeue does not say why, so a second read decides: a job that cannot be loaded
    // is a 404, one that exists was not in a state to be retried.
    if (!LoadJob(*s_.store, ctx, *tenant, *id)) return kit::WriteError(w, 404, "job not found");
    return kit::WriteError(w, 409, "job is not retryable");
  }
  // One live entry per job: an entry that still waits (the job was canceled
  // before any runner took it) runs the requeued job; a second would run it twice.
  auto waiting = s_.queue->HasQueuedEntry(ctx, job.id.String());
  // When the queue cannot say whether an entry waits, one is added, so that the job is not left
  // without any.
  if (!waiting || !*waiting) {
    auto e = s_.queue->Enqueue(ctx, job.id.String(), job.tenant_id.String(), job.asset_id.String(), job.preset);
    if (!e) return kit::WriteError(w, 500, "enqueue failed");
  }
  kit::AuditTenant(s_.audit, r, *tenant, "job.retry", id->String());
  kit::WriteJSON(w, 200, answers::Status{"queued"});
}

void JobsGroup::Delete(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto s = s_.store->WithTenantTx(r.Context(), *tenant, [&](store::Queries& q) {
    // A delete that matches no row becomes "not found" and so a 404, also for a job of another
    // tenant.
    return kit::MatchedRow(q.DeleteJob(r.Context(), {*id, *tenant}));
  });
  if (kit::NotFound(s)) return kit::WriteError(w, 404, "job not found");
  if (!s) return kit::WriteError(w, 500, "delete failed");
  kit::AuditTenant(s_.audit, r, *tenant, "job.delete", id->String());
  kit::WriteNoContent(w);
}

void JobsGroup::JobEvents(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = Uuid::Parse(r.PathValue("id"));
  if (!id) return kit::WriteError(w, 400, "invalid job id");
  const Context& ctx = r.Context();
  // Load the job and take a stream place before StartStream: until then a refusal can still be
  // answered with its own status code.
  auto job = LoadJob(*s_.store, ctx, *tenant, *id);
  if (!job) return kit::WriteError(w, 404, "job not found");
  // The ticket is a local, so the place stays taken until the handler returns, whichever way the
  // stream ends.
  auto ticket = EnterStream(streams_, w, r, *tenant);
  if (!ticket) return;
  if (!StartStream(w)) return;
  // The stored state goes out first, so a viewer who joins midway does not wait for the next
  // update. For a finished job it is also the last event, and no subscription is opened.
  if (!WriteProgress(w, job->progress, job->status) || IsTerminal(job->status)) return;
  auto ch = s_.progress->Subscribe(ctx, id->String());
  if (!ch) {
    log_.Warn("job events: progress subscription failed", {{"job", id->String()}, {"err", ch.error().message()}});
    return;
  }
  for (;;) {
    auto u = (*ch)->Recv(ctx);
    if (!u) return;
    std::string st = UpdateStatus(*u);
    if (!WriteProgress(w, u->percent, st)) return;
    // Either sign ends the stream: an update of 100 percent still marked "running" closes it just
    // as "failed" at 30 does.
    if (IsTerminal(st) || u->percent >= 100) return;
  }
}

void JobsGroup::AllEvents(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto ticket = EnterStream(streams_, w, r, *tenant);
  if (!ticket) return;
  const Context& ctx = r.Context();
  std::vector<store::ListJobsRow> jobs;
  auto s = s_.store->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    // Takes the first 200 jobs of the list. Jobs created after this read are not followed, so a
    // viewer has to connect again to see them.
    VOSTREL_ASSIGN(jobs, q.ListJobs(ctx, {*tenant, 200, 0}));
    return Ok();
  });
  // The list is read before StartStream so that a failure can still be answered with a 500.
  if (!s) return kit::WriteError(w, 500, "list failed");
  if (!StartStream(w)) return;
  // Only the tenant's own unfinished jobs are followed: the pattern
  // subscription hears every tenant's progress.
  std::set<std::string> watch;
  for (const auto& j : jobs) {
    if (!WriteJobProgress(w, j.id.String(), j.progress, j.status)) return;
    if (!IsTerminal(j.status)) watch.insert(j.id.String());
  }
  auto ch = s_.multi_progress->SubscribeAll(ctx);
  if (!ch) {
    log_.Warn("job events: progress subscription failed",
              {{"tenant", tenant->String()}, {"err", ch.error().message()}});
    return;
  }
  for (;;) {
    auto u = (*ch)->Recv(ctx);
    if (!u) return;
    if (!watch.count(u->job_id)) continue;
    std::string st = UpdateStatus(*u);
    // Dropped at its last update, so later messages about the job are skipped; this update itself
    // is still sent below. Unlike in JobEvents, the stream stays open once all jobs are done and
    // ends when a write or Recv fails.
    if (IsTerminal(st) || u->percent >= 100) watch.erase(u->job_id);
    if (!WriteJobProgress(w, u->job_id, u->percent, st)) return;
  }
}

// --- JobRequeue

namespace {
// A queued job's entry follows its commit within a request; older than this,
// a job without one has lost it.
constexpr auto kRequeueAfter = std::chrono::minutes(2);
// With the two-minute age above, a lost entry is replaced roughly two to three minutes after its
// job was queued, as long as the job is among the rows a pass reads.
constexpr auto kRequeueEvery = std::chrono::seconds(60);
}  // namespace

// Compares old queued rows with the job ids the queue still holds and adds an entry for those it
// lacks. Returns how many were added; 0 also stands for a pass that could not read one of the two
// sides.
int JobRequeue::Once(const Context& ctx, Time now) const {
  // At most 500 rows per pass, so a large backlog is worked off over several passes.
  auto jobs = store_.queries.ListQueuedJobsBefore(ctx, {now - kRequeueAfter, 500});
  if (!jobs) {
    log_.Warn("requeue check: list queued jobs failed", {{"err", jobs.error().message()}});
    return 0;
  }
  if (jobs->empty()) return 0;
  auto have = queue_.LiveJobIDs(ctx);
  // Without the ids each waiting job would look lost and get a second entry, so the pass gives up
  // and the next one tries again.
  if (!have) {
    log_.Warn("requeue check: read job stream failed", {{"err", have.error().message()}});
    return 0;
  }
  int n = 0;
  for (const auto& j : *jobs) {
    if (have->count(j.id.String())) continue;
    // A failed entry is logged and skipped, so one bad job does not hold up the rest. Its row
    // stays queued, so a later pass can find it again.
    if (auto e = queue_.Enqueue(ctx, j.id.String(), j.tenant_id.String(), j.asset_id.String(), j.preset); !e) {
      log_.Warn("requeue check: enqueue failed", {{"job", j.id.String()}, {"err", e.error().message()}});
      continue;
    }
    log_.Warn("queued job had no stream entry: enqueued again",
              {{"job", j.id.String()}, {"tenant", j.tenant_id.String()}});
    ++n;
  }
  return n;
}

// Sleeps before each pass, so the first check comes 60 seconds after the start. The loop ends when
// Sleep returns false.
void JobRequeue::Run(const Context& ctx) const {
  while (ctx.Sleep(kRequeueEvery)) Once(ctx, Now());
}

}  // namespace vostrel::api
