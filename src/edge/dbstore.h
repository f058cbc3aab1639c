#pragma once
// Direct mode's file-store source: the access decision on the installation's
// database (the gate checks tokens with the playback public key), the object
// from the routed storage, and genuine downloads counted in the database.
// The file's own rows (its gates: expiry, password, download cap) are read
// for every download; what belongs to the tenant or the platform (transfer
// cap and plan, embed settings, abuse ratio) is kept kTenantKeep, about as
// long as the edge's egress takes to reach the database anyway.
// Genuine downloads are counted by a thread of the source's own, right after
// each download, so that the answer ends (and its connection closes) without
// waiting for the write; Close writes what is still queued.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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
  ~DBStoreSource() override;
  DBStoreSource(const DBStoreSource&) = delete;
  DBStoreSource& operator=(const DBStoreSource&) = delete;
  Result<StoreResolved> Resolve(const Context& ctx, const std::string& id, const StoreTokens& t,
                                const std::string& ip) override;
  Result<storage::BackendPtr> Storage(const Context& ctx, const StoreResolved& r) override;
  void Report(const Context& ctx, const StoreEgress& e) override;
  // Writes the queued counts and stops the counting thread; later reports
  // are counted at once. Call before the database pool closes.
  void Close();

 private:
  // At most this many counts wait; beyond, a report counts its download itself.
  static constexpr size_t kMaxQueued = 4096;
  void CountLoop();
  void Count(const StoreEgress& e);

  const store::Store& st_;
  filestore::Gate gate_;
  plans::Service plans_;
  filestore::StoreAccessEnv env_;
  mutable ExpiringMap<Uuid, store::GetEmbedAccessRow> embeds_{kTenantKeep};  // locked inside
  storage::BackendPtr backend_;
  RecordEgress record_egress_;
  logging::Logger log_;

  std::mutex mu_;  // guards queue_ and closed_
  std::condition_variable cv_;
  std::deque<StoreEgress> queue_;
  bool closed_ = false;
  std::thread counter_;  // runs CountLoop until Close
};

}  // namespace vostrel::edge
