/*
 * Registers storage nodes and their health, role and serving settings, and records where data
 * lives: a tenant's pin, an asset's node and a live stream's node. It also holds platform-wide
 * settings by key and the platform CA.
 */
#pragma once
// Queries of storage nodes.
#include "store/family.h"
#include "store/models/storage_nodes.h"

namespace vostrel::store {

class StorageNodesQueries : public Family<StorageNodesQueries> {
 public:
  Result<std::vector<StorageNode>> ListStorageNodes(const Context& ctx) const;
  Result<StorageNode> GetStorageNode(const Context& ctx, Uuid id) const;
  Result<StorageNode> GetStorageNodeByLabel(const Context& ctx, const std::string& label) const;
  Result<StorageNode> CreateStorageNode(const Context& ctx, const CreateStorageNodeParams& arg) const;
  Status UpdateStorageNodeHealth(const Context& ctx, const UpdateStorageNodeHealthParams& arg) const;
  // The count shows whether the node existed, which the serve mode and public URL setters do not
  // report.
  Result<int64_t> SetStorageNodeAcceptWrites(const Context& ctx, const SetStorageNodeAcceptWritesParams& arg) const;
  Result<int64_t> SetStorageNodeRole(const Context& ctx, const SetStorageNodeRoleParams& arg) const;
  Status SetStorageNodeServeMode(const Context& ctx, const SetStorageNodeServeModeParams& arg) const;
  Status SetStorageNodePublicURL(const Context& ctx, const SetStorageNodePublicURLParams& arg) const;
  Result<int64_t> DeleteStorageNode(const Context& ctx, Uuid id) const;
  // A tenant without a pin has no row to return, so callers need a path for that outcome apart
  // from real failures.
  Result<TenantStoragePin> GetTenantPin(const Context& ctx, Uuid tenant_id) const;
  Status SetTenantPin(const Context& ctx, const SetTenantPinParams& arg) const;
  Status DeleteTenantPin(const Context& ctx, Uuid tenant_id) const;
  Result<std::string> GetSetting(const Context& ctx, const std::string& key) const;
  Status SetSetting(const Context& ctx, const SetSettingParams& arg) const;
  Result<PlatformCa> GetPlatformCA(const Context& ctx) const;
  Status SetPlatformCA(const Context& ctx, const SetPlatformCAParams& arg) const;
  Status SetAssetStorageNode(const Context& ctx, const SetAssetStorageNodeParams& arg) const;
  // Has two layers: the Result says whether the lookup worked, and the optional inside says
  // whether a node is recorded. Check both before using the Uuid.
  Result<std::optional<Uuid>> GetAssetStorageNode(const Context& ctx, Uuid id) const;
  Status SetLiveStreamStorageNode(const Context& ctx, const SetLiveStreamStorageNodeParams& arg) const;
  // As with assets, a successful result may still hold no node.
  Result<std::optional<Uuid>> GetLiveStreamStorageNode(const Context& ctx, Uuid id) const;
};

}  // namespace vostrel::store
