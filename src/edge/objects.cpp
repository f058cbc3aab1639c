/*
 * Keeps small storage objects in memory for a short time and puts that cache in front of a storage
 * backend. A whole read first asks the cache, then reads the inner backend just far enough to
 * learn whether the object fits: one that does is kept and served from memory, a larger one is
 * streamed on. Range reads use a kept object but never fill the cache. One mutex covers the
 * recency list, its index and the byte count, which change together; the bytes themselves are
 * shared and immutable, so readers use them without the lock.
 */
#include "edge/objects.h"

#include <algorithm>
#include <cstring>

namespace vostrel::edge {

// The object bound is cut to the total bound, so that one object can never be larger than the
// whole cache.
ObjectCache::ObjectCache(std::chrono::nanoseconds ttl, size_t max_bytes, size_t max_object, Clock now)
    : ttl_(ttl),
      max_bytes_(max_bytes),
      max_object_(std::min(max_object, max_bytes)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

// Needs mu_ held. The list node goes last, because the size and the key used before it are read
// from that node.
void ObjectCache::EraseLocked(std::list<Entry>::iterator it) {
  bytes_ -= it->bytes->size();
  idx_.erase(it->key);
  lru_.erase(it);
}

std::shared_ptr<const std::string> ObjectCache::get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = idx_.find(key);
  if (it == idx_.end()) return nullptr;
  // An expired entry is removed only when it is asked for, replaced, dropped or pushed out by
  // size; no timer does it.
  if (now_() >= it->second->expires) {
    EraseLocked(it->second);
    return nullptr;
  }
  // Splicing moves the node without invalidating iterators, so idx_ stays right. A hit renews the
  // place in the order but not the expiry.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->bytes;
}

void ObjectCache::put(const std::string& key, std::shared_ptr<const std::string> bytes) {
  if (!enabled() || !bytes || bytes->size() > max_object_) return;
  std::lock_guard lk(mu_);
  // The old entry goes first, or its size would stay in bytes_ and its node in the list without an
  // index entry.
  if (auto it = idx_.find(key); it != idx_.end()) EraseLocked(it->second);
  bytes_ += bytes->size();
  lru_.push_front(Entry{key, std::move(bytes), now_() + ttl_});
  // Eviction takes the back of the list. The new entry is at the front and fits the total bound by
  // itself, so the loop ends before reaching it.
  idx_[key] = lru_.begin();
  while (bytes_ > max_bytes_) EraseLocked(std::prev(lru_.end()));
}

void ObjectCache::drop(const std::string& key) {
  std::lock_guard lk(mu_);
  if (auto it = idx_.find(key); it != idx_.end()) EraseLocked(it->second);
}

size_t ObjectCache::bytes() {
  std::lock_guard lk(mu_);
  return bytes_;
}

namespace {

// A kept object, or a range of it, read without a copy of the whole.
class KeptReader : public storage::Reader {
 public:
  KeptReader(std::shared_ptr<const std::string> b, size_t from, size_t to)
      : b_(std::move(b)), pos_(from), end_(to), size_(to - from) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end k is 0, which callers take as the end of the data.
    size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, b_->data() + pos_, k);
    pos_ += k;
    return k;
  }
  // The bytes this reader gives: a range's length.
  int64_t Size() const override { return static_cast<int64_t>(size_); }

 private:
  std::shared_ptr<const std::string> b_;
  size_t pos_, end_, size_;
};

// What was read ahead to learn an object's size, then the rest of it.
class PrefixReader : public storage::Reader {
 public:
  PrefixReader(std::string head, storage::ReaderPtr rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // A read that reaches the end of the head returns short; the next one goes on in rest_.
    if (pos_ < head_.size()) {
      size_t k = std::min(n, head_.size() - pos_);
      std::memcpy(buf, head_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }
  Status Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  storage::ReaderPtr rest_;
};

class CachedBackend : public storage::Backend {
 public:
  CachedBackend(storage::BackendPtr inner, std::shared_ptr<ObjectCache> cache, std::string scope)
      : inner_(std::move(inner)), cache_(std::move(cache)), scope_(std::move(scope)) {}

  Result<storage::ReaderPtr> Get(const Context& ctx, std::string_view key) override {
    std::string k = entry(key);
    if (auto b = cache_->get(k)) return std::make_unique<KeptReader>(b, 0, b->size());
    VOSTREL_ASSIGN(auto rd, inner_->Get(ctx, key));
    // Read up to one byte past the bound: an object that fits is kept whole,
    // a larger one goes on from where the read stopped.
    std::string head;
    // The extra byte tells the two cases apart: with a bound of 100, an object of 100 bytes leaves
    // head below 101 and the next read returns 0, while one of 101 fills it and is streamed.
    const size_t limit = cache_->MaxObject() + 1;
    char buf[64 * 1024];
    while (head.size() < limit) {
      auto n = rd->Read(buf, std::min(sizeof buf, limit - head.size()));
      if (!n) {
        (void)rd->Close();  // the read's own error is the one to report
        return Fail(n.error());
      }
      if (*n == 0) {
        (void)rd->Close();  // read to its end: nothing left to report
        auto b = std::make_shared<const std::string>(std::move(head));
        // put may decline the object; this reader holds its own reference and serves it either
        // way.
        cache_->put(k, b);
        return std::make_unique<KeptReader>(b, 0, b->size());
      }
      head.append(buf, *n);
    }
    return std::make_unique<PrefixReader>(std::move(head), std::move(rd));
  }

  Result<storage::ReaderPtr> GetRange(const Context& ctx, std::string_view key, int64_t offset,
                                      int64_t length) override {
    // An offset past the end is left to the inner backend to answer; one exactly at the end gives
    // an empty reader.
    if (auto b = cache_->get(entry(key)); b && offset >= 0 && static_cast<size_t>(offset) <= b->size()) {
      size_t from = static_cast<size_t>(offset);
      // A negative length means up to the end. With 100 bytes, offset 90 and length 20, to is 100
      // and ten bytes are given.
      size_t to = length < 0 ? b->size() : std::min(b->size(), from + static_cast<size_t>(length));
      return std::make_unique<KeptReader>(b, from, to);
    }
    return inner_->GetRange(ctx, key, offset, length);
  }

  // This goes through get, so asking also counts as a use and removes an expired entry.
  bool AnswersLocally(std::string_view key) const override { return cache_->get(entry(key)) != nullptr; }
  Status Delete(const Context& ctx, std::string_view key) override {
    cache_->drop(entry(key));
    return inner_->Delete(ctx, key);
  }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix) override {
    return inner_->List(ctx, prefix);
  }
  Result<std::string> PresignGet(const Context& ctx, std::string_view key, std::chrono::seconds lifetime) override {
    return inner_->PresignGet(ctx, key, lifetime);
  }
  Status Put(const Context& ctx, std::string_view key, storage::Reader& body, int64_t size,
             std::string_view content_type) override {
    cache_->drop(entry(key));
    return inner_->Put(ctx, key, body, size, content_type);
  }
  Result<storage::ObjectInfo> Stat(const Context& ctx, std::string_view key) override { return inner_->Stat(ctx, key); }

 private:
  // The line break keeps scope "a" with key "bc" apart from scope "ab" with key "c".
  std::string entry(std::string_view key) const { return scope_ + '\n' + std::string(key); }

  storage::BackendPtr inner_;
  std::shared_ptr<ObjectCache> cache_;
  std::string scope_;
};

}  // namespace

storage::BackendPtr CachedReads(storage::BackendPtr inner, std::shared_ptr<ObjectCache> cache, std::string scope) {
  // With nothing to cache, the caller gets inner itself back, null included.
  if (!cache || !cache->enabled() || !inner) return inner;
  return std::make_shared<CachedBackend>(std::move(inner), std::move(cache), std::move(scope));
}

}  // namespace vostrel::edge
