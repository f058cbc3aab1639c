#pragma once
// Cached switch allowing writes to the API host's own storage node.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"

namespace vostrel::parentwrites {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Fetch = std::function<Result<bool>(const Context&)>;

class Cache {
 public:
  Cache(Fetch fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)),
        ttl_(ttl),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}
  bool Allowed(const Context& ctx);
  // The answer as last read while it is fresh; nothing when Allowed would ask.
  std::optional<bool> Known();
  void Invalidate();

 private:
  Fetch fetch_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::mutex mu_;
  bool val_ = true, valid_ = false;
  std::chrono::steady_clock::time_point fetched_{};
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
