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
    std::lock_guard lk(mu_);
    sums_[{tenant.String(), asset}] += bytes;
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
  std::map<std::pair<std::string, std::string>, int64_t> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(sums_);
  }
  for (const auto& [k, bytes] : taken) {
    auto tenant = Uuid::Parse(k.first);
    if (tenant) write_(*tenant, k.second, bytes);
  }
}

}  // namespace vostrel::edge
