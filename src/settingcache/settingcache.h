#pragma once
// The database values the API and the edge read on every request, each behind
// a read-through cache (base/expiring.h). They differ in what a failed read
// means, so each cache states its own rule:
//   TenantCache       one text per tenant (status, capabilities JSON);
//                     a failed read is returned and not kept.
//   MaintenanceCache  the platform maintenance switch ("platform.maintenance":
//                     {"enabled", "message"}); a failed read reads off, and is kept.
//   SwitchCache       an on/off switch such as writes to the API host's own
//                     storage node; a failed read allows and is not kept.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/expiring.h"
#include "base/uuid.h"

namespace vostrel::settingcache {
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Entries past their age are dropped, at most once per ttl, by the read that
// stores a fresh one: the map holds about the tenants asked for in two ttls.
class TenantCache {
 public:
  using Fetch = std::function<Result<std::string>(const Context&, const Uuid&)>;
  TenantCache(Fetch fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)), cache_(ttl, std::move(now)) {}
  // A failed read is returned and not kept.
  Result<std::string> Status(const Context& ctx, const Uuid& tenant);
  // The text as last read while it is fresh; nothing when Status would ask.
  std::optional<std::string> Known(const Uuid& tenant) const { return cache_.Known(tenant); }
  void Invalidate(const Uuid& tenant) { cache_.Invalidate(tenant); }
  size_t Size() const { return cache_.Size(); }

 private:
  Fetch fetch_;
  ReadThrough<Uuid, std::string> cache_;
};

struct MaintenanceState {
  bool enabled = false;
  std::string message;
};

class MaintenanceCache {
 public:
  using Fetch = std::function<Result<std::string>(const Context&)>;
  MaintenanceCache(Fetch fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
      : fetch_(std::move(fetch)), cache_(ttl, std::move(now)) {}
  // A failed read (a missing row included) reads off, and is kept like any answer.
  MaintenanceState Enabled(const Context& ctx);
  // The state as last read while it is fresh; nothing when Enabled would ask.
  std::optional<MaintenanceState> Known() const { return cache_.Known({}); }
  void Invalidate() { cache_.Invalidate({}); }

 private:
  Fetch fetch_;
  ReadThrough<std::monostate, MaintenanceState> cache_;
};

// Decodes the maintenance setting's value; anything unreadable is "off".
MaintenanceState DecodeMaintenance(const std::string& value);

class SwitchCache {
 public:
  using Fetch = std::function<Result<bool>(const Context&)>;
  SwitchCache(Fetch fetch, std::chrono::nanoseconds ttl, Clock now = nullptr)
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

// The switch setting's value as the answer: empty or unreadable allows;
// otherwise the member "enabled" (absent reads false).
bool DecodeSwitchSetting(const std::string& value);

// The answer of a switch setting's read, for a SwitchCache's fetch: a setting
// never set allows and is kept like any answer (an unset switch is the common
// case, and must not cost a query per call); a failed read stays an error,
// which the cache does not keep.
Result<bool> SwitchFromSetting(const Result<std::string>& read);
}  // namespace vostrel::settingcache
