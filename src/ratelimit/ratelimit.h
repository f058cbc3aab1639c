#pragma once
// Fixed-window request limits in Redis ("vostrel:rl:" + key), shared by all
// API processes. Fails open: a Redis failure never refuses a request.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::ratelimit {

class Limiter {
 public:
  explicit Limiter(std::shared_ptr<redis::Client> rdb) : rdb_(std::move(rdb)) {}
  bool Allow(const Context& ctx, std::string_view key, int64_t limit, std::chrono::nanoseconds window) const;
  bool AllowN(const Context& ctx, std::string_view key, int64_t amount, int64_t limit,
              std::chrono::nanoseconds window) const;

 private:
  std::shared_ptr<redis::Client> rdb_;
};

std::string Key(std::initializer_list<std::string_view> parts);

}  // namespace vostrel::ratelimit
