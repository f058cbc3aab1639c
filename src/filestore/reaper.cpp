/*
 * Deletes expired files in a fixed order: find the backend, lock the row, delete the objects,
 * delete the row, commit, then write the audit event. Run wakes once a period and calls Pass,
 * which lists the expired files and hands them one by one to ReapOne. Objects go before the row
 * because the row is what leads a later pass back to them. A failed file does not stop the others.
 */
#include "filestore/reaper.h"

#include <condition_variable>
#include <mutex>

#include "storage/keys.h"
#include "store/queries.h"
#include "store/store.h"
#include "usage/stored.h"

namespace vostrel::filestore {

namespace {
// The reaper ran into a failure it has already logged: roll back, try next pass.
constexpr ErrorKind kLogged{"store reaper: logged"};
// The file is no longer expired (or gone): nothing to do.
constexpr ErrorKind kStillLive{"store reaper: not expired"};
}  // namespace

// The returned function keeps a reference to store, which must outlive it, and owns for_node and
// primary.
Reaper::BackendFor AssetBackend(const store::Store& store,
                                std::function<Result<storage::BackendPtr>(const Context&, const Uuid& node)> for_node,
                                storage::BackendPtr primary) {
  return [&store, for_node = std::move(for_node), primary = std::move(primary)](
             const Context& ctx, const Uuid& tenant, const Uuid& asset) -> Result<storage::BackendPtr> {
    auto a = store.queries.GetStoreAsset(ctx, {.id = asset, .tenant_id = tenant});
    if (!a) return Wrap(a.error(), "storeAssetBackend: GetStoreAsset");
    // A node that cannot be resolved is an error and does not fall back to the primary: listing
    // the wrong backend could find no objects, and the row would then be deleted while the objects
    // stayed on the node.
    if (a->storage_node_id) {
      auto be = for_node(ctx, *a->storage_node_id);
      if (!be) return Wrap(be.error(), "storeAssetBackend: BackendForNode");
      return *be;
    }
    return primary;
  };
}

void Reaper::Run(const Context& ctx, std::chrono::milliseconds period) {
  std::mutex mu;
  std::condition_variable cv;
  // The callback takes the mutex so that its wake-up cannot fall between the check of Done and the
  // sleep. reg is declared after mu and cv, so it is destroyed before the objects the callback
  // uses.
  auto reg = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    {
      std::unique_lock lk(mu);
      cv.wait_until(lk, next, [&] { return ctx.Done(); });
    }
    if (ctx.Done()) return;
    Pass(ctx);
    // Ticks that fell due during a long pass merge into one.
    next += period;
    auto now = std::chrono::steady_clock::now();
    // With a period of 10 minutes, a pass from minute 10 to 35 leaves next at 20; it is moved to
    // 35, so one pass follows at once and the next is due at 45.
    if (next < now) next = now;
  }
}

int Reaper::Pass(const Context& ctx) {
  auto rows = store_.queries.ListExpiredStoreFiles(ctx);
  if (!rows) {
    log_.Warn("store reaper: list expired failed", {{"err", rows.error().message()}});
    return 0;
  }
  int n = 0;
  for (const auto& r : *rows) n += ReapOne(ctx, r.asset_id, r.tenant_id) ? 1 : 0;
  return n;
}

bool Reaper::ReapOne(const Context& ctx, const Uuid& asset, const Uuid& tenant) {
  const std::string a = asset.String(), t = tenant.String();
  auto be = backend_for_(ctx, tenant, asset);
  if (!be) {
    log_.Warn("store reaper: cannot resolve backend, skipping",
              {{"asset", a}, {"tenant", t}, {"err", be.error().message()}});
    return false;
  }
  if (!*be) {
    log_.Warn("store reaper: no backend available, skipping", {{"asset", a}, {"tenant", t}});
    return false;
  }
  storage::Backend& backend = **be;
  auto tx = store_.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // The row stays locked until commit: an expiry pushed forward now waits
    // for us, and one pushed forward before is seen here.
    auto held = q.LockExpiredStoreFile(ctx, asset);
    // No row means the file was renewed or removed since it was listed, which is told apart from a
    // real database error.
    if (!held) return Fail(held.error().is(store::kNoRows) ? Error("", &kStillLive) : held.error());
    auto keys = backend.List(ctx, storage::AssetPrefix(tenant, asset));
    if (!keys) {
      log_.Warn("store reaper: list prefix failed, skipping", {{"asset", a}, {"err", keys.error().message()}});
      return Fail("", &kLogged);
    }
    for (const auto& k : *keys) {
      // Stops at the first failure; objects already deleted stay deleted, and the kept row lets a
      // later pass list what remains.
      if (auto d = backend.Delete(ctx, k); !d) {
        log_.Warn("store reaper: byte delete failed, leaving row for next tick",
                  {{"asset", a}, {"key", k}, {"err", d.error().message()}});
        return Fail("", &kLogged);
      }
    }
    auto del = q.DeleteExpiredStoreAsset(ctx, {.id = asset, .tenant_id = tenant});
    if (!del) return Fail(del.error());
    return Ok();
  });
  // A part deleted before a failure is gone from storage all the same.
  if (tx || !tx.error().is(kStillLive))
    usage::NoteStored(&store_, &backend, tenant, usage::kStoredAsset, asset, tx.has_value());
  if (!tx) {
    if (tx.error().is(kStillLive) || tx.error().is(kLogged)) return false;
    log_.Warn("store reaper: DB delete failed", {{"asset", a}, {"err", tx.error().message()}});
    return false;
  }
  // Written after the commit, so a failure here is only logged: the file is gone and still counts
  // as removed.
  auto audit = store_.queries.InsertPlatformAuditEvent(
      ctx,
      {.admin_id = std::nullopt, .action = "store.expire", .target = a, .metadata = store::RawJSON{"{}"}, .ip = ""});
  if (!audit) log_.Warn("store reaper: audit write failed", {{"asset", a}, {"err", audit.error().message()}});
  return true;
}

}  // namespace vostrel::filestore
