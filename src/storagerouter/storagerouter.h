#pragma once
// Finds the storage node that holds a key's asset or live stream and keeps,
// per program, each node's backend and each id's answer for a while.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/time.h"
#include "base/uuid.h"
#include "storage/router.h"
#include "store/store.h"

namespace vostrel::storagerouter {

// The label of the node that stands for the API host's own storage.
inline constexpr std::string_view kParentLabel = "__parent__";

// The parent node stands for the primary backend: its objects are never
// reached over the node protocol (the API serves no /obj/ API), and it is
// neither probed nor placed like a remote node. Exact label, case included.
inline bool IsParent(const store::StorageNode& n) { return n.label == kParentLabel; }

// The node row of the key's asset (or live stream), read under the tenant of
// the key; nothing on any error.
std::optional<store::StorageNode> NodeForKey(const Context& ctx, const store::Store& st, std::string_view key);
// Loads the node and builds its backend: S3 (always over TLS) for kind "s3",
// else the agent client. Errors come back unwrapped.
Result<storage::BackendPtr> BackendForNode(const Context& ctx, const store::Store& st, const Uuid& id);

class Router {
 public:
  using Clock = std::function<Time()>;
  Router(
      const store::Store* st, storage::BackendPtr fallback, std::chrono::nanoseconds ttl = std::chrono::seconds(30),
      Clock now = [] { return Now(); });

  // The key's backend, or null for the fallback; never an error.
  Result<storage::BackendPtr> resolve(const Context& ctx, std::string_view key);
  // resolve's answer when it needs no query (kept, and for at least another
  // second, so that the resolve that follows does not ask either); else nothing.
  std::optional<storage::BackendPtr> known(std::string_view key);
  // The node's backend, built once per node.
  Result<storage::BackendPtr> NodeBackend(const Context& ctx, const Uuid& id);
  // The backend that holds a node's objects: the primary backend for the
  // parent node, else the node's own (as NodeBackend). Use this wherever
  // a node named by a record may be the parent (copies between nodes).
  Result<storage::BackendPtr> BackendOrPrimary(const Context& ctx, const Uuid& id);
  const storage::BackendPtr& primary() const { return fallback_; }
  // Drops the cached node of an asset (or live stream), so that its next key
  // is routed from the database: called when the asset is repointed.
  void Forget(const Uuid& id);
  // Reaches a node through the given backend instead of building one from
  // its record (nodes reached another way, as in tests).
  void UseBackend(const Uuid& node, storage::BackendPtr be);
  storage::Resolver AsResolver();

 private:
  struct CachedNode {
    storage::BackendPtr be;  // null: the fallback
    Time at{};
  };
  const store::Store* st_;
  storage::BackendPtr fallback_;
  std::mutex mu_;  // guards both maps; never held across a query or a build
  std::unordered_map<Uuid, storage::BackendPtr> node_be_;
  std::unordered_map<Uuid, CachedNode> key_node_;
  std::chrono::nanoseconds ttl_;
  Clock now_fn_;
};

// The program's storage: a router over the primary backend (30 s, system
// clock) and the routing backend that uses it everywhere.
struct Routed {
  std::shared_ptr<Router> router;
  storage::BackendPtr backend;
};
Routed New(const store::Store* st, storage::BackendPtr primary);

}  // namespace vostrel::storagerouter
