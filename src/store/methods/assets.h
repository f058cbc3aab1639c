/*
 * Declares the statements on assets, their folders and the stream videos that go with them. Return
 * types tell callers what they can check: Result<int64_t> carries a number, while Status reports
 * only success or failure. Since the class holds no state, calls that belong together must be made
 * on the same Queries handle, inside a transaction if they have to succeed or fail as one.
 */
#pragma once
// Queries of assets.
#include "store/family.h"
#include "store/models/assets.h"

namespace vostrel::store {

class AssetsQueries : public Family<AssetsQueries> {
 public:
  Result<Asset> CreateAsset(const Context& ctx, const CreateAssetParams& arg) const;
  Result<Asset> CreateStoreAsset(const Context& ctx, const CreateStoreAssetParams& arg) const;
  Result<Asset> CreateDerivedStoreAsset(const Context& ctx, const CreateDerivedStoreAssetParams& arg) const;
  Result<GetAssetRow> GetAsset(const Context& ctx, const GetAssetParams& arg) const;
  Result<GetAssetAnyRow> GetAssetAny(const Context& ctx, const GetAssetAnyParams& arg) const;
  // Takes the asset id alone and yields its tenant's id, for callers that do not have the tenant
  // yet.
  Result<Uuid> GetAssetTenant(const Context& ctx, Uuid id) const;
  Result<GetAssetMasterRow> GetAssetMaster(const Context& ctx, const GetAssetMasterParams& arg) const;
  // Returns the same GetAssetRow as GetAsset, so the two queries must keep returning matching
  // columns.
  Result<std::vector<GetAssetRow>> ListAssets(const Context& ctx, const ListAssetsParams& arg) const;
  Status SetAssetType(const Context& ctx, const SetAssetTypeParams& arg) const;
  Status SetAssetSize(const Context& ctx, const SetAssetSizeParams& arg) const;
  Status RenameAsset(const Context& ctx, const RenameAssetParams& arg) const;
  Status DeleteAsset(const Context& ctx, const DeleteAssetParams& arg) const;
  Result<std::vector<ListAssetIDsByStorageNodeRow>> ListAssetIDsByStorageNode(const Context& ctx,
                                                                              Uuid storage_node_id) const;
  Result<std::vector<Uuid>> ListAssetIDsByTenantOnNode(const Context& ctx,
                                                       const ListAssetIDsByTenantOnNodeParams& arg) const;
  Result<int64_t> SumAssetBytes(const Context& ctx, Uuid id) const;
  Result<std::vector<ListAssetChildrenRow>> ListAssetChildren(const Context& ctx,
                                                              const ListAssetChildrenParams& arg) const;
  // Both ids are plain Uuids, so swapped arguments compile. The asset comes first here, but
  // GetAssetBySlug takes the tenant first.
  Result<GetAssetOrgRow> GetAssetOrg(const Context& ctx, Uuid id, Uuid tenant_id) const;
  // Yields only a Uuid; the asset's fields need a separate read.
  Result<Uuid> LockAssetRow(const Context& ctx, Uuid id, Uuid tenant_id) const;
  Result<GetPlaybackStateRow> GetPlaybackState(const Context& ctx, Uuid id, Uuid tenant_id) const;
  // This call and the slug and folder setters below return a number, unlike SetAssetType and
  // SetAssetSize, so check it for 0 as well as checking the Result for an error.
  Result<int64_t> SetAssetEnabled(const Context& ctx, const SetAssetEnabledParams& arg) const;
  Result<int64_t> SetAssetSlug(const Context& ctx, const SetAssetSlugParams& arg) const;
  Result<int64_t> SetAssetFolder(const Context& ctx, const SetAssetFolderParams& arg) const;
  Status ClearAssetSource(const Context& ctx, Uuid id, Uuid tenant_id) const;
  Result<Uuid> GetAssetBySlug(const Context& ctx, Uuid tenant_id, const std::string& slug) const;
  // Takes no tenant, so the slug alone has to identify the asset; GetAssetBySlug looks within one
  // tenant and yields just an id.
  Result<GetAssetByPublicSlugRow> GetAssetByPublicSlug(const Context& ctx, const std::string& slug) const;
  Result<AssetFolder> GetAssetFolder(const Context& ctx, const GetAssetFolderParams& arg) const;
  Result<std::vector<AssetFolder>> ListAssetFolders(const Context& ctx, Uuid tenant_id) const;
  Result<AssetFolder> CreateAssetFolder(const Context& ctx, const CreateAssetFolderParams& arg) const;
  Result<int64_t> RenameAssetFolder(const Context& ctx, const RenameAssetFolderParams& arg) const;
  // Gives no row count, unlike RenameAssetFolder and DeleteAssetFolder, so success does not prove
  // that a folder was moved.
  Status MoveAssetFolder(const Context& ctx, const MoveAssetFolderParams& arg) const;
  Result<int64_t> DeleteAssetFolder(const Context& ctx, const DeleteAssetFolderParams& arg) const;
  Status CreateStreamVideo(const Context& ctx, const CreateStreamVideoParams& arg) const;
  Result<StreamVideo> GetStreamVideo(const Context& ctx, const GetStreamVideoParams& arg) const;
  Status SetStreamVideoStatus(const Context& ctx, const SetStreamVideoStatusParams& arg) const;
  Status SetStreamVideoSourceKey(const Context& ctx, const SetStreamVideoSourceKeyParams& arg) const;
  // Source key, probe, thumbs and MP4 details each have their own setter and params, so one step
  // can be recorded without supplying the values of the others.
  Status SetStreamVideoProbe(const Context& ctx, const SetStreamVideoProbeParams& arg) const;
  Status SetStreamVideoThumbs(const Context& ctx, const SetStreamVideoThumbsParams& arg) const;
  Status SetStreamVideoMP4(const Context& ctx, const SetStreamVideoMP4Params& arg) const;
};

}  // namespace vostrel::store
