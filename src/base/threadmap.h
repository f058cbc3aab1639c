#pragma once
// Per-thread copies of shared answers, so that a hot path reads and counts
// references in memory no other core writes. Each copy belongs to one owner
// (an object's id from NextThreadMapOwner); a thread that asks for another
// owner's map drops the one it held.
#include <atomic>
#include <cstdint>

namespace vostrel {

inline uint64_t NextThreadMapOwner() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// This thread's Map for owner, empty the first time.
template <class Map>
Map& ThreadMap(uint64_t owner) {
  thread_local struct {
    uint64_t owner = 0;
    Map m;
  } t;
  if (t.owner != owner) {
    t.m.clear();
    t.owner = owner;
  }
  return t.m;
}

}  // namespace vostrel
