// Storage migrations: moving the objects of assets from one storage node to
// another. Operator routes choose and queue them; the API's runner or a
// remote worker (through the migration broker) copies them; the API verifies,
// repoints the asset and, once nothing can still reach the old copy, deletes it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audit/audit.h"
#include "db/pool.h"
#include "api/brokers/shared.h"
#include "api/misc_common.h"
#include "jobs/messages.h"
#include "api/server.h"
#include "readtoken/readtoken.h"
#include "storage/backend.h"
#include "storagemigrate/storagemigrate.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api {

// State of the background thread that drains queued migrations. It is held by shared_ptr, and the
// thread keeps its own reference, so the mutex and condition outlive each wait on them.
struct Server::MigrationTasks {
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are read and written under mu. pending is a flag and not a count: several kicks
  // during one pass lead to a single further pass.
  bool pending = false, stopping = false;
  std::thread th;
  // Replaced by a cancelable context in mount_migrations; canceling it is how stopMigrationTasks
  // interrupts a copy that is already running.
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
};

namespace {
using store::StorageMigration;

// Upper bounds, in bytes, for the request bodies of the start, progress and fail routes.
constexpr int64_t kStartBody = 65536;
constexpr int64_t kProgressBody = 4096;
constexpr int64_t kFailBody = 16384;
// Two hours, handed to the query with which the poller closes stale migrations.
constexpr double kReapAfterSeconds = 7200;
// A sweeper that dies mid-way leaves its claim; the next one retries then.
constexpr double kSourceRetrySeconds = 3600;

// The ids stay text here so that each malformed one can be answered with its own message instead
// of a general "invalid body".
struct migrateScope {
  std::string asset_id, tenant_id, node_id, dst_node;
  VOSTREL_FIELDS(asset_id, tenant_id, node_id, dst_node)
};
struct progressBody {
  int32_t files_done = 0;
  VOSTREL_FIELDS(files_done)
};
struct failBody {
  std::string error;
  VOSTREL_FIELDS(error)
};

// The tenant travels with each asset because a selection by node alone can span several tenants.
struct selectedAsset {
  Uuid id, tenantID;
};
// One source node serves the whole selection, which is why a tenant cannot be named without a
// node.
struct Selection {
  std::vector<selectedAsset> assets;
  int64_t total = 0;
  Uuid src{};
};

// Copy, verification, deletion and the worker's grants all use this prefix. They have to agree: a
// deletion with a wider prefix than the copy would remove objects that were not moved.
std::string migratePrefix(const StorageMigration& m) {
  return "t/" + m.tenant_id.String() + "/assets/" + m.asset_id.String() + "/";
}

int64_t assetBytes(const store::Store& st, const Context& ctx, const Uuid& id) {
  auto n = st.Queries.SumAssetBytes(ctx, id);
  // A failed query counts as 0 bytes; the figure feeds the capacity estimate and the display,
  // while verification compares the stores themselves.
  return n ? *n : 0;
}

// The assets an operator's scope names, with their bytes and source node;
// an error text for the answer.
std::expected<Selection, std::string> resolveSelection(const store::Store& st, const Context& ctx,
                                                       const std::string& asset_id, const std::string& tenant_id,
                                                       const std::string& node_id) {
  Selection out;
  // The narrowest scope wins: with an asset_id given, tenant_id and node_id are not looked at.
  if (!asset_id.empty()) {
    auto id = Uuid::Parse(asset_id);
    if (!id) return std::unexpected("invalid asset_id");
    auto tenant = st.Queries.GetAssetTenant(ctx, *id);
    if (!tenant) return std::unexpected("asset not found");
    std::optional<Uuid> node;
    // The asset's tenant is looked up first because the node is read in a transaction opened for
    // that tenant.
    auto tx = st.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(node, q.GetAssetStorageNode(ctx, *id));
      return Ok();
    });
    if (!tx) return std::unexpected("asset not found");
    // Without a pinned node there is no source node to record in a migration row, so such an asset
    // cannot be moved this way.
    if (!node) return std::unexpected("asset has no pinned storage node (it is on the parent server)");
    out.assets.push_back({*id, *tenant});
    out.total = assetBytes(st, ctx, *id);
    out.src = *node;
    return out;
  }
  if (!node_id.empty()) {
    auto node = Uuid::Parse(node_id);
    if (!node) return std::unexpected("invalid node_id");
    // With a node given, the tenant only narrows the list; without one, assets of all tenants on
    // the node are taken.
    if (!tenant_id.empty()) {
      auto tenant = Uuid::Parse(tenant_id);
      if (!tenant) return std::unexpected("invalid tenant_id");
      auto ids = st.Queries.ListAssetIDsByTenantOnNode(ctx, {*tenant, *node});
      if (!ids) return std::unexpected(ids.error().message());
      for (auto& id : *ids) out.assets.push_back({id, *tenant});
    } else {
      auto rows = st.Queries.ListAssetIDsByStorageNode(ctx, *node);
      if (!rows) return std::unexpected(rows.error().message());
      for (auto& row : *rows) out.assets.push_back({row.id, row.tenant_id});
    }
    for (auto& a : out.assets) out.total += assetBytes(st, ctx, a.id);
    out.src = *node;
    return out;
  }
  if (!tenant_id.empty()) return std::unexpected("tenant scope requires node_id (which node's data to move)");
  return std::unexpected("empty selection");
}

// Leaves 5% of the free space unused. With 1000 bytes free, a total of 940 fits and 960 does not.
bool fits(int64_t total, int64_t free) {
  return static_cast<double>(total) <= 0.95 * static_cast<double>(free);
}

// The JSON form of a migration for the operator's list. created_at becomes a whole number of
// milliseconds, and the file counts are widened to 64 bits.
wire::Json migrationView(const StorageMigration& m) {
  return wire::Json::Object(
      {{"id", m.id.String()},
       {"asset_id", m.asset_id.String()},
       {"tenant_id", m.tenant_id.String()},
       {"src_node_id", m.src_node_id.String()},
       {"dst_node_id", m.dst_node_id.String()},
       {"status", m.status},
       {"total_bytes", m.total_bytes},
       {"files_total", static_cast<int64_t>(m.files_total)},
       {"files_done", static_cast<int64_t>(m.files_done)},
       {"error", m.error},
       {"created_at", static_cast<int64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(m.created_at.time_since_epoch())
                              .count())}});
}

// A guarded status write touched the row: the migration is still ours. A
// failed write is not a stop (such writes are not retried or reported).
bool stillOurs(const Result<int64_t>& n) { return !n || *n > 0; }

}  // namespace

void Server::mount_migrations() {
  // The task state is created even when the routes are not mounted, so kicking and stopping work
  // in either case.
  migrationTasks_ = std::make_shared<MigrationTasks>();
  std::tie(migrationTasks_->ctx, migrationTasks_->cancel) = Context::Background().WithCancel();
  if (!deps_.JWT) return;
  auto h = [this](void (Server::*m)(ResponseWriter&, Request&)) -> Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Operator routes that change something also carry the CSRF check; the broker routes use worker
  // authentication instead.
  Middleware op = [this](Handler n) { return platformAuthMiddleware(std::move(n)); };
  Middleware csrf = [](Handler n) { return csrfMiddleware(std::move(n)); };
  handle("GET /v1/platform/storage/migrate/preview", chain(h(&Server::migratePreviewHandler), {op}));
  handle("POST /v1/platform/storage/migrate", chain(h(&Server::migrateStartHandler), {op, csrf}));
  handle("GET /v1/platform/storage/migrations", chain(h(&Server::listMigrationsHandler), {op}));
  handle("POST /v1/platform/storage/migrations/{id}/cancel", chain(h(&Server::cancelMigrationHandler), {op, csrf}));
  handle("POST /v1/broker/migrate/claim", workerAuthMiddleware(h(&Server::claimMigrateHandler)));
  handle("POST /v1/broker/migrate/{id}/progress", workerAuthMiddleware(h(&Server::migrateProgressHandler)));
  handle("POST /v1/broker/migrate/{id}/complete", workerAuthMiddleware(h(&Server::migrateCompleteHandler)));
  handle("POST /v1/broker/migrate/{id}/fail", workerAuthMiddleware(h(&Server::migrateFailHandler)));
}

// ---- operator routes ----

void Server::migratePreviewHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  auto dst = Uuid::Parse(r.Query("dst_node"));
  if (!dst) return writeError(w, 400, "invalid dst_node");
  auto target = deps_.Store->Queries.GetStorageNode(ctx, *dst);
  if (!target) return writeError(w, 404, "target node not found");
  // Resolved by the same function as in the start route, so both count the same assets and bytes
  // as long as the data does not change in between.
  auto sel = resolveSelection(*deps_.Store, ctx, r.Query("asset_id"), r.Query("tenant_id"), r.Query("node_id"));
  if (!sel) return writeError(w, 400, sel.error());
  misc::answer(w, 200,
               wire::Json::Object({{"asset_count", static_cast<int64_t>(sel->assets.size())},
                                   {"total_bytes", sel->total},
                                   {"target_free", target->disk_free},
                                   {"fits", fits(sel->total, target->disk_free)}}));
}

void Server::migrateStartHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  migrateScope in;
  if (!misc::readBody(r, kStartBody, in)) return writeError(w, 400, "invalid body");
  auto dst = Uuid::Parse(in.dst_node);
  if (!dst) return writeError(w, 400, "invalid dst_node");
  auto& q = deps_.Store->Queries;
  auto target = q.GetStorageNode(ctx, *dst);
  if (!target) return writeError(w, 404, "target node not found");
  // Every refusal comes before the first row is created, so a rejected request leaves nothing
  // queued.
  if (!target->healthy || !target->accept_writes)
    return writeError(w, 400, "target node is unhealthy or not accepting writes");
  if (target->public_url.empty() || target->read_token_key.empty())
    return writeError(w, 400, "target node has no public_url / read token key (set serve-mode first)");
  auto sel = resolveSelection(*deps_.Store, ctx, in.asset_id, in.tenant_id, in.node_id);
  if (!sel) return writeError(w, 400, sel.error());
  if (sel->assets.empty()) return writeError(w, 400, "selection is empty");
  if (sel->src == *dst) return writeError(w, 400, "target node is the same as the source node");
  // The capacity is checked for the selection as a whole, since the single assets could each fit
  // while their sum does not.
  if (!fits(sel->total, target->disk_free)) {
    return misc::answer(w, 400,
                        wire::Json::Object({{"error", "insufficient capacity on target node"},
                                            {"total_bytes", sel->total},
                                            {"target_free", target->disk_free}}));
  }
  int64_t created = 0;
  // One row per asset: each asset is claimed, copied, canceled or failed independently of the rest
  // of the selection.
  for (const auto& a : sel->assets) {
    auto row = q.CreateStorageMigration(ctx, {.asset_id = a.id,
                                              .tenant_id = a.tenantID,
                                              .src_node_id = sel->src,
                                              .dst_node_id = *dst,
                                              .total_bytes = assetBytes(*deps_.Store, ctx, a.id),
                                              .files_total = 0});
    if (!row) return writeError(w, 500, "create migration failed");
    ++created;
  }
  auditPlatform(r, "platform.storage.migrate.start", dst->String());
  // Kicked only after all rows exist, so the pass it triggers can find them. The answer does not
  // wait for any copying.
  kickMigrationDrain();
  misc::answer(w, 200, wire::Json::Object({{"created", created}}));
}

void Server::listMigrationsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto rows = deps_.Store->Queries.ListStorageMigrations(r.Context());
  if (!rows) return writeError(w, 500, "list failed");
  // Starting from an array makes an empty list answer [] instead of null.
  auto arr = wire::Json::Array();
  for (const auto& m : *rows) arr.push(migrationView(m));
  misc::answer(w, 200, arr);
}

void Server::cancelMigrationHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto id = misc::pathUUID(r, "id");
  if (!id) return writeError(w, 400, "invalid id");
  // This changes the row only. A copy in progress notices at its next guarded status or progress
  // write, which then touches no row.
  if (!deps_.Store->Queries.CancelStorageMigration(r.Context(), *id)) return writeError(w, 500, "cancel failed");
  auditPlatform(r, "platform.storage.migrate.cancel", id->String());
  misc::answer(w, 200, wire::Json::Object({{"status", "canceled"}}));
}

// ---- the runner ----

void Server::kickMigrationDrain() {
  auto t = migrationTasks_;
  if (!t) return;
  std::lock_guard lk(t->mu);
  // Checked under the lock that stopMigrationTasks takes, so no thread can be started once
  // stopping has begun.
  if (t->stopping) return;
  t->pending = true;
  if (!t->th.joinable()) {
    t->th = std::thread([this, t] {
      for (;;) {
        {
          std::unique_lock lk(t->mu);
          t->cv.wait(lk, [&] { return t->pending || t->stopping; });
          if (t->stopping) return;
          // Cleared before the pass, not after it: a kick that arrives while migrations are
          // running sets it again and leads to another pass, so rows created meanwhile are not
          // overlooked.
          t->pending = false;
        }
        // Runs without the lock, because a pass can last as long as many copies and a kick from a
        // request must not wait for it.
        runPendingMigrations(t->ctx);
      }
    });
  }
  t->cv.notify_one();
}

void Server::stopMigrationTasks() {
  auto t = migrationTasks_;
  if (!t) return;
  {
    std::lock_guard lk(t->mu);
    t->stopping = true;
    // Canceling lets a running pass end early; setting the flag alone would leave the join waiting
    // for all the queued copies.
    if (t->cancel) t->cancel();
  }
  t->cv.notify_all();
  // Joined after the lock is released, since the thread has to take mu once more to see the flag.
  if (t->th.joinable()) t->th.join();
}

// Periodic pass over the migrations until the context ends: stale rows are closed, queued ones
// run, and old source copies swept. It also picks up rows for which no kick came, such as those
// left from before a restart.
void Server::runMigrationPoller(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + migrationPollInterval;
  for (;;) {
    auto wait = next - Clock::now();
    if (wait < Clock::duration::zero()) wait = Clock::duration::zero();
    if (!ctx.Sleep(wait) || ctx.Done()) return;
    if (auto n = deps_.Store->Queries.ReapStaleStorageMigrations(ctx, kReapAfterSeconds); n && *n > 0)
      logger_.Warn("reaped stale storage migrations", {{"count", *n}});
    runPendingMigrations(ctx);
    sweepMigratedSources(ctx);
    // The schedule advances from the planned time, not from the end of the pass. If a pass due at
    // 0 with an interval of 10 ends at 25, the next would be due at 10; it moves to 25 and runs at
    // once, once.
    next += migrationPollInterval;
    if (next < Clock::now()) next = Clock::now();  // one pass for any ticks missed meanwhile
  }
}

// The drain thread and the poller both call this and may overlap. Nothing in memory divides the
// work between them; each takes its rows through the claim query.
void Server::runPendingMigrations(const Context& ctx) {
  if (!deps_.Store) return;
  for (;;) {
    if (ctx.Done()) return;
    auto m = deps_.Store->Queries.ClaimNextStorageMigration(ctx);
    // An empty queue and a failed query both end the pass; what is left waits for the next kick or
    // poll.
    if (!m) return;
    runOneMigration(ctx, *m);
  }
}

// The result can be an error or hold a null backend, so callers test both before they dereference
// it.
Result<std::shared_ptr<storage::Backend>> Server::migrationBackend(const Context& ctx, const Uuid& node) {
  if (!deps_.Router) return Fail("storage migrate: no storage router");
  return deps_.Router->BackendOrPrimary(ctx, node);
}

void Server::runOneMigration(const Context& ctx, const StorageMigration& m) {
  auto src = migrationBackend(ctx, m.src_node_id);
  auto dst = migrationBackend(ctx, m.dst_node_id);
  if (!src || !dst || !*src || !*dst) {
    // The row is already claimed at this point, so it has to be closed with a reason instead of
    // being left for the reaper.
    failMigration(ctx, "backend unavailable", m);
    return;
  }
  migrateCopyVerifyFinalize(ctx, **src, **dst, m);
}

// Takes a claimed migration through copying and verifying to the repoint. Each status write is
// guarded: when it touches no row, someone else has closed the migration, and the work stops
// without overwriting that status.
Server::MigrationEnd Server::migrateCopyVerifyFinalize(const Context& ctx, storage::Backend& src,
                                                       storage::Backend& dst, const StorageMigration& m) {
  auto& q = deps_.Store->Queries;
  const std::string prefix = migratePrefix(m);
  auto stopped = [&] {
    logger_.Info("storage migrate stopped (canceled or reaped)",
                 {{"migration", m.id.String()}, {"asset", m.asset_id.String()}});
    return MigrationEnd::Stopped;
  };
  if (!stillOurs(q.AdvanceStorageMigration(ctx, {m.id, "copying", ""}))) return stopped();
  // A cancel seen at a progress write ends the copy at the next object.
  auto [copy_ctx, cancel_copy] = ctx.WithCancel();
  // Kept apart from the context because a canceled context alone does not tell an operator's
  // cancel from a shutdown.
  std::atomic<bool> canceled{false};
  auto out = storagemigrate::CopyAssetPrefix(copy_ctx, src, dst, prefix, [&](int64_t done, int64_t) {
    // The progress write doubles as the cancel check, which saves a separate query for each
    // object.
    if (!stillOurs(q.TrackStorageMigrationProgress(ctx, {m.id, static_cast<int32_t>(done)}))) {
      canceled = true;
      cancel_copy();
    }
  });
  // Called on every path, so the derived context is also released after a copy that ran to its
  // end.
  cancel_copy();
  // Tested before the copy's error: the cancellation usually shows up as an error too, and would
  // otherwise be recorded as a failed migration.
  if (canceled) return stopped();
  if (out.err) {
    if (ctx.Done()) return MigrationEnd::Stopped;  // shutting down: the reaper closes the row
    return failMigration(ctx, "copy: " + out.err->message(), m);
  }
  // The row has to be in verifying before finalizeMigration, which closes it only from that
  // status.
  if (!stillOurs(q.AdvanceStorageMigration(ctx, {m.id, "verifying", ""}))) return stopped();
  if (auto v = storagemigrate::VerifyCopied(ctx, src, dst, prefix); !v) {
    // A verification cut short by shutdown says nothing about the copied data, so it is not
    // recorded as a failure.
    if (ctx.Done()) return MigrationEnd::Stopped;
    return failMigration(ctx, "verify: " + v.error().message(), m);
  }
  return finalizeMigration(ctx, m);
}

// Last step for the API's runner and for remote workers alike. The caller must have verified the
// copy and moved the row to verifying; the source objects stay where they are and are left to
// sweepMigratedSources.
Server::MigrationEnd Server::finalizeMigration(const Context& ctx, const StorageMigration& m) {
  // The row closes in the repoint's transaction: a cancel either lands
  // first (nothing is repointed) or finds the row done.
  bool stopped = false;
  const double grace = static_cast<double>(migrationSourceGrace.count());
  auto st = deps_.Store->WithTenantTx(ctx, m.tenant_id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(int64_t closed, q.CompleteStorageMigration(ctx, m.id, grace));
    if (closed == 0) {
      // The flag separates a migration closed by someone else from a real error, since both leave
      // the transaction as a failed status.
      stopped = true;
      return Fail("storage migrate: migration no longer verifying");
    }
    VOSTREL_ASSIGN(int64_t moved, q.RepointAssetStorageNode(ctx, m.asset_id, m.src_node_id, m.dst_node_id));
    // Failing here also undoes the closing of the row above, so failMigration can still find it
    // active and record the reason.
    if (moved == 0) return Fail("asset is no longer on the source node");
    return Ok();
  });
  if (stopped) {
    logger_.Info("storage migrate stopped (canceled or reaped)",
                 {{"migration", m.id.String()}, {"asset", m.asset_id.String()}});
    return MigrationEnd::Stopped;
  }
  // Reached only when the transaction did not commit, so the asset still points at its source
  // node.
  if (!st) return failMigration(ctx, "repoint: " + st.error().message(), m);
  // This process routes the asset's keys to the target at once; other
  // programs' caches run out by themselves, and the source copy outlives them.
  if (deps_.Router) deps_.Router->Forget(m.asset_id);
  logger_.Info("storage migrate complete", {{"migration", m.id.String()},
                                            {"asset", m.asset_id.String()},
                                            {"dst_node", m.dst_node_id.String()}});
  // Audited after the commit, so the entry cannot announce a move that was rolled back.
  auditMigrationSystem(ctx, "platform.storage.migrate.complete", m.asset_id);
  return MigrationEnd::Done;
}

// Closes an active migration with a reason and reports how it really ended, so callers can return
// the result directly. Only a successful query that touched no row counts as Stopped; a failed
// query is still logged and audited as a failure.
Server::MigrationEnd Server::failMigration(const Context& ctx, const std::string& reason, const StorageMigration& m) {
  auto n = deps_.Store->Queries.FailActiveStorageMigration(ctx, m.id, reason);
  if (n && *n == 0) {
    // Canceled or reaped meanwhile: that status stands.
    logger_.Info("storage migrate stopped (canceled or reaped)",
                 {{"migration", m.id.String()}, {"asset", m.asset_id.String()}, {"reason", reason}});
    return MigrationEnd::Stopped;
  }
  logger_.Warn("storage migrate failed", {{"asset", m.asset_id.String()}, {"reason", reason}});
  auditMigrationSystem(ctx, "platform.storage.migrate.fail", m.asset_id);
  return MigrationEnd::Failed;
}

// Audit entry for steps that no operator request performs. Its result is dropped, so a failed
// insert does not change the outcome of the migration.
void Server::auditMigrationSystem(const Context& ctx, const std::string& action, const Uuid& asset) const {
  if (!deps_.Store) return;
  (void)deps_.Store->Queries.InsertPlatformAuditEvent(ctx, {std::nullopt, action, asset.String(), store::RawJSON{"{}"}, ""});
}

// Deletes the source copies of completed migrations that are due. For each one it checks that the
// asset has not returned and that no other move is active, carries late writes over, and only then
// deletes. Returns the number of rows claimed, including postponed ones.
int Server::sweepMigratedSources(const Context& ctx) {
  if (!deps_.Store) return 0;
  auto& q = deps_.Store->Queries;
  int handled = 0;
  for (;;) {
    if (ctx.Done()) return handled;
    // The retry delay also lets the loop end: a postponed row stays unmarked and would otherwise
    // be claimed again right away.
    auto m = q.ClaimDueMigrationSource(ctx, kSourceRetrySeconds);
    if (!m) return handled;
    ++handled;
    const std::string prefix = migratePrefix(*m);
    const logging::Attrs who{
        {"migration", m->id.String()}, {"asset", m->asset_id.String()}, {"src_node", m->src_node_id.String()}};
    auto with = [&](std::string_view k, logging::Value v) {
      logging::Attrs a = who;
      a.emplace_back(k, std::move(v));
      return a;
    };
    // Logs only. The row is not marked, so a later sweep claims it again after the retry delay of
    // one hour.
    auto postpone = [&](const std::string& why) {
      logger_.Warn("storage migrate: source delete postponed", with("err", why));
    };
    // Where the asset is now: moved back to the source, its copy is live again.
    std::optional<Uuid> current;
    bool gone = false;
    auto where = deps_.Store->WithTenantTx(ctx, m->tenant_id, [&](store::Queries& tq) -> Status {
      auto node = tq.GetAssetStorageNode(ctx, m->asset_id);
      if (!node) {
        // A deleted asset is a normal result here: its old copy has no owner left and can go
        // without carrying anything over. Other errors leave the location unknown and postpone the
        // deletion.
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
    // An empty current means the asset is on the primary storage, which is not a return to the
    // source node.
    if (!gone && current && *current == m->src_node_id) {
      logger_.Info("storage migrate: asset is back on the source node, its copy stays", who);
      (void)q.MarkMigrationSourceDeleted(ctx, m->id);
      continue;
    }
    // Another move of the asset may be copying onto the old copy's node: the
    // deletion waits until no move of the asset is under way.
    if (auto busy = q.AssetHasActiveStorageMigration(ctx, m->asset_id); !busy || *busy) {
      postpone(busy ? "another migration of the asset is under way" : busy.error().message());
      continue;
    }
    auto src = migrationBackend(ctx, m->src_node_id);
    if (!src || !*src) {
      // Without its node record the old copy can no longer be reached, and retrying would not
      // change that, so the row is closed.
      if (!src && src.error().is(db::kNoRows)) {  // the node itself is gone
        (void)q.MarkMigrationSourceDeleted(ctx, m->id);
        continue;
      }
      postpone(src ? "no backend" : src.error().message());
      continue;
    }
    if (!gone) {
      // Writes that reached the old copy after the move (a worker or uploader
      // still holding its grant) are carried over before it goes.
      Result<std::shared_ptr<storage::Backend>> now =
          current ? migrationBackend(ctx, *current)
                  : Result<std::shared_ptr<storage::Backend>>(deps_.Router ? deps_.Router->primary() : nullptr);
      // Without a destination for late writes the source copy has to stay, as it may hold the only
      // version of them.
      if (!now || !*now) {
        postpone(now ? "no backend" : now.error().message());
        continue;
      }
      // Goes from the old copy to wherever the asset is now, which after a further move need not
      // be this migration's target.
      auto carried = storagemigrate::CopyMissing(ctx, **src, **now, prefix);
      if (!carried) {
        // The source is deleted only after this copy has succeeded; an error leaves all its
        // objects in place.
        postpone(carried.error().message());
        continue;
      }
      if (*carried > 0)
        logger_.Info("storage migrate: late writes carried over", with("count", *carried));
    }
    // A failed delete is not postponed: the row is marked all the same, and the log and audit
    // entries are what point an operator to the leftover bytes.
    if (auto d = storagemigrate::DeleteAssetPrefix(ctx, **src, prefix); !d) {
      logger_.Warn("storage migrate: source delete failed (orphan bytes left)",
                   {{"asset", m->asset_id.String()}, {"src_node", m->src_node_id.String()}, {"err", d.error().message()}});
      auditMigrationSystem(ctx, "platform.storage.migrate.orphan", m->asset_id);
    }
    (void)q.MarkMigrationSourceDeleted(ctx, m->id);
  }
}

// ---- the migration broker ----

namespace {
// The migration of the path, while a worker copies it; nothing after answering.
std::optional<StorageMigration> loadCopyingMigration(const store::Store& st, ResponseWriter& w, Request& r) {
  auto id = misc::pathUUID(r, "id");
  if (!id) {
    writeError(w, 400, "invalid id");
    return std::nullopt;
  }
  auto m = st.Queries.GetStorageMigration(r.Context(), *id);
  if (!m) {
    writeError(w, 404, "migration not found");
    return std::nullopt;
  }
  // Only a first look, as the row can change right after it. Completion therefore relies on the
  // guarded write to verifying, not on this status.
  if (m->status != "copying") {
    writeError(w, 409, "migration not in copying");
    return std::nullopt;
  }
  return *m;
}

}  // namespace

// Hands one migration to a worker, together with the storage grants it needs for copying. The
// claim has to leave the row in copying, since the worker's other routes accept no other status.
void Server::claimMigrateHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  auto& q = deps_.Store->Queries;
  auto m = q.ClaimNextStorageMigrationForWorker(ctx);
  if (!m) {
    // An empty queue is a normal answer without a body, so a polling worker can tell it from a
    // failed claim.
    if (m.error().is(db::kNoRows)) return w.WriteHeader(204);
    return writeError(w, 503, "claim failed");
  }
  auto src = q.GetStorageNode(ctx, m->src_node_id);
  auto dst = q.GetStorageNode(ctx, m->dst_node_id);
  if (!src || !dst) {
    // From here on the row is claimed, so each error closes it; otherwise it would sit without a
    // worker until the reaper came.
    failMigration(ctx, "claim: storage node lookup failed", *m);
    return writeError(w, 503, "node lookup failed");
  }
  const std::string prefix = migratePrefix(*m);
  // Both grants are limited to this asset's prefix. The source grant carries "r" alone, so
  // removing the old copy stays with the API's sweeper.
  auto sg = MintNodeGrant(prefix, "r", *src);
  auto dg = MintNodeGrant(prefix, "rwd", *dst);
  if (!sg || !dg) {
    failMigration(ctx, "claim: scoped storage token unavailable", *m);
    return writeError(w, 503, "storage token unavailable");
  }
  AuditNode(deps_.Audit, r, "storage.migrate.claimed", m->id.String(), *node, m->tenant_id);
  writeRawJSON(w, 200,
               wire::Marshal(jobs::MigrateClaim{m->id.String(), m->asset_id.String(), m->tenant_id.String(), prefix,
                                                sg->url, sg->token, dg->url, dg->token}));
}

// Records how many files the worker has copied. A canceled or reaped migration is answered with
// 409 by the status check, which is how the worker learns that it should stop.
void Server::migrateProgressHandler(ResponseWriter& w, Request& r) {
  if (!workerNode(r)) return writeError(w, 401, "no worker node");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto m = loadCopyingMigration(*deps_.Store, w, r);
  if (!m) return;
  progressBody in;
  if (!misc::readBody(r, kProgressBody, in)) return writeError(w, 400, "invalid body");
  (void)deps_.Store->Queries.TrackStorageMigrationProgress(r.Context(), {m->id, std::max<int32_t>(in.files_done, 0)});
  misc::answer(w, 200, wire::Json::Object({{"status", "ok"}}));
}

// The worker's report is not enough to move the asset: the API compares both stores through its
// own backends before it repoints.
void Server::migrateCompleteHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto m = loadCopyingMigration(*deps_.Store, w, r);
  if (!m) return;
  const Context& ctx = r.Context();
  auto src = migrationBackend(ctx, m->src_node_id);
  auto dst = migrationBackend(ctx, m->dst_node_id);
  if (!src || !dst || !*src || !*dst) {
    failMigration(ctx, "server re-verify: backend unavailable", *m);
    return writeError(w, 503, "backend unavailable");
  }
  // Of two completion calls for one migration that both passed the status check, the guarded write
  // lets only the first go on.
  if (!stillOurs(deps_.Store->Queries.AdvanceStorageMigration(ctx, {m->id, "verifying", ""})))
    return writeError(w, 409, "migration not in copying");
  if (auto v = storagemigrate::VerifyCopied(ctx, **src, **dst, migratePrefix(*m)); !v) {
    failMigration(ctx, "server re-verify: " + v.error().message(), *m);
    return writeError(w, 422, "re-verify failed");
  }
  // Stopped answers with the same 409 as the status check, so a worker handles a cancel alike
  // whether it came before or during completion.
  switch (finalizeMigration(ctx, *m)) {
    case MigrationEnd::Done:
      AuditNode(deps_.Audit, r, "storage.migrate.completed", m->id.String(), *node, m->tenant_id);
      return misc::answer(w, 200, wire::Json::Object({{"status", "completed"}}));
    case MigrationEnd::Stopped:
      return writeError(w, 409, "migration not in copying");
    case MigrationEnd::Failed:
      AuditNode(deps_.Audit, r, "storage.migrate.failed", m->id.String(), *node, m->tenant_id);
      return writeError(w, 500, "repoint failed");
  }
}

// Closes the migration on the worker's word. The source copy was not touched and the asset was not
// repointed, so it goes on being served from the source node.
void Server::migrateFailHandler(ResponseWriter& w, Request& r) {
  const auto* node = workerNode(r);
  if (!node) return writeError(w, 401, "no worker node");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto m = loadCopyingMigration(*deps_.Store, w, r);
  if (!m) return;
  failBody in;
  (void)misc::readBody(r, kFailBody, in);
  // The prefix tells a reason reported by the worker from the ones the API finds itself, such as
  // "copy:" or "server re-verify:".
  std::string reason = "worker: " + (in.error.empty() ? std::string("remote worker reported failure") : in.error);
  failMigration(r.Context(), reason, *m);
  AuditNode(deps_.Audit, r, "storage.migrate.failed", m->id.String(), *node, m->tenant_id);
  misc::answer(w, 200, wire::Json::Object({{"status", "failed"}}));
}

}  // namespace vostrel::api
