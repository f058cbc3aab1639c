#pragma once
// Which storage node a new asset, file or live stream goes to.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "storage/placement.h"
#include "store/queries.h"

namespace vostrel::placement {

// One per program, shared by every caller: it holds the round-robin position.
class Assigner {
 public:
  // role: "stream" for video assets and live streams, "store" for file-store
  // files. Nothing when no node fits; every database problem degrades to
  // no choice, no pin or the default strategy. A "stream" placement passes
  // over nodes that cannot give scoped grants (TakesScopedGrants).
  //
  // The parent node (this host's own storage) takes part only while the
  // parent-writes hook allows it, and choosing it answers nothing: its
  // objects belong on the primary backend with no node recorded, so the
  // callers' own parent-writes checks still apply.
  std::optional<Uuid> ChooseFor(const Context& ctx, const store::Queries& q, std::string_view role, const Uuid& tenant);
  // Whether writes to this host's own storage are allowed (absent: allowed).
  using ParentWritesHook = std::function<bool(const Context&)>;
  void SetParentWrites(ParentWritesHook h) { parent_writes_ = std::move(h); }

 private:
  storage::PlacementState state_;
  ParentWritesHook parent_writes_;
};

// Whether remote workers and edges can be granted scoped access to the node:
// it has a public URL and a read-token key.
bool TakesScopedGrants(const store::StorageNode& n);

// Every storage node (by label) as placement sees it.
Result<std::vector<storage::StorageNodeView>> nodeViews(const Context& ctx, const store::Queries& q);
// The view of one row.
storage::StorageNodeView toView(const store::StorageNode& n);

}  // namespace vostrel::placement
