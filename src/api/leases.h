#pragma once
// The worker broker's leases: one per job a remote worker claimed, tying the
// job to that worker node and its stream entry, with the time the worker
// was last heard of. One mutex over the map; no I/O under it. The server
// writes each change through to the database as well (see broker.cpp).
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::api {

struct BrokerLease {
  Uuid jobID;
  std::string entryID;
  Uuid nodeID;
  Uuid tenantID;
  Uuid assetID;
  // The content key and IV handed out at claim; stored for the asset only
  // when the job is finalised.
  std::string keyHex;
  std::string ivHex;
  Time created{};  // the claim, moved forward by each accepted progress report
};

class LeaseStore {
 public:
  // Replaces an earlier lease of the same job.
  void put(BrokerLease l) {
    std::lock_guard lk(mu_);
    m_[l.jobID] = std::move(l);
  }
  // Removes and returns the job's lease when the node holds it.
  std::optional<BrokerLease> take(const Uuid& job, const Uuid& node) {
    std::lock_guard lk(mu_);
    auto it = m_.find(job);
    if (it == m_.end() || it->second.nodeID != node) return std::nullopt;
    BrokerLease l = std::move(it->second);
    m_.erase(it);
    return l;
  }
  std::optional<BrokerLease> peek(const Uuid& job, const Uuid& node) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(job);
    if (it == m_.end() || it->second.nodeID != node) return std::nullopt;
    return it->second;
  }
  // True when the node holds the lease (its activity time is then now).
  bool touch(Time now, const Uuid& job, const Uuid& node) {
    std::lock_guard lk(mu_);
    auto it = m_.find(job);
    if (it == m_.end() || it->second.nodeID != node) return false;
    it->second.created = now;
    return true;
  }
  // Removes and returns every lease idle for strictly longer than the limit.
  std::vector<BrokerLease> reapStale(std::chrono::microseconds idle, Time now) {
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

}  // namespace vostrel::api
