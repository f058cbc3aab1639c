#include "store/queries.h"

namespace vostrel::store {

Result<WorkerNode> Queries::CreateWorkerNode(const Context& ctx, const std::string& label, const std::string& token_hash) const {
  return one<WorkerNode>(ctx, "CreateWorkerNode", label, token_hash);
}
Result<WorkerNode> Queries::GetWorkerNodeByTokenHash(const Context& ctx, const std::string& token_hash) const {
  return one<WorkerNode>(ctx, "GetWorkerNodeByTokenHash", token_hash);
}
Status Queries::TouchWorkerNode(const Context& ctx, const TouchWorkerNodeParams& arg) const {
  return exec(ctx, "TouchWorkerNode", arg);
}
Status Queries::IncWorkerNodeJobsDone(const Context& ctx, Uuid id) const {
  return exec(ctx, "IncWorkerNodeJobsDone", id);
}
Status Queries::IncWorkerNodeJobsFailed(const Context& ctx, Uuid id) const {
  return exec(ctx, "IncWorkerNodeJobsFailed", id);
}
Status Queries::SetWorkerNodeStatus(const Context& ctx, const SetWorkerNodeStatusParams& arg) const {
  return exec(ctx, "SetWorkerNodeStatus", arg);
}
Status Queries::DeleteWorkerNode(const Context& ctx, Uuid id) const {
  return exec(ctx, "DeleteWorkerNode", id);
}
Result<std::vector<WorkerNode>> Queries::ListWorkerNodes(const Context& ctx) const {
  return many<WorkerNode>(ctx, "ListWorkerNodes");
}
Result<int64_t> Queries::CountOnlineWorkerNodes(const Context& ctx) const {
  return one<int64_t>(ctx, "CountOnlineWorkerNodes");
}
Result<EdgeNode> Queries::CreateEdgeNode(const Context& ctx, const std::string& label, const std::string& token_hash) const {
  return one<EdgeNode>(ctx, "CreateEdgeNode", label, token_hash);
}
Result<EdgeNode> Queries::GetEdgeNodeByTokenHash(const Context& ctx, const std::string& token_hash) const {
  return one<EdgeNode>(ctx, "GetEdgeNodeByTokenHash", token_hash);
}
Status Queries::TouchEdgeNode(const Context& ctx, const TouchEdgeNodeParams& arg) const {
  return exec(ctx, "TouchEdgeNode", arg);
}
Status Queries::SetEdgeNodeStatus(const Context& ctx, const SetEdgeNodeStatusParams& arg) const {
  return exec(ctx, "SetEdgeNodeStatus", arg);
}
Status Queries::DeleteEdgeNode(const Context& ctx, Uuid id) const {
  return exec(ctx, "DeleteEdgeNode", id);
}
Result<std::vector<EdgeNode>> Queries::ListEdgeNodes(const Context& ctx) const {
  return many<EdgeNode>(ctx, "ListEdgeNodes");
}

}  // namespace vostrel::store
