#pragma once
// The expiry reaper: removes store files whose expiry has passed, every
// object under the file's asset prefix and then its rows, and leaves one
// platform audit row ("store.expire") per file removed. A file whose expiry
// is pushed forward while the reaper works on it stays: the reaper holds the
// file's row while it deletes and deletes only what is still expired.
// Failures are logged and the file is tried again on the next pass.
#include <chrono>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "logging/logging.h"
#include "storage/backend.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::filestore {

class Reaper {
 public:
  // The backend holding a file's objects; null (no error) when there is none.
  using BackendFor = std::function<Result<storage::BackendPtr>(const Context&, const Uuid& tenant, const Uuid& asset)>;
  Reaper(const store::Store& store, BackendFor backend_for, logging::Logger log)
      : store_(store), backend_for_(std::move(backend_for)), log_(std::move(log)) {}

  // Passes every period until ctx ends; the first pass one period after start.
  void Run(const Context& ctx, std::chrono::milliseconds period = std::chrono::minutes(10));
  // One pass over every tenant's expired files; the number removed.
  int Pass(const Context& ctx);
  // Removes one file; whether it was removed.
  bool ReapOne(const Context& ctx, const Uuid& asset, const Uuid& tenant);

 private:
  const store::Store& store_;
  BackendFor backend_for_;
  logging::Logger log_;
};

// The backend of a file: its storage node's when the asset names one, else
// the primary (which may be null).
Reaper::BackendFor AssetBackend(const store::Store& store,
                                std::function<Result<storage::BackendPtr>(const Context&, const Uuid& node)> for_node,
                                storage::BackendPtr primary);

}  // namespace vostrel::filestore
