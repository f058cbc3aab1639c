/*
 * Reads and writes storage nodes, tenant pins, settings, the node assignments of assets and live
 * streams, and the platform CA. Most methods only forward to their named query. Those that carry
 * node keys or the CA key add a step: secrets are sealed in a copy of the parameters before the
 * write and opened in place after a read, so callers handle plain values while the database holds
 * sealed ones. A new query returning a StorageNode has to go through OpenNode too, or its caller
 * gets sealed text.
 */
#include "store/queries.h"

namespace vostrel::store {

Status StorageNodesQueries::UpdateStorageNodeHealth(const Context& ctx,
                                                    const UpdateStorageNodeHealthParams& arg) const {
  return exec(ctx, q::UpdateStorageNodeHealth, arg);
}
// Returns the row count, as do SetStorageNodeRole and DeleteStorageNode, so a caller can tell an
// unknown id (0) from a change; the serve mode and public URL setters give only a status.
Result<int64_t> StorageNodesQueries::SetStorageNodeAcceptWrites(const Context& ctx,
                                                                const SetStorageNodeAcceptWritesParams& arg) const {
  return execrows(ctx, q::SetStorageNodeAcceptWrites, arg);
}
Result<int64_t> StorageNodesQueries::SetStorageNodeRole(const Context& ctx, const SetStorageNodeRoleParams& arg) const {
  return execrows(ctx, q::SetStorageNodeRole, arg);
}
Status StorageNodesQueries::SetStorageNodeServeMode(const Context& ctx,
                                                    const SetStorageNodeServeModeParams& arg) const {
  return exec(ctx, q::SetStorageNodeServeMode, arg);
}
Status StorageNodesQueries::SetStorageNodePublicURL(const Context& ctx,
                                                    const SetStorageNodePublicURLParams& arg) const {
  return exec(ctx, q::SetStorageNodePublicURL, arg);
}
Result<int64_t> StorageNodesQueries::DeleteStorageNode(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::DeleteStorageNode, id);
}
Result<TenantStoragePin> StorageNodesQueries::GetTenantPin(const Context& ctx, Uuid tenant_id) const {
  return one<TenantStoragePin>(ctx, q::GetTenantPin, tenant_id);
}
Status StorageNodesQueries::SetTenantPin(const Context& ctx, const SetTenantPinParams& arg) const {
  return exec(ctx, q::SetTenantPin, arg);
}
Status StorageNodesQueries::DeleteTenantPin(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, q::DeleteTenantPin, tenant_id);
}
// Settings bypass the secret helpers in both directions: the text given to SetSetting is bound as
// it is, and this returns the column as read.
Result<std::string> StorageNodesQueries::GetSetting(const Context& ctx, const std::string& key) const {
  return one<std::string>(ctx, q::GetSetting, key);
}
Status StorageNodesQueries::SetSetting(const Context& ctx, const SetSettingParams& arg) const {
  return exec(ctx, q::SetSetting, arg);
}
Status StorageNodesQueries::SetAssetStorageNode(const Context& ctx, const SetAssetStorageNodeParams& arg) const {
  return exec(ctx, q::SetAssetStorageNode, arg);
}
// The optional separates an asset with no node assigned from a failed query, which arrives as the
// Result's error. GetLiveStreamStorageNode works the same way.
Result<std::optional<Uuid>> StorageNodesQueries::GetAssetStorageNode(const Context& ctx, Uuid id) const {
  return one<std::optional<Uuid>>(ctx, q::GetAssetStorageNode, id);
}
Status StorageNodesQueries::SetLiveStreamStorageNode(const Context& ctx,
                                                     const SetLiveStreamStorageNodeParams& arg) const {
  return exec(ctx, q::SetLiveStreamStorageNode, arg);
}
Result<std::optional<Uuid>> StorageNodesQueries::GetLiveStreamStorageNode(const Context& ctx, Uuid id) const {
  return one<std::optional<Uuid>>(ctx, q::GetLiveStreamStorageNode, id);
}

// Node keys and the CA key are held encrypted at rest.
namespace {
// Opens the three secret fields in place and stops at the first failure, which may leave the node
// half opened; the callers then return the error and drop the node. A secret field added to
// StorageNode needs a line here and one in CreateStorageNode.
Status OpenNode(const Queries& q, StorageNode& n) {
  VOSTREL_TRY(q.OpenSecret(n.client_key));
  VOSTREL_TRY(q.OpenSecret(n.s3_secret_key));
  return q.OpenSecret(n.read_token_key);
}
}  // namespace

// One node whose secrets cannot be opened fails the whole list, so no caller sees a list with
// nodes silently left out.
Result<std::vector<StorageNode>> StorageNodesQueries::ListStorageNodes(const Context& ctx) const {
  VOSTREL_ASSIGN(std::vector<StorageNode> nodes, many<StorageNode>(ctx, q::ListStorageNodes));
  for (StorageNode& n : nodes) VOSTREL_TRY(OpenNode(self(), n));
  return nodes;
}
Result<StorageNode> StorageNodesQueries::GetStorageNode(const Context& ctx, Uuid id) const {
  VOSTREL_ASSIGN(StorageNode n, one<StorageNode>(ctx, q::GetStorageNode, id));
  VOSTREL_TRY(OpenNode(self(), n));
  return n;
}
Result<StorageNode> StorageNodesQueries::GetStorageNodeByLabel(const Context& ctx, const std::string& label) const {
  VOSTREL_ASSIGN(StorageNode n, one<StorageNode>(ctx, q::GetStorageNodeByLabel, label));
  VOSTREL_TRY(OpenNode(self(), n));
  return n;
}
Result<StorageNode> StorageNodesQueries::CreateStorageNode(const Context& ctx,
                                                           const CreateStorageNodeParams& arg) const {
  // arg is const and stays the caller's plain version; the copy takes the sealed values. All three
  // are sealed before the query runs, so a sealing error writes nothing.
  CreateStorageNodeParams sealed = arg;
  VOSTREL_ASSIGN(sealed.client_key, EncryptSecret(arg.client_key));
  VOSTREL_ASSIGN(sealed.s3_secret_key, EncryptSecret(arg.s3_secret_key));
  VOSTREL_ASSIGN(sealed.read_token_key, EncryptSecret(arg.read_token_key));
  VOSTREL_ASSIGN(StorageNode n, one<StorageNode>(ctx, q::CreateStorageNode, sealed));
  // The row that comes back holds the sealed values just written, so it is opened like any other
  // read.
  VOSTREL_TRY(OpenNode(self(), n));
  return n;
}
Result<PlatformCa> StorageNodesQueries::GetPlatformCA(const Context& ctx) const {
  VOSTREL_ASSIGN(PlatformCa ca, one<PlatformCa>(ctx, q::GetPlatformCA));
  VOSTREL_TRY(OpenSecret(ca.key));
  return ca;
}
// Only the key is sealed; the other fields are stored as given. GetPlatformCA reverses this for
// the same single field.
Status StorageNodesQueries::SetPlatformCA(const Context& ctx, const SetPlatformCAParams& arg) const {
  SetPlatformCAParams sealed = arg;
  VOSTREL_ASSIGN(sealed.key, EncryptSecret(arg.key));
  return exec(ctx, q::SetPlatformCA, sealed);
}

}  // namespace vostrel::store
