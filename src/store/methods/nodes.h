/*
 * Keeps two parallel registries, one for worker nodes and one for edge nodes. In both, a node is
 * created with a label and a token hash, found again by that hash, touched while it runs, and
 * given a status or deleted by an operator. Worker nodes also carry counters of jobs done and
 * failed.
 */
#pragma once
// Remote worker and edge nodes.
#include "store/family.h"
#include "store/models/nodes.h"

namespace vostrel::store {

class NodesQueries : public Family<NodesQueries> {
 public:
  // Label and token hash have the same type, so their order matters and the compiler will not
  // catch a swap.
  Result<WorkerNode> CreateWorkerNode(const Context& ctx, const std::string& label,
                                      const std::string& token_hash) const;
  // The caller hashes the presented token first, in the same way as when the node was created, or
  // the lookup finds nothing.
  Result<WorkerNode> GetWorkerNodeByTokenHash(const Context& ctx, const std::string& token_hash) const;
  Status TouchWorkerNode(const Context& ctx, const TouchWorkerNodeParams& arg) const;
  Status IncWorkerNodeJobsDone(const Context& ctx, Uuid id) const;
  Status IncWorkerNodeJobsFailed(const Context& ctx, Uuid id) const;
  Result<int64_t> SetWorkerNodeStatus(const Context& ctx, const SetWorkerNodeStatusParams& arg) const;
  Result<int64_t> DeleteWorkerNode(const Context& ctx, Uuid id) const;
  Result<std::vector<WorkerNode>> ListWorkerNodes(const Context& ctx) const;
  Result<int64_t> CountOnlineWorkerNodes(const Context& ctx) const;
  Result<EdgeNode> CreateEdgeNode(const Context& ctx, const std::string& label, const std::string& token_hash) const;
  Result<EdgeNode> GetEdgeNodeByTokenHash(const Context& ctx, const std::string& token_hash) const;
  Status TouchEdgeNode(const Context& ctx, const TouchEdgeNodeParams& arg) const;
  // The count tells whether a node matched, which TouchEdgeNode does not reveal.
  Result<int64_t> SetEdgeNodeStatus(const Context& ctx, const SetEdgeNodeStatusParams& arg) const;
  Result<int64_t> DeleteEdgeNode(const Context& ctx, Uuid id) const;
  Result<std::vector<EdgeNode>> ListEdgeNodes(const Context& ctx) const;
};

}  // namespace vostrel::store
