#include "ratelimit/ratelimit.h"

#include "redis/redis.h"

namespace vostrel::ratelimit {

namespace {
// INCRBY and, on the hit that opened the window, EXPIRE in one atomic step:
// a counter can never be left without an expiry.
const redis::Script& window_script() {
  static const redis::Script s(
      "local n = redis.call('INCRBY', KEYS[1], ARGV[1])\n"
      "if n == tonumber(ARGV[1]) then redis.call('EXPIRE', KEYS[1], ARGV[2]) end\n"
      "return n\n");
  return s;
}
}  // namespace

bool Limiter::AllowN(const Context& ctx, std::string_view key, int64_t amount, int64_t limit,
                     std::chrono::nanoseconds window) const {
  if (!rdb_) return true;
  if (amount < 1) amount = 1;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  if (secs < 1) secs = 1;
  auto r = rdb_->Run(ctx, window_script(), {"vostrel:rl:" + std::string(key)},
                     {std::to_string(amount), std::to_string(secs)});
  if (!r || r->IsError() || !r->Int()) return true;
  return *r->Int() <= limit;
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
