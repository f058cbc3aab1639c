/*
 * Runs the queries for worker and edge nodes, each method handing its arguments and a store::q
 * constant to a helper that runs on the Queries object it is part of. The helper shows what the
 * caller learns: one and many decode rows, execrows returns how many rows changed, and exec
 * reports only success or failure. Nodes are found by the hash of their token, so callers hash
 * before calling.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<WorkerNode> NodesQueries::CreateWorkerNode(const Context& ctx, const std::string& label,
                                                  const std::string& token_hash) const {
  // Arguments are bound in the order given. Both are strings, so swapping label and token_hash
  // would still compile.
  return one<WorkerNode>(ctx, q::CreateWorkerNode, label, token_hash);
}
Result<WorkerNode> NodesQueries::GetWorkerNodeByTokenHash(const Context& ctx, const std::string& token_hash) const {
  return one<WorkerNode>(ctx, q::GetWorkerNodeByTokenHash, token_hash);
}
Status NodesQueries::TouchWorkerNode(const Context& ctx, const TouchWorkerNodeParams& arg) const {
  return exec(ctx, q::TouchWorkerNode, arg);
}
Status NodesQueries::IncWorkerNodeJobsDone(const Context& ctx, Uuid id) const {
  // The count of changed rows is dropped, so an id that matches nothing is not told apart from a
  // counted job.
  return exec(ctx, q::IncWorkerNodeJobsDone, id);
}
Status NodesQueries::IncWorkerNodeJobsFailed(const Context& ctx, Uuid id) const {
  return exec(ctx, q::IncWorkerNodeJobsFailed, id);
}
Result<int64_t> NodesQueries::SetWorkerNodeStatus(const Context& ctx, const SetWorkerNodeStatusParams& arg) const {
  return execrows(ctx, q::SetWorkerNodeStatus, arg);
}
Result<int64_t> NodesQueries::DeleteWorkerNode(const Context& ctx, Uuid id) const {
  // A result of 0 means the statement removed nothing, for instance because the id is unknown.
  return execrows(ctx, q::DeleteWorkerNode, id);
}
Result<std::vector<WorkerNode>> NodesQueries::ListWorkerNodes(const Context& ctx) const {
  return many<WorkerNode>(ctx, q::ListWorkerNodes);
}
Result<int64_t> NodesQueries::CountOnlineWorkerNodes(const Context& ctx) const {
  // The number is read from the result row; it is not a count of changed rows as with execrows.
  return one<int64_t>(ctx, q::CountOnlineWorkerNodes);
}
Result<EdgeNode> NodesQueries::CreateEdgeNode(const Context& ctx, const std::string& label,
                                              const std::string& token_hash) const {
  return one<EdgeNode>(ctx, q::CreateEdgeNode, label, token_hash);
}
Result<EdgeNode> NodesQueries::GetEdgeNodeByTokenHash(const Context& ctx, const std::string& token_hash) const {
  return one<EdgeNode>(ctx, q::GetEdgeNodeByTokenHash, token_hash);
}
Status NodesQueries::TouchEdgeNode(const Context& ctx, const TouchEdgeNodeParams& arg) const {
  return exec(ctx, q::TouchEdgeNode, arg);
}
Result<int64_t> NodesQueries::SetEdgeNodeStatus(const Context& ctx, const SetEdgeNodeStatusParams& arg) const {
  return execrows(ctx, q::SetEdgeNodeStatus, arg);
}
Result<int64_t> NodesQueries::DeleteEdgeNode(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::DeleteEdgeNode, id);
}
Result<std::vector<EdgeNode>> NodesQueries::ListEdgeNodes(const Context& ctx) const {
  return many<EdgeNode>(ctx, q::ListEdgeNodes);
}

}  // namespace vostrel::store
