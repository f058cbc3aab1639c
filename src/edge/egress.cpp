/*
 * Served bytes are summed under mu_ and passed to write_ outside it, so a slow write does not hold
 * up Add. The loop thread flushes after each wait; Close ends it, joins it and flushes what is
 * left. flush_mu_ is taken before mu_.
 */
#include "edge/egress.h"

#include <vector>

namespace vostrel::edge {

EgressBatcher::EgressBatcher(Write write, std::chrono::milliseconds period)
    : write_(std::move(write)), period_(period) {
  thread_ = std::thread([this] { Loop(); });
}

EgressBatcher::~EgressBatcher() { Close(); }

void EgressBatcher::Add(const Uuid& tenant, const std::string& asset, int64_t bytes) {
  if (bytes <= 0) return;
  bool now;
  {
    struct Probe {
      const Uuid& tenant;
      std::string_view asset;
    };
    std::lock_guard lk(mu_);
    if (auto it = sums_.find(Probe{tenant, asset}); it != sums_.end()) it->second += bytes;
    else sums_.emplace(Key{tenant, asset}, bytes);
    // Read under the lock that added the bytes: if false, Close's last Flush still finds them; if
    // true, this call flushes.
    now = closed_;
  }
  if (now) Flush();
}

void EgressBatcher::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Flush();
}

void EgressBatcher::Loop() {
  std::unique_lock lk(mu_);
  while (!closed_) {
    cv_.wait_for(lk, period_, [&] { return closed_; });
    lk.unlock();
    Flush();
    lk.lock();
  }
}

void EgressBatcher::Flush() {
  std::lock_guard f(flush_mu_);
  Sums taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(sums_);
  }
  for (const auto& [k, bytes] : taken) write_(k.tenant, k.asset, bytes);
}

}  // namespace vostrel::edge
