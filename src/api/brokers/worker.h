#pragma once
// The worker broker: a remote worker (no database, Redis or storage
// credentials) claims a job of the job stream with its node token, transcodes
// it against a scoped storage grant, and reports progress, completion or
// failure; the broker finalises the job. Leases (BrokerLeases, owned by the
// program, which also runs their reaper) tie each job to its worker.
#include "api/group.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
struct WorkerNode;
}  // namespace vostrel::store
namespace vostrel::queue {
class Queue;
}
namespace vostrel::progress {
class Publisher;
}
namespace vostrel::audit {
class Logger;
}
namespace vostrel::storage {
class Backend;
}

namespace vostrel::api {

class BrokerLeases;

class WorkerBrokerGroup final : public RouteGroup {
 public:
  // queue absent: claims are refused (503 "queue unavailable"); progress and
  // audit absent: nothing published or recorded.
  // backend: where the outputs are, measured for the tenant's stored bytes
  // once a job completes; absent: not measured.
  WorkerBrokerGroup(store::Store* store, queue::Queue* queue, BrokerLeases* leases, progress::Publisher* progress,
                    const audit::Logger* audit, logging::Logger log, storage::Backend* backend = nullptr)
      : store_(store),
        queue_(queue),
        leases_(leases),
        progress_(progress),
        audit_(audit),
        log_(std::move(log)),
        backend_(backend) {}
  void Mount(Routes& routes) override;

 private:
  void Claim(http::ResponseWriter& w, http::Request& r);
  void Progress(http::ResponseWriter& w, http::Request& r);
  void Complete(http::ResponseWriter& w, http::Request& r);
  void Fail(http::ResponseWriter& w, http::Request& r);
  // A report on a job that ended while the node ran it: its lease and entry
  // are settled and the node is told to stop (409 jobs::Ended).
  void Ended(http::ResponseWriter& w, http::Request& r, const Uuid& job, const store::WorkerNode& node,
             const char* route);

  store::Store* store_;
  queue::Queue* queue_;
  BrokerLeases* leases_;
  progress::Publisher* progress_;
  const audit::Logger* audit_;
  logging::Logger log_;
  storage::Backend* backend_;
};

}  // namespace vostrel::api
