#include "placement/placement.h"

namespace vostrel::placement {

Result<std::vector<storage::StorageNodeView>> nodeViews(const Context& ctx, const sqlcgen::Queries& q) {
  VOSTREL_ASSIGN(auto rows, q.ListStorageNodes(ctx));
  std::vector<storage::StorageNodeView> out;
  out.reserve(rows.size());
  for (auto& n : rows) {
    out.push_back({n.id, n.healthy, n.accept_writes, n.disk_free < 0 ? 0 : static_cast<uint64_t>(n.disk_free),
                   n.role});
  }
  return out;
}

std::optional<Uuid> Assigner::ChooseFor(const Context& ctx, const sqlcgen::Queries& q, std::string_view role,
                                        const Uuid& tenant) {
  auto views = nodeViews(ctx, q);
  if (!views || views->empty()) return std::nullopt;
  std::string strategy;
  if (auto s = q.GetSetting(ctx, "storage_placement_strategy")) strategy = *s;
  std::optional<Uuid> pin;
  if (auto p = q.GetTenantPin(ctx, tenant)) pin = p->storage_node_id;

  std::vector<storage::StorageNodeView> matching;
  for (auto& v : *views)
    if (v.Role.empty() || v.Role == "combo" || role.empty() || v.Role == role) matching.push_back(v);
  if (!matching.empty()) {
    std::optional<Uuid> mpin;
    for (auto& v : matching)
      if (pin && v.ID == *pin) mpin = pin;
    if (auto id = storage::ChooseNode(matching, strategy, mpin, &state_)) return id;
  }
  // A misconfigured role never blocks placement while any node can take writes.
  return storage::ChooseNode(*views, strategy, pin, &state_);
}

}  // namespace vostrel::placement
