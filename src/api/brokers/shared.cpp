/*
 * Turns the place where an asset is stored into a URL and token for a remote node, and books what
 * such nodes did to the tenant concerned. MintAssetGrant finds the storage node and MintNodeGrant
 * signs for it; the audit and usage helpers stand apart from both.
 */
#include "api/brokers/shared.h"

#include "api/kit/params.h"
#include "audit/audit.h"
#include "db/pool.h"
#include "readtoken/readtoken.h"
#include "storagerouter/storagerouter.h"
#include "store/queries.h"
#include "store/store.h"
#include "usage/usage.h"

namespace vostrel::api {

namespace {
constexpr const char* kNoNode = "no storage node with public_url + read_token_key configured for scoped worker writes";
}  // namespace

Result<StorageGrant> MintNodeGrant(const std::string& prefix, const std::string& ops, const store::StorageNode& node,
                                   std::chrono::seconds ttl) {
  if (node.public_url.empty() || node.read_token_key.empty()) return Fail(kNoNode);
  // The expiry is fixed at minting: with the default of two hours, a token made at 10:00 ends at
  // 12:00, and the worker's progress reports do not extend it.
  auto exp = std::chrono::time_point_cast<std::chrono::microseconds>(Now() + ttl);
  VOSTREL_ASSIGN(auto tok, readtoken::MintScope(node.read_token_key, prefix, ops, exp));
  return StorageGrant{node.public_url, tok};
}

Result<StorageGrant> MintAssetGrant(const Context& ctx, const store::Store& st, const std::string& prefix,
                                    const std::string& ops, const store::GetAssetRow& asset) {
  // The parent node's record stands for the primary storage.
  Result<store::StorageNode> node =
      asset.storage_node_id ? st.queries.GetStorageNode(ctx, *asset.storage_node_id)
                            : st.queries.GetStorageNodeByLabel(ctx, std::string(storagerouter::kParentLabel));
  if (!node) {
    // A missing node record reads the same as a node without URL or key; other database errors
    // keep their cause. The worker claim copies this text into the failed job's error.
    if (node.error().is(db::kNoRows)) return Fail(kNoNode);
    return Wrap(node.error(), "storage node of the asset");
  }
  return MintNodeGrant(prefix, ops, *node);
}

void AuditNode(const audit::Logger* audit, http::Request& r, std::string_view action, std::string_view target,
               const store::WorkerNode& node, const Uuid& tenant) {
  audit::Log(audit, r.Context(), action, target, kit::ClientIP(r), tenant, Uuid{},
             wire::Json::Map({{"node", node.label}, {"node_id", node.id.String()}}));
}

std::optional<Uuid> RecordEdgeEgress(const Context& ctx, const store::Store& st, const usage::Recorder* usage,
                                     const Uuid& asset, int64_t bytes, const logging::Logger& log) {
  auto tenant = st.queries.GetAssetTenant(ctx, asset);
  // Any lookup error ends here, and nothing is charged. Past this point the tenant is returned
  // even if recording is off or fails.
  if (!tenant) return std::nullopt;
  if (usage)
    if (auto rec = usage->Record(ctx, *tenant, "egress_bytes", bytes, asset.String()); !rec)
      log.Warn("edge egress not recorded", {{"asset", asset}, {"err", rec.error()}});
  return *tenant;
}

}  // namespace vostrel::api
