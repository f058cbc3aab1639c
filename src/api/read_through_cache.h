#pragma once
// Values read by key and kept for a short time: a member's role and status,
// an operator's status, the operator reports. Get answers a kept value
// younger than `ttl`; otherwise it reads (read(ctx) -> Result<Value>). A
// failed read, or a value `keep` refuses (a report with a section left out),
// is returned and not kept.
//
// One read per key at a time: a request that finds its key being read waits
// for that read (bounded by its own context) and takes its value, or reads
// itself when that read kept nothing. Other keys are not held up.
//
// With `stale` > 0, a value older than ttl but younger than ttl + stale is
// still answered at once, and one background refresh of the key starts (on
// a thread of its own, with a context of kRefreshTimeout, cancelled when the
// cache is destroyed); so a reader sees a value at most ttl + stale old, and
// only the first reader of a key, or one after stale has passed as well,
// waits for a read. read must then own what it captures: it may run after
// Get has returned.
//
// Every call from any thread; mu_ guards the slots and the refresh count.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::api {

using SteadyTime = std::chrono::steady_clock::time_point;

template <class Key, class Value>
class ReadThroughCache {
 public:
  using Clock = std::function<SteadyTime()>;
  using Read = std::function<Result<Value>(const Context&)>;
  static constexpr std::chrono::seconds kRefreshTimeout{30};

  struct Options {
    std::chrono::nanoseconds ttl{};
    std::chrono::nanoseconds stale{};        // 0: an expired value is read again before it is answered
    std::function<bool(const Value&)> keep;  // empty: every value read is kept
    Clock now;                               // empty: the steady clock
    size_t max_keys = 100000;
  };

  explicit ReadThroughCache(std::chrono::nanoseconds ttl) : ReadThroughCache(OnlyTTL(ttl)) {}
  explicit ReadThroughCache(Options o) : o_(std::move(o)) {
    if (!o_.now) o_.now = [] { return std::chrono::steady_clock::now(); };
    auto [ctx, cancel] = Context::Background().WithCancel();
    bg_ = ctx;
    cancel_ = std::move(cancel);
  }
  ReadThroughCache(const ReadThroughCache&) = delete;
  ReadThroughCache& operator=(const ReadThroughCache&) = delete;
  // Cancels the background refreshes and waits for them to end.
  ~ReadThroughCache() {
    cancel_();
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return refreshing_ == 0; });
  }

  Result<Value> Get(const Context& ctx, const Key& key, Read read) const {
    std::unique_lock lk(mu_);
    for (;;) {
      SteadyTime now = o_.now();
      Slot& s = slot(key, now);
      if (s.value && now < s.at + o_.ttl) return *s.value;
      if (s.value && now < s.at + o_.ttl + o_.stale) {
        if (!s.reading) refresh(s, key, std::move(read));
        return *s.value;
      }
      if (!s.reading) break;
      // Another request reads this key: wait for it, then look again.
      auto gen = s.gen;
      auto done = [&] {
        auto it = slots_.find(key);
        return it == slots_.end() || !it->second.reading || it->second.gen != gen;
      };
      idle_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(ctx.Remaining(), std::chrono::seconds(1)), done);
      if (ctx.Done()) return Fail(ctx.ErrOr());
    }
    Slot& s = slots_[key];
    s.reading = true;
    uint64_t gen = s.gen;
    lk.unlock();
    Result<Value> v = Fail("read failed");
    try {
      v = read(ctx);
    } catch (...) {
      // The key must not stay marked as being read: its waiters would wait on.
      lk.lock();
      settle(key, gen, v);
      throw;
    }
    lk.lock();
    settle(key, gen, v);
    return v;
  }

  // The kept value while younger than ttl, never a read (for code that must not wait).
  std::optional<Value> Known(const Key& key) const {
    std::lock_guard lk(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end() || !it->second.value || o_.now() >= it->second.at + o_.ttl) return std::nullopt;
    return it->second.value;
  }

  // Drops the kept value; a read already under way keeps nothing.
  void Forget(const Key& key) const {
    std::lock_guard lk(mu_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    it->second.value.reset();
    ++it->second.gen;
    idle_.notify_all();
  }

 private:
  static Options OnlyTTL(std::chrono::nanoseconds ttl) {
    Options o;
    o.ttl = ttl;
    return o;
  }
  struct Slot {
    std::optional<Value> value;
    SteadyTime at{};       // when value was read
    bool reading = false;  // a read of this key is under way
    uint64_t gen = 0;      // bumped by Forget and by each settled read
  };

  // REQUIRES: mu_ held. A full map first drops the slots past ttl + stale,
  // then every slot not being read.
  Slot& slot(const Key& key, SteadyTime now) const {
    if (slots_.size() >= o_.max_keys && !slots_.contains(key)) {
      std::erase_if(slots_, [&](auto& kv) { return !kv.second.reading && now >= kv.second.at + o_.ttl + o_.stale; });
      if (slots_.size() >= o_.max_keys) std::erase_if(slots_, [](auto& kv) { return !kv.second.reading; });
    }
    return slots_[key];
  }

  // REQUIRES: mu_ held. Keeps a good value unless Forget came in between.
  void settle(const Key& key, uint64_t gen, const Result<Value>& v) const {
    Slot& s = slots_[key];
    s.reading = false;
    if (s.gen == gen && v && (!o_.keep || o_.keep(*v))) {
      s.value = *v;
      s.at = o_.now();
    }
    ++s.gen;
    idle_.notify_all();
  }

  // REQUIRES: mu_ held, s not being read.
  void refresh(Slot& s, const Key& key, Read read) const {
    try {
      std::thread([this, key, gen = s.gen, read = std::move(read)] {
        auto [ctx, cancel] = bg_.WithTimeout(kRefreshTimeout);
        Result<Value> v = read(ctx);
        cancel();
        std::lock_guard lk(mu_);
        settle(key, gen, v);
        --refreshing_;
        idle_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      return;  // no thread now: the kept value is answered, a later request tries again
    }
    s.reading = true;
    ++refreshing_;
  }

  Options o_;
  Context bg_ = Context::Background();
  Context::CancelFunc cancel_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;  // a read settled, a value was forgotten, or a refresh ended
  mutable std::unordered_map<Key, Slot> slots_;
  mutable int refreshing_ = 0;
};

}  // namespace vostrel::api
