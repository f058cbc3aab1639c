#pragma once
// Read-through cache of one text per tenant (status, capabilities JSON).
// Entries past their age are dropped, at most once per ttl, by the read that
// stores a fresh one: the map holds about the tenants asked for in two ttls.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/uuid.h"

namespace vostrel::tenantstatus {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using FetchFunc = std::function<Result<std::string>(const Context&, const Uuid&)>;

class Cache {
 public:
  Cache(FetchFunc fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)),
        ttl_(ttl),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}
  Result<std::string> Status(const Context& ctx, const Uuid& tenant);
  // The text as last read while it is fresh; nothing when Status would ask.
  std::optional<std::string> Known(const Uuid& tenant);
  void Invalidate(const Uuid& tenant);
  size_t Size();

 private:
  struct Entry {
    std::string status;
    std::chrono::steady_clock::time_point expires;
  };
  FetchFunc fetch_;
  std::chrono::nanoseconds ttl_;
  Clock now_;
  std::mutex mu_;  // guards m_ and pruned_
  std::unordered_map<Uuid, Entry> m_;
  std::chrono::steady_clock::time_point pruned_{};
};
}  // namespace vostrel::tenantstatus
