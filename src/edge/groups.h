#pragma once
// The one factory of the edge's route groups: which groups there are follows
// from the source chosen when the edge was built.
#include <memory>
#include <vector>

#include "edge/group.h"
#include "edge/options.h"

namespace vostrel::edge {

std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Options& o, const Kit& kit);

}  // namespace vostrel::edge
