/*
 * Answers whether an asset may play, from kept verdicts where possible, and watches the broker for
 * changes. Known looks in the thread's own copy and then in the shared slots; Decide also asks the
 * source, with one question per slot at a time while others wait for it. An answer past its keep
 * is still given for a while as the refresher thread asks again. Drop raises the generation, which
 * makes the thread copies and the questions in flight worthless at once. BrokerWatch polls on its
 * own thread and runs its callback when the epoch moves.
 */
#include "edge/playable.h"

#include "base/threadmap.h"
#include "db/pool.h"
#include "edge/broker.h"
#include "store/store.h"

namespace vostrel::edge {

Result<playgate::Verdict> DBPlaybackSource::Check(const Context& ctx, const TenantAsset& k) {
  playgate::State s;
  VOSTREL_TRY(st_->WithTenantTx(ctx, k.tenant, [&](store::Queries& q) -> Status {
    auto row = q.GetPlaybackState(ctx, k.asset, k.tenant);
    // A missing row is no error: s keeps its defaults, and Decide judges that state.
    if (!row) return row.error().is(db::kNoRows) ? Ok() : Fail(row.error());
    s = {true, row->enabled, row->taken_down, row->tenant_status};
    return Ok();
  }));
  return playgate::Decide(s);
}

Result<playgate::Verdict> BrokerPlaybackSource::Check(const Context& ctx, const TenantAsset& k) {
  return b_->Playable(ctx, k.asset.String());
}

namespace {
constexpr size_t kMaxDecisions = 16384;
constexpr size_t kMaxThreadDecisions = 4096;
constexpr std::chrono::seconds kRefreshTimeout{5};

// A thread's copies of a decision's fresh answers.
struct CopiedAnswer {
  playgate::Verdict v;
  std::chrono::steady_clock::time_point at;
  uint64_t generation;
};
using ThreadCopy = std::unordered_map<TenantAsset, CopiedAnswer>;
}  // namespace

PlaybackDecision::PlaybackDecision(std::shared_ptr<PlaybackSource> src, std::chrono::milliseconds keep, Clock now,
                                   std::chrono::milliseconds stale)
    : src_(std::move(src)),
      keep_(keep),
      stale_(stale),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      id_(NextThreadMapOwner()),
      life_(Context::Background().WithCancel()) {
  // With no stale time servable never queues a refresh, so no thread is needed.
  if (stale_.count() > 0) thread_ = std::thread([this] { refresher(); });
}

// stop_ is set under mu_ so that the refresher cannot miss it between its check and its wait. The
// cancel reaches a question in flight, and the join comes before the members the thread uses are
// destroyed.
PlaybackDecision::~PlaybackDecision() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  life_.second();
  queued_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Needs mu_ held, and the reference is good only while it stays held, since another thread may
// erase the slot. Slots being asked are spared, so the map can pass its bound while many questions
// run.
PlaybackDecision::Slot& PlaybackDecision::slot(const TenantAsset& k, std::chrono::steady_clock::time_point now) {
  if (slots_.size() >= kMaxDecisions && !slots_.contains(k)) {
    // Full: what can no longer be served goes first, then all not being asked.
    std::erase_if(slots_, [&](auto& kv) { return !kv.second.asking && now >= kv.second.at + keep_ + stale_; });
    if (slots_.size() >= kMaxDecisions) std::erase_if(slots_, [](auto& kv) { return !kv.second.asking; });
  }
  return slots_[k];
}

// With a keep of 3 s and a stale time of 2 s, an answer 2 s old is returned as it is, one 4 s old
// is returned and queued for refresh, and one 5 s old is no longer given.
std::optional<playgate::Verdict> PlaybackDecision::servable(Slot& s, const TenantAsset& k,
                                                            std::chrono::steady_clock::time_point now) {
  if (!s.v) return std::nullopt;
  if (now < s.at + keep_) return s.v;
  if (now >= s.at + keep_ + stale_) return std::nullopt;
  // The flag holds from queueing until ask finishes, so a slot is queued once however many
  // requests see it stale.
  if (!s.asking) {
    s.asking = true;
    queue_.push_back(k);
    queued_.notify_one();
  }
  return s.v;
}

std::optional<playgate::Verdict> PlaybackDecision::Known(const TenantAsset& k) {
  const auto now = now_();
  auto& mine = ThreadMap<ThreadCopy>(id_);
  if (auto it = mine.find(k); it != mine.end()) {
    const auto& a = it->second;
    // A copy made before a Drop carries an older generation and fails here, without the lock.
    if (a.generation == generation_.load(std::memory_order_acquire) && now < a.at + keep_) return a.v;
  }
  std::lock_guard lk(mu_);
  auto it = slots_.find(k);
  if (it == slots_.end()) return std::nullopt;
  Slot& s = it->second;
  auto v = servable(s, k, now);
  // Only a fresh answer is copied: a stale one must come back here to be
  // refreshed, and expires from the copy at the same moment as from the slot.
  if (v && now < s.at + keep_) {
    if (mine.size() >= kMaxThreadDecisions) mine.clear();
    // Relaxed is enough: Drop raises the generation under mu_, which is held here.
    mine[k] = {*v, s.at, generation_.load(std::memory_order_relaxed)};
  }
  return v;
}

playgate::Verdict PlaybackDecision::ask(std::unique_lock<std::mutex>& lk, const Context& ctx, const TenantAsset& k) {
  // Read before the lock is released, so that a Drop during the question shows as a difference
  // afterwards.
  uint64_t gen = generation_.load(std::memory_order_relaxed);
  lk.unlock();
  auto v = src_->Check(ctx, k);
  playgate::Verdict out = v ? *v : playgate::Verdict{};
  lk.lock();
  // The slot may have gone with a full map; then nothing is kept.
  auto it = slots_.find(k);
  if (it != slots_.end()) {
    it->second.asking = false;
    // An answer cut short is not kept, nor one asked before a notice.
    if (!ctx.Done() && generation_.load(std::memory_order_relaxed) == gen) it->second.v = out, it->second.at = now_();
  }
  answered_.notify_all();
  return out;
}

playgate::Verdict PlaybackDecision::Decide(const Context& ctx, const TenantAsset& k) {
  std::unique_lock lk(mu_);
  for (;;) {
    Slot& s = slot(k, now_());
    if (auto v = servable(s, k, now_())) return *v;
    if (!s.asking) {
      // Set before ask releases the lock, so that later callers wait instead of asking too.
      s.asking = true;
      return ask(lk, ctx, k);
    }
    // Another ask is under way: share its answer; if it kept none (a notice
    // came, or it was cut short) this one asks.
    if (ctx.Done()) return playgate::Verdict{};
    // The short wait lets a caller notice that its own context ended. The slot is looked up anew
    // each round, as the map may have changed meanwhile.
    answered_.wait_for(lk, std::chrono::milliseconds(50));
  }
}

void PlaybackDecision::Drop() {
  std::lock_guard lk(mu_);
  generation_.fetch_add(1, std::memory_order_release);
  // The slots stay and only their answers go, so the asking flags of running questions remain true
  // to fact.
  for (auto& [k, s] : slots_) s.v.reset();
}

void PlaybackDecision::refresher() {
  std::unique_lock lk(mu_);
  for (;;) {
    queued_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    TenantAsset k = queue_.front();
    queue_.pop_front();
    if (!slots_.contains(k)) continue;
    // An answer that runs into this timeout is not kept by ask; the flag is cleared, and a later
    // request can try again.
    auto [ctx, cancel] = life_.first.WithTimeout(kRefreshTimeout);
    (void)ask(lk, ctx, k);
    cancel();
  }
}

BrokerWatch::BrokerWatch(std::shared_ptr<BrokerClient> b, std::chrono::milliseconds period,
                         std::function<void()> on_change)
    : b_(std::move(b)), period_(period), on_change_(std::move(on_change)), life_(Context::Background().WithCancel()) {
  // Without a period there is no thread, and the state moves only when Poll is called.
  if (period_.count() <= 0) return;
  thread_ = std::thread([this] {
    const Context& ctx = life_.first;
    while (!ctx.Done()) {
      auto [call, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
      (void)Poll(call);  // unreachable: the last answer stands, and kept decisions expire
      cancel();
      ctx.Sleep(period_);
    }
  });
}

BrokerWatch::~BrokerWatch() {
  life_.second();
  if (thread_.joinable()) thread_.join();
}

settingcache::MaintenanceState BrokerWatch::Maintenance() const {
  std::lock_guard lk(mu_);
  return maint_;
}

Status BrokerWatch::Poll(const Context& ctx) {
  VOSTREL_ASSIGN(auto st, b_->State(ctx));
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // The first answer only sets the epoch: with none known before, nothing counts as changed.
    changed = epoch_ && *epoch_ != st.epoch;
    epoch_ = st.epoch;
    maint_ = st.maintenance;
  }
  // Called after mu_ is released, so the callback may itself call Maintenance.
  if (changed) on_change_();
  return Ok();
}

}  // namespace vostrel::edge
