#pragma once
// What a direct-mode edge built without a database or without storage (a
// test of other concerns) is given in their place when it is built, so that
// no request checks for either: a database of no rows and a storage of no
// objects, answering as the edge answered without them.
#include <memory>

#include "edge/types.h"
#include "storage/backend.h"

namespace vostrel::edge {

// Every lookup finds nothing: no key, subtitle, node or download state, no
// IP-unbound playback, egress never spent, and no subtitle or audio groups.
std::shared_ptr<Resolver> NoDatabase();
// Every read is "storage: object not found" on this machine (it waits on
// nothing); writes fail.
storage::BackendPtr NoStorage();

}  // namespace vostrel::edge
