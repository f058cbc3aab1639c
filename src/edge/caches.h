#pragma once
// The edge's short-lived answers: IP-unbound lookups and rewritten playlists.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "edge/rewrite.h"
#include "edge/types.h"

namespace vostrel::edge {

// The IP-unbound answers of recent assets: LRU, one lock.
class UnboundCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  UnboundCache(size_t max, std::chrono::nanoseconds ttl, Clock now = nullptr);
  std::optional<UnboundInfo> get(const std::string& asset);
  void put(const std::string& asset, UnboundInfo info);
  size_t size();

 private:
  struct Entry {
    std::string asset;
    UnboundInfo info;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  size_t max_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::list<Entry> ll_;
  std::unordered_map<std::string, std::list<Entry>::iterator> idx_;
};

// Rewritten media playlists by storage key, so that a player's refetches
// cost a lookup and a splice rather than a storage read and a rewrite. An
// entry is read again from storage once older than the ttl (a replaced or
// removed playlist shows within it); the whole is bounded in bytes and in
// entries, and a full cache first drops what expired, then everything.
class PlaylistCache {
 public:
  struct Entry {
    TokenSplice stamped;  // the token on the segment and map URIs too
    TokenSplice plain;    // the token on the key URL only
  };
  PlaylistCache(std::chrono::nanoseconds ttl, size_t max_bytes, size_t max_entries);
  bool enabled() const { return ttl_.count() > 0; }
  std::shared_ptr<const Entry> get(const std::string& key, std::chrono::steady_clock::time_point now) const;
  void put(const std::string& key, std::shared_ptr<const Entry> e, std::chrono::steady_clock::time_point now);
  size_t bytes() const;

 private:
  struct Slot {
    std::shared_ptr<const Entry> entry;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::nanoseconds ttl_;
  size_t max_bytes_, max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Slot> m_;
  size_t bytes_ = 0;
};

}  // namespace vostrel::edge
