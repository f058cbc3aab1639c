/*
 * Runs the prepared statements for assets, their folders and their stream videos. Each method
 * hands its arguments to the statement in q:: that bears its own name, and the helper it calls
 * fixes what comes back: one gives a single value, many a vector, exec only a Status and execrows
 * a row count. The template type given to one or many must fit the columns the statement returns,
 * so the two have to change together. The methods are const and keep nothing between calls.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<Asset> AssetsQueries::CreateAsset(const Context& ctx, const CreateAssetParams& arg) const {
  return one<Asset>(ctx, q::CreateAsset, arg);
}
// Shares the Asset result type with CreateAsset and CreateDerivedStoreAsset, so a column change in
// that type touches all three statements.
Result<Asset> AssetsQueries::CreateStoreAsset(const Context& ctx, const CreateStoreAssetParams& arg) const {
  return one<Asset>(ctx, q::CreateStoreAsset, arg);
}
Result<Asset> AssetsQueries::CreateDerivedStoreAsset(const Context& ctx,
                                                     const CreateDerivedStoreAssetParams& arg) const {
  return one<Asset>(ctx, q::CreateDerivedStoreAsset, arg);
}
Result<GetAssetRow> AssetsQueries::GetAsset(const Context& ctx, const GetAssetParams& arg) const {
  return one<GetAssetRow>(ctx, q::GetAsset, arg);
}
// Has its own parameter and row types, separate from those of GetAsset, so a field added to one
// does not appear in the other.
Result<GetAssetAnyRow> AssetsQueries::GetAssetAny(const Context& ctx, const GetAssetAnyParams& arg) const {
  return one<GetAssetAnyRow>(ctx, q::GetAssetAny, arg);
}
// Takes the id alone, with no tenant to narrow it, and returns just a Uuid. The caller learns the
// tenant here and can pass it to the methods that require one.
Result<Uuid> AssetsQueries::GetAssetTenant(const Context& ctx, Uuid id) const {
  return one<Uuid>(ctx, q::GetAssetTenant, id);
}
Result<GetAssetMasterRow> AssetsQueries::GetAssetMaster(const Context& ctx, const GetAssetMasterParams& arg) const {
  return one<GetAssetMasterRow>(ctx, q::GetAssetMaster, arg);
}
// Returns the row type of GetAsset, so both statements must select the same columns; code that
// handles one asset also handles a list entry.
Result<std::vector<GetAssetRow>> AssetsQueries::ListAssets(const Context& ctx, const ListAssetsParams& arg) const {
  return many<GetAssetRow>(ctx, q::ListAssets, arg);
}
// exec reports only success or failure, so the caller cannot tell from the result how many rows
// changed. The same holds for SetAssetSize, RenameAsset and DeleteAsset; SetAssetEnabled and its
// neighbours return a count instead.
Status AssetsQueries::SetAssetType(const Context& ctx, const SetAssetTypeParams& arg) const {
  return exec(ctx, q::SetAssetType, arg);
}
Status AssetsQueries::SetAssetSize(const Context& ctx, const SetAssetSizeParams& arg) const {
  return exec(ctx, q::SetAssetSize, arg);
}
Status AssetsQueries::RenameAsset(const Context& ctx, const RenameAssetParams& arg) const {
  return exec(ctx, q::RenameAsset, arg);
}
Status AssetsQueries::DeleteAsset(const Context& ctx, const DeleteAssetParams& arg) const {
  return exec(ctx, q::DeleteAsset, arg);
}
Result<std::vector<ListAssetIDsByStorageNodeRow>> AssetsQueries::ListAssetIDsByStorageNode(const Context& ctx,
                                                                                           Uuid storage_node_id) const {
  return many<ListAssetIDsByStorageNodeRow>(ctx, q::ListAssetIDsByStorageNode, storage_node_id);
}
// Gives bare ids, whereas ListAssetIDsByStorageNode returns a row type of its own, so the two
// results are not interchangeable.
Result<std::vector<Uuid>> AssetsQueries::ListAssetIDsByTenantOnNode(const Context& ctx,
                                                                    const ListAssetIDsByTenantOnNodeParams& arg) const {
  return many<Uuid>(ctx, q::ListAssetIDsByTenantOnNode, arg);
}
// The statement must yield a single integer column, since one reads the result straight into an
// int64_t.
Result<int64_t> AssetsQueries::SumAssetBytes(const Context& ctx, Uuid id) const {
  return one<int64_t>(ctx, q::SumAssetBytes, id);
}
Result<std::vector<ListAssetChildrenRow>> AssetsQueries::ListAssetChildren(const Context& ctx,
                                                                           const ListAssetChildrenParams& arg) const {
  return many<ListAssetChildrenRow>(ctx, q::ListAssetChildren, arg);
}
// Both arguments are Uuids bound by position, id first and tenant second. Swapping them compiles
// without complaint, so keep the order here, in the callers and in the statement the same.
Result<GetAssetOrgRow> AssetsQueries::GetAssetOrg(const Context& ctx, Uuid id, Uuid tenant_id) const {
  return one<GetAssetOrgRow>(ctx, q::GetAssetOrg, id, tenant_id);
}
// Answers with a Uuid rather than an asset row, so a caller that needs the asset's fields reads
// them with another query.
Result<Uuid> AssetsQueries::LockAssetRow(const Context& ctx, Uuid id, Uuid tenant_id) const {
  return one<Uuid>(ctx, q::LockAssetRow, id, tenant_id);
}
Result<GetPlaybackStateRow> AssetsQueries::GetPlaybackState(const Context& ctx, Uuid id, Uuid tenant_id) const {
  return one<GetPlaybackStateRow>(ctx, q::GetPlaybackState, id, tenant_id);
}
// The count lets a caller tell a change from a call that matched nothing: 0 is a successful
// result, not an error.
Result<int64_t> AssetsQueries::SetAssetEnabled(const Context& ctx, const SetAssetEnabledParams& arg) const {
  return execrows(ctx, q::SetAssetEnabled, arg);
}
Result<int64_t> AssetsQueries::SetAssetSlug(const Context& ctx, const SetAssetSlugParams& arg) const {
  return execrows(ctx, q::SetAssetSlug, arg);
}
Result<int64_t> AssetsQueries::SetAssetFolder(const Context& ctx, const SetAssetFolderParams& arg) const {
  return execrows(ctx, q::SetAssetFolder, arg);
}
Status AssetsQueries::ClearAssetSource(const Context& ctx, Uuid id, Uuid tenant_id) const {
  return exec(ctx, q::ClearAssetSource, id, tenant_id);
}
// Here the tenant comes first, unlike the id, tenant order of GetAssetOrg and ClearAssetSource.
// The result is only the asset's id.
Result<Uuid> AssetsQueries::GetAssetBySlug(const Context& ctx, Uuid tenant_id, const std::string& slug) const {
  return one<Uuid>(ctx, q::GetAssetBySlug, tenant_id, slug);
}
// Looks up by slug with no tenant argument, so the row type has to carry whatever the caller needs
// to know about the match.
Result<GetAssetByPublicSlugRow> AssetsQueries::GetAssetByPublicSlug(const Context& ctx, const std::string& slug) const {
  return one<GetAssetByPublicSlugRow>(ctx, q::GetAssetByPublicSlug, slug);
}
Result<AssetFolder> AssetsQueries::GetAssetFolder(const Context& ctx, const GetAssetFolderParams& arg) const {
  return one<AssetFolder>(ctx, q::GetAssetFolder, arg);
}
Result<std::vector<AssetFolder>> AssetsQueries::ListAssetFolders(const Context& ctx, Uuid tenant_id) const {
  return many<AssetFolder>(ctx, q::ListAssetFolders, tenant_id);
}
Result<AssetFolder> AssetsQueries::CreateAssetFolder(const Context& ctx, const CreateAssetFolderParams& arg) const {
  return one<AssetFolder>(ctx, q::CreateAssetFolder, arg);
}
// Returns a count, as does DeleteAssetFolder, while MoveAssetFolder between them returns only a
// Status; a caller that must notice an absent folder cannot rely on the latter.
Result<int64_t> AssetsQueries::RenameAssetFolder(const Context& ctx, const RenameAssetFolderParams& arg) const {
  return execrows(ctx, q::RenameAssetFolder, arg);
}
Status AssetsQueries::MoveAssetFolder(const Context& ctx, const MoveAssetFolderParams& arg) const {
  return exec(ctx, q::MoveAssetFolder, arg);
}
Result<int64_t> AssetsQueries::DeleteAssetFolder(const Context& ctx, const DeleteAssetFolderParams& arg) const {
  return execrows(ctx, q::DeleteAssetFolder, arg);
}
// No row comes back from the insert; callers that want the stored record read it with
// GetStreamVideo. The setters below each write through their own parameter type and likewise
// return only a Status.
Status AssetsQueries::CreateStreamVideo(const Context& ctx, const CreateStreamVideoParams& arg) const {
  return exec(ctx, q::CreateStreamVideo, arg);
}
Result<StreamVideo> AssetsQueries::GetStreamVideo(const Context& ctx, const GetStreamVideoParams& arg) const {
  return one<StreamVideo>(ctx, q::GetStreamVideo, arg);
}
Status AssetsQueries::SetStreamVideoStatus(const Context& ctx, const SetStreamVideoStatusParams& arg) const {
  return exec(ctx, q::SetStreamVideoStatus, arg);
}
Status AssetsQueries::SetStreamVideoSourceKey(const Context& ctx, const SetStreamVideoSourceKeyParams& arg) const {
  return exec(ctx, q::SetStreamVideoSourceKey, arg);
}
Status AssetsQueries::SetStreamVideoProbe(const Context& ctx, const SetStreamVideoProbeParams& arg) const {
  return exec(ctx, q::SetStreamVideoProbe, arg);
}
Status AssetsQueries::SetStreamVideoThumbs(const Context& ctx, const SetStreamVideoThumbsParams& arg) const {
  return exec(ctx, q::SetStreamVideoThumbs, arg);
}
Status AssetsQueries::SetStreamVideoMP4(const Context& ctx, const SetStreamVideoMP4Params& arg) const {
  return exec(ctx, q::SetStreamVideoMP4, arg);
}

}  // namespace vostrel::store
