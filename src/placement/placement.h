#pragma once
// Which storage node a new asset, file or live stream goes to.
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
  // no choice, no pin or the default strategy.
  std::optional<Uuid> ChooseFor(const Context& ctx, const sqlcgen::Queries& q, std::string_view role,
                                const Uuid& tenant);

 private:
  storage::PlacementState state_;
};

// Every storage node (by label) as placement sees it.
Result<std::vector<storage::StorageNodeView>> nodeViews(const Context& ctx, const sqlcgen::Queries& q);

}  // namespace vostrel::placement
