#pragma once
// Cached platform maintenance switch ("platform.maintenance": {"enabled", "message"}).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace vostrel::maintenance {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Fetch = std::function<Result<std::string>(const Context&)>;

struct State {
  bool enabled = false;
  std::string message;
};

class Cache {
 public:
  Cache(Fetch fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)),
        ttl_(ttl),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}
  State Enabled(const Context& ctx);
  // The state as last read while it is fresh; nothing when Enabled would ask.
  std::optional<State> Known();
  void Invalidate();

 private:
  Fetch fetch_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::mutex mu_;
  State st_;
  std::chrono::steady_clock::time_point expires_{};
};

// Decodes the setting value; anything unreadable is "off".
State Decode(const std::string& value);
}  // namespace vostrel::maintenance
