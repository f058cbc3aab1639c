#pragma once
// The worker broker's leases: one per job a remote worker claimed, tying the
// job to that worker node and its stream entry, with the time the worker
// was last heard of. One mutex over the map; no I/O under it. BrokerLeases
// writes each change through to the database as well.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::queue {
class Queue;
}
namespace vostrel::events {
class Emitter;
}
namespace vostrel::progress {
class Publisher;
}

namespace vostrel::api {

struct BrokerLease {
  Uuid job_id;
  std::string entry_id;
  Uuid node_id;
  Uuid tenant_id;
  Uuid asset_id;
  // The content key and IV handed out at claim; stored for the asset only
  // when the job is finalised.
  std::string key_hex;
  std::string iv_hex;
  Time created{};  // the claim, moved forward by each accepted progress report
};

class LeaseStore {
 public:
  // Replaces an earlier lease of the same job.
  void put(BrokerLease l) {
    std::lock_guard lk(mu_);
    m_[l.job_id] = std::move(l);
  }
  // Removes and returns the job's lease when the node holds it.
  std::optional<BrokerLease> take(const Uuid& job, const Uuid& node) {
    std::lock_guard lk(mu_);
    auto it = m_.find(job);
    if (it == m_.end() || it->second.node_id != node) return std::nullopt;
    BrokerLease l = std::move(it->second);
    m_.erase(it);
    return l;
  }
  std::optional<BrokerLease> peek(const Uuid& job, const Uuid& node) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(job);
    if (it == m_.end() || it->second.node_id != node) return std::nullopt;
    return it->second;
  }
  // True when the node holds the lease (its activity time is then now).
  bool touch(Time now, const Uuid& job, const Uuid& node) {
    std::lock_guard lk(mu_);
    auto it = m_.find(job);
    if (it == m_.end() || it->second.node_id != node) return false;
    it->second.created = now;
    return true;
  }
  // Removes and returns every lease idle for strictly longer than the limit.
  std::vector<BrokerLease> ReapStale(std::chrono::microseconds idle, Time now) {
    std::lock_guard lk(mu_);
    std::vector<BrokerLease> out;
    for (auto it = m_.begin(); it != m_.end();) {
      if (now - it->second.created > idle) {
        out.push_back(std::move(it->second));
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<Uuid, BrokerLease> m_;
};

// The worker broker's leases as the program keeps them: in memory and in
// broker_leases, so an API restarted while a job runs still takes the
// claiming node's reports. The program owns it, loads it before serving and
// runs its reaper beside the server; the broker's routes share it.
class BrokerLeases {
 public:
  // queue, events, progress: absent, nothing acknowledged, emitted or published.
  BrokerLeases(store::Store& store, queue::Queue* queue, events::Emitter* events, progress::Publisher* progress,
               logging::Logger log);

  // Brings the leases kept in the database back into memory (at start).
  Status Load(const Context& ctx);
  // Fails the jobs whose lease saw no activity for over 15 minutes at `now`.
  void ReapOnce(const Context& ctx, Time now);
  // A pass every 60 s (the first after 60 s) until ctx ends.
  void RunReaper(const Context& ctx);

  // A claim's lease, in memory and (logged when that fails) in the table.
  void Put(const Context& ctx, const BrokerLease& l);
  // The lease's activity time moves to now; false when the node holds none.
  bool Touch(const Context& ctx, Time now, const Uuid& job, const Uuid& node);
  // The job's outcome is recorded: the lease leaves the table.
  void Drop(const Context& ctx, const Uuid& job, const Uuid& node);
  // The job failed on its worker (or with it): status, entry, the node's
  // count, the event and the progress channel. Failures are logged. A job
  // no longer under way keeps its state; only lease and entry are settled.
  void SettleFailed(const Context& ctx, const BrokerLease& l, const std::string& reason);
  // The job ended elsewhere (canceled, taken down) or failed: the lease
  // leaves the table and the entry is acknowledged. REQUIRES: the lease
  // was taken out of held().
  void SettleEnded(const Context& ctx, const BrokerLease& l);
  // Emits the tenant event "job.<what>" of the job (no-op without an emitter).
  void Emit(const Context& ctx, const char* type, const Uuid& tenant, const Uuid& job, const Uuid& asset) const;

  // The in-memory map (take, peek, put back after a refused report).
  LeaseStore& held() { return held_; }

 private:
  store::Store& store_;
  queue::Queue* queue_;
  events::Emitter* events_;
  progress::Publisher* progress_;
  logging::Logger log_;
  LeaseStore held_;
};

}  // namespace vostrel::api
