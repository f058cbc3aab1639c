#pragma once
// Direct mode's file-store source: the access decision on the installation's
// database (the gate checks tokens with the playback public key), the object
// from the routed storage, and genuine downloads counted in the database.
// The file's own rows (its gates: expiry, password, download cap) are read
// for every download; what belongs to the tenant or the platform (transfer
// cap and plan, embed settings, abuse ratio) is kept kTenantKeep, about as
// long as the edge's egress takes to reach the database anyway.
#include <chrono>
#include <functional>
#include <memory>

#include "base/expiring.h"
#include "edge/store.h"
#include "filestore/access.h"
#include "filestore/gate.h"
#include "logging/logging.h"
#include "plans/plans.h"
#include "store/models/tenants_users.h"
#include "store/store.h"

namespace vostrel::edge {

class DBStoreSource : public StoreSource {
 public:
  static constexpr std::chrono::seconds kTenantKeep{5};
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
  mutable ExpiringMap<Uuid, store::GetEmbedAccessRow> embeds_{kTenantKeep};  // locked inside
  storage::BackendPtr backend_;
  RecordEgress record_egress_;
  logging::Logger log_;
};

}  // namespace vostrel::edge
