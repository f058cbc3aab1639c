#pragma once
// Storage-node health: the poller that keeps each node's health and disk
// figures current in its row, and the probes it asks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace vostrel::storage {

struct PollNode {
  Uuid id;
  std::string kind;
  std::string url;
  std::string client_cert, client_key, ca_cert;  // PEM texts
  // The record of this host's own storage: its health is the primary
  // backend's, never asked over the node protocol.
  bool parent = false;
};

struct NodeHealth {
  bool healthy = false;
  int64_t disk_total = 0, disk_used = 0, disk_free = 0;
};

using HealthLister = std::function<Result<std::vector<PollNode>>(const Context&)>;
using HealthProbe = std::function<NodeHealth(const Context&, const PollNode&)>;
using HealthUpdater = std::function<Status(const Context&, const Uuid&, const NodeHealth&)>;

struct HealthPoller {
  HealthLister list;
  HealthProbe probe;
  HealthUpdater update;

  // One pass, node after node; the number of nodes listed (0 when listing fails).
  int PollOnce(const Context& ctx) const;
  // A pass at once, then one per interval until ctx ends; a late pass is
  // followed at once by the next, missed ticks are not queued.
  void Run(const Context& ctx, std::chrono::nanoseconds interval) const;
};

// Asks an agent node for GET <url>/healthz over mutual TLS within timeout.
// Other kinds, and nodes without a URL, count as healthy with zero figures.
HealthProbe HTTPProbe(std::chrono::nanoseconds timeout);

struct BackendConfig;
// For a node list that includes the parent: the parent is reported from the
// primary backend (a local root's disk figures; an agent primary's own
// health answer within timeout; S3 healthy with zero figures), every other
// node by `remote`.
HealthProbe ParentAwareProbe(HealthProbe remote, const BackendConfig& primary, std::chrono::nanoseconds timeout);

}  // namespace vostrel::storage
