#include "store/queries.h"

namespace vostrel::store {

Result<Asset> Queries::CreateAsset(const Context& ctx, const CreateAssetParams& arg) const {
  return one<Asset>(ctx, "CreateAsset", arg);
}
Result<Asset> Queries::CreateStoreAsset(const Context& ctx, const CreateStoreAssetParams& arg) const {
  return one<Asset>(ctx, "CreateStoreAsset", arg);
}
Result<Asset> Queries::CreateDerivedStoreAsset(const Context& ctx, const CreateDerivedStoreAssetParams& arg) const {
  return one<Asset>(ctx, "CreateDerivedStoreAsset", arg);
}
Result<GetAssetRow> Queries::GetAsset(const Context& ctx, const GetAssetParams& arg) const {
  return one<GetAssetRow>(ctx, "GetAsset", arg);
}
Result<GetAssetAnyRow> Queries::GetAssetAny(const Context& ctx, const GetAssetAnyParams& arg) const {
  return one<GetAssetAnyRow>(ctx, "GetAssetAny", arg);
}
Result<Uuid> Queries::GetAssetTenant(const Context& ctx, Uuid id) const {
  return one<Uuid>(ctx, "GetAssetTenant", id);
}
Result<GetAssetMasterRow> Queries::GetAssetMaster(const Context& ctx, const GetAssetMasterParams& arg) const {
  return one<GetAssetMasterRow>(ctx, "GetAssetMaster", arg);
}
Result<std::vector<GetAssetRow>> Queries::ListAssets(const Context& ctx, const ListAssetsParams& arg) const {
  return many<GetAssetRow>(ctx, "ListAssets", arg);
}
Status Queries::SetAssetType(const Context& ctx, const SetAssetTypeParams& arg) const {
  return exec(ctx, "SetAssetType", arg);
}
Status Queries::SetAssetSize(const Context& ctx, const SetAssetSizeParams& arg) const {
  return exec(ctx, "SetAssetSize", arg);
}
Status Queries::RenameAsset(const Context& ctx, const RenameAssetParams& arg) const {
  return exec(ctx, "RenameAsset", arg);
}
Status Queries::DeleteAsset(const Context& ctx, const DeleteAssetParams& arg) const {
  return exec(ctx, "DeleteAsset", arg);
}
Result<std::vector<ListAssetIDsByStorageNodeRow>> Queries::ListAssetIDsByStorageNode(const Context& ctx, Uuid storage_node_id) const {
  return many<ListAssetIDsByStorageNodeRow>(ctx, "ListAssetIDsByStorageNode", storage_node_id);
}
Result<std::vector<Uuid>> Queries::ListAssetIDsByTenantOnNode(const Context& ctx, const ListAssetIDsByTenantOnNodeParams& arg) const {
  return many<Uuid>(ctx, "ListAssetIDsByTenantOnNode", arg);
}
Result<int64_t> Queries::SumAssetBytes(const Context& ctx, Uuid id) const {
  return one<int64_t>(ctx, "SumAssetBytes", id);
}
Result<std::vector<ListAssetChildrenRow>> Queries::ListAssetChildren(const Context& ctx, const ListAssetChildrenParams& arg) const {
  return many<ListAssetChildrenRow>(ctx, "ListAssetChildren", arg);
}
Result<GetAssetOrgRow> Queries::GetAssetOrg(const Context& ctx, Uuid id, Uuid tenant_id) const {
  return one<GetAssetOrgRow>(ctx, "GetAssetOrg", id, tenant_id);
}
Result<int64_t> Queries::SetAssetEnabled(const Context& ctx, const SetAssetEnabledParams& arg) const {
  return execrows(ctx, "SetAssetEnabled", arg);
}
Result<int64_t> Queries::SetAssetSlug(const Context& ctx, const SetAssetSlugParams& arg) const {
  return execrows(ctx, "SetAssetSlug", arg);
}
Result<int64_t> Queries::SetAssetFolder(const Context& ctx, const SetAssetFolderParams& arg) const {
  return execrows(ctx, "SetAssetFolder", arg);
}
Status Queries::ClearAssetSource(const Context& ctx, Uuid id, Uuid tenant_id) const {
  return exec(ctx, "ClearAssetSource", id, tenant_id);
}
Result<Uuid> Queries::GetAssetBySlug(const Context& ctx, Uuid tenant_id, const std::string& slug) const {
  return one<Uuid>(ctx, "GetAssetBySlug", tenant_id, slug);
}
Result<GetAssetByPublicSlugRow> Queries::GetAssetByPublicSlug(const Context& ctx, const std::string& slug) const {
  return one<GetAssetByPublicSlugRow>(ctx, "GetAssetByPublicSlug", slug);
}
Result<AssetFolder> Queries::GetAssetFolder(const Context& ctx, const GetAssetFolderParams& arg) const {
  return one<AssetFolder>(ctx, "GetAssetFolder", arg);
}
Result<std::vector<AssetFolder>> Queries::ListAssetFolders(const Context& ctx, Uuid tenant_id) const {
  return many<AssetFolder>(ctx, "ListAssetFolders", tenant_id);
}
Result<AssetFolder> Queries::CreateAssetFolder(const Context& ctx, const CreateAssetFolderParams& arg) const {
  return one<AssetFolder>(ctx, "CreateAssetFolder", arg);
}
Result<int64_t> Queries::RenameAssetFolder(const Context& ctx, const RenameAssetFolderParams& arg) const {
  return execrows(ctx, "RenameAssetFolder", arg);
}
Status Queries::MoveAssetFolder(const Context& ctx, const MoveAssetFolderParams& arg) const {
  return exec(ctx, "MoveAssetFolder", arg);
}
Result<int64_t> Queries::DeleteAssetFolder(const Context& ctx, const DeleteAssetFolderParams& arg) const {
  return execrows(ctx, "DeleteAssetFolder", arg);
}
Status Queries::CreateStreamVideo(const Context& ctx, const CreateStreamVideoParams& arg) const {
  return exec(ctx, "CreateStreamVideo", arg);
}
Result<StreamVideo> Queries::GetStreamVideo(const Context& ctx, const GetStreamVideoParams& arg) const {
  return one<StreamVideo>(ctx, "GetStreamVideo", arg);
}
Status Queries::SetStreamVideoStatus(const Context& ctx, const SetStreamVideoStatusParams& arg) const {
  return exec(ctx, "SetStreamVideoStatus", arg);
}
Status Queries::SetStreamVideoSourceKey(const Context& ctx, const SetStreamVideoSourceKeyParams& arg) const {
  return exec(ctx, "SetStreamVideoSourceKey", arg);
}
Status Queries::SetStreamVideoProbe(const Context& ctx, const SetStreamVideoProbeParams& arg) const {
  return exec(ctx, "SetStreamVideoProbe", arg);
}
Status Queries::SetStreamVideoThumbs(const Context& ctx, const SetStreamVideoThumbsParams& arg) const {
  return exec(ctx, "SetStreamVideoThumbs", arg);
}
Status Queries::SetStreamVideoMP4(const Context& ctx, const SetStreamVideoMP4Params& arg) const {
  return exec(ctx, "SetStreamVideoMP4", arg);
}

}  // namespace vostrel::store
