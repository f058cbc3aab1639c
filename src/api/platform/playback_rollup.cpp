/*
 * Moves queued playback events into roll-ups batch by batch and deletes outdated roll-ups. Each
 * batch and each prune is a transaction of its own that takes the same lock first, so the two
 * never overlap, even between processes.
 */
#include "api/platform/playback_rollup.h"

#include "store/store.h"

namespace vostrel::api::platform {

Result<int64_t> PlaybackRollup::Once(const Context& ctx) const {
  int64_t total = 0;
  for (;;) {
    VOSTREL_ASSIGN(db::Tx tx, store_.Pool().Begin(ctx));
    store::Queries q = store_.queries.WithTx(tx);
    VOSTREL_TRY(q.LockForTx(ctx, store::kPlaybackRollupLock));
    VOSTREL_ASSIGN(int64_t n, q.RollupPlaybackEvents(ctx, kRollupBatch));
    VOSTREL_TRY(tx.Commit(ctx));
    total += n;
    // A batch that is not full means the queue is drained: 45000 queued events go as 20000, 20000
    // and 5000, and 45000 is returned.
    if (n < kRollupBatch) return total;
  }
}

Status PlaybackRollup::Prune(const Context& ctx) const {
  VOSTREL_ASSIGN(db::Tx tx, store_.Pool().Begin(ctx));
  store::Queries q = store_.queries.WithTx(tx);
  VOSTREL_TRY(q.LockForTx(ctx, store::kPlaybackRollupLock));
  VOSTREL_TRY(q.PrunePlaybackRollups(ctx));
  return tx.Commit(ctx);
}

void PlaybackRollup::Run(const Context& ctx) const {
  auto pruned = std::chrono::steady_clock::now();
  while (ctx.Sleep(kRollupEvery)) {
    if (auto n = Once(ctx); !n && !ctx.Done()) log_.Warn("playback roll-up failed", {{"err", n.error().message()}});
    if (std::chrono::steady_clock::now() - pruned < std::chrono::minutes(1)) continue;
    // Set before the prune runs, so a failed prune is tried again a minute later, not on the next
    // tick.
    pruned = std::chrono::steady_clock::now();
    if (auto st = Prune(ctx); !st && !ctx.Done())
      log_.Warn("playback roll-up prune failed", {{"err", st.error().message()}});
  }
}

}  // namespace vostrel::api::platform
