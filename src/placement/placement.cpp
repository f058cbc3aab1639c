#include "placement/placement.h"

#include "storagerouter/storagerouter.h"

namespace vostrel::placement {

namespace {
Candidate CandidateOf(const store::StorageNode& n) {
  return {n.id, n.healthy, n.accept_writes, n.disk_free < 0 ? 0 : static_cast<uint64_t>(n.disk_free), n.role};
}
}  // namespace

bool TakesScopedGrants(const store::StorageNode& n) { return !n.public_url.empty() && !n.read_token_key.empty(); }

std::optional<Uuid> ChooseNode(const std::vector<Candidate>& nodes, std::string_view strategy,
                               std::optional<Uuid> pinned, RoundRobin* state) {
  std::vector<const Candidate*> ok;
  for (auto& n : nodes)
    if (n.healthy && n.accept_writes) ok.push_back(&n);
  if (ok.empty()) return std::nullopt;
  if (pinned)
    for (auto* n : ok)
      if (n->id == *pinned) return n->id;
  if (strategy == "round_robin") {
    if (!state) return ok.front()->id;
    uint64_t i = state->rr.fetch_add(1, std::memory_order_relaxed);
    return ok[i % ok.size()]->id;
  }
  if (strategy == "first_available") return ok.front()->id;
  const Candidate* best = ok.front();
  for (auto* n : ok)
    if (n->disk_free > best->disk_free) best = n;
  return best->id;
}

std::optional<Uuid> Assigner::ChooseFor(const Context& ctx, const store::Queries& q, std::string_view role,
                                        const Uuid& tenant) {
  auto rows = q.ListStorageNodes(ctx);
  if (!rows || rows->empty()) return std::nullopt;
  std::optional<Uuid> parent;
  std::vector<Candidate> candidates;
  candidates.reserve(rows->size());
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
    candidates.push_back(CandidateOf(n));
  }
  if (candidates.empty()) return std::nullopt;
  std::string strategy;
  if (auto s = q.GetSetting(ctx, "storage_placement_strategy")) strategy = *s;
  std::optional<Uuid> pin;
  if (auto p = q.GetTenantPin(ctx, tenant)) pin = p->storage_node_id;

  auto choose = [&]() -> std::optional<Uuid> {
    std::vector<Candidate> matching;
    for (auto& v : candidates)
      if (v.role.empty() || v.role == "combo" || role.empty() || v.role == role) matching.push_back(v);
    if (!matching.empty()) {
      std::optional<Uuid> mpin;
      for (auto& v : matching)
        if (pin && v.id == *pin) mpin = pin;
      if (auto id = ChooseNode(matching, strategy, mpin, &state_)) return id;
    }
    // A misconfigured role never blocks placement while any node can take writes.
    return ChooseNode(candidates, strategy, pin, &state_);
  };
  auto id = choose();
  if (id && parent && *id == *parent) return std::nullopt;
  return id;
}

}  // namespace vostrel::placement
