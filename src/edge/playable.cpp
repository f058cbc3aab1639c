#include "edge/playable.h"

#include "db/pool.h"
#include "edge/broker.h"
#include "store/store.h"

namespace vostrel::edge {

Result<playgate::Verdict> DBPlaybackSource::Check(const Context& ctx, const TenantAsset& k) {
  playgate::State s;
  VOSTREL_TRY(st_->WithTenantTx(ctx, k.tenant, [&](store::Queries& q) -> Status {
    auto row = q.GetPlaybackState(ctx, k.asset, k.tenant);
    if (!row) return row.error().is(db::kNoRows) ? Ok() : Fail(row.error());
    s = {true, row->enabled, row->taken_down, row->tenant_status};
    return Ok();
  }));
  return playgate::Decide(s);
}

Result<playgate::Verdict> BrokerPlaybackSource::Check(const Context& ctx, const TenantAsset& k) {
  return b_->Playable(ctx, k.asset.String());
}

PlaybackDecision::PlaybackDecision(std::shared_ptr<PlaybackSource> src, std::chrono::milliseconds keep, Clock now)
    : src_(std::move(src)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }),
      kept_(keep, 16384) {}

std::optional<playgate::Verdict> PlaybackDecision::Known(const TenantAsset& k) const { return kept_.get(k, now_()); }

playgate::Verdict PlaybackDecision::Decide(const Context& ctx, const TenantAsset& k) {
  if (auto hit = kept_.get(k, now_())) return *hit;
  uint64_t gen = generation_.load();
  auto v = src_->Check(ctx, k);
  playgate::Verdict out = v ? *v : playgate::Verdict{};
  // An answer cut short is not kept, nor one asked before a notice.
  if (!ctx.Done() && generation_.load() == gen) kept_.put(k, out, now_());
  return out;
}

void PlaybackDecision::Drop() {
  generation_.fetch_add(1);
  kept_.erase_if([](const playgate::Verdict&) { return true; });
}

BrokerWatch::BrokerWatch(std::shared_ptr<BrokerClient> b, std::chrono::milliseconds period,
                         std::function<void()> on_change)
    : b_(std::move(b)), period_(period), on_change_(std::move(on_change)), life_(Context::Background().WithCancel()) {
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

maintenance::State BrokerWatch::Maintenance() const {
  std::lock_guard lk(mu_);
  return maint_;
}

Status BrokerWatch::Poll(const Context& ctx) {
  VOSTREL_ASSIGN(auto st, b_->State(ctx));
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    changed = epoch_ && *epoch_ != st.epoch;
    epoch_ = st.epoch;
    maint_ = st.maintenance;
  }
  if (changed) on_change_();
  return Ok();
}

}  // namespace vostrel::edge
