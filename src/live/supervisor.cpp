#include "live/supervisor.h"

#include <algorithm>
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
  Place(Supervisor& s, Uuid tenant, Uuid key) : s_(s), tenant_(tenant), key_(key) {}
  ~Place() {
    if (!held_) return;
    std::lock_guard lk(s_.mu_);
    release();
  }
  Status Take() {
    std::lock_guard lk(s_.mu_);
    if (s_.closing_) return Fail("live: shutting down");
    if (s_.KeyInUseLocked(key_)) return Fail(kStreamKeyInUse.name, &kStreamKeyInUse);
    size_t running = 0;
    for (const auto& [id, sess] : s_.sessions_)
      if (sess.tenant == tenant_) ++running;
    auto it = s_.held_.find(tenant_);
    size_t held = it == s_.held_.end() ? 0 : size_t(it->second);
    if (running + held >= size_t(kMaxSessionsPerTenant)) return Fail("live: concurrent stream limit reached");
    ++s_.held_[tenant_];
    ++s_.starting_keys_[key_];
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
    if (--s_.starting_keys_[key_] <= 0) s_.starting_keys_.erase(key_);
  }
  Supervisor& s_;
  Uuid tenant_, key_;
  bool held_ = false;
};

Supervisor::Supervisor(SupervisorDeps d) : d_(std::move(d)) {
  if (d_.encoder.codec.empty()) d_.encoder = transcode::CPUEncoder();
}

Supervisor::~Supervisor() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  waits_.notify_all();
  if (reaper_.joinable()) reaper_.join();
}

Result<Publisher> Supervisor::StartWithFormat(const Context& ctx, std::string_view key, std::string_view format) {
  auto auth = d_.auth->Authenticate(ctx, key);
  if (!auth) return Fail("live: stream key rejected");
  return StartAuthenticated(ctx, *auth, format);
}

Result<Publisher> Supervisor::StartAuthenticated(const Context& ctx, const AuthResult& auth, std::string_view format,
                                                 bool audio) {
  if (auto resumed = resume(auth.key_id, format)) return std::move(*resumed);
  Place place(*this, auth.tenant_id, auth.key_id);
  VOSTREL_TRY(place.Take());

  Uuid id;
  auto created = d_.store->WithTenantTx(ctx, auth.tenant_id, [&](store::Queries& q) -> Status {
    if (d_.plans) VOSTREL_TRY(d_.plans->CheckTranscode(ctx, q, auth.tenant_id));
    VOSTREL_ASSIGN(auto row, q.CreateLiveStream(ctx, {auth.tenant_id, auth.key_id}));
    id = row.id;
    if (!d_.node.empty()) VOSTREL_TRY(q.SetLiveStreamIngestNode(ctx, {id, d_.node}));
    if (placement_) {
      if (auto node = placement_->ChooseFor(ctx, q, "stream", auth.tenant_id))
        VOSTREL_TRY(q.SetLiveStreamStorageNode(ctx, {id, *node}));
    }
    return Ok();
  });
  if (!created) return Wrap(created.error(), "live: create session");

  // The key's profile picks the ladder; any problem with it means the
  // default ladder, never a refused publish.
  PipelineRequest req{auth.tenant_id, id, d_.encoder, std::string(format), auth.record, false, {}, audio};
  if (auth.profile_id) {
    // see above: the default ladder
    (void)d_.store->WithTenantTx(ctx, auth.tenant_id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto prof, q.GetEncodingProfile(ctx, {*auth.profile_id, auth.tenant_id}));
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
    auto ended = d_.store->WithTenantTx(ectx, auth.tenant_id,
                                        [&, &ectx = ectx](store::Queries& q) { return q.EndLiveStream(ectx, id); });
    cancel();
    if (!ended && d_.logger) d_.logger->Warn("live: end session failed", {{"stream", id}, {"err", ended.error()}});
    return Wrap(pipe.error(), "live: start pipeline");
  }
  {
    std::lock_guard lk(mu_);
    place.Convert();
    sessions_[id] = Session{.id = id,
                            .tenant = auth.tenant_id,
                            .key = auth.key_id,
                            .pipeline = std::shared_ptr<Pipeline>(std::move(*pipe)),
                            .started = now(),
                            .record = auth.record,
                            .format = std::string(format)};
  }
  emit(ctx, "live.started", auth.tenant_id, id);
  if (d_.logger) d_.logger->Info("live session started", {{"stream", id}, {"tenant", auth.tenant_id}});
  return Publisher{id, 0};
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

Result<size_t> Supervisor::Write(const Publisher& pub, std::string_view bytes) {
  std::shared_ptr<Pipeline> p;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(pub.id);
    if (it == sessions_.end()) return Fail("live: no such session");
    if (it->second.turn != pub.turn) return Fail(kPublisherReplaced.name, &kPublisherReplaced);
    p = it->second.pipeline;
  }
  return p->Write(bytes);
}

void Supervisor::Stop(const Publisher& p) { stop(p.id, d_.finalize_limit, std::nullopt, p.turn); }

void Supervisor::Drop(const Publisher& p) { drop(p.id, p.turn); }

std::optional<Result<Publisher>> Supervisor::resume(const Uuid& key, std::string_view format) {
  Publisher pub;
  std::shared_ptr<Pipeline> pipe;
  std::shared_ptr<std::mutex> life;
  bool running = false;
  {
    std::lock_guard lk(mu_);
    if (closing_) return std::nullopt;
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& kv) { return kv.second.key == key; });
    if (it == sessions_.end()) return std::nullopt;
    Session& s = it->second;
    // A session that cannot wait for a publisher cannot change one, nor can
    // an input of another format continue one: it ends, and the new
    // publisher starts a session of its own.
    if ((!s.waiting && !s.pipeline->Resumable()) || s.format != format) {
      running = true;
      pub.id = it->first;
    } else {
      running = !s.waiting;
      s.waiting = false;
      ++s.turn;  // from here on the earlier publisher's writes fail
      pub = Publisher{it->first, s.turn};
      pipe = s.pipeline;
      life = s.life;
    }
  }
  if (!pipe) {
    if (d_.logger) d_.logger->Info("live session taken over", {{"stream", pub.id}});
    Stop(pub.id);
    return std::nullopt;
  }
  Status st = Ok();
  {
    // After the Suspend of the drop, should it still be under way.
    std::lock_guard l(*life);
    // The earlier publisher's input ends where it stands.
    if (running) st = pipe->Suspend();
    if (st) st = pipe->Resume();
  }
  if (!st) {
    Stop(pub.id);
    return Wrap(st.error(), "live: resume session");
  }
  if (d_.logger) d_.logger->Info(running ? "live session taken over" : "live session resumed", {{"stream", pub.id}});
  return pub;
}

void Supervisor::Drop(const Uuid& id) { drop(id, std::nullopt); }

void Supervisor::drop(const Uuid& id, std::optional<uint64_t> turn) {
  std::shared_ptr<Pipeline> pipe;
  std::unique_lock<std::mutex> life;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.waiting || (turn && it->second.turn != *turn)) return;
    Session& s = it->second;
    if (!closing_ && d_.reconnect_grace.count() > 0 && s.pipeline->Resumable()) {
      s.waiting = true;
      s.dropped = now();
      s.until = std::chrono::steady_clock::now() + d_.reconnect_grace;
      pipe = s.pipeline;
      // Taken before the session can be resumed, so Resume follows Suspend.
      life = std::unique_lock(*s.life);
      if (!reaper_.joinable()) reaper_ = std::thread([this] { reap(); });
      waits_.notify_all();
    }
  }
  if (!pipe) {
    Stop(id);
    return;
  }
  auto st = pipe->Suspend();
  life.unlock();
  if (!st) {
    if (d_.logger) d_.logger->Warn("live: suspend session failed", {{"stream", id}, {"err", st.error()}});
    Stop(id);
    return;
  }
  if (d_.logger) d_.logger->Info("live session waiting for its publisher", {{"stream", id}});
}

void Supervisor::reap() {
  std::unique_lock lk(mu_);
  while (!closing_) {
    auto at = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::pair<Uuid, Time>> due;
    for (const auto& [id, s] : sessions_) {
      if (!s.waiting) continue;
      if (s.until <= at) due.emplace_back(id, s.dropped);
      else if (!next || s.until < *next) next = s.until;
    }
    if (!due.empty()) {
      lk.unlock();
      for (const auto& [id, dropped] : due) {
        if (d_.logger) d_.logger->Info("live session not resumed", {{"stream", id}});
        stop(id, d_.finalize_limit, dropped);
      }
      lk.lock();
      continue;
    }
    if (next) waits_.wait_until(lk, *next);
    else waits_.wait(lk);
  }
}

void Supervisor::Stop(const Uuid& id) { stop(id, d_.finalize_limit); }

void Supervisor::stop(const Uuid& id, std::chrono::milliseconds finalize_limit, std::optional<Time> ended_at,
                      std::optional<uint64_t> turn) {
  Session s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // A later publisher has it: the earlier one's end is not the session's.
    if (turn && it->second.turn != *turn) return;
    // The end of a wait: a session taken up meanwhile goes on.
    if (ended_at && !it->second.waiting) return;
    s = std::move(it->second);
    sessions_.erase(it);
    ++stopping_;
  }
  // A session still waiting for its publisher ends at its drop.
  if (s.waiting && !ended_at) ended_at = s.dropped;
  {
    // Close waits for ffmpeg to finish and for the last uploads.
    std::lock_guard l(*s.life);
    if (auto st = s.pipeline->Close(); !st && d_.logger)
      d_.logger->Warn("live: pipeline close failed", {{"stream", id}, {"err", st.error()}});
  }

  auto [ctx, cancel] = Context::Background().WithTimeout(d_.end_limit);
  auto ended = d_.store->WithTenantTx(ctx, s.tenant, [&, &ctx = ctx](store::Queries& q) -> Status {
    if (!ended_at) return q.EndLiveStream(ctx, id);
    VOSTREL_TRY(q.EndLiveStreamAt(ctx, {id, *ended_at}));
    return Ok();
  });
  cancel();
  if (!ended && d_.logger) d_.logger->Warn("live: end session failed", {{"stream", id}, {"err", ended.error()}});

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ended_at.value_or(now()) - s.started).count();
  settle(id, s.tenant, s.started, secs, s.record, finalize_limit);
  if (d_.logger)
    d_.logger->Info("live session ended",
                    {{"stream", id}, {"seconds", int64_t(std::max<int64_t>(secs, 0))}, {"recorded", s.record}});
  std::lock_guard lk(mu_);
  --stopping_;
  stopped_.notify_all();
}

void Supervisor::settle(const Uuid& id, const Uuid& tenant, Time started, int64_t secs, bool record,
                        std::chrono::milliseconds finalize_limit) {
  if (secs < 0) secs = 0;
  if (d_.stored) d_.stored(tenant, id);
  if (d_.usage && secs > 0) {
    auto [ctx, cancel] = Context::Background().WithTimeout(d_.end_limit);
    // The recorder logs its own failures.
    (void)d_.usage->Record(ctx, tenant, "transcode_seconds", secs, id.String());
    cancel();
  }
  if (record && d_.finalizer) {
    // Copying a whole recording takes longer than the end mark: its own bound.
    auto [fctx, fcancel] = Context::Background().WithTimeout(finalize_limit);
    auto fin = d_.finalizer->Finalize(fctx, tenant, id, started);
    fcancel();
    if (!fin && d_.logger) d_.logger->Warn("live: VOD finalize failed", {{"stream", id}, {"err", fin.error()}});
  }
  // The end event gets a bound of its own: a long finalisation must not use up its time.
  auto [ectx, ecancel] = Context::Background().WithTimeout(d_.end_limit);
  emit(ectx, "live.ended", tenant, id);
  ecancel();
}

void Supervisor::Recover(const Context& ctx) {
  if (d_.node.empty() || !d_.admin) return;
  auto left = d_.admin->queries.ListLiveStreamsOfNode(ctx, d_.node);
  if (!left) {
    if (d_.logger) d_.logger->Warn("live: session recovery failed", {{"err", left.error()}});
    return;
  }
  for (const auto& r : *left) {
    // Ended at its last mark: the time after it is not known to have streamed.
    int64_t n = 0;
    auto ended = d_.store->WithTenantTx(ctx, r.tenant_id, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(n, q.EndLiveStreamAt(ctx, {r.id, r.last_seen_at}));
      return Ok();
    });
    if (!ended) {
      if (d_.logger) d_.logger->Warn("live: end session failed", {{"stream", r.id}, {"err", ended.error()}});
      continue;
    }
    if (n == 0) continue;  // ended meanwhile by someone else
    // Before the finalisation, which copies the playlists.
    if (d_.end_output)
      if (auto st = d_.end_output(ctx, r.tenant_id, r.id); !st && d_.logger)
        d_.logger->Warn("live: ending playlists failed", {{"stream", r.id}, {"err", st.error()}});
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(r.last_seen_at - r.started_at).count();
    settle(r.id, r.tenant_id, r.started_at, secs, r.record, d_.finalize_limit);
    if (d_.logger)
      d_.logger->Info("live session recovered",
                      {{"stream", r.id}, {"seconds", int64_t(std::max<int64_t>(secs, 0))}, {"recorded", r.record}});
  }
}

void Supervisor::MarkAlive(const Context& ctx) {
  if (d_.node.empty() || !d_.admin) return;
  {
    std::lock_guard lk(mu_);
    if (sessions_.empty()) return;
  }
  if (auto r = d_.admin->queries.TouchLiveStreamsOfNode(ctx, d_.node); !r && d_.logger)
    d_.logger->Warn("live: liveness mark failed", {{"err", r.error()}});
}

void Supervisor::KeepAlive(const Context& ctx, std::chrono::milliseconds interval) {
  while (ctx.Sleep(interval)) MarkAlive(ctx);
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
  waits_.notify_all();
  if (reaper_.joinable()) reaper_.join();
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

bool Supervisor::KeyInUse(const Uuid& key) const {
  std::lock_guard lk(mu_);
  return KeyInUseLocked(key);
}

bool Supervisor::KeyInUseLocked(const Uuid& key) const { return starting_keys_.contains(key); }

bool Supervisor::KeyHasSession(const Uuid& key) const {
  std::lock_guard lk(mu_);
  for (const auto& [id, s] : sessions_)
    if (s.key == key) return true;
  return false;
}

size_t Supervisor::TenantSessionCount(const Uuid& tenant) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, s] : sessions_)
    if (s.tenant == tenant) ++n;
  return n;
}

}  // namespace vostrel::live
