/*
 * Turns stored setting text into typed answers and serves them through read-through caches whose
 * lambdas run the configured fetch; unreadable maintenance text decodes to off, while unreadable
 * switch text decodes to allowed.
 */
#include "settingcache/settingcache.h"

#include "db/pool.h"
#include "wire/json.h"

namespace vostrel::settingcache {
Result<std::string> TenantCache::Status(const Context& ctx, const Uuid& tenant) {
  return cache_.Get(tenant, [&] { return fetch_(ctx, tenant); });
}

MaintenanceState DecodeMaintenance(const std::string& value) {
  auto j = wire::Parse(value);
  if (!j) return {};
  auto enabled = wire::DecodeSwitchValue(*j);
  if (!enabled) return {};
  MaintenanceState out{*enabled, ""};
  if (const wire::Json* m = j->find("message"); m && !m->is_null()) {
    // A message of another type discards the whole value, so an enabled switch with a numeric
    // message reads as off; a null or absent one just leaves the text empty.
    if (!m->is_string()) return {};
    out.message = m->as_string();
  }
  return out;
}

MaintenanceState MaintenanceCache::Enabled(const Context& ctx) {
  auto s = cache_.Get({}, [&]() -> Result<MaintenanceState> {
    auto v = fetch_(ctx);
    // The error becomes a plain value here, which is why the cache keeps it.
    return v ? DecodeMaintenance(*v) : MaintenanceState{};
  });
  return *s;  // the fetch above never fails
}

bool DecodeSwitchSetting(const std::string& value) { return value.empty() || wire::DecodeSwitch(value).value_or(true); }

Result<bool> SwitchFromSetting(const Result<std::string>& read) {
  if (read) return DecodeSwitchSetting(*read);
  if (read.error().is(db::kNoRows)) return true;
  return Fail(read.error());
}

bool SwitchCache::Allowed(const Context& ctx) {
  return cache_.Get({}, [&] { return fetch_(ctx); }).value_or(true);
}
}  // namespace vostrel::settingcache
