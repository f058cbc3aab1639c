#pragma once
// What the brokers (worker, edge, storage migrations) share.
//
// Storage grants for remote nodes: the public URL of the storage node that
// holds an asset's objects and a scope token on a key prefix there ("r",
// "rwd"). A node without a public URL or read-token key gets no grant, and
// no other node is ever chosen: it would hold none of the objects.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "http/request.h"
#include "logging/logging.h"

namespace vostrel::audit {
class Logger;
}
namespace vostrel::usage {
class Recorder;
}

namespace vostrel::store {
class Store;
struct StorageNode;
struct GetAssetRow;
struct WorkerNode;
}  // namespace vostrel::store

namespace vostrel::api {

struct StorageGrant {
  std::string url;    // the node's public URL
  std::string token;  // the scope token
};

inline constexpr std::chrono::seconds kGrantTTL = std::chrono::hours(2);

Result<StorageGrant> MintNodeGrant(const std::string& prefix, const std::string& ops, const store::StorageNode& node,
                                   std::chrono::seconds ttl = kGrantTTL);
// On the asset's recorded node, else on the parent (this host's storage).
Result<StorageGrant> MintAssetGrant(const Context& ctx, const store::Store& st, const std::string& prefix,
                                    const std::string& ops, const store::GetAssetRow& asset);

// A tenant audit row of a worker node's action, naming the node (no-op without a logger).
void AuditNode(const audit::Logger* audit, http::Request& r, std::string_view action, std::string_view target,
               const store::WorkerNode& node, const Uuid& tenant);

// One item of an edge's egress report: charged to the asset's own tenant,
// whatever the edge put in tenant_id, as "egress_bytes" (nothing without a
// recorder). A failed write is logged; the report is answered anyway. The
// asset's tenant; nullopt when the asset is unknown.
std::optional<Uuid> RecordEdgeEgress(const Context& ctx, const store::Store& st, const usage::Recorder* usage,
                                     const Uuid& asset, int64_t bytes, const logging::Logger& log);

}  // namespace vostrel::api
