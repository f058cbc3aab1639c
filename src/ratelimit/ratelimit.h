#pragma once
// Fixed-window request limits in Redis ("vostrel:rl:" + key), shared by all
// API processes. Each process keeps the same windows too, following the
// counts Redis gives; while Redis fails, it counts on from them, so an outage
// neither switches the limits off nor reopens a window that was used up.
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
  // No client: no limits at all (a program without Redis).
  explicit Limiter(std::shared_ptr<redis::Client> rdb);
  ~Limiter();
  bool Allow(const Context& ctx, std::string_view key, int64_t limit, std::chrono::nanoseconds window) const;
  bool AllowN(const Context& ctx, std::string_view key, int64_t amount, int64_t limit,
              std::chrono::nanoseconds window) const;

 private:
  class Local;  // the in-process windows used while Redis fails
  std::shared_ptr<redis::Client> rdb_;
  std::unique_ptr<Local> local_;
};

std::string Key(std::initializer_list<std::string_view> parts);

}  // namespace vostrel::ratelimit
