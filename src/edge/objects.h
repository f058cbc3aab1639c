#pragma once
// Objects a broker-mode edge reads through the API's scoped storage, kept
// briefly so that the viewers of one segment cost the API one read of it,
// and adding an edge adds serving capacity instead of reads. Entries are
// whole small objects, bounded in bytes, each kept `ttl` from its read (a
// replaced object shows within it); the playback gates run before any read,
// so a kept object is never served where the asset may not play.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "storage/backend.h"

namespace vostrel::edge {

class ObjectCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ObjectCache(std::chrono::nanoseconds ttl, size_t max_bytes, size_t max_object, Clock now = nullptr);
  bool enabled() const { return ttl_.count() > 0 && max_bytes_ > 0 && max_object_ > 0; }
  size_t MaxObject() const { return max_object_; }
  std::shared_ptr<const std::string> get(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const std::string> bytes);
  void drop(const std::string& key);
  size_t bytes();

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> bytes;
    std::chrono::steady_clock::time_point expires;
  };
  void EraseLocked(std::list<Entry>::iterator it);

  std::chrono::nanoseconds ttl_;
  size_t max_bytes_, max_object_;
  Clock now_;
  std::mutex mu_;  // guards lru_, idx_, bytes_
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> idx_;
  size_t bytes_ = 0;
};

// inner with its whole-object and range reads served from cache when kept,
// and whole reads of objects up to the cache's bound kept. scope names the
// storage inner reads (objects of two storages never mix); writes, lists and
// stats go to inner.
storage::BackendPtr CachedReads(storage::BackendPtr inner, std::shared_ptr<ObjectCache> cache, std::string scope);

}  // namespace vostrel::edge
