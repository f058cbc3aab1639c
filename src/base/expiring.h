#pragma once
// A map of short-lived values (caches of the database): one mutex over it,
// every call from any thread; the caller passes the time, so tests pass theirs.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace vostrel {

// Values forgotten `ttl` after they were put. A full map first drops what has
// expired, then everything (the values are only caches of the database).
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
    if (m_.size() >= max_keys_ && !m_.contains(key)) {
      std::erase_if(m_, [&](auto& kv) { return now >= kv.second.expires; });
      if (m_.size() >= max_keys_) m_.clear();
    }
    m_.insert_or_assign(key, Entry{std::move(v), now + ttl_});
  }
  // Puts the value only when the key holds none, or an expired one; false
  // when it held a live one (a check and a put under one lock).
  bool insert(const Key& key, Value v, std::chrono::steady_clock::time_point now) {
    std::lock_guard lk(mu_);
    if (auto it = m_.find(key); it != m_.end() && now < it->second.expires) return false;
    if (m_.size() >= max_keys_ && !m_.contains(key)) {
      std::erase_if(m_, [&](auto& kv) { return now >= kv.second.expires; });
      if (m_.size() >= max_keys_) m_.clear();
    }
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
  std::chrono::nanoseconds ttl_;
  size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Entry> m_;
};

}  // namespace vostrel
