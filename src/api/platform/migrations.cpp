// Storage migrations move the objects of assets from one storage node to
// another. Operator routes choose and queue them; the API's runner or a
// remote worker (through the migration broker) copies them; the runner
// verifies, repoints the asset and later deletes the old copy.
#include "api/platform/migrations.h"

#include <algorithm>
#include <expected>

#include "api/answers/brokers.h"
#include "api/answers/platform_b.h"
#include "api/brokers/shared.h"
#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/platform/migration_runner.h"
#include "db/pool.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "storagemigrate/storagemigrate.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;
using store::StorageMigration;

namespace {
constexpr int64_t kStartBody = 65536;
constexpr int64_t kProgressBody = 4096;
constexpr int64_t kFailBody = 16384;

struct MigrateScope {
  std::string asset_id, tenant_id, node_id, dst_node;
  VOSTREL_FIELDS(asset_id, tenant_id, node_id, dst_node)
};
struct ProgressBody {
  int32_t files_done = 0;
  VOSTREL_FIELDS(files_done)
};
struct FailBody {
  std::string error;
  VOSTREL_FIELDS(error)
};

struct SelectedAsset {
  Uuid id, tenant_id;
};
// One src serves the whole list, because each scope that ResolveSelection accepts is tied to a
// single node. total is the sum of the assets' bytes and is what Fits measures.
struct Selection {
  std::vector<SelectedAsset> assets;
  int64_t total = 0;
  Uuid src{};
};

int64_t AssetBytes(const store::Store& st, const Context& ctx, const Uuid& id) {
  auto n = st.queries.SumAssetBytes(ctx, id);
  return n ? *n : 0;
}

// The assets an operator's scope names, with their bytes and source node;
// an error text for the answer.
std::expected<Selection, std::string> ResolveSelection(const store::Store& st, const Context& ctx,
                                                       const std::string& asset_id, const std::string& tenant_id,
                                                       const std::string& node_id) {
  Selection out;
  // asset_id wins: when it is set, tenant_id and node_id are ignored, even if malformed. Next
  // comes node_id, optionally narrowed by tenant_id.
  if (!asset_id.empty()) {
    auto id = Uuid::Parse(asset_id);
    if (!id) return std::unexpected("invalid asset_id");
    // The tenant has to be found first, because the storage node is read inside that tenant's
    // transaction.
    auto tenant = st.queries.GetAssetTenant(ctx, *id);
    if (!tenant) return std::unexpected("asset not found");
    std::optional<Uuid> node;
    auto tx = st.WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(node, q.GetAssetStorageNode(ctx, *id));
      return Ok();
    });
    // A failed read leaves tx false, while a good read of an asset without a node leaves node
    // empty. The second case must be refused too, since *node becomes the source below.
    if (!tx) return std::unexpected("asset not found");
    if (!node) return std::unexpected("asset has no pinned storage node (it is on the parent server)");
    out.assets.push_back({*id, *tenant});
    out.total = AssetBytes(st, ctx, *id);
    out.src = *node;
    return out;
  }
  if (!node_id.empty()) {
    auto node = Uuid::Parse(node_id);
    if (!node) return std::unexpected("invalid node_id");
    if (!tenant_id.empty()) {
      auto tenant = Uuid::Parse(tenant_id);
      if (!tenant) return std::unexpected("invalid tenant_id");
      // An empty list is no error on either branch: Preview then reports 0 assets, and Start
      // refuses with its own message.
      auto ids = st.queries.ListAssetIDsByTenantOnNode(ctx, {*tenant, *node});
      if (!ids) return std::unexpected(ids.error().message());
      for (auto& id : *ids) out.assets.push_back({id, *tenant});
    } else {
      auto rows = st.queries.ListAssetIDsByStorageNode(ctx, *node);
      if (!rows) return std::unexpected(rows.error().message());
      for (auto& row : *rows) out.assets.push_back({row.id, row.tenant_id});
    }
    for (auto& a : out.assets) out.total += AssetBytes(st, ctx, a.id);
    out.src = *node;
    return out;
  }
  // Reached only with asset_id and node_id both empty. A tenant alone is not enough, since its
  // assets may lie on several nodes and Selection has room for one source.
  if (!tenant_id.empty()) return std::unexpected("tenant scope requires node_id (which node's data to move)");
  return std::unexpected("empty selection");
}

// A node that reports no figures at all (an S3 store, or a disk the node could
// not read) has no known bound, so its capacity refuses nothing; otherwise
// what moves must fit in 95 % of what is free.
bool Fits(int64_t total, const store::StorageNode& target) {
  // Both figures must be 0 to mean unknown. A full disk with disk_total 500 and disk_free 0 goes
  // on to the next line, where the bound is 0 and a selection with any bytes is refused.
  if (target.disk_total == 0 && target.disk_free == 0) return true;
  // With disk_free 1000 the bound is 950: a total of 900 fits, 960 does not.
  return static_cast<double>(total) <= 0.95 * static_cast<double>(target.disk_free);
}

// Values are matched to answers::Migration by position, so the order here must follow its fields.
// The creation time goes out in whole milliseconds, the rest cut off: 1.9996 s becomes 1999.
answers::Migration MigrationView(const StorageMigration& m) {
  return {m.id,
          m.asset_id,
          m.tenant_id,
          m.src_node_id,
          m.dst_node_id,
          m.status,
          m.total_bytes,
          m.files_total,
          m.files_done,
          m.error,
          std::chrono::duration_cast<std::chrono::milliseconds>(m.created_at.time_since_epoch()).count()};
}

// A guarded status write touched the row: the migration is still ours. A
// failed write is not a stop.
bool StepStillOurs(const Result<int64_t>& n) { return !n || *n > 0; }

// The migration of the path, while a worker copies it; nullopt after answering.
std::optional<StorageMigration> LoadCopyingMigration(const store::Store& st, ResponseWriter& w, Request& r) {
  // kit::PathID has already answered when it returns nothing, so writing another error here would
  // answer twice.
  auto id = kit::PathID(w, r);
  if (!id) return std::nullopt;
  auto m = st.queries.GetStorageMigration(r.Context(), *id);
  if (!m) {
    kit::WriteError(w, 404, "migration not found");
    return std::nullopt;
  }
  // The status is a snapshot: a cancel can land right after this read. A caller that moves the
  // status on still needs a guarded write, as Complete does with AdvanceStorageMigration.
  if (m->status != "copying") {
    kit::WriteError(w, 409, "migration not in copying");
    return std::nullopt;
  }
  return *m;
}

// The tenant audit row of a broker step, naming the worker node.
void AuditBroker(const audit::Logger* audit, Request& r, const std::string& action, const StorageMigration& m,
                 const store::WorkerNode& node) {
  kit::AuditTenant(audit, r, m.tenant_id, action, m.id.String(),
                   wire::Json::Map({{"node", node.label}, {"node_id", node.id.String()}}));
}
}  // namespace

// Operator routes that change something also ask for the CSRF guard; the broker routes are called
// by worker nodes and take the Worker guard alone.
void MigrationsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Binds a member function to this group as a plain handler. The inner lambda keeps the bare this
  // pointer, so the group must outlive the routes.
  auto h = [this](void (MigrationsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/platform/storage/migrate/preview", {g.Operator()}, h(&MigrationsGroup::Preview));
  routes.Handle("POST /v1/platform/storage/migrate", {g.Operator(), Guards::CSRF()}, h(&MigrationsGroup::Start));
  routes.Handle("GET /v1/platform/storage/migrations", {g.Operator()}, h(&MigrationsGroup::List));
  routes.Handle("POST /v1/platform/storage/migrations/{id}/cancel", {g.Operator(), Guards::CSRF()},
                h(&MigrationsGroup::Cancel));
  routes.Handle("POST /v1/broker/migrate/claim", {g.Worker()}, h(&MigrationsGroup::Claim));
  routes.Handle("POST /v1/broker/migrate/{id}/progress", {g.Worker()}, h(&MigrationsGroup::Progress));
  routes.Handle("POST /v1/broker/migrate/{id}/complete", {g.Worker()}, h(&MigrationsGroup::Complete));
  routes.Handle("POST /v1/broker/migrate/{id}/fail", {g.Worker()}, h(&MigrationsGroup::ReportFailure));
}

// ---- operator routes ----

void MigrationsGroup::Preview(ResponseWriter& w, Request& r) {
  // Preview changes nothing and is more lenient than Start: it does not check the target's health,
  // its serve-mode settings or whether it equals the source, so a scope that fits here can still
  // be refused there.
  const Context& ctx = r.Context();
  auto dst = Uuid::Parse(r.Query("dst_node"));
  if (!dst) return kit::WriteError(w, 400, "invalid dst_node");
  auto target = store_->queries.GetStorageNode(ctx, *dst);
  if (!target) return kit::WriteError(w, 404, "target node not found");
  auto sel = ResolveSelection(*store_, ctx, r.Query("asset_id"), r.Query("tenant_id"), r.Query("node_id"));
  if (!sel) return kit::WriteError(w, 400, sel.error());
  kit::WriteJSON(w, 200,
                 answers::MigrationPreview{static_cast<int64_t>(sel->assets.size()), sel->total, target->disk_free,
                                           Fits(sel->total, *target)});
}

// Queues one migration row per asset. The checks on the target and the selection all come before
// the first insert, so a request refused with 400 or 404 has queued nothing.
void MigrationsGroup::Start(ResponseWriter& w, Request& r) {
  const Context& ctx = r.Context();
  MigrateScope in;
  if (!kit::DecodeBody(r, in, kStartBody)) return kit::WriteError(w, 400, "invalid body");
  auto dst = Uuid::Parse(in.dst_node);
  if (!dst) return kit::WriteError(w, 400, "invalid dst_node");
  auto& q = store_->queries;
  auto target = q.GetStorageNode(ctx, *dst);
  if (!target) return kit::WriteError(w, 404, "target node not found");
  if (!target->healthy || !target->accept_writes)
    return kit::WriteError(w, 400, "target node is unhealthy or not accepting writes");
  if (target->public_url.empty() || target->read_token_key.empty())
    return kit::WriteError(w, 400, "target node has no public_url / read token key (set serve-mode first)");
  auto sel = ResolveSelection(*store_, ctx, in.asset_id, in.tenant_id, in.node_id);
  if (!sel) return kit::WriteError(w, 400, sel.error());
  if (sel->assets.empty()) return kit::WriteError(w, 400, "selection is empty");
  // The source is known only after the selection is resolved, so this check cannot move up to the
  // other target checks.
  if (sel->src == *dst) return kit::WriteError(w, 400, "target node is the same as the source node");
  // The whole selection is measured at once: three assets of 40 on a node with 100 free total 120,
  // above the bound of 95, so none of them is queued.
  if (!Fits(sel->total, *target)) {
    return kit::WriteJSON(
        w, 400, answers::MigrationTooLarge{"insufficient capacity on target node", sel->total, target->disk_free});
  }
  int64_t created = 0;
  for (const auto& a : sel->assets) {
    // Each row carries its own asset's bytes, so they are summed again here; sel->total covers the
    // whole selection.
    auto row = q.CreateStorageMigration(ctx, {.asset_id = a.id,
                                              .tenant_id = a.tenant_id,
                                              .src_node_id = sel->src,
                                              .dst_node_id = *dst,
                                              .total_bytes = AssetBytes(*store_, ctx, a.id),
                                              .files_total = 0});
    if (!row) return kit::WriteError(w, 500, "create migration failed");
    ++created;
  }
  kit::AuditPlatform(*store_, log_, r, "platform.storage.migrate.start", dst->String());
  runner_->Kick();
  kit::WriteJSON(w, 200, answers::MigrationsQueued{created});
}

void MigrationsGroup::List(ResponseWriter& w, Request& r) {
  auto rows = store_->queries.ListStorageMigrations(r.Context());
  if (!rows) return kit::WriteError(w, 500, "list failed");
  std::vector<answers::Migration> out;
  out.reserve(rows->size());
  for (const auto& m : *rows) out.push_back(MigrationView(m));
  kit::WriteJSON(w, 200, out);
}

void MigrationsGroup::Cancel(ResponseWriter& w, Request& r) {
  auto id = kit::PathID(w, r);
  if (!id) return;
  auto n = store_->queries.CancelStorageMigration(r.Context(), *id);
  if (!n) return kit::WriteError(w, 500, "cancel failed");
  // 0 changed rows covers an unknown id as well as a migration that can no longer be canceled. A
  // remote worker learns of a cancel from its next broker call, which gets a 409 once the status
  // is not "copying".
  if (*n == 0) return kit::WriteError(w, 404, "no running migration with that id");
  kit::AuditPlatform(*store_, log_, r, "platform.storage.migrate.cancel", id->String());
  kit::WriteJSON(w, 200, answers::Status{"canceled"});
}

// ---- the migration broker ----

void MigrationsGroup::Claim(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  const Context& ctx = r.Context();
  auto& q = store_->queries;
  // From here on the row is taken for this worker. The later exits without grants go through
  // FailMigration, or the row would stay claimed with nobody copying it.
  auto m = q.ClaimNextStorageMigrationForWorker(ctx);
  if (!m) {
    // No row means nothing is waiting, which is a normal answer for an idle worker: 204, not an
    // error.
    if (m.error().is(db::kNoRows)) return kit::WriteNoContent(w);
    return kit::WriteError(w, 503, "claim failed");
  }
  auto src = q.GetStorageNode(ctx, m->src_node_id);
  auto dst = q.GetStorageNode(ctx, m->dst_node_id);
  if (!src || !dst) {
    runner_->FailMigration(ctx, "claim: storage node lookup failed", *m);
    return kit::WriteError(w, 503, "node lookup failed");
  }
  // Both grants are tied to this one asset's prefix. The source is asked for with "r" and the
  // destination with "rwd", as the worker only reads the old copy.
  const std::string prefix = storage::AssetPrefix(m->tenant_id, m->asset_id);
  auto sg = MintNodeGrant(prefix, "r", *src);
  auto dg = MintNodeGrant(prefix, "rwd", *dst);
  if (!sg || !dg) {
    runner_->FailMigration(ctx, "claim: scoped storage token unavailable", *m);
    return kit::WriteError(w, 503, "storage token unavailable");
  }
  AuditBroker(audit_, r, "storage.migrate.claimed", *m, *node);
  kit::WriteJSON(
      w, 200,
      answers::MigrationClaim{m->id, m->asset_id, m->tenant_id, prefix, sg->url, sg->token, dg->url, dg->token});
}

void MigrationsGroup::Progress(ResponseWriter& w, Request& r) {
  if (!Guards::WorkerNodeOf(r)) return kit::WriteError(w, 401, "no worker node");
  auto m = LoadCopyingMigration(*store_, w, r);
  if (!m) return;
  ProgressBody in;
  if (!kit::DecodeBody(r, in, kProgressBody)) return kit::WriteError(w, 400, "invalid body");
  // A negative count is passed on as 0: -3 becomes 0, 12 stays 12.
  if (auto st =
          store_->queries.TrackStorageMigrationProgress(r.Context(), {m->id, std::max<int32_t>(in.files_done, 0)});
      !st) {
    log_.Warn("storage migrate: progress not recorded", {{"migration", m->id.String()}, {"err", st.error()}});
    return kit::WriteError(w, 500, "progress update failed");
  }
  kit::WriteJSON(w, 200, answers::Status{"ok"});
}

// The worker's report completes nothing by itself. The API opens both backends, verifies the copy
// again and only then lets the runner repoint the asset through Finalize.
void MigrationsGroup::Complete(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  auto m = LoadCopyingMigration(*store_, w, r);
  if (!m) return;
  const Context& ctx = r.Context();
  auto src = runner_->BackendOf(ctx, m->src_node_id);
  auto dst = runner_->BackendOf(ctx, m->dst_node_id);
  // Each result has two layers: the lookup may fail, or succeed with a null backend. The results
  // are tested before they are dereferenced.
  if (!src || !dst || !*src || !*dst) {
    runner_->FailMigration(ctx, "server re-verify: backend unavailable", *m);
    return kit::WriteError(w, 503, "backend unavailable");
  }
  // Once the status is "verifying", a second complete call is turned away by LoadCopyingMigration
  // with a 409. Zero touched rows means the migration was canceled or moved on since it was
  // loaded; a write error does not stop the work.
  if (!StepStillOurs(store_->queries.AdvanceStorageMigration(ctx, {m->id, "verifying", ""})))
    return kit::WriteError(w, 409, "migration not in copying");
  if (auto v = storagemigrate::VerifyCopied(ctx, **src, **dst, storage::AssetPrefix(m->tenant_id, m->asset_id)); !v) {
    runner_->FailMigration(ctx, "server re-verify: " + v.error().message(), *m);
    return kit::WriteError(w, 422, "re-verify failed");
  }
  // Each case returns. A new End value would need its own case, or the request would leave the
  // switch without an answer.
  switch (runner_->Finalize(ctx, *m)) {
    case MigrationRunner::End::kDone:
      AuditBroker(audit_, r, "storage.migrate.completed", *m, *node);
      return kit::WriteJSON(w, 200, answers::Status{"completed"});
    case MigrationRunner::End::kStopped:
      return kit::WriteError(w, 409, "migration not in copying");
    case MigrationRunner::End::kFailed:
      AuditBroker(audit_, r, "storage.migrate.failed", *m, *node);
      return kit::WriteError(w, 500, "repoint failed");
  }
}

void MigrationsGroup::ReportFailure(ResponseWriter& w, Request& r) {
  const auto* node = Guards::WorkerNodeOf(r);
  if (!node) return kit::WriteError(w, 401, "no worker node");
  auto m = LoadCopyingMigration(*store_, w, r);
  if (!m) return;
  // A report whose body does not decode still fails the migration.
  FailBody in;
  if (!kit::DecodeBody(r, in, kFailBody)) in = FailBody{};
  // The "worker: " prefix sets these reasons apart from the API's own, which start with "claim: "
  // or "server re-verify: ". "disk full" becomes "worker: disk full"; an empty error becomes
  // "worker: remote worker reported failure".
  std::string reason = "worker: " + (in.error.empty() ? std::string("remote worker reported failure") : in.error);
  runner_->FailMigration(r.Context(), reason, *m);
  AuditBroker(audit_, r, "storage.migrate.failed", *m, *node);
  kit::WriteJSON(w, 200, answers::Status{"failed"});
}

}  // namespace vostrel::api
