#include "placement/placement.h"

#include "storagerouter/storagerouter.h"

namespace vostrel::placement {

bool TakesScopedGrants(const store::StorageNode& n) { return !n.public_url.empty() && !n.read_token_key.empty(); }

storage::StorageNodeView toView(const store::StorageNode& n) {
  return {n.id, n.healthy, n.accept_writes, n.disk_free < 0 ? 0 : static_cast<uint64_t>(n.disk_free), n.role};
}

Result<std::vector<storage::StorageNodeView>> nodeViews(const Context& ctx, const store::Queries& q) {
  VOSTREL_ASSIGN(auto rows, q.ListStorageNodes(ctx));
  std::vector<storage::StorageNodeView> out;
  out.reserve(rows.size());
  for (auto& n : rows) out.push_back(toView(n));
  return out;
}

std::optional<Uuid> Assigner::ChooseFor(const Context& ctx, const store::Queries& q, std::string_view role,
                                        const Uuid& tenant) {
  auto rows = q.ListStorageNodes(ctx);
  if (!rows || rows->empty()) return std::nullopt;
  std::optional<Uuid> parent;
  std::vector<storage::StorageNodeView> views;
  views.reserve(rows->size());
  for (auto& n : *rows) {
    // A video's source and outputs are read and written by remote workers
    // and edges through scoped grants, which a node without them cannot give
    // (the parent stands for the primary backend, which they reach otherwise).
    if (role == "stream" && !storagerouter::IsParent(n) && !TakesScopedGrants(n)) continue;
    if (storagerouter::IsParent(n)) {
      // Ask the switch only when there is a parent to place on.
      if (parent_writes_ && !parent_writes_(ctx)) continue;
      parent = n.id;
    }
    views.push_back(toView(n));
  }
  if (views.empty()) return std::nullopt;
  std::string strategy;
  if (auto s = q.GetSetting(ctx, "storage_placement_strategy")) strategy = *s;
  std::optional<Uuid> pin;
  if (auto p = q.GetTenantPin(ctx, tenant)) pin = p->storage_node_id;

  auto choose = [&]() -> std::optional<Uuid> {
    std::vector<storage::StorageNodeView> matching;
    for (auto& v : views)
      if (v.Role.empty() || v.Role == "combo" || role.empty() || v.Role == role) matching.push_back(v);
    if (!matching.empty()) {
      std::optional<Uuid> mpin;
      for (auto& v : matching)
        if (pin && v.ID == *pin) mpin = pin;
      if (auto id = storage::ChooseNode(matching, strategy, mpin, &state_)) return id;
    }
    // A misconfigured role never blocks placement while any node can take writes.
    return storage::ChooseNode(views, strategy, pin, &state_);
  };
  auto id = choose();
  if (id && parent && *id == *parent) return std::nullopt;
  return id;
}

}  // namespace vostrel::placement
