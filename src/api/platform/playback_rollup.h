#pragma once
// Keeps the playback roll-ups of the operator reports current: every
// kRollupEvery it moves the queued events (kRollupBatch per transaction,
// under the "playback rollup" lock, so several API processes take turns)
// and, once a minute, drops what no report window reaches. A report
// therefore counts an event at most kRollupEvery plus the time to move the
// queue ahead of it after the event was recorded.
#include <chrono>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

class PlaybackRollup {
 public:
  static constexpr std::chrono::seconds kRollupEvery{2};
  static constexpr int32_t kRollupBatch = 20000;
  PlaybackRollup(store::Store& store, logging::Logger log) : store_(store), log_(std::move(log)) {}
  // Moves every queued event; how many.
  Result<int64_t> Once(const Context& ctx) const;
  Status Prune(const Context& ctx) const;
  // Until ctx ends.
  void Run(const Context& ctx) const;

 private:
  store::Store& store_;
  logging::Logger log_;
};

}  // namespace vostrel::api::platform
