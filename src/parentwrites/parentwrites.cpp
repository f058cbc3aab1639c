#include "parentwrites/parentwrites.h"

#include <nlohmann/json.hpp>

#include "db/pool.h"

namespace vostrel::parentwrites {
bool DecodeSetting(const std::string& value) {
  if (value.empty()) return true;
  try {
    auto j = nlohmann::json::parse(value);
    if (!j.is_object()) return true;
    if (!j.contains("enabled") || j["enabled"].is_null()) return false;
    if (!j["enabled"].is_boolean()) return true;
    return j["enabled"].get<bool>();
  } catch (const std::exception&) {
    return true;
  }
}

Result<bool> FromSetting(const Result<std::string>& read) {
  if (read) return DecodeSetting(*read);
  if (read.error().is(db::kNoRows)) return true;
  return Fail(read.error());
}

bool Cache::Allowed(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (valid_ && now_() - fetched_ < ttl_) return val_;
  }
  auto v = fetch_(ctx);
  if (!v) return true;
  std::lock_guard lk(mu_);
  val_ = *v;
  fetched_ = now_();
  valid_ = true;
  return *v;
}

std::optional<bool> Cache::Known() {
  std::lock_guard lk(mu_);
  if (valid_ && now_() - fetched_ < ttl_) return val_;
  return std::nullopt;
}

void Cache::Invalidate() {
  std::lock_guard lk(mu_);
  valid_ = false;
}
}  // namespace vostrel::parentwrites
