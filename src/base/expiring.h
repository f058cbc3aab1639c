#pragma once
// A map of short-lived values (caches of the database): one mutex over it,
// every call from any thread; the caller passes the time, so tests pass theirs.
// ReadThrough puts a fetch and a clock in front of one.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/error.h"

namespace vostrel {

// Values forgotten `ttl` after they were put. A put drops what has expired at
// most once per ttl, so the map holds about the keys put in the last two ttls;
// a full map first drops what has expired, then everything (the values are
// only caches of the database).
template <class Key, class Value>
class ExpiringMap {
 public:
  explicit ExpiringMap(std::chrono::nanoseconds ttl, size_t max_keys = 100000) : ttl_(ttl), max_keys_(max_keys) {}
  std::optional<Value> get(const Key& key, std::chrono::steady_clock::time_point now) const {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    if (it == m_.end() || now >= it->second.expires) return std::nullopt;
    return it->second.value;
  }
  void put(const Key& key, Value v, std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    MakeRoom(key, now);
    m_.insert_or_assign(key, Entry{std::move(v), now + ttl_});
  }
  // Puts the value only when the key holds none, or an expired one; false
  // when it held a live one (a check and a put under one lock).
  bool insert(const Key& key, Value v, std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    if (auto it = m_.find(key); it != m_.end() && now < it->second.expires) return false;
    MakeRoom(key, now);
    m_.insert_or_assign(key, Entry{std::move(v), now + ttl_});
    return true;
  }
  void erase(const Key& key) {
    std::lock_guard lk(mu_);
    m_.erase(key);
  }
  void erase_if(const std::function<bool(const Value&)>& pred) {
    std::lock_guard lk(mu_);
    std::erase_if(m_, [&](auto& kv) { return pred(kv.second.value); });
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return m_.size();
  }

 private:
  struct Entry {
    Value value;
    std::chrono::steady_clock::time_point expires;
  };
  // REQUIRES: mu_ held.
  void MakeRoom(const Key& key, std::chrono::steady_clock::time_point now) {
    auto expired = [&](auto& kv) { return now >= kv.second.expires; };
    if (now - pruned_ >= ttl_) {
      pruned_ = now;
      std::erase_if(m_, expired);
    }
    if (m_.size() >= max_keys_ && !m_.contains(key)) {
      std::erase_if(m_, expired);
      if (m_.size() >= max_keys_) m_.clear();
    }
  }
  std::chrono::nanoseconds ttl_;
  size_t max_keys_;
  mutable std::mutex mu_;  // guards m_ and pruned_
  std::unordered_map<Key, Entry> m_;
  std::chrono::steady_clock::time_point pruned_{};
};

// A read-through cache: Get answers the value while it is fresh, else asks
// the fetch and keeps a value it answers for the ttl; a failed fetch is
// returned and not kept, so the next Get asks again. The fetch runs outside
// the lock: two callers that miss together both ask. A cache of one value
// uses std::monostate as its key.
template <class Key, class Value>
class ReadThrough {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ReadThrough(std::chrono::nanoseconds ttl, Clock now = nullptr)
      : map_(ttl), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

  // fetch: () -> Result<Value>.
  template <class Fetch>
  Result<Value> Get(const Key& key, Fetch&& fetch) {
    if (auto v = map_.get(key, now_())) return *std::move(v);
    Result<Value> v = fetch();
    if (v) map_.put(key, *v, now_());
    return v;
  }
  // The value while it is fresh; nothing when Get would ask.
  std::optional<Value> Known(const Key& key) const { return map_.get(key, now_()); }
  void Invalidate(const Key& key) { map_.erase(key); }
  size_t Size() const { return map_.size(); }

 private:
  ExpiringMap<Key, Value> map_;
  Clock now_;
};

}  // namespace vostrel
