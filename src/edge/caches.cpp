/*
 * Two in-memory caches, each under a mutex of its own. The first pairs a list in order of use with
 * an index of iterators into it, so a hit, a refresh and an eviction from the tail touch single
 * entries. The second is a flat map with a running byte total that must match its slots. Neither
 * has a timer: stale entries go only when a later call comes across them. The first reads its own
 * clock, while callers of the second pass the time in.
 */
#include "edge/caches.h"

#include <algorithm>

namespace vostrel::edge {

UnboundCache::UnboundCache(size_t max, std::chrono::nanoseconds ttl, Clock now)
    : max_(max), ttl_(ttl), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

std::optional<UnboundInfo> UnboundCache::get(const std::string& asset) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(asset);
  if (it == idx_.end()) return std::nullopt;
  // An entry still answers at the exact instant it expires; the playlist cache below already
  // misses at that instant.
  if (now_() > it->second->expires) {
    ll_.erase(it->second);
    idx_.erase(it);
    return std::nullopt;
  }
  // Splicing moves the node without copying it, so the iterator held in the index stays valid.
  ll_.splice(ll_.begin(), ll_, it->second);
  return it->second->info;
}

void UnboundCache::put(const std::string& asset, UnboundInfo info) {
  std::lock_guard lk(mu_);
  auto exp = now_() + ttl_;
  auto it = idx_.find(asset);
  if (it != idx_.end()) {
    it->second->info = std::move(info);
    it->second->expires = exp;
    ll_.splice(ll_.begin(), ll_, it->second);
    return;
  }
  ll_.push_front(Entry{asset, std::move(info), exp});
  idx_[asset] = ll_.begin();
  // The index entry goes first, because its key is read from the node about to be popped.
  while (ll_.size() > max_) {
    idx_.erase(ll_.back().asset);
    ll_.pop_back();
  }
}

size_t UnboundCache::size() {
  std::lock_guard lk(mu_);
  return ll_.size();
}

// ---- playlist cache ----

PlaylistCache::PlaylistCache(std::chrono::nanoseconds ttl, size_t max_bytes, size_t max_entries)
    : ttl_(ttl), max_bytes_(max_bytes), max_entries_(max_entries) {}

std::shared_ptr<const PlaylistCache::Entry> PlaylistCache::get(const std::string& key,
                                                               std::chrono::steady_clock::time_point now) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  // A stale slot is only passed over here; its bytes stay counted until a put removes it.
  if (it == m_.end() || now >= it->second.expires) return nullptr;
  return it->second.entry;
}

void PlaylistCache::put(const std::string& key, std::shared_ptr<const Entry> e,
                        std::chrono::steady_clock::time_point now) {
  if (!enabled() || !e) return;
  size_t n = key.size() + e->stamped.Bytes() + e->plain.Bytes();
  // An entry larger than the whole budget is turned away before it can empty the cache for
  // nothing.
  if (n > max_bytes_) return;
  std::lock_guard lk(mu_);
  // The old slot leaves before the limits are checked, so a replacement is not counted twice: with
  // a limit of 100, 90 held and 40 of them this key's, a new 45 fits as 50 + 45 = 95.
  if (auto it = m_.find(key); it != m_.end()) {
    bytes_ -= it->second.bytes;
    m_.erase(it);
  }
  if (m_.size() >= max_entries_ || bytes_ + n > max_bytes_) {
    std::erase_if(m_, [&](auto& kv) {
      if (now < kv.second.expires) return false;
      bytes_ -= kv.second.bytes;
      return true;
    });
    if (m_.size() >= max_entries_ || bytes_ + n > max_bytes_) {
      m_.clear();
      bytes_ = 0;
    }
  }
  m_.emplace(key, Slot{std::move(e), n, now + ttl_});
  bytes_ += n;
}

size_t PlaylistCache::bytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

}  // namespace vostrel::edge
