#include "live/supervisor.h"

#include <thread>
#include <vector>

#include "events/events.h"
#include "placement/placement.h"
#include "plans/plans.h"
#include "profiles/profiles.h"
#include "store/store.h"
#include "transcode/encoders.h"
#include "usage/usage.h"

namespace vostrel::live {

// A place under the tenant's limit, taken in the same locked step that
// checks the limit, so concurrent starts of one tenant cannot all pass the
// check; released unless the session was registered.
class Supervisor::Place {
 public:
  Place(Supervisor& s, Uuid tenant) : s_(s), tenant_(tenant) {}
  ~Place() {
    if (!held_) return;
    std::lock_guard lk(s_.mu_);
    release();
  }
  Status Take() {
    std::lock_guard lk(s_.mu_);
    if (s_.closing_) return Fail("live: shutting down");
    size_t running = 0;
    for (const auto& [id, sess] : s_.sessions_)
      if (sess.tenant == tenant_) ++running;
    auto it = s_.held_.find(tenant_);
    size_t held = it == s_.held_.end() ? 0 : size_t(it->second);
    if (running + held >= size_t(kMaxSessionsPerTenant)) return Fail("live: concurrent stream limit reached");
    ++s_.held_[tenant_];
    held_ = true;
    return Ok();
  }
  // REQUIRES: s_.mu_ held. The place becomes the registered session.
  void Convert() { release(); }

 private:
  void release() {
    if (!held_) return;
    held_ = false;
    if (--s_.held_[tenant_] <= 0) s_.held_.erase(tenant_);
  }
  Supervisor& s_;
  Uuid tenant_;
  bool held_ = false;
};

Supervisor::Supervisor(SupervisorDeps d) : d_(std::move(d)) {
  if (d_.encoder.Codec.empty()) d_.encoder = transcode::CPUEncoder();
}

Supervisor::~Supervisor() = default;

Result<Uuid> Supervisor::StartWithFormat(const Context& ctx, std::string_view key, std::string_view format) {
  auto auth = d_.auth->Authenticate(ctx, key);
  if (!auth) return Fail("live: stream key rejected");
  return StartAuthenticated(ctx, *auth, format);
}

Result<Uuid> Supervisor::StartAuthenticated(const Context& ctx, const AuthResult& auth, std::string_view format) {
  Place place(*this, auth.TenantID);
  VOSTREL_TRY(place.Take());

  Uuid id;
  auto created = d_.store->WithTenantTx(ctx, auth.TenantID, [&](store::Queries& q) -> Status {
    if (d_.plans) VOSTREL_TRY(d_.plans->CheckTranscode(ctx, q, auth.TenantID));
    VOSTREL_ASSIGN(auto row, q.CreateLiveStream(ctx, {auth.TenantID, auth.KeyID}));
    id = row.id;
    if (placement_) {
      if (auto node = placement_->ChooseFor(ctx, q, "stream", auth.TenantID))
        VOSTREL_TRY(q.SetLiveStreamStorageNode(ctx, {id, *node}));
    }
    return Ok();
  });
  if (!created) return Wrap(created.error(), "live: create session");

  // The key's profile picks the ladder; any problem with it means the
  // default ladder, never a refused publish.
  PipelineRequest req{auth.TenantID, id, d_.encoder, std::string(format), auth.Record, false, {}};
  if (auth.ProfileID) {
    (void)d_.store->WithTenantTx(ctx, auth.TenantID, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto prof, q.GetEncodingProfile(ctx, {*auth.ProfileID, auth.TenantID}));
      if (prof.kind == profiles::kKindPassthrough) {
        req.passthrough = true;
        return Ok();
      }
      VOSTREL_ASSIGN(req.ladder, profiles::Ladder(prof.kind, prof.renditions.data));
      return Ok();
    });
  }

  auto pipe = d_.factory(ctx, req);
  if (!pipe) {
    // The row must not stay "live" for a session that never ran; the end
    // mark runs even when the caller has gone.
    auto [ectx, cancel] = Context::Background().WithTimeout(d_.end_limit);
    auto ended = d_.store->WithTenantTx(ectx, auth.TenantID, [&](store::Queries& q) { return q.EndLiveStream(ectx, id); });
    cancel();
    if (!ended && d_.logger) d_.logger->Warn("live: end session failed", {{"stream", id}, {"err", ended.error()}});
    return Wrap(pipe.error(), "live: start pipeline");
  }
  {
    std::lock_guard lk(mu_);
    place.Convert();
    sessions_[id] = Session{id, auth.TenantID, auth.KeyID, std::shared_ptr<Pipeline>(std::move(*pipe)), now(),
                            auth.Record};
  }
  emit(ctx, "live.started", auth.TenantID, id);
  if (d_.logger) d_.logger->Info("live session started", {{"stream", id}, {"tenant", auth.TenantID}});
  return id;
}

Result<size_t> Supervisor::Write(const Uuid& id, std::string_view bytes) {
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) p = it->second.pipeline;
  }
  if (!p) return Fail("live: no such session");
  return p->Write(bytes);
}

void Supervisor::Stop(const Uuid& id) { stop(id, d_.finalize_limit); }

void Supervisor::stop(const Uuid& id, std::chrono::milliseconds finalize_limit) {
  Session s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = std::move(it->second);
    sessions_.erase(it);
    ++stopping_;
  }
  // Close waits for ffmpeg to finish and for the last uploads.
  if (auto st = s.pipeline->Close(); !st && d_.logger)
    d_.logger->Warn("live: pipeline close failed", {{"stream", id}, {"err", st.error()}});

  auto [ctx, cancel] = Context::Background().WithTimeout(d_.end_limit);
  auto ended = d_.store->WithTenantTx(ctx, s.tenant, [&](store::Queries& q) { return q.EndLiveStream(ctx, id); });
  if (!ended && d_.logger) d_.logger->Warn("live: end session failed", {{"stream", id}, {"err", ended.error()}});

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now() - s.started).count();
  if (secs < 0) secs = 0;
  // The recorder logs its own failures.
  if (d_.usage && secs > 0) (void)d_.usage->Record(ctx, s.tenant, "transcode_seconds", secs, id.String());

  if (s.record && d_.finalizer) {
    // Copying a whole recording takes longer than the end mark: its own bound.
    auto [fctx, fcancel] = Context::Background().WithTimeout(finalize_limit);
    auto fin = d_.finalizer->Finalize(fctx, s.tenant, id, s.started);
    fcancel();
    if (!fin && d_.logger) d_.logger->Warn("live: VOD finalize failed", {{"stream", id}, {"err", fin.error()}});
  }
  cancel();
  // The end event gets a bound of its own: a long finalisation must not use up its time.
  auto [ectx, ecancel] = Context::Background().WithTimeout(d_.end_limit);
  emit(ectx, "live.ended", s.tenant, id);
  ecancel();
  if (d_.logger)
    d_.logger->Info("live session ended", {{"stream", id}, {"seconds", int64_t(secs)}, {"recorded", s.record}});
  std::lock_guard lk(mu_);
  --stopping_;
  stopped_.notify_all();
}

void Supervisor::emit(const Context& ctx, std::string_view type, const Uuid& tenant, const Uuid& id) const {
  if (!d_.emitter) return;
  // Best effort: a lost event must not fail a session.
  (void)d_.emitter->EmitJSON(ctx, tenant, type, "{\"stream_id\":\"" + id.String() + "\"}");
}

void Supervisor::WatchRevocations(const Context& ctx, std::chrono::milliseconds interval) {
  auto* rv = dynamic_cast<Revalidator*>(d_.auth);
  if (!rv) return;
  while (ctx.Sleep(interval)) StopRevoked(ctx, *rv);
}

void Supervisor::StopRevoked(const Context& ctx, Revalidator& rv) {
  std::vector<std::pair<Uuid, Uuid>> refs;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : sessions_) refs.emplace_back(id, s.key);
  }
  for (const auto& [id, key] : refs) {
    if (ctx.Done()) return;
    auto active = rv.IsActive(ctx, key);
    if (!active) {
      // Not knowing is no revocation: a database hiccup must not end streams.
      if (d_.logger) d_.logger->Warn("live: key status unknown", {{"stream", id}, {"err", active.error()}});
      continue;
    }
    if (*active) continue;
    if (d_.logger) d_.logger->Info("live session killed: key revoked", {{"stream", id}});
    Stop(id);
  }
}

void Supervisor::StopAll(std::chrono::milliseconds limit) {
  std::vector<Uuid> ids;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (const auto& [id, s] : sessions_) ids.push_back(id);
  }
  auto fin = std::min(limit, d_.finalize_limit);
  std::vector<std::thread> ts;
  ts.reserve(ids.size());
  for (const auto& id : ids) ts.emplace_back([this, id, fin] { stop(id, fin); });
  for (auto& t : ts) t.join();
  // Stops begun elsewhere (a connection that just closed) finish too.
  std::unique_lock lk(mu_);
  stopped_.wait_for(lk, limit, [&] { return stopping_ == 0; });
}

size_t Supervisor::Running() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

size_t Supervisor::TenantSessionCount(const Uuid& tenant) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, s] : sessions_)
    if (s.tenant == tenant) ++n;
  return n;
}

}  // namespace vostrel::live
