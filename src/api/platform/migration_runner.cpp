#include "api/platform/migration_runner.h"

#include <atomic>
#include <tuple>

#include "db/pool.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "storagemigrate/storagemigrate.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"

namespace vostrel::api {

using store::StorageMigration;

namespace {
constexpr double kReapAfterSeconds = 7200;
// A sweeper that dies mid-way leaves its claim; the next one retries then.
constexpr double kSourceRetrySeconds = 3600;

// A guarded status write touched the row: the migration is still ours. A
// failed write is not a stop (such writes are not retried or reported).
bool StillOurs(const Result<int64_t>& n) { return !n || *n > 0; }
}  // namespace

MigrationRunner::MigrationRunner(store::Store* store, storagerouter::Router* router, logging::Logger log, Options o)
    : store_(store), router_(router), log_(std::move(log)), opts_(o) {
  std::tie(drain_ctx_, cancel_drain_) = Context::Background().WithCancel();
}

MigrationRunner::~MigrationRunner() { Stop(); }

void MigrationRunner::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (stopping_ || poller_.joinable()) return;
  Context c = Context::Background();
  std::tie(c, cancel_poller_) = ctx.WithCancel();
  poller_ = std::thread([this, c] { Poll(c); });
}

void MigrationRunner::Kick() {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  pending_ = true;
  if (!drain_.joinable()) {
    drain_ = std::thread([this] {
      for (;;) {
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return pending_ || stopping_; });
          if (stopping_) return;
          pending_ = false;
        }
        RunPending(drain_ctx_);
      }
    });
  }
  cv_.notify_one();
}

void MigrationRunner::Stop() {
  std::thread poller, drain;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    if (cancel_poller_) cancel_poller_();
    if (cancel_drain_) cancel_drain_();
    poller = std::move(poller_);
    drain = std::move(drain_);
  }
  cv_.notify_all();
  if (poller.joinable()) poller.join();
  if (drain.joinable()) drain.join();
}

void MigrationRunner::Poll(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + opts_.poll_interval;
  for (;;) {
    auto wait = next - Clock::now();
    if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
    if (!ctx.Sleep(wait) || ctx.Done()) return;
    if (auto n = store_->queries.ReapStaleStorageMigrations(ctx, kReapAfterSeconds); n && *n > 0)
      log_.Warn("reaped stale storage migrations", {{"count", *n}});
    RunPending(ctx);
    SweepSources(ctx);
    next += opts_.poll_interval;
    if (next < Clock::now()) next = Clock::now();  // one pass for any ticks missed meanwhile
  }
}

void MigrationRunner::RunPending(const Context& ctx) {
  for (;;) {
    if (ctx.Done()) return;
    auto m = store_->queries.ClaimNextStorageMigration(ctx);
    if (!m) return;
    RunOne(ctx, *m);
  }
}

Result<std::shared_ptr<storage::Backend>> MigrationRunner::BackendOf(const Context& ctx, const Uuid& node) {
  if (!router_) return Fail("storage migrate: no storage router");
  return router_->BackendOrPrimary(ctx, node);
}

void MigrationRunner::RunOne(const Context& ctx, const StorageMigration& m) {
  auto src = BackendOf(ctx, m.src_node_id);
  auto dst = BackendOf(ctx, m.dst_node_id);
  if (!src || !dst || !*src || !*dst) {
    FailMigration(ctx, "backend unavailable", m);
    return;
  }
  CopyVerifyFinalize(ctx, **src, **dst, m);
}

MigrationRunner::End MigrationRunner::CopyVerifyFinalize(const Context& ctx, storage::Backend& src,
                                                         storage::Backend& dst, const StorageMigration& m) {
  auto& q = store_->queries;
  const std::string prefix = storage::AssetPrefix(m.tenant_id, m.asset_id);
  auto stopped = [&] {
    log_.Info("storage migrate stopped (canceled or reaped)",
              {{"migration", m.id.String()}, {"asset", m.asset_id.String()}});
    return End::kStopped;
  };
  if (!StillOurs(q.AdvanceStorageMigration(ctx, {m.id, "copying", ""}))) return stopped();
  // A cancel seen at a progress write ends the copy at the next object.
  Context copy_ctx = Context::Background();
  Context::CancelFunc cancel_copy;
  std::tie(copy_ctx, cancel_copy) = ctx.WithCancel();
  std::atomic<bool> canceled{false};
  auto out = storagemigrate::CopyAssetPrefix(copy_ctx, src, dst, prefix, [&](int64_t done, int64_t) {
    if (!StillOurs(q.TrackStorageMigrationProgress(ctx, {m.id, static_cast<int32_t>(done)}))) {
      canceled = true;
      cancel_copy();
    }
  });
  cancel_copy();
  if (canceled) return stopped();
  if (out.err) {
    if (ctx.Done()) return End::kStopped;  // shutting down: the reaper closes the row
    return FailMigration(ctx, "copy: " + out.err->message(), m);
  }
  if (!StillOurs(q.AdvanceStorageMigration(ctx, {m.id, "verifying", ""}))) return stopped();
  if (auto v = storagemigrate::VerifyCopied(ctx, src, dst, prefix); !v) {
    if (ctx.Done()) return End::kStopped;
    return FailMigration(ctx, "verify: " + v.error().message(), m);
  }
  return Finalize(ctx, m);
}

MigrationRunner::End MigrationRunner::Finalize(const Context& ctx, const StorageMigration& m) {
  // The row closes in the repoint's transaction: a cancel either lands
  // first (nothing is repointed) or finds the row done.
  bool stopped = false;
  const double grace = static_cast<double>(opts_.source_grace.count());
  auto st = store_->WithTenantTx(ctx, m.tenant_id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(int64_t closed, q.CompleteStorageMigration(ctx, m.id, grace));
    if (closed == 0) {
      stopped = true;
      return Fail("storage migrate: migration no longer verifying");
    }
    VOSTREL_ASSIGN(int64_t moved, q.RepointAssetStorageNode(ctx, m.asset_id, m.src_node_id, m.dst_node_id));
    if (moved == 0) return Fail("asset is no longer on the source node");
    return Ok();
  });
  if (stopped) {
    log_.Info("storage migrate stopped (canceled or reaped)",
              {{"migration", m.id.String()}, {"asset", m.asset_id.String()}});
    return End::kStopped;
  }
  if (!st) return FailMigration(ctx, "repoint: " + st.error().message(), m);
  // This process routes the asset's keys to the target at once; other
  // programs' caches run out by themselves, and the source copy outlives them.
  if (router_) router_->Forget(m.asset_id);
  log_.Info("storage migrate complete",
            {{"migration", m.id.String()}, {"asset", m.asset_id.String()}, {"dst_node", m.dst_node_id.String()}});
  AuditSystem(ctx, "platform.storage.migrate.complete", m.asset_id);
  return End::kDone;
}

MigrationRunner::End MigrationRunner::FailMigration(const Context& ctx, const std::string& reason,
                                                    const StorageMigration& m) {
  auto n = store_->queries.FailActiveStorageMigration(ctx, m.id, reason);
  if (n && *n == 0) {
    // Canceled or reaped meanwhile: that status stands.
    log_.Info("storage migrate stopped (canceled or reaped)",
              {{"migration", m.id.String()}, {"asset", m.asset_id.String()}, {"reason", reason}});
    return End::kStopped;
  }
  logging::Attrs attrs{{"asset", m.asset_id.String()}, {"reason", reason}};
  // The row keeps its state then; the reaper closes it later.
  if (!n) attrs.emplace_back("record_err", n.error().message());
  log_.Warn("storage migrate failed", attrs);
  AuditSystem(ctx, "platform.storage.migrate.fail", m.asset_id);
  return End::kFailed;
}

void MigrationRunner::AuditSystem(const Context& ctx, const std::string& action, const Uuid& asset) const {
  auto st =
      store_->queries.InsertPlatformAuditEvent(ctx, {std::nullopt, action, asset.String(), store::RawJSON{"{}"}, ""});
  if (!st) log_.Warn("platform audit row not written", {{"action", action}, {"err", st.error().message()}});
}

int MigrationRunner::SweepSources(const Context& ctx) {
  auto& q = store_->queries;
  int handled = 0;
  for (;;) {
    if (ctx.Done()) return handled;
    auto m = q.ClaimDueMigrationSource(ctx, kSourceRetrySeconds);
    if (!m) return handled;
    ++handled;
    const std::string prefix = storage::AssetPrefix(m->tenant_id, m->asset_id);
    const logging::Attrs who{
        {"migration", m->id.String()}, {"asset", m->asset_id.String()}, {"src_node", m->src_node_id.String()}};
    auto with = [&](std::string_view k, logging::Value v) {
      logging::Attrs a = who;
      a.emplace_back(k, std::move(v));
      return a;
    };
    auto postpone = [&](const std::string& why) {
      log_.Warn("storage migrate: source delete postponed", with("err", why));
    };
    // The claim holds the row for kSourceRetrySeconds; an unrecorded
    // deletion is tried again after that (deleting nothing twice is harmless).
    auto mark_deleted = [&] {
      if (auto st = q.MarkMigrationSourceDeleted(ctx, m->id); !st)
        log_.Warn("storage migrate: source deletion not recorded", with("err", st.error().message()));
    };
    // Where the asset is now: moved back to the source, its copy is live again.
    std::optional<Uuid> current;
    bool gone = false;
    auto where = store_->WithTenantTx(ctx, m->tenant_id, [&](store::Queries& tq) -> Status {
      auto node = tq.GetAssetStorageNode(ctx, m->asset_id);
      if (!node) {
        if (node.error().is(db::kNoRows)) {
          gone = true;
          return Ok();
        }
        return Fail(node.error());
      }
      current = *node;
      return Ok();
    });
    if (!where) {
      postpone(where.error().message());
      continue;
    }
    if (!gone && current && *current == m->src_node_id) {
      log_.Info("storage migrate: asset is back on the source node, its copy stays", who);
      mark_deleted();
      continue;
    }
    // Another move of the asset may be copying onto the old copy's node: the
    // deletion waits until no move of the asset is under way.
    if (auto busy = q.AssetHasActiveStorageMigration(ctx, m->asset_id); !busy || *busy) {
      postpone(busy ? "another migration of the asset is under way" : busy.error().message());
      continue;
    }
    auto src = BackendOf(ctx, m->src_node_id);
    if (!src || !*src) {
      if (!src && src.error().is(db::kNoRows)) {  // the node itself is gone
        mark_deleted();
        continue;
      }
      postpone(src ? "no backend" : src.error().message());
      continue;
    }
    if (!gone) {
      // Writes that reached the old copy after the move (a worker or uploader
      // still holding its grant) are carried over before it goes.
      Result<std::shared_ptr<storage::Backend>> now =
          current ? BackendOf(ctx, *current)
                  : Result<std::shared_ptr<storage::Backend>>(router_ ? router_->primary() : nullptr);
      if (!now || !*now) {
        postpone(now ? "no backend" : now.error().message());
        continue;
      }
      auto carried = storagemigrate::CopyMissing(ctx, **src, **now, prefix);
      if (!carried) {
        postpone(carried.error().message());
        continue;
      }
      if (*carried > 0) log_.Info("storage migrate: late writes carried over", with("count", *carried));
    }
    if (auto d = storagemigrate::DeleteAssetPrefix(ctx, **src, prefix); !d) {
      log_.Warn("storage migrate: source delete failed (orphan bytes left)",
                {{"asset", m->asset_id.String()}, {"src_node", m->src_node_id.String()}, {"err", d.error().message()}});
      AuditSystem(ctx, "platform.storage.migrate.orphan", m->asset_id);
    }
    mark_deleted();
  }
}

}  // namespace vostrel::api
