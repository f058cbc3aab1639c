#pragma once
// Transcode jobs of a tenant, and the loop that keeps queued jobs runnable.
#include "base/context.h"
#include "base/time.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::queue {
class Queue;
}

namespace vostrel::api {

// Lost stream entries: a job still "queued" since before now - 2 min whose
// entry is gone (a Redis restarted without its data) gets a new one; the
// number re-enqueued. Idempotent: the next pass finds the entries.
class JobRequeue {
 public:
  JobRequeue(store::Store& store, queue::Queue& queue, logging::Logger log)
      : store_(store), queue_(queue), log_(std::move(log)) {}
  int Once(const Context& ctx, Time now) const;
  // A pass every 60 s (the first after 60 s) until ctx ends.
  void Run(const Context& ctx) const;

 private:
  store::Store& store_;
  queue::Queue& queue_;
  logging::Logger log_;
};

}  // namespace vostrel::api
