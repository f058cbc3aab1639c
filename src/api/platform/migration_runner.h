#pragma once
// The API's runner of storage migrations: it copies an asset's objects to the
// target node, verifies them, repoints the asset and, once nothing can still
// reach the old copy, deletes it. Remote workers copy through the migration
// broker instead; the runner finalises their copies too.
//
// Two threads: the poller (Start; a pass every poll interval: reap stalled
// rows, run queued ones, delete due source copies) and the drain (woken by
// Kick when an operator starts a migration). Stop ends both; their copies
// stop at the next object. Started and stopped by the program, which stops
// it before it closes the pool.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
struct StorageMigration;
}  // namespace vostrel::store
namespace vostrel::storage {
class Backend;
}
namespace vostrel::storagerouter {
class Router;
}

namespace vostrel::api {

class MigrationRunner {
 public:
  struct Options {
    // Between poller passes (the first comes one interval after Start).
    std::chrono::seconds poll_interval{60};
    // How long a source copy outlives its migration: the longest storage
    // grant (2 h scope tokens) plus the longest cached route (the edge
    // broker's 300 s), with a margin.
    std::chrono::seconds source_grace{7200 + 600};
  };
  // router: absent, every migration fails with "backend unavailable".
  MigrationRunner(store::Store* store, storagerouter::Router* router, logging::Logger log, Options o);
  MigrationRunner(store::Store* store, storagerouter::Router* router, logging::Logger log)
      : MigrationRunner(store, router, std::move(log), Options{}) {}
  ~MigrationRunner();  // Stop()
  MigrationRunner(const MigrationRunner&) = delete;
  MigrationRunner& operator=(const MigrationRunner&) = delete;

  // Starts the poller; it ends with ctx or Stop. Once.
  void Start(const Context& ctx);
  // Wakes the drain: queued migrations run now. No-op once stopping.
  void Kick();
  // Ends the poller and the drain and joins them. Idempotent.
  void Stop();

  // How a worked-on migration ended: done, failed (the row says why), or
  // stopped because it was canceled or reaped meanwhile (the row is left so).
  enum class End { kDone, kFailed, kStopped };

  // One poller pass's steps, each until nothing is left or ctx ends.
  void RunPending(const Context& ctx);
  // Deletes the source copies of done migrations whose grace time is over;
  // the number of migrations handled.
  int SweepSources(const Context& ctx);

  // For the migration broker: a worker's copy is verified, then closed here.
  End Finalize(const Context& ctx, const store::StorageMigration& m);
  End FailMigration(const Context& ctx, const std::string& reason, const store::StorageMigration& m);
  // The backend holding a node's objects: this host's primary storage for
  // the parent node, else the node's own client.
  Result<std::shared_ptr<storage::Backend>> BackendOf(const Context& ctx, const Uuid& node);

 private:
  void Poll(const Context& ctx);
  void RunOne(const Context& ctx, const store::StorageMigration& m);
  End CopyVerifyFinalize(const Context& ctx, storage::Backend& src, storage::Backend& dst,
                         const store::StorageMigration& m);
  void AuditSystem(const Context& ctx, const std::string& action, const Uuid& asset) const;

  store::Store* store_;
  storagerouter::Router* router_;
  logging::Logger log_;
  Options opts_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool pending_ = false, stopping_ = false;
  std::thread poller_, drain_;
  Context::CancelFunc cancel_poller_;
  // The drain's context: canceled by Stop.
  Context drain_ctx_ = Context::Background();
  Context::CancelFunc cancel_drain_;
};

}  // namespace vostrel::api
