#pragma once
// Which storage node a new asset, file or live stream goes to: the nodes as
// placement sees them, the choice among them, and the Assigner that reads
// both from the database. The figures come from the node rows, which the
// health poller (storage/health.h) keeps current.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/uuid.h"
#include "store/queries.h"

namespace vostrel::placement {

// One storage node as placement sees it.
struct Candidate {
  Uuid id;
  bool healthy = false;
  bool accept_writes = false;
  uint64_t disk_free = 0;
  std::string role;  // "combo", "stream", "store" or empty
};

// The round-robin position, shared by every caller of one program.
struct RoundRobin {
  std::atomic<uint64_t> rr{0};
};

// Among the healthy nodes that accept writes: the pin when it is one of them,
// else by strategy ("round_robin", "first_available", anything else least-full).
std::optional<Uuid> ChooseNode(const std::vector<Candidate>& nodes, std::string_view strategy,
                               std::optional<Uuid> pinned, RoundRobin* state);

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
  RoundRobin state_;
  ParentWritesHook parent_writes_;
};

// Whether remote workers and edges can be granted scoped access to the node:
// it has a public URL and a read-token key.
bool TakesScopedGrants(const store::StorageNode& n);

}  // namespace vostrel::placement
