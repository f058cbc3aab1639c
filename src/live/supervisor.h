#pragma once
// The running live sessions of the live program. The ingest servers hand a
// publisher's stream key and input format to Start; the supervisor
// authenticates it, holds a place under the tenant's session limit, creates
// the live-stream row (on its storage node) in one tenant transaction, picks
// the ladder from the key's profile, starts the pipeline and registers the
// session under the row's id. Stop closes the pipeline, marks the stream
// ended, records usage, has a recorded session finalised into an asset and
// emits the events; a watcher stops sessions whose key has been revoked.
// One key publishes one session at a time. Each session's row names the
// program that runs it (its node) and is marked alive every half minute, so
// that a node started again ends and settles what it left "live" when it
// died, as a Stop would have, up to the last mark.
//
// Thread-safety: every method may be called from any thread. mu_ guards the
// session table and the places held by starts under way; it is never held
// while the database, storage, the authenticator or a pipeline is called.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "logging/logging.h"
#include "transcode/ladder.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::usage {
class Recorder;
}
namespace vostrel::events {
class Emitter;
}
namespace vostrel::plans {
class Service;
}
namespace vostrel::placement {
class Assigner;
}

namespace vostrel::live {

struct AuthResult {
  Uuid tenant_id;
  Uuid key_id;
  bool record = false;
  std::optional<Uuid> profile_id;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Nothing when refused (a wrong, revoked or unknown key, a tenant without
  // live streaming, or a failed look-up: the publisher sees no reason).
  virtual std::optional<AuthResult> Authenticate(const Context& ctx, std::string_view key) = 0;
};

class Revalidator {
 public:
  virtual ~Revalidator() = default;
  // Whether the key may still publish; an error when that is not known.
  virtual Result<bool> IsActive(const Context& ctx, const Uuid& key_id) = 0;
};

class Finalizer {
 public:
  virtual ~Finalizer() = default;
  virtual Status Finalize(const Context& ctx, const Uuid& tenant, const Uuid& stream, Time started) = 0;
};

// One per session, fed the publisher's container stream in order. Write and
// Close may run on different threads at once; Close returns once the output
// is complete in storage and the child process has been reaped.
// A resumable pipeline outlives its publisher: Suspend ends the current
// input (the output so far stays, unended), Resume takes a new input whose
// output continues it after a discontinuity. Writes between the two fail.
// The caller never runs Suspend, Resume and Close at once.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  virtual Status Close() = 0;
  virtual bool Resumable() const { return false; }
  virtual Status Suspend() { return Fail("live: pipeline cannot resume"); }
  virtual Status Resume() { return Fail("live: pipeline cannot resume"); }
};

struct PipelineRequest {
  Uuid tenant;
  Uuid stream;
  transcode::Encoder encoder;
  std::string input_format;  // "flv" (RTMP) or "mpegts" (SRT)
  bool record = false;
  bool passthrough = false;
  transcode::Ladder ladder;  // empty: the factory's default (unless passthrough)
  bool audio = true;         // false: the input is known to carry no audio
};
using PipelineFactory = std::function<Result<std::unique_ptr<Pipeline>>(const Context&, const PipelineRequest&)>;

// One publisher's hold on a session: the session's id and the publisher's
// turn. A later publisher of the same key takes the session over with the
// next turn; what an earlier turn writes or ends no longer reaches it.
struct Publisher {
  Uuid id;
  uint64_t turn = 0;
};

// What an ingest connection needs of the supervisor.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual Result<Publisher> Publish(const Context& ctx, std::string_view key) = 0;
  virtual Result<size_t> Write(const Publisher& p, std::string_view bytes) = 0;
  // The publisher ended the session.
  virtual void Stop(const Publisher& p) = 0;
  // The publisher went away without ending it: a session that can wait for
  // its key to come back does so (Supervisor), any other ends.
  virtual void Drop(const Publisher& p) { Stop(p); }
};

inline constexpr int kMaxSessionsPerTenant = 10;

// How long a dropped session waits for a publisher of its key: one that
// comes back within it continues the session (the same row, the playlists
// going on after a discontinuity).
inline constexpr std::chrono::seconds kReconnectGrace{10};

// A start refused because another start of the same stream key is under
// way. (A session of the key that runs, or waits, is taken over instead.)
inline constexpr ErrorKind kStreamKeyInUse{"live: stream key already publishing"};
// A write or end from a publisher whose session a later one took over.
inline constexpr ErrorKind kPublisherReplaced{"live: publisher replaced"};

struct SupervisorDeps {
  Authenticator* auth = nullptr;        // required
  const store::Store* store = nullptr;  // required
  PipelineFactory factory;              // required
  const usage::Recorder* usage = nullptr;
  const events::Emitter* emitter = nullptr;  // absent when Redis is unreachable
  const plans::Service* plans = nullptr;
  Finalizer* finalizer = nullptr;
  transcode::Encoder encoder;  // empty Codec: the software encoder
  std::optional<logging::Logger> logger;
  std::function<Time()> now;  // empty: the system clock
  // Bounds of Stop: the end mark, usage and event share end_limit; the
  // finalisation of a recording has its own, longer one.
  std::chrono::milliseconds end_limit{10000};
  std::chrono::milliseconds finalize_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds reconnect_grace{kReconnectGrace};
  // This program's name in the rows of its sessions; empty: rows name no
  // node, and Recover and MarkAlive do nothing.
  std::string node;
  // The administrative store (its role bypasses row-level security), for the
  // cross-tenant reads of Recover and MarkAlive.
  const store::Store* admin = nullptr;
  // Ends the stored playlists of a session Recover settles (its pipeline
  // never closed them); empty: they stay as they were.
  std::function<Status(const Context&, const Uuid& tenant, const Uuid& stream)> end_output;
  // Measures what an ended session left in storage, for the tenant's stored
  // bytes; empty: not measured.
  std::function<void(const Uuid& tenant, const Uuid& stream)> stored;
};

class Supervisor : public Sessions {
 public:
  explicit Supervisor(SupervisorDeps d);
  ~Supervisor() override;
  void WithPlacement(placement::Assigner* a) { placement_ = a; }

  // A start of a key whose session runs takes that session over: the
  // earlier publisher's input ends there (its later writes fail with
  // kPublisherReplaced, which ends its connection) and the new one's
  // continues the session, as after a drop. So a publisher that reconnects
  // before its dead connection is noticed (a slow encoder is still reading
  // what the socket had buffered) goes on with its session.
  Result<Uuid> Start(const Context& ctx, std::string_view key) {
    auto p = StartWithFormat(ctx, key, "flv");
    if (!p) return std::unexpected(p.error());
    return p->id;
  }
  Result<Publisher> Publish(const Context& ctx, std::string_view key) override {
    return StartWithFormat(ctx, key, "flv");
  }
  Result<Publisher> StartWithFormat(const Context& ctx, std::string_view key, std::string_view format);
  // The steps after authentication, for servers that authenticate earlier
  // (SRT answers the caller's handshake on the key alone).
  // audio: false when the input is known to carry none.
  Result<Publisher> StartAuthenticated(const Context& ctx, const AuthResult& auth, std::string_view format,
                                       bool audio = true);
  Authenticator& Auth() const { return *d_.auth; }

  // From the session's current publisher, whichever it is.
  Result<size_t> Write(const Uuid& id, std::string_view bytes);
  // Fails with kPublisherReplaced once a later publisher has the session.
  Result<size_t> Write(const Publisher& p, std::string_view bytes) override;
  // Ends a session; nothing when it is not running (or another Stop has it).
  void Stop(const Uuid& id);
  // Nothing when a later publisher has the session.
  void Stop(const Publisher& p) override;
  // A resumable session waits reconnect_grace for a start of its key, which
  // then continues it under the same id; the end, should none come, is
  // dated at the drop. Any other session ends at once.
  void Drop(const Uuid& id);
  // Nothing when a later publisher has the session.
  void Drop(const Publisher& p) override;

  // Every revocation_interval, stops the sessions whose key is definitely
  // revoked; a key whose state cannot be read keeps its session. Returns
  // when ctx ends. Nothing to do when the authenticator cannot revalidate.
  void WatchRevocations(const Context& ctx, std::chrono::milliseconds interval = std::chrono::seconds(30));
  // One pass of the watcher.
  void StopRevoked(const Context& ctx, Revalidator& rv);

  // Shutdown: refuses new sessions, then stops every running one (end mark,
  // usage, events, finalisation with finalize_limit capped at limit) in
  // parallel and waits for them.
  void StopAll(std::chrono::milliseconds limit);
  size_t Running() const;
  size_t TenantSessionCount(const Uuid& tenant) const;
  // Whether a start of the key is under way (a session of it, running or
  // waiting, is taken up by the next start).
  bool KeyInUse(const Uuid& key) const;
  // Whether a session of the key runs or waits: its next start needs no
  // place under the tenant's limit.
  bool KeyHasSession(const Uuid& key) const;

  // At start-up, before serving: ends the sessions a previous run of this
  // node left "live", each at its last liveness mark, with its stored
  // playlists, its usage, the finalisation of a recording and "live.ended",
  // as Stop does.
  void Recover(const Context& ctx);
  // Marks this node's running sessions alive; KeepAlive does it every
  // interval until ctx ends.
  void MarkAlive(const Context& ctx);
  void KeepAlive(const Context& ctx, std::chrono::milliseconds interval = std::chrono::seconds(30));

 private:
  struct Session {
    Uuid id, tenant, key;
    std::shared_ptr<Pipeline> pipeline;
    Time started{};
    bool record = false;
    uint64_t turn = 0;   // of its current publisher
    std::string format;  // of its input: a publisher of another one cannot continue it
    // Held around Suspend, Resume and Close, so that they never overlap.
    std::shared_ptr<std::mutex> life = std::make_shared<std::mutex>();
    // Waiting for its publisher since `dropped`, until `until`.
    bool waiting = false;
    Time dropped{};
    std::chrono::steady_clock::time_point until{};
  };
  class Place;
  // turn: only while that publisher has the session.
  void stop(const Uuid& id, std::chrono::milliseconds finalize_limit, std::optional<Time> ended_at = std::nullopt,
            std::optional<uint64_t> turn = std::nullopt);
  void drop(const Uuid& id, std::optional<uint64_t> turn);
  // A session of the key, waiting or running, taken up by a new publisher;
  // nothing when the key has none.
  std::optional<Result<Publisher>> resume(const Uuid& key, std::string_view format);
  // Ends the sessions whose wait is over, until closing_.
  void reap();
  // The end of a session after its row is ended: usage, finalisation, event.
  void settle(const Uuid& id, const Uuid& tenant, Time started, int64_t secs, bool record,
              std::chrono::milliseconds finalize_limit);
  void emit(const Context& ctx, std::string_view type, const Uuid& tenant, const Uuid& id) const;
  // REQUIRES: mu_ held.
  bool KeyInUseLocked(const Uuid& key) const;
  Time now() const { return d_.now ? d_.now() : Now(); }

  SupervisorDeps d_;
  placement::Assigner* placement_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable stopped_;  // signalled when a Stop in progress ends
  std::unordered_map<Uuid, Session> sessions_;
  std::map<Uuid, int> held_;           // places held by starts under way, per tenant
  std::map<Uuid, int> starting_keys_;  // keys of the starts under way
  size_t stopping_ = 0;                // Stop calls in progress
  bool closing_ = false;
  std::condition_variable waits_;  // signalled when a session starts waiting, and on shutdown
  std::thread reaper_;             // started by the first Drop; joined by StopAll and the destructor
};

}  // namespace vostrel::live
