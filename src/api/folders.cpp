/*
 * Manages a tenant's folder tree and three settings of its assets: folder, slug and enabled state.
 * Each change takes the tenant from the request, validates the body, and runs its checks and
 * writes in one tenant transaction. The lambda reports expected refusals as error kinds, which the
 * handler turns into a status after the transaction ends. An audit entry is written only once the
 * change has succeeded. Ids found in a body must be shown to belong to the tenant before they are
 * written.
 */
#include "db/pool.h"
#include "api/medialib.h"
#include "store/store.h"

namespace vostrel::api {

using namespace medialib;

namespace {

struct CreateFolderRequest {
  std::string name;
  std::string parent_id;
  VOSTREL_FIELDS(name, parent_id)
};
// Optional fields keep "not sent" apart from "sent empty": a missing parent_id leaves the folder
// where it is, while one that is sent but yields no id moves it to the top level.
struct UpdateFolderRequest {
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
  VOSTREL_FIELDS(name, parent_id)
};
struct SetFolderRequest {
  std::string folder_id;
  VOSTREL_FIELDS(folder_id)
};
struct SetSlugRequest {
  std::string slug;
  bool regenerate = false;
  VOSTREL_FIELDS(slug, regenerate)
};
struct SetEnabledRequest {
  bool enabled = false;
  VOSTREL_FIELDS(enabled)
};

// These kinds carry a refusal out of a transaction lambda, so that the handler can tell it from a
// database failure and answer 400 or 409 instead of 500.
constexpr ErrorKind kFolderCycle{"folder cycle"};
constexpr ErrorKind kSlugTaken{"slug taken"};
constexpr ErrorKind kSlugTooLong{"slug too long"};
constexpr ErrorKind kFolderNameLong{"folder name too long"};

// Folder ids name rows of asset_folders, whose foreign keys are checked
// without row-level security: a folder of another tenant would pass them.
Status requireOwnFolder(const Context& ctx, const store::Queries& q, const Uuid& tenant, const Uuid& folder) {
  // The lookup takes both folder and tenant, so a folder of another tenant fails in the same way
  // as one that does not exist.
  return outcome(q.GetAssetFolder(ctx, {folder, tenant}));
}

// Refuses a parent that lies inside the folder's own subtree.
Status refuseCycle(const Context& ctx, const store::Queries& q, const Uuid& tenant, const Uuid& folder,
                   const Uuid& parent) {
  // Walks from the proposed parent up to the root, looking for the folder being moved. With A
  // above B above C, moving A under C visits C, B, then A and is refused; moving C under A visits
  // A, finds no parent and passes.
  std::optional<Uuid> cur = parent;
  // The depth bound ends the walk even if the stored parents already form a loop that does not
  // contain the folder.
  for (int depth = 0; cur && depth < 100000; ++depth) {
    if (*cur == folder) return Fail(Error(kFolderCycle.name, &kFolderCycle));
    VOSTREL_ASSIGN(auto f, q.GetAssetFolder(ctx, {*cur, tenant}));
    cur = f.parent_id;
  }
  return Ok();
}

}  // namespace

void Server::listFoldersHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  wire::Json list = wire::Json::Array();
  // Listing does not report errors: without a store, or when the query fails, the answer is still
  // 200 with an empty array.
  if (deps_.Store) {
    const Context& ctx = r.Context();
    (void)deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(auto rows, q.ListAssetFolders(ctx, *tenant));
      for (const auto& f : rows) list.push(folderJSON(f));
      return Ok();
    });
  }
  writeJSON(w, 200, wire::Json::Map({{"folders", list}}));
}

void Server::createFolderHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  CreateFolderRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  // Trimming comes before the length test, so a name of blanks counts as empty and outer blanks do
  // not use up the 80 bytes.
  std::string name = trimSpace(req.name);
  if (name.empty() || name.size() > 80) return writeError(w, 400, "name required (1-80 chars)");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  // When this yields no id, the ownership check below is skipped and the folder is created without
  // a parent.
  auto parent = pgUUIDFromString(req.parent_id);
  const Context& ctx = r.Context();
  store::AssetFolder made;
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    if (parent) VOSTREL_TRY(requireOwnFolder(ctx, q, *tenant, *parent));
    VOSTREL_ASSIGN(made, q.CreateAssetFolder(ctx, {*tenant, parent, name}));
    return Ok();
  });
  if (!st) return writeError(w, 500, "create failed");
  wire::Json meta = wire::Json::Map({{"name", name}, {"parent_id", req.parent_id}});
  auditTenant(r, "folder.create", made.id.String(), &meta);
  writeJSON(w, 201, folderJSON(made));
}

void Server::updateFolderHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  UpdateFolderRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  std::optional<Uuid> parent;
  if (req.parent_id) {
    parent = pgUUIDFromString(*req.parent_id);
    // Any text form of the folder's own id counts.
    if (parent && *parent == *id) return writeError(w, 400, "a folder cannot be its own parent");
  }
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // The folder is looked up before anything else so that a missing one answers 404 even when the
    // request changes nothing. Only kNoRows becomes kNotFound; other errors stay as they are and
    // end in 500.
    if (auto own = q.GetAssetFolder(ctx, {*id, *tenant}); !own)
      return own.error().is(db::kNoRows) ? Fail(kNotFound.name, &kNotFound) : Fail(own.error());
    if (parent) {
      // Two moves checked at once could each pass and close a loop together:
      // a tenant's moves under a parent take turns.
      VOSTREL_TRY(q.LockForTx(ctx, "asset_folders:move:" + tenant->String()));
      // Ownership and the cycle walk both run under the lock taken above, which lasts until the
      // transaction ends and so also covers the move further down.
      VOSTREL_TRY(requireOwnFolder(ctx, q, *tenant, *parent));
      VOSTREL_TRY(refuseCycle(ctx, q, *tenant, *id, *parent));
    }
    // A name that is blank after trimming is ignored rather than refused, so the request can still
    // move the folder: "  Clips  " renames it to "Clips", while "   " leaves the name alone.
    if (req.name) {
      std::string name = trimSpace(*req.name);
      if (name.size() > 80) return Fail(Error(kFolderNameLong.name, &kFolderNameLong));
      if (!name.empty() && name.size() <= 80) VOSTREL_TRY(matchedRow(q.RenameAssetFolder(ctx, {*id, *tenant, name})));
    }
    // Tests the request field, not the parsed parent: an empty parent with the field present is a
    // move to the top level, and testing parent would lose that case.
    if (req.parent_id) VOSTREL_TRY(q.MoveAssetFolder(ctx, {*id, *tenant, parent}));
    return Ok();
  });
  // The specific kinds are tested before the general failure, which would otherwise answer 500 for
  // each of them.
  if (!st && st.error().is(kFolderCycle)) return writeError(w, 400, "a folder cannot be moved into its own subfolder");
  if (notFound(st)) return writeError(w, 404, "folder not found");
  if (!st && st.error().is(kFolderNameLong)) return writeError(w, 400, "name required (1-80 chars)");
  if (!st) return writeError(w, 500, "update failed");
  auditTenant(r, "folder.update", id->String());
  writeJSON(w, 200, wire::Json::Map({{"status", "updated"}}));
}

void Server::deleteFolderHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  auto st = deps_.Store->WithTenantTx(ctx, *tenant,
                                      [&](store::Queries& q) { return matchedRow(q.DeleteAssetFolder(ctx, {*id, *tenant})); });
  if (notFound(st)) return writeError(w, 404, "folder not found");
  if (!st) return writeError(w, 500, "delete failed");
  auditTenant(r, "folder.delete", id->String());
  writeJSON(w, 200, wire::Json::Map({{"status", "deleted"}}));
}

void Server::setAssetFolderHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  SetFolderRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  auto folder = pgUUIDFromString(req.folder_id);
  const Context& ctx = r.Context();
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // No folder id takes the asset out of its folder, so there is nothing to check then; the null
    // goes straight to the update.
    if (folder) VOSTREL_TRY(requireOwnFolder(ctx, q, *tenant, *folder));
    return matchedRow(q.SetAssetFolder(ctx, {*id, *tenant, folder}));
  });
  if (notFound(st)) return writeError(w, 404, "asset not found");
  if (!st) return writeError(w, 500, "move failed");
  wire::Json meta = wire::Json::Map({{"folder_id", req.folder_id}});
  auditTenant(r, "asset.move", id->String(), &meta);
  writeJSON(w, 200, wire::Json::Map({{"status", "moved"}}));
}

void Server::setAssetSlugHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  SetSlugRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  std::string slug;
  auto st = deps_.Store->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // A blank slug works like regenerate: a new one is made from the asset's name, which must be
    // read first. Otherwise the caller's text is slugified.
    if (req.regenerate || trimSpace(req.slug).empty()) {
      VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, *tenant}));
      slug = generatedAssetSlug(a.name);
    } else {
      slug = slugifyAsset(req.slug);
    }
    if (slug.size() > kMaxSlugBytes) return Fail(Error(kSlugTooLong.name, &kSlugTooLong));
    // When slugifying leaves nothing, no lookup or write is made and the asset keeps the slug it
    // has.
    if (slug.empty()) return Ok();
    auto other = q.GetAssetBySlug(ctx, *tenant, slug);
    // Finding the asset itself under this slug is no conflict, so saving the same slug twice
    // works.
    if (other && *other != *id) return Fail(Error(kSlugTaken.name, &kSlugTaken));
    return matchedRow(q.SetAssetSlug(ctx, {*id, *tenant, slug}));
  });
  if (!st && st.error().is(kSlugTaken)) return writeError(w, 409, "that slug is already in use");
  if (!st && st.error().is(kSlugTooLong)) return writeError(w, 400, "slug too long (at most 64 characters)");
  // A missing asset can show up in two ways: the update matches no row, or the earlier GetAsset
  // passes up kNoRows. Both must be tested to give 404.
  if (notFound(st) || (!st && st.error().is(db::kNoRows))) return writeError(w, 404, "asset not found");
  if (!st) return writeError(w, 500, "update failed");
  wire::Json meta = wire::Json::Map({{"slug", slug}});
  auditTenant(r, "asset.slug", id->String(), &meta);
  writeJSON(w, 200, wire::Json::Map({{"slug", slug}}));
}

void Server::setAssetEnabledHandler(ResponseWriter& w, Request& r) {
  auto tenant = requestTenant(w, r);
  if (!tenant) return;
  auto id = pathID(w, r);
  if (!id) return;
  SetEnabledRequest req;
  if (!decodeBody(r, k64KiB, req)) return writeError(w, 400, "invalid body");
  if (!deps_.Store) return writeError(w, 503, "not configured");
  const Context& ctx = r.Context();
  auto st = deps_.Store->WithTenantTx(
      ctx, *tenant, [&](store::Queries& q) { return matchedRow(q.SetAssetEnabled(ctx, {*id, *tenant, req.enabled})); });
  if (notFound(st)) return writeError(w, 404, "asset not found");
  if (!st) return writeError(w, 500, "update failed");
  wire::Json meta = wire::Json::Map({{"enabled", req.enabled}});
  auditTenant(r, "asset.enabled", id->String(), &meta);
  writeJSON(w, 200, wire::Json::Map({{"enabled", req.enabled}}));
}

void Server::mount_folders() {
  if (!deps_.JWT) return;
  auto auth = [this](Handler n) { return authMiddleware(std::move(n)); };
  // Turns a member function into a plain handler. The method pointer is captured by value because
  // the parameter is gone once bind returns; this is captured as a pointer, so the server must
  // outlive its routes.
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  // The guards shared by the routes that change something. Listing folders needs authentication
  // only.
  std::vector<Middleware> change{auth, requireRole("member"), csrfMiddleware};
  handle("GET /v1/folders", chain(bind(&Server::listFoldersHandler), {auth}));
  handle("POST /v1/folders", chain(bind(&Server::createFolderHandler), change));
  handle("PATCH /v1/folders/{id}", chain(bind(&Server::updateFolderHandler), change));
  handle("DELETE /v1/folders/{id}", chain(bind(&Server::deleteFolderHandler), change));
  handle("POST /v1/assets/{id}/folder", chain(bind(&Server::setAssetFolderHandler), change));
  handle("POST /v1/assets/{id}/slug", chain(bind(&Server::setAssetSlugHandler), change));
  handle("POST /v1/assets/{id}/enabled", chain(bind(&Server::setAssetEnabledHandler), change));
}

}  // namespace vostrel::api
