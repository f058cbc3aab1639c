#include "store/queries.h"

namespace vostrel::store {

Status Queries::UpdateStorageNodeHealth(const Context& ctx, const UpdateStorageNodeHealthParams& arg) const {
  return exec(ctx, "UpdateStorageNodeHealth", arg);
}
Status Queries::SetStorageNodeAcceptWrites(const Context& ctx, const SetStorageNodeAcceptWritesParams& arg) const {
  return exec(ctx, "SetStorageNodeAcceptWrites", arg);
}
Status Queries::SetStorageNodeRole(const Context& ctx, const SetStorageNodeRoleParams& arg) const {
  return exec(ctx, "SetStorageNodeRole", arg);
}
Status Queries::SetStorageNodeServeMode(const Context& ctx, const SetStorageNodeServeModeParams& arg) const {
  return exec(ctx, "SetStorageNodeServeMode", arg);
}
Status Queries::SetStorageNodePublicURL(const Context& ctx, const SetStorageNodePublicURLParams& arg) const {
  return exec(ctx, "SetStorageNodePublicURL", arg);
}
Status Queries::DeleteStorageNode(const Context& ctx, Uuid id) const {
  return exec(ctx, "DeleteStorageNode", id);
}
Result<TenantStoragePin> Queries::GetTenantPin(const Context& ctx, Uuid tenant_id) const {
  return one<TenantStoragePin>(ctx, "GetTenantPin", tenant_id);
}
Status Queries::SetTenantPin(const Context& ctx, const SetTenantPinParams& arg) const {
  return exec(ctx, "SetTenantPin", arg);
}
Status Queries::DeleteTenantPin(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "DeleteTenantPin", tenant_id);
}
Result<std::string> Queries::GetSetting(const Context& ctx, const std::string& key) const {
  return one<std::string>(ctx, "GetSetting", key);
}
Status Queries::SetSetting(const Context& ctx, const SetSettingParams& arg) const {
  return exec(ctx, "SetSetting", arg);
}
Status Queries::SetAssetStorageNode(const Context& ctx, const SetAssetStorageNodeParams& arg) const {
  return exec(ctx, "SetAssetStorageNode", arg);
}
Result<std::optional<Uuid>> Queries::GetAssetStorageNode(const Context& ctx, Uuid id) const {
  return one<std::optional<Uuid>>(ctx, "GetAssetStorageNode", id);
}
Status Queries::SetLiveStreamStorageNode(const Context& ctx, const SetLiveStreamStorageNodeParams& arg) const {
  return exec(ctx, "SetLiveStreamStorageNode", arg);
}
Result<std::optional<Uuid>> Queries::GetLiveStreamStorageNode(const Context& ctx, Uuid id) const {
  return one<std::optional<Uuid>>(ctx, "GetLiveStreamStorageNode", id);
}

// Node keys and the CA key are held encrypted at rest.
namespace {
Status openNode(const Queries& q, StorageNode& n) {
  VOSTREL_TRY(q.OpenSecret(n.client_key));
  VOSTREL_TRY(q.OpenSecret(n.s3_secret_key));
  return q.OpenSecret(n.read_token_key);
}
}  // namespace

Result<std::vector<StorageNode>> Queries::ListStorageNodes(const Context& ctx) const {
  VOSTREL_ASSIGN(std::vector<StorageNode> nodes, many<StorageNode>(ctx, "ListStorageNodes"));
  for (StorageNode& n : nodes) VOSTREL_TRY(openNode(*this, n));
  return nodes;
}
Result<StorageNode> Queries::GetStorageNode(const Context& ctx, Uuid id) const {
  VOSTREL_ASSIGN(StorageNode n, one<StorageNode>(ctx, "GetStorageNode", id));
  VOSTREL_TRY(openNode(*this, n));
  return n;
}
Result<StorageNode> Queries::GetStorageNodeByLabel(const Context& ctx, const std::string& label) const {
  VOSTREL_ASSIGN(StorageNode n, one<StorageNode>(ctx, "GetStorageNodeByLabel", label));
  VOSTREL_TRY(openNode(*this, n));
  return n;
}
Result<StorageNode> Queries::CreateStorageNode(const Context& ctx, const CreateStorageNodeParams& arg) const {
  CreateStorageNodeParams sealed = arg;
  VOSTREL_ASSIGN(sealed.client_key, EncryptSecret(arg.client_key));
  VOSTREL_ASSIGN(sealed.s3_secret_key, EncryptSecret(arg.s3_secret_key));
  VOSTREL_ASSIGN(sealed.read_token_key, EncryptSecret(arg.read_token_key));
  VOSTREL_ASSIGN(StorageNode n, one<StorageNode>(ctx, "CreateStorageNode", sealed));
  VOSTREL_TRY(openNode(*this, n));
  return n;
}
Result<PlatformCa> Queries::GetPlatformCA(const Context& ctx) const {
  VOSTREL_ASSIGN(PlatformCa ca, one<PlatformCa>(ctx, "GetPlatformCA"));
  VOSTREL_TRY(OpenSecret(ca.key));
  return ca;
}
Status Queries::SetPlatformCA(const Context& ctx, const SetPlatformCAParams& arg) const {
  SetPlatformCAParams sealed = arg;
  VOSTREL_ASSIGN(sealed.key, EncryptSecret(arg.key));
  return exec(ctx, "SetPlatformCA", sealed);
}

}  // namespace vostrel::store
