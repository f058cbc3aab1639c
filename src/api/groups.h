#pragma once
// The one factory of route groups: each is built only when the services it
// needs were handed over, so no handler checks for a missing service.
#include <memory>
#include <vector>

#include "api/group.h"
#include "api/limiters.h"
#include "logging/logging.h"

namespace vostrel::api {

struct Deps;
class Guards;

// streams: the caps on open event streams. every_group: build all of them
// whatever is present, for listing the route table only (nothing is served
// from such groups).
std::vector<std::unique_ptr<RouteGroup>> BuildGroups(const Deps& d, const Guards& g, const StreamLimits& streams,
                                                     const logging::Logger& log, bool every_group = false);

}  // namespace vostrel::api
