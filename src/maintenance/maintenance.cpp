#include "maintenance/maintenance.h"

#include <nlohmann/json.hpp>

namespace vostrel::maintenance {
State Decode(const std::string& value) {
  State s;
  if (value.empty()) return s;
  try {
    auto j = nlohmann::json::parse(value);
    if (!j.is_object()) return s;
    State out;
    if (j.contains("enabled") && !j["enabled"].is_null()) {
      if (!j["enabled"].is_boolean()) return s;
      out.enabled = j["enabled"].get<bool>();
    }
    if (j.contains("message") && !j["message"].is_null()) {
      if (!j["message"].is_string()) return s;
      out.message = j["message"].get<std::string>();
    }
    return out;
  } catch (const std::exception&) {
    return s;
  }
}

State Cache::Enabled(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    if (now_() < expires_) return st_;
  }
  auto v = fetch_(ctx);
  State s = v ? Decode(*v) : State{};
  std::lock_guard lk(mu_);
  st_ = s;
  expires_ = now_() + ttl_;
  return s;
}

std::optional<State> Cache::Known() {
  std::lock_guard lk(mu_);
  if (now_() < expires_) return st_;
  return std::nullopt;
}

void Cache::Invalidate() {
  std::lock_guard lk(mu_);
  st_ = State{};
  expires_ = {};
}
}  // namespace vostrel::maintenance
