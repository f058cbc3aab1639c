#pragma once
// Read-through cache of one text per tenant (status, capabilities JSON).
// Entries past their age are dropped, at most once per ttl, by the read that
// stores a fresh one: the map holds about the tenants asked for in two ttls.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/expiring.h"
#include "base/uuid.h"

namespace vostrel::tenantstatus {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
using FetchFunc = std::function<Result<std::string>(const Context&, const Uuid&)>;

class Cache {
 public:
  Cache(FetchFunc fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)), cache_(ttl, std::move(now)) {}
  // A failed read is returned and not kept.
  Result<std::string> Status(const Context& ctx, const Uuid& tenant);
  // The text as last read while it is fresh; nothing when Status would ask.
  std::optional<std::string> Known(const Uuid& tenant) const { return cache_.Known(tenant); }
  void Invalidate(const Uuid& tenant) { cache_.Invalidate(tenant); }
  size_t Size() const { return cache_.Size(); }

 private:
  FetchFunc fetch_;
  ReadThrough<Uuid, std::string> cache_;
};
}  // namespace vostrel::tenantstatus
