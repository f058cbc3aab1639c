#pragma once
// In-memory token buckets, the touch debounce and the slot gate of the API
// server (the short-lived credential caches are ReadThroughCache, in
// read_through_cache.h). Each structure has one mutex over its map. Maps are pruned as they grow, so a stream of new
// keys (client addresses) cannot grow memory without bound.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/expiring.h"
#include "base/uuid.h"

namespace vostrel::api {

using SteadyTime = std::chrono::steady_clock::time_point;

template <class Key>
class TokenBuckets {
 public:
  TokenBuckets(double rate, double burst, size_t max_keys = 100000) : rate_(rate), burst_(burst), max_keys_(max_keys) {}

  // With was_full: whether the bucket had its whole burst (nothing taken
  // lately) before this call.
  bool allow(const Key& key, SteadyTime now, bool* was_full = nullptr) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) {
      if (m_.size() >= max_keys_) prune(now);
      m_.emplace(key, Bucket{burst_ - 1, now});
      if (was_full) *was_full = true;
      return true;
    }
    auto& b = it->second;
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    if (elapsed > 0) {
      b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
      b.last = now;
    }
    if (was_full) *was_full = b.tokens >= burst_;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }
  // Gives back a token taken by allow: for limits that count failures only
  // (taken before the attempt, given back when it succeeds).
  void refund(const Key& key) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it != m_.end()) it->second.tokens = std::min(burst_, it->second.tokens + 1);
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  struct Bucket {
    double tokens;
    SteadyTime last;
  };
  // A bucket that has refilled completely behaves like a new key: drop it.
  void prune(SteadyTime now) {
    double full = rate_ > 0 ? burst_ / rate_ : 0;
    for (auto it = m_.begin(); it != m_.end();) {
      if (std::chrono::duration<double>(now - it->second.last).count() >= full) it = m_.erase(it);
      else ++it;
    }
    // Still full of active keys: keep the newest half.
    if (m_.size() >= max_keys_) {
      std::vector<std::pair<SteadyTime, Key>> by_age;
      by_age.reserve(m_.size());
      for (auto& [k, b] : m_) by_age.emplace_back(b.last, k);
      std::nth_element(by_age.begin(), by_age.begin() + by_age.size() / 2, by_age.end(),
                       [](auto& a, auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < by_age.size() / 2; ++i) m_.erase(by_age[i].second);
    }
  }
  double rate_, burst_;
  size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Bucket> m_;
};

using RateLimiter = TokenBuckets<Uuid>;
using IPRateLimiter = TokenBuckets<std::string>;

// Lets a key through at most once per window.
template <class Key>
class Debounce {
 public:
  explicit Debounce(std::chrono::nanoseconds window, size_t max_keys = 100000) : window_(window), max_keys_(max_keys) {}
  bool allow(const Key& key, SteadyTime now) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it != m_.end() && now - it->second < window_) return false;
    if (it == m_.end() && m_.size() >= max_keys_) {
      // Entries older than the window no longer hold anything back.
      std::erase_if(m_, [&](auto& kv) { return now - kv.second >= window_; });
      // Still full: forget the older half (at worst a key passes early once).
      if (m_.size() >= max_keys_) {
        std::vector<std::pair<SteadyTime, Key>> by_age;
        by_age.reserve(m_.size());
        for (auto& [k, t] : m_) by_age.emplace_back(t, k);
        std::nth_element(by_age.begin(), by_age.begin() + by_age.size() / 2, by_age.end(),
                         [](auto& a, auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < by_age.size() / 2; ++i) m_.erase(by_age[i].second);
      }
    }
    m_[key] = now;
    return true;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  std::chrono::nanoseconds window_;
  size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<Key, SteadyTime> m_;
};

using DebounceGate = Debounce<Uuid>;
using ViewDedupe = Debounce<std::string>;

// At most n holders at once; a caller waits a bounded time for a free slot
// and is refused after it, so work like hashing never piles up unbounded.
class SlotGate {
 public:
  explicit SlotGate(int n) : free_(n) {}
  class Hold {
   public:
    explicit Hold(SlotGate* g) : g_(g) {}
    Hold(Hold&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Hold(const Hold&) = delete;
    ~Hold() {
      if (g_) g_->release();
    }
    explicit operator bool() const { return g_ != nullptr; }

   private:
    SlotGate* g_;
  };
  Hold acquire_for(std::chrono::nanoseconds wait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return free_ > 0; })) return Hold(nullptr);
    --free_;
    return Hold(this);
  }

 private:
  void release() {
    std::lock_guard lk(mu_);
    ++free_;
    cv_.notify_one();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Long-lived answers (event streams) each hold a handler thread for as long as
// their viewer stays. They are capped per user and per tenant, and all of them
// together never take the last `reserve` of the `handler_threads`, which stay
// for short requests (health checks, sign-in).
struct StreamLimits {
  int handler_threads = 1024;  // the HTTP server's handler pool
  int reserve = 256;
  int per_user = 4;
  int per_tenant = 32;
};

// Counts the open streams; a Ticket holds one place until it is destroyed.
class StreamGate {
 public:
  enum class Refusal { kNone, kUser, kTenant, kServer };

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : gate_(o.gate_), user_(o.user_), tenant_(o.tenant_) { o.gate_ = nullptr; }
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        gate_ = o.gate_;
        user_ = o.user_;
        tenant_ = o.tenant_;
        o.gate_ = nullptr;
      }
      return *this;
    }
    ~Ticket() { release(); }

   private:
    friend class StreamGate;
    Ticket(StreamGate* g, Uuid u, Uuid t) : gate_(g), user_(u), tenant_(t) {}
    void release() {
      if (gate_) gate_->leave(user_, tenant_);
      gate_ = nullptr;
    }
    StreamGate* gate_ = nullptr;
    Uuid user_, tenant_;
  };

  explicit StreamGate(StreamLimits l) : limits_(l) {}

  // A ticket, or why the stream may not open (the ticket is empty then).
  std::pair<Ticket, Refusal> Enter(const Uuid& user, const Uuid& tenant) {
    std::lock_guard lk(mu_);
    if (total_ >= std::max(0, limits_.handler_threads - limits_.reserve)) return {Ticket(), Refusal::kServer};
    if (count(tenants_, tenant) >= limits_.per_tenant) return {Ticket(), Refusal::kTenant};
    if (count(users_, user) >= limits_.per_user) return {Ticket(), Refusal::kUser};
    ++total_;
    ++tenants_[tenant];
    ++users_[user];
    return {Ticket(this, user, tenant), Refusal::kNone};
  }
  int open() const {
    std::lock_guard lk(mu_);
    return total_;
  }

 private:
  static int count(const std::unordered_map<Uuid, int>& m, const Uuid& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }
  void leave(const Uuid& user, const Uuid& tenant) {
    std::lock_guard lk(mu_);
    --total_;
    if (--tenants_[tenant] <= 0) tenants_.erase(tenant);
    if (--users_[user] <= 0) users_.erase(user);
  }
  StreamLimits limits_;
  mutable std::mutex mu_;  // guards the counts below
  int total_ = 0;
  std::unordered_map<Uuid, int> tenants_, users_;
};

}  // namespace vostrel::api
