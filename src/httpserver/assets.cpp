/*
 * Answers the asset endpoints: listing, reading, renaming and deleting a tenant's assets, or just
 * their source files. A handler first settles the tenant and, where needed, the path id, then runs
 * its queries through WithTenantTx and writes one answer once the transaction is over. Data leaves
 * a transaction through variables captured by reference. The two delete handlers remove storage
 * objects before they change the database, and the handlers that change something call auditTenant
 * afterwards. mount_assets ties the handlers to their routes.
 */
#include "audit/audit.h"
#include "capabilities/capabilities.h"
#include "httpserver/medialib.h"
#include "storage/backend.h"
#include "store/store.h"
#include "tenant/tenant.h"
#include "tenantstatus/tenantstatus.h"

namespace vostrel::httpserver {

using namespace medialib;

// Does nothing without an audit logger or a tenant in the request context, so callers need no
// checks of their own. A null metadata pointer is passed on as an empty optional.
void Server::auditTenant(Request& r, const std::string& action, const std::string& target,
                         const wire::Json* metadata) {
  if (!deps_.Audit) return;
  auto [tenant, ok] = tenant::FromContext(r.Context());
  if (!ok) return;
  std::optional<wire::Json> meta;
  if (metadata) meta = *metadata;
  audit::Log(deps_.Audit, r.Context(), action, target, clientIP(r), tenant, actorID(r), meta);
}

// Fails closed: a missing capabilities service or a failed status lookup counts as not having the
// capability.
bool Server::tenantHasRenditionDownloads(const Context& ctx, const Uuid& tenant) {
  if (!deps_.Capabilities) return false;
  auto caps = deps_.Capabilities->Status(ctx, tenant);
  if (!caps) return false;
  return capabilities::Has(*caps, capabilities::kRenditionDownloads);
}

// The page comes from listParams, so limit is between 1 and 200 and a bad query value falls back
// to a default instead of an error.
void Server::listAssetsHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto [limit, offset] = listParams(r);
  const Context& ctx = r.Context();
  wire::Json list = wire::Json::Array();
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListAssets(ctx, {*tenant, limit, offset}));
    // The page's own rows carry the folder and the switch: no query per row.
    for (const auto& a : rows) {
      wire::Json v = assetJSON(a);
      v.add("enabled", a.enabled);
      if (a.folder_id) v.add("folder_id", a.folder_id->String());
      list.push(std::move(v));
    }
    return Ok();
  });
  if (!st) return writeError(w, 500, "list failed");
  writeJSON(w, 200, wire::Json::Map({{"assets", list}}));
}

// Builds the view inside one transaction and writes it only after that has succeeded, so a query
// that fails halfway never sends a partial asset. An error returned from the transaction becomes a
// 404.
void Server::getAssetHandler(ResponseWriter& w, Request& r) {
  auto [tid, has_tenant] = tenant::FromContext(r.Context());
  if (!has_tenant || !deps_.Store) return writeError(w, 401, "no tenant");
  auto id = pathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  const Uuid tenant = tid;
  wire::Json view;
  auto st = deps_.Store->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // The type has to be known first: an asset of type "store" gets its own view and returns here,
    // without the folder, rendition and audio fields added below.
    VOSTREL_ASSIGN(auto any, q.GetAssetAny(ctx, {*id, tenant}));
    if (any.asset_type == "store") {
      view = storeAssetJSON(any);
      return Ok();
    }
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, tenant}));
    view = assetJSON(a);
    view.add("enabled", a.enabled);
    view.add("slug", a.slug);
    if (a.folder_id) view.add("folder_id", a.folder_id->String());
    VOSTREL_ASSIGN(auto outs, q.ListRenditionOutputs(ctx, {tenant, *id}));
    wire::Json rends = wire::Json::Array();
    // Sums the bytes of the listed outputs: two of 3000 and 1500 give transcoded_bytes 4500 and
    // has_output true. With no outputs, or only outputs of 0 bytes, has_output is false.
    int64_t total = 0;
    for (const auto& o : outs) {
      rends.push(wire::Json::Map({{"name", o.name}, {"height", o.height}, {"bytes", o.bytes}, {"codec", o.codec}}));
      total += o.bytes;
    }
    view.add("renditions", rends);
    view.add("transcoded_bytes", total);
    view.add("has_output", total > 0);
    wire::Json tracks = wire::Json::Array();
    // Unlike the queries above, a failure here does not end the lambda: audio_tracks is then an
    // empty array.
    if (auto at = q.ListAssetAudioTracks(ctx, {tenant, *id})) {
      for (const auto& t : *at)
        tracks.push(wire::Json::Map({{"stream_index", t.stream_index},
                                     {"language", t.language},
                                     {"title", t.title},
                                     {"codec", t.codec},
                                     {"channels", t.channels}}));
    }
    view.add("audio_tracks", tracks);
    return Ok();
  });
  if (!st) return writeError(w, 404, "not found");
  writeJSON(w, 200, view);
}

namespace {
struct RenameAssetRequest {
  std::string name;
  VOSTREL_FIELDS(name)
};
}  // namespace

// Checks the name before it opens a transaction, then looks the asset up and updates it in two
// separate transactions.
void Server::renameAssetHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  RenameAssetRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  // Trimmed before the checks, so a name of nothing but spaces is refused as empty and the stored
  // name has no outer spaces.
  std::string name = trimSpace(req.name);
  if (name.empty()) return writeError(w, 400, "name required");
  // The limit counts bytes, not characters: 128 two-byte UTF-8 letters make 256 bytes and are
  // refused.
  if (name.size() > kMaxNameBytes) return writeError(w, 400, "name too long (at most 255 bytes)");
  const Context& ctx = r.Context();
  // A separate lookup lets a missing asset answer 404, while an error from the update itself
  // answers 500.
  auto found = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    return outcome(q.GetAsset(ctx, {*id, *tenant}));
  });
  if (!found) return writeError(w, 404, "asset not found");
  auto st = deps_.Store->WithTenantTx(ctx, *tenant,
                                      [&](store::Queries& q) { return q.RenameAsset(ctx, {*id, *tenant, name}); });
  if (!st) return writeError(w, 500, "rename failed");
  wire::Json meta = wire::Json::Map({{"name", name}});
  auditTenant(r, "asset.rename", id->String(), &meta);
  writeJSON(w, 200, wire::Json::Map({{"status", "renamed"}, {"name", name}}));
}

// Removes the stored objects first and the row last. Storage trouble is only logged and does not
// keep the row alive; if deleting the row fails, the client gets a 500 and can repeat the request,
// because the lookup still finds the asset.
void Server::deleteAssetHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  auto found = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    return outcome(q.GetAssetMaster(ctx, {*id, *tenant}));
  });
  if (!found) return writeError(w, 404, "asset not found");
  if (deps_.Backend) {
    // The closing slash ends the match at the whole id, so the listing covers just what lies under
    // this asset of this tenant.
    std::string prefix = "t/" + tenant->String() + "/assets/" + id->String() + "/";
    auto keys = deps_.Backend->List(ctx, prefix);
    if (!keys) {
      logger_.Warn("deleteAsset: storage list failed - objects may be orphaned",
                   {{"asset_id", id->String()}, {"err", keys.error()}});
    } else {
      // One failed delete does not stop the loop; the failures are counted and logged once, not
      // per object.
      int failed = 0;
      for (const auto& k : *keys)
        if (!deps_.Backend->Delete(ctx, k)) ++failed;
      if (failed > 0)
        logger_.Warn("deleteAsset: some storage objects could not be deleted",
                     {{"asset_id", id->String()}, {"failed_count", failed}});
    }
  } else {
    logger_.Warn("deleteAsset: storage backend not configured - storage purge skipped", {{"asset_id", id->String()}});
  }
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) { return q.DeleteAsset(ctx, {*id, *tenant}); });
  if (!st) return writeError(w, 500, "delete failed");
  auditTenant(r, "asset.delete", id->String());
  w.WriteHeader(204);
}

// Removes only the source object and its key; the asset row and its other objects stay.
void Server::deleteAssetSourceHandler(ResponseWriter& w, Request& r) {
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  // Declared outside the lambda because the row it is copied from is gone when the transaction
  // ends.
  std::string key;
  auto found = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, *tenant}));
    key = a.source_key;
    return Ok();
  });
  if (!found) return writeError(w, 404, "asset not found");
  // An asset without a source key exists but has nothing to remove, so it answers 400 rather than
  // the 404 of a missing asset.
  if (key.empty()) return writeError(w, 400, "no source file (already removed)");
  if (deps_.Backend) {
    if (auto st = deps_.Backend->Delete(ctx, key); !st)
      logger_.Warn("deleteAssetSource: source object delete failed", {{"asset_id", id->String()}, {"err", st.error()}});
  }
  (void)deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) { return q.ClearAssetSource(ctx, *id, *tenant); });
  auditTenant(r, "asset.delete_source", id->String());
  writeJSON(w, 200, wire::Json::Map({{"status", "source deleted"}}));
}

// Registers no asset routes when JWT is not configured. Reading needs authentication alone; the
// routes that change data also require the member role and the CSRF check.
void Server::mount_assets() {
  if (!deps_.JWT) return;
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  // Turns a member function into a handler. The lambda holds a bare this, so the server must
  // outlive its routes.
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  handle("GET /v1/assets", chain(bind(&Server::listAssetsHandler), {auth}));
  handle("GET /v1/assets/{id}", chain(bind(&Server::getAssetHandler), {auth}));
  handle("PATCH /v1/assets/{id}", chain(bind(&Server::renameAssetHandler), {auth, requireRole("member"), csrfMiddleware}));
  handle("DELETE /v1/assets/{id}", chain(bind(&Server::deleteAssetHandler), {auth, requireRole("member"), csrfMiddleware}));
  handle("DELETE /v1/assets/{id}/source",
         chain(bind(&Server::deleteAssetSourceHandler), {auth, requireRole("member"), csrfMiddleware}));
}

}  // namespace vostrel::httpserver
