#pragma once
// The playback decision of an edge: whether an asset's files may be served
// now (the rule of playgate: the asset exists, is enabled, is not taken down,
// its tenant is active). Every route that can start or continue playback asks
// it once the token (or the IP-unbound answer) names the asset's tenant.
// Answers are kept a few seconds and all dropped at once when the API's
// notice arrives, so that a takedown, a disable or a suspension ends playback
// of links handed out before. The source is chosen by mode when the edge
// starts: the database (direct mode) or the API's edge broker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "edge/types.h"
#include "playgate/playgate.h"
#include "settingcache/settingcache.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::edge {

class BrokerClient;

// How long an edge keeps a decision when no notice drops it first.
inline constexpr std::chrono::seconds kPlaybackKeep{3};
// How often a broker-mode edge asks the broker for its notices and maintenance.
inline constexpr std::chrono::seconds kBrokerWatchPeriod{1};

class PlaybackSource {
 public:
  virtual ~PlaybackSource() = default;
  // An error when the source could not tell.
  virtual Result<playgate::Verdict> Check(const Context& ctx, const TenantAsset& k) = 0;
};

// Direct mode: the asset's row in the tenant's transaction.
class DBPlaybackSource : public PlaybackSource {
 public:
  explicit DBPlaybackSource(const store::Store* st) : st_(st) {}
  Result<playgate::Verdict> Check(const Context& ctx, const TenantAsset& k) override;

 private:
  const store::Store* st_;
};

// Broker mode: the broker's playable route (which reads the asset's own tenant).
class BrokerPlaybackSource : public PlaybackSource {
 public:
  explicit BrokerPlaybackSource(std::shared_ptr<BrokerClient> b) : b_(std::move(b)) {}
  Result<playgate::Verdict> Check(const Context& ctx, const TenantAsset& k) override;

 private:
  std::shared_ptr<BrokerClient> b_;
};

// How long past its keep an answer is still served while one refresh runs.
inline constexpr std::chrono::seconds kPlaybackStale{2};

// One question in flight per asset: concurrent asks share it. An answer past
// its keep but within `stale` is still served while the decision's own thread
// asks again, so a hot asset never waits on the source. Every call from any
// thread; mu_ guards slots_, queue_ and stop_. Each thread also keeps a copy
// of the fresh answers it was given, valid while generation_ stands, so that
// a hot request takes no lock and writes nothing another core reads.
class PlaybackDecision {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  PlaybackDecision(std::shared_ptr<PlaybackSource> src, std::chrono::milliseconds keep, Clock now = nullptr,
                   std::chrono::milliseconds stale = kPlaybackStale);
  ~PlaybackDecision();
  PlaybackDecision(const PlaybackDecision&) = delete;
  PlaybackDecision& operator=(const PlaybackDecision&) = delete;
  // The answer kept (or stale, starting its refresh), on any thread without
  // waiting; nothing: Decide would ask.
  std::optional<playgate::Verdict> Known(const TenantAsset& k);
  // The kept answer, else the one being asked, else the source's (kept). A
  // source that cannot tell lets playback go on, as the edge's other switches
  // fail open; that answer is kept too, so an outage costs one question per
  // asset per keep.
  playgate::Verdict Decide(const Context& ctx, const TenantAsset& k);
  // Forgets every kept answer, and those being fetched while it runs.
  void Drop();

 private:
  struct Slot {
    std::optional<playgate::Verdict> v;
    std::chrono::steady_clock::time_point at;  // when v was answered
    bool asking = false;
  };
  // The kept or stale answer of s at now; a stale one queues its refresh.
  std::optional<playgate::Verdict> servable(Slot& s, const TenantAsset& k, std::chrono::steady_clock::time_point now);
  // Asks the source with mu_ released; keeps the answer unless a Drop came
  // meanwhile or ctx ended. lk holds mu_ on entry and return.
  playgate::Verdict ask(std::unique_lock<std::mutex>& lk, const Context& ctx, const TenantAsset& k);
  Slot& slot(const TenantAsset& k, std::chrono::steady_clock::time_point now);
  void refresher();

  std::shared_ptr<PlaybackSource> src_;
  std::chrono::milliseconds keep_, stale_;
  Clock now_;
  std::mutex mu_;
  std::condition_variable answered_, queued_;
  std::unordered_map<TenantAsset, Slot> slots_;
  std::deque<TenantAsset> queue_;
  std::atomic<uint64_t> generation_{0};  // raised by Drop, under mu_
  const uint64_t id_;                    // tells this decision's thread copies from another's
  bool stop_ = false;
  std::pair<Context, Context::CancelFunc> life_;
  std::thread thread_;
};

// Broker mode's view of the API's notices: asks the broker for its state
// every period on a thread of its own; a new epoch calls on_change. Holds the
// maintenance switch as last answered (off until the first answer, and kept
// while the broker cannot be reached).
class BrokerWatch {
 public:
  BrokerWatch(std::shared_ptr<BrokerClient> b, std::chrono::milliseconds period, std::function<void()> on_change);
  ~BrokerWatch();
  BrokerWatch(const BrokerWatch&) = delete;
  BrokerWatch& operator=(const BrokerWatch&) = delete;
  settingcache::MaintenanceState Maintenance() const;
  // One question now (the thread's step; tests call it directly).
  Status Poll(const Context& ctx);

 private:
  std::shared_ptr<BrokerClient> b_;
  std::chrono::milliseconds period_;
  std::function<void()> on_change_;
  mutable std::mutex mu_;  // guards epoch_, maint_
  std::optional<int64_t> epoch_;
  settingcache::MaintenanceState maint_;
  std::pair<Context, Context::CancelFunc> life_;
  std::thread thread_;
};

}  // namespace vostrel::edge
