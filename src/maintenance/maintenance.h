#pragma once
// Cached platform maintenance switch ("platform.maintenance": {"enabled", "message"}).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/expiring.h"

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
      : fetch_(std::move(fetch)), cache_(ttl, std::move(now)) {}
  // A failed read (a missing row included) reads off, and is kept like any answer.
  State Enabled(const Context& ctx);
  // The state as last read while it is fresh; nothing when Enabled would ask.
  std::optional<State> Known() const { return cache_.Known({}); }
  void Invalidate() { cache_.Invalidate({}); }

 private:
  Fetch fetch_;
  ReadThrough<std::monostate, State> cache_;
};

// Decodes the setting value; anything unreadable is "off".
State Decode(const std::string& value);
}  // namespace vostrel::maintenance
