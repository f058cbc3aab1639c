/*
 * Manages a tenant's folder tree and three settings of an asset: its folder, its slug and whether
 * it is enabled. A handler finds the tenant, reads the path id and body where it takes them, and
 * does its store work inside one tenant-scoped call. Refusals inside that call travel out as error
 * kinds, which the handler then maps to a status code. Changes are audited once the store work has
 * succeeded, so a refused change leaves no audit row.
 */
#include "api/tenant/folders.h"

#include "api/guards.h"
#include "api/kit/audit.h"
#include "api/kit/body.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/rows.h"
#include "api/kit/text.h"
#include "api/server.h"
#include "api/tenant/views.h"
#include "db/pool.h"
#include "playgate/playgate.h"
#include "store/store.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

namespace {

struct CreateFolderRequest {
  std::string name;
  std::string parent_id;
  VOSTREL_FIELDS(name, parent_id)
};
// The members are optional so that Update can tell "leave this alone" (nullopt) from a value that
// was sent, even an empty one.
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

// The kind's address goes into the Error raised inside a transaction, and the handler asks is()
// for it afterwards. That way the answer does not hang on comparing message texts.
constexpr ErrorKind kFolderCycle{"folder cycle"};
constexpr ErrorKind kSlugTaken{"slug taken"};
constexpr ErrorKind kSlugTooLong{"slug too long"};
constexpr ErrorKind kFolderNameLong{"folder name too long"};
constexpr ErrorKind kTakenDown{"asset taken down"};

// Folder ids name rows of asset_folders, whose foreign keys are checked
// without row-level security: a folder of another tenant would pass them.
Status RequireOwnFolder(const Context& ctx, const store::Queries& q, const Uuid& tenant, const Uuid& folder) {
  // Folder and tenant are asked for together, so another tenant's folder fails just as an unknown
  // id does. The row itself is not needed and is dropped.
  VOSTREL_TRY(q.GetAssetFolder(ctx, {folder, tenant}));
  return Ok();
}

// Refuses a parent that lies inside the folder's own subtree.
Status RefuseCycle(const Context& ctx, const store::Queries& q, const Uuid& tenant, const Uuid& folder,
                   const Uuid& parent) {
  // Climbs from the new parent through parent_id to the top. With A above B above C, moving A
  // under C visits C, B and then A, and is refused; moving C under A visits A, reaches the top and
  // passes.
  std::optional<Uuid> cur = parent;
  // The bound makes the walk end even if stored rows already form a loop that does not contain the
  // folder.
  for (int depth = 0; cur && depth < 100000; ++depth) {
    if (*cur == folder) return Fail(Error(kFolderCycle.name, &kFolderCycle));
    VOSTREL_ASSIGN(auto f, q.GetAssetFolder(ctx, {*cur, tenant}));
    cur = f.parent_id;
  }
  return Ok();
}

}  // namespace

void FoldersGroup::Mount(Routes& routes) {
  const Guards& g = routes.guards();
  // Wraps a member function as a handler. The result keeps the this pointer, so the group has to
  // outlive the routes mounted here.
  auto h = [this](void (FoldersGroup::*m)(ResponseWriter&, Request&)) -> http::Handler {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  // Builds a fresh middleware list per call. It holds g by reference, which is fine because it is
  // called within Mount and not kept.
  auto change = [&g] { return std::vector<http::Middleware>{g.User(), Guards::Role("member"), Guards::CSRF()}; };
  routes.Handle("GET /v1/folders", {g.User()}, h(&FoldersGroup::List));
  routes.Handle("POST /v1/folders", change(), h(&FoldersGroup::Create));
  routes.Handle("PATCH /v1/folders/{id}", change(), h(&FoldersGroup::Update));
  routes.Handle("DELETE /v1/folders/{id}", change(), h(&FoldersGroup::Delete));
  routes.Handle("POST /v1/assets/{id}/folder", change(), h(&FoldersGroup::SetAssetFolder));
  routes.Handle("POST /v1/assets/{id}/slug", change(), h(&FoldersGroup::SetAssetSlug));
  routes.Handle("POST /v1/assets/{id}/enabled", change(), h(&FoldersGroup::SetAssetEnabled));
}

void FoldersGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  answers::Folders out;
  const Context& ctx = r.Context();
  auto st = store_->WithTenantRead(ctx, *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListAssetFolders(ctx, *tenant));
    // The answer is filled while reading but sent only if the whole read succeeded, so a failure
    // never yields a partial list.
    for (const auto& f : rows) out.folders.push_back(FolderView(f));
    return Ok();
  });
  if (!st) {
    log_.Warn("folder list failed", {{"tenant", tenant->String()}, {"err", st.error().message()}});
    return kit::WriteError(w, 500, "list failed");
  }
  kit::WriteJSON(w, 200, out);
}

void FoldersGroup::Create(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  CreateFolderRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  std::string name = kit::TrimSpace(req.name);
  // Checked after trimming and in bytes, so a name of blanks is refused and letters of several
  // bytes use up the 80 faster.
  if (name.empty() || name.size() > 80) return kit::WriteError(w, 400, "name required (1-80 chars)");
  auto parent = kit::OptionalUuid(req.parent_id);
  const Context& ctx = r.Context();
  store::AssetFolder made;
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Without a parent there is nothing to own and the folder is made at the top level.
    if (parent) VOSTREL_TRY(RequireOwnFolder(ctx, q, *tenant, *parent));
    VOSTREL_ASSIGN(made, q.CreateAssetFolder(ctx, {*tenant, parent, name}));
    return Ok();
  });
  if (!st) return kit::WriteError(w, 500, "create failed");
  // Records the trimmed name as stored, but parent_id as the text the client sent.
  kit::AuditTenant(audit_, r, "folder.create", made.id.String(),
                   wire::Json::Map({{"name", name}, {"parent_id", req.parent_id}}));
  kit::WriteJSON(w, 201, FolderView(made));
}

void FoldersGroup::Update(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  UpdateFolderRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  std::optional<Uuid> parent;
  if (req.parent_id) {
    parent = kit::OptionalUuid(*req.parent_id);
    // Any text form of the folder's own id counts.
    if (parent && *parent == *id) return kit::WriteError(w, 400, "a folder cannot be its own parent");
  }
  const Context& ctx = r.Context();
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Looks the folder up even when no change was asked for: a body with a blank name and no
    // parent would otherwise report "updated" for a folder that does not exist. A missing row
    // becomes a 404, while another error passes through and ends as a 500.
    if (auto own = q.GetAssetFolder(ctx, {*id, *tenant}); !own)
      return own.error().is(db::kNoRows) ? Fail(kNotFound.name, &kNotFound) : Fail(own.error());
    if (parent) {
      // Two moves checked at once could each pass and close a loop together:
      // a tenant's moves under a parent take turns.
      VOSTREL_TRY(q.LockForTx(ctx, "asset_folders:move:" + tenant->String()));
      VOSTREL_TRY(RequireOwnFolder(ctx, q, *tenant, *parent));
      VOSTREL_TRY(RefuseCycle(ctx, q, *tenant, *id, *parent));
    }
    if (req.name) {
      std::string name = kit::TrimSpace(*req.name);
      // Comes before the move below, so a name that is too long fails the whole update and the
      // folder stays where it was.
      if (name.size() > 80) return Fail(Error(kFolderNameLong.name, &kFolderNameLong));
      // A blank name keeps the old one here, unlike in Create, which refuses it.
      if (!name.empty()) VOSTREL_TRY(kit::MatchedRow(q.RenameAssetFolder(ctx, {*id, *tenant, name})));
    }
    // Tests the sent member, not the parsed parent: a parent_id that yields no id still moves the
    // folder, to the top level, while an absent one leaves it in place.
    if (req.parent_id) VOSTREL_TRY(q.MoveAssetFolder(ctx, {*id, *tenant, parent}));
    return Ok();
  });
  if (!st && st.error().is(kFolderCycle))
    return kit::WriteError(w, 400, "a folder cannot be moved into its own subfolder");
  if (kit::NotFound(st)) return kit::WriteError(w, 404, "folder not found");
  if (!st && st.error().is(kFolderNameLong)) return kit::WriteError(w, 400, "name required (1-80 chars)");
  if (!st) return kit::WriteError(w, 500, "update failed");
  kit::AuditTenant(audit_, r, "folder.update", id->String());
  kit::WriteJSON(w, 200, answers::Status{"updated"});
}

void FoldersGroup::Delete(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  const Context& ctx = r.Context();
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) {
    // MatchedRow turns a delete that touched no row into "not found", so a folder of another
    // tenant answers 404 like an unknown id.
    return kit::MatchedRow(q.DeleteAssetFolder(ctx, {*id, *tenant}));
  });
  if (kit::NotFound(st)) return kit::WriteError(w, 404, "folder not found");
  if (!st) return kit::WriteError(w, 500, "delete failed");
  kit::AuditTenant(audit_, r, "folder.delete", id->String());
  kit::WriteJSON(w, 200, answers::Status{"deleted"});
}

void FoldersGroup::SetAssetFolder(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  SetFolderRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  auto folder = kit::OptionalUuid(req.folder_id);
  const Context& ctx = r.Context();
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Only a named folder needs the ownership check; no folder takes the asset out of the one it
    // is in.
    if (folder) VOSTREL_TRY(RequireOwnFolder(ctx, q, *tenant, *folder));
    return kit::MatchedRow(q.SetAssetFolder(ctx, {*id, *tenant, folder}));
  });
  if (kit::NotFound(st)) return kit::WriteError(w, 404, "asset not found");
  if (!st) return kit::WriteError(w, 500, "move failed");
  kit::AuditTenant(audit_, r, "asset.move", id->String(), wire::Json::Map({{"folder_id", req.folder_id}}));
  kit::WriteJSON(w, 200, answers::Status{"moved"});
}

void FoldersGroup::SetAssetSlug(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  SetSlugRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  std::string slug;
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // A blank slug counts as a wish for a generated one, made from the asset's stored name.
    // Otherwise the slug is derived from the text sent, so the stored value can differ from it;
    // the answer returns the derived one.
    if (req.regenerate || kit::TrimSpace(req.slug).empty()) {
      VOSTREL_ASSIGN(auto a, q.GetAsset(ctx, {*id, *tenant}));
      slug = GeneratedAssetSlug(a.name);
    } else {
      slug = AssetSlug(req.slug);
    }
    // Measured on the derived slug, not on the text it came from.
    if (slug.size() > kit::kMaxSlugBytes) return Fail(Error(kSlugTooLong.name, &kSlugTooLong));
    // An empty result stops before the write, so the asset keeps the slug it has.
    if (slug.empty()) return Ok();
    auto other = q.GetAssetBySlug(ctx, *tenant, slug);
    // Finding the asset itself under this slug is no conflict, so sending the same slug twice
    // succeeds.
    if (other && *other != *id) return Fail(Error(kSlugTaken.name, &kSlugTaken));
    return kit::MatchedRow(q.SetAssetSlug(ctx, {*id, *tenant, slug}));
  });
  if (!st && st.error().is(kSlugTaken)) return kit::WriteError(w, 409, "that slug is already in use");
  if (!st && st.error().is(kSlugTooLong)) return kit::WriteError(w, 400, "slug too long (at most 64 characters)");
  // A missing asset shows up in two ways: as kNoRows from GetAsset when a slug is generated, and
  // as "not found" from MatchedRow when the update hits no row.
  if (kit::NotFound(st) || (!st && st.error().is(db::kNoRows))) return kit::WriteError(w, 404, "asset not found");
  if (!st) return kit::WriteError(w, 500, "update failed");
  kit::AuditTenant(audit_, r, "asset.slug", id->String(), wire::Json::Map({{"slug", slug}}));
  kit::WriteJSON(w, 200, answers::AssetSlugSet{slug});
}

void FoldersGroup::SetAssetEnabled(ResponseWriter& w, Request& r) {
  auto tenant = kit::RequestTenant(w, r);
  if (!tenant) return;
  auto id = kit::PathID(w, r);
  if (!id) return;
  SetEnabledRequest req;
  if (!kit::DecodeLeadingValue(r, kit::kBodyCap, req)) return kit::WriteError(w, 400, "invalid body");
  const Context& ctx = r.Context();
  // Only the operator's restore undoes a takedown. The row lock orders this
  // check against a takedown being made at the same time.
  auto st = store_->WithTenantTx(ctx, *tenant, [&](store::Queries& q) -> Status {
    // Switching off skips the lock and the takedown count, as it cannot bring back an asset that
    // was taken down.
    if (req.enabled) {
      if (auto locked = q.LockAssetRow(ctx, *id, *tenant); !locked)
        return locked.error().is(db::kNoRows) ? Fail(kNotFound.name, &kNotFound) : Fail(locked.error());
      VOSTREL_ASSIGN(int64_t active, q.CountActiveDmcaByAsset(ctx, *id));
      if (active > 0) return Fail(Error(kTakenDown.name, &kTakenDown));
    }
    return kit::MatchedRow(q.SetAssetEnabled(ctx, {*id, *tenant, req.enabled}));
  });
  if (kit::NotFound(st)) return kit::WriteError(w, 404, "asset not found");
  if (!st && st.error().is(kTakenDown))
    return kit::WriteError(w, 409, "this asset was taken down by the platform and only the platform can restore it");
  if (!st) return kit::WriteError(w, 500, "update failed");
  // Sent after the transaction has ended, so whoever reacts by reading the asset finds the new
  // state. Without a notifier the switch is still stored.
  if (notices_) notices_->Changed("asset enabled");
  kit::AuditTenant(audit_, r, "asset.enabled", id->String(), wire::Json::Map({{"enabled", req.enabled}}));
  kit::WriteJSON(w, 200, answers::AssetEnabledSet{req.enabled});
}

}  // namespace vostrel::api
