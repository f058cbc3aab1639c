#pragma once
// Direct mode's file-store source: the access decision on the installation's
// database (the gate checks tokens with the playback public key), the object
// from the routed storage, and genuine downloads counted in the database.
#include <functional>
#include <memory>

#include "edge/store.h"
#include "filestore/access.h"
#include "filestore/gate.h"
#include "logging/logging.h"
#include "plans/plans.h"
#include "store/store.h"

namespace vostrel::edge {

class DBStoreSource : public StoreSource {
 public:
  using RecordEgress = std::function<void(const Uuid& tenant, const std::string& ref, int64_t bytes)>;
  // public_key: unpadded base64url of the 32-byte playback public key.
  DBStoreSource(const store::Store& st, const std::string& public_key, storage::BackendPtr backend,
                RecordEgress record_egress, logging::Logger log);
  Result<StoreResolved> Resolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                const std::string& ip) override;
  Result<storage::BackendPtr> Storage(const Context& ctx, const StoreResolved& r) override;
  void Report(const Context& ctx, const StoreEgress& e) override;

 private:
  const store::Store& st_;
  filestore::Gate gate_;
  plans::Service plans_;
  filestore::StoreAccessEnv env_;
  storage::BackendPtr backend_;
  RecordEgress record_egress_;
  logging::Logger log_;
};

}  // namespace vostrel::edge
