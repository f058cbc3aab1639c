#pragma once
// Storage grants for remote nodes (workers, edges, movers): the storage
// node's public URL and a scope token signed with the node's read-token key,
// good for the ops ("r", "rwd", ...) on keys below the prefix.
#include <chrono>
#include <string>

#include "base/error.h"

namespace vostrel::store {
struct StorageNode;
}

namespace vostrel::api {

// The longest a grant lasts: a transcode or a copy must finish within it.
inline constexpr std::chrono::seconds kGrantTTL = std::chrono::hours(2);

struct StorageGrant {
  std::string url, token;
};

// Fails when the node has no public URL or read-token key.
Result<StorageGrant> MintNodeGrant(const store::StorageNode& node, const std::string& prefix, const std::string& ops,
                                   std::chrono::seconds ttl = kGrantTTL);

}  // namespace vostrel::api
