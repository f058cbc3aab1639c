#pragma once
// Cached switch allowing writes to the API host's own storage node.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/expiring.h"

namespace vostrel::parentwrites {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Fetch = std::function<Result<bool>(const Context&)>;

class Cache {
 public:
  Cache(Fetch fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)), cache_(ttl, std::move(now)) {}
  // A failed read allows (fail-open) and is not kept.
  bool Allowed(const Context& ctx);
  // The answer as last read while it is fresh; nothing when Allowed would ask.
  std::optional<bool> Known() const { return cache_.Known({}); }
  void Invalidate() { cache_.Invalidate({}); }

 private:
  Fetch fetch_;
  ReadThrough<std::monostate, bool> cache_;
};

// The setting value as the answer: empty or unreadable allows; otherwise the
// member "enabled" (absent reads false).
bool DecodeSetting(const std::string& value);

// The answer of a switch setting's read, for a Cache's fetch: a setting never
// set allows and is kept like any answer (an unset switch is the common case,
// and must not cost a query per call); a failed read stays an error, which
// the Cache does not keep.
Result<bool> FromSetting(const Result<std::string>& read);
}  // namespace vostrel::parentwrites
