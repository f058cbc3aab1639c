#include "ratelimit/ratelimit.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "redis/redis.h"

namespace vostrel::ratelimit {

namespace {
// INCRBY and, on the hit that opened the window, EXPIRE in one atomic step:
// a counter can never be left without an expiry.
const redis::Script& WindowScript() {
  static const redis::Script kS(
      "local n = redis.call('INCRBY', KEYS[1], ARGV[1])\n"
      "if n == tonumber(ARGV[1]) then redis.call('EXPIRE', KEYS[1], ARGV[2]) end\n"
      "return n\n");
  return kS;
}
}  // namespace

// The same fixed windows as the script, per process. While Redis answers,
// each window follows the count Redis gave, so a window used up before an
// outage stays used up during it. Ended windows are dropped as the map grows,
// so a stream of new keys cannot grow it without bound.
class Limiter::Local {
  struct Window {
    int64_t count = 0;
    std::chrono::steady_clock::time_point ends;
  };

 public:
  int64_t Add(const std::string& key, int64_t amount, std::chrono::seconds window) {
    std::lock_guard lk(mu_);
    auto& w = live(key, window);
    w.count += amount;
    return w.count;
  }
  // Redis counted n in its window.
  void Follow(const std::string& key, int64_t n, std::chrono::seconds window) {
    std::lock_guard lk(mu_);
    auto& w = live(key, window);
    w.count = std::max(w.count, n);
  }

 private:
  // REQUIRES: mu_ held.
  Window& live(const std::string& key, std::chrono::seconds window) {
    auto now = std::chrono::steady_clock::now();
    if (m_.size() >= kMaxKeys) std::erase_if(m_, [&](const auto& kv) { return kv.second.ends <= now; });
    if (m_.size() >= kMaxKeys) m_.clear();  // all windows live: forgetting them errs on the open side once
    auto& w = m_[key];
    if (w.ends <= now) w = {0, now + window};
    return w;
  }

  static constexpr size_t kMaxKeys = 100000;
  std::mutex mu_;  // guards m_
  std::unordered_map<std::string, Window> m_;
};

Limiter::Limiter(std::shared_ptr<redis::Client> rdb) : rdb_(std::move(rdb)), local_(std::make_unique<Local>()) {}
Limiter::~Limiter() = default;

bool Limiter::AllowN(const Context& ctx, std::string_view key, int64_t amount, int64_t limit,
                     std::chrono::nanoseconds window) const {
  if (!rdb_) return true;
  if (amount < 1) amount = 1;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (secs < 1) secs = 1;
  std::string k = "vostrel:rl:" + std::string(key);
  auto r = rdb_->Run(ctx, WindowScript(), {k}, {std::to_string(amount), std::to_string(secs)});
  if (r && !r->IsError() && r->Int()) {
    local_->Follow(k, *r->Int(), std::chrono::seconds(secs));
    return *r->Int() <= limit;
  }
  return local_->Add(k, amount, std::chrono::seconds(secs)) <= limit;
}

bool Limiter::Allow(const Context& ctx, std::string_view key, int64_t limit, std::chrono::nanoseconds window) const {
  return AllowN(ctx, key, 1, limit, window);
}

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string k;
  bool first = true;
  for (auto p : parts) {
    if (!first) k += ':';
    k.append(p);
    first = false;
  }
  return k;
}

}  // namespace vostrel::ratelimit
