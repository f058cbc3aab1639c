/*
 * Serves a tenant's assets: list, detail, rename, delete, and removal of the source file alone.
 * Reads run in one tenant read call. Changes look the asset up first, so that an unknown one is a
 * 404, and write in a second transaction. Both deletes remove stored objects before they touch the
 * row, then report to the stored-usage accounting. A storage failure is logged and the request
 * goes on, while a database failure ends it with an error.
 */
#include "api/tenant/assets.h"

#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "api/tenant/views.h"
#include "storage/backend.h"
#include "storage/keys.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "usage/stored.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

void AssetsGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  auto h = [this](void (AssetsGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  routes.Handle("GET /v1/assets", {g.User()}, h(&AssetsGroup::List));
  routes.Handle("GET /v1/assets/{id}", {g.User()}, h(&AssetsGroup::Get));
  // Everything that changes an asset needs the member role and the CSRF guard; reading needs just
  // a user.
  routes.Handle("PATCH /v1/assets/{id}", {g.User(), Guards::Role("member"), Guards::CSRF()}, h(&AssetsGroup::Rename));
  routes.Handle("DELETE /v1/assets/{id}", {g.User(), Guards::Role("member"), Guards::CSRF()}, h(&AssetsGroup::Delete));
  routes.Handle("DELETE /v1/assets/{id}/source", {g.User(), Guards::Role("member"), Guards::CSRF()},
                h(&AssetsGroup::DeleteSource));
}

void AssetsGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto [limit, offset] = kit::ListParams(r);
  const Context& ctx = r.Context();
  // Filled inside the read callback; if the read fails part-way, it is dropped and a 500 goes out.
  answers::Assets out;
  auto st = store_->WithTenantRead(ctx, *tenant, [&, limit = limit, offset = offset](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListAssets(ctx, {*tenant, limit, offset}));
    // The page's own rows carry the folder and the switch: no query per row.
    for (const auto& a : rows) out.assets.push_back(AssetView(a));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "list failed");
  kit::WriteJSON(w, 200, out);
}

void AssetsGroup::Get(ResponseWriter& w, Request& r) {
  auto [tid, has_tenant] = tenant::FromContext(r.Context());
  if (!has_tenant) return kit::WriteError(w, 401, "no tenant");
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // A plain copy of the structured binding, which the lambda below can capture by reference.
  const Uuid tenant = tid;
  // Set only for a stored file. Whether it holds a value decides which of the two answer shapes is
  // sent.
  std::optional<answers::StoredAsset> stored;
  answers::VideoAsset video;
  auto st = store_->WithTenantRead(ctx, tenant, [&](store::ReadQueries& q) -> Status {
    // Read first to learn the asset type. A "store" asset is answered from this row alone; the
    // others are read again through GetAsset together with their renditions.
    VOSTREL_ASSIGN(auto any, q.GetAssetAny(ctx, {*id, tenant}));
    if (any.asset_type == "store") {
      stored = StoredAssetView(any);
      return Ok();
    }
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, tenant}));
    video = VideoAssetView(a);
    VOSTREL_ASSIGN(auto outs, q.ListRenditionOutputs(ctx, {tenant, *id}));
    for (const auto& o : outs) {
      video.renditions.push_back({o.bytes, o.codec, o.height, o.name});
      // Adds up as the renditions are listed: outputs of 300 and 700 bytes contribute 1000.
      video.transcoded_bytes += o.bytes;
    }
    // Judged by size, not by the number of renditions, so outputs that come to 0 bytes count as no
    // output.
    video.has_output = video.transcoded_bytes > 0;
    // The audio tracks are an extra: if they cannot be read, the asset is still answered, without
    // them.
    if (auto at = q.ListAssetAudioTracks(ctx, {tenant, *id})) {
      for (const auto& t : *at)
        video.audio_tracks.push_back({t.channels, t.codec, t.language, t.stream_index, t.title});
    }
    return Ok();
  });
  // Covers any failed read above except the audio tracks, so a database error also appears as not
  // found.
  if (!st) return kit::WriteError(w, 404, "not found");
  if (stored) return kit::WriteJSON(w, 200, *stored);
  kit::WriteJSON(w, 200, video);
}

namespace {
struct RenameAssetRequest {
  std::string name;
  VOSTREL_FIELDS(name)
};
}  // namespace

void AssetsGroup::Rename(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  RenameAssetRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  std::string name = kit::TrimSpace(req.name);
  if (name.empty()) return kit::WriteError(w, 400, "name required");
  if (name.size() > kit::kMaxNameBytes) return kit::WriteError(w, 400, "name too long (at most 255 bytes)");
  const Context& ctx = r.Context();
  // A separate lookup, whose failure is the 404; a failure of the update after it can then be
  // reported as 500.
  auto found = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.GetAsset(ctx, {*id, *tenant}));
    return Ok();
  });
  if (!found) return kit::WriteError(w, 404, "asset not found");
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) {
    return q.RenameAsset(ctx, {*id, *tenant, name});
  });
  if (!st) return kit::WriteError(w, 500, "rename failed");
  wire::Json meta = wire::Json::Map({{"name", name}});
  kit::AuditTenant(audit_, r, "asset.rename", id->String(), meta);
  kit::WriteJSON(w, 200, answers::AssetRenamed{name, "renamed"});
}

void AssetsGroup::Delete(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // Done before storage is touched, so an id this lookup does not find deletes no objects.
  auto found = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.GetAssetMaster(ctx, {*id, *tenant}));
    return Ok();
  });
  if (!found) return kit::WriteError(w, 404, "asset not found");
  if (backend_) {
    // Deletion works on the asset's prefix, so it takes every object listed there without knowing
    // what each one is.
    std::string prefix = storage::AssetPrefix(*tenant, *id);
    auto keys = backend_->List(ctx, prefix);
    // Without a listing nothing can be purged, yet the row is still deleted; the log entry is the
    // trace of what may remain.
    if (!keys) {
      log_.Warn("deleteAsset: storage list failed - objects may be orphaned",
                {{"asset_id", id->String()}, {"err", keys.error()}});
    } else {
      // One failed object does not stop the rest. If 3 of 40 fail, 37 are gone and a single log
      // entry carries the 3.
      int failed = 0;
      for (const auto& k : *keys)
        if (!backend_->Delete(ctx, k)) ++failed;
      if (failed > 0)
        log_.Warn("deleteAsset: some storage objects could not be deleted",
                  {{"asset_id", id->String()}, {"failed_count", failed}});
    }
  } else {
    log_.Warn("deleteAsset: storage backend not configured - storage purge skipped", {{"asset_id", id->String()}});
  }
  // The row goes last: if this fails, it is still there and the same request can be sent again.
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) { return q.DeleteAsset(ctx, {*id, *tenant}); });
  // What could not be deleted is still stored, and still counted.
  usage::NoteStored(store_, backend_, *tenant, usage::kStoredAsset, *id, st.has_value());
  // Tested only after the accounting call, which is told of a failed delete as well as a
  // successful one.
  if (!st) return kit::WriteError(w, 500, "delete failed");
  kit::AuditTenant(audit_, r, "asset.delete", id->String());
  w.WriteHeader(204);
}

void AssetsGroup::DeleteSource(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // Carries the source key out of the lookup, since the object is deleted after that transaction
  // has ended.
  std::string key;
  auto found = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, *tenant}));
    key = a.source_key;
    return Ok();
  });
  if (!found) return kit::WriteError(w, 404, "asset not found");
  // An empty key means there is no source to remove, so the request ends before storage, row and
  // accounting are touched.
  if (key.empty()) return kit::WriteError(w, 400, "no source file (already removed)");
  if (backend_) {
    // If the object cannot be deleted, this is logged and the row still loses its source.
    if (auto st = backend_->Delete(ctx, key); !st)
      log_.Warn("deleteAssetSource: source object delete failed", {{"asset_id", id->String()}, {"err", st.error()}});
  }
  if (auto st =
          store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) { return q.ClearAssetSource(ctx, *id, *tenant); });
      !st)
    return kit::WriteError(w, 500, "delete failed");
  // Reached only once the row is cleared, so unlike in Delete no success flag is passed.
  usage::NoteStored(store_, backend_, *tenant, usage::kStoredAsset, *id);
  kit::AuditTenant(audit_, r, "asset.delete_source", id->String());
  kit::WriteJSON(w, 200, answers::Status{"source deleted"});
}

}  // namespace vostrel::api
