/*
 * Decodes the stored maintenance switch and serves it through a read-through cache, turning failed
 * reads into "off".
 */
#include "maintenance/maintenance.h"

#include "wire/json.h"

namespace vostrel::maintenance {
State Decode(const std::string& value) {
  auto j = wire::Parse(value);
  if (!j) return {};
  auto enabled = wire::DecodeSwitchValue(*j);
  if (!enabled) return {};
  State out{*enabled, ""};
  if (const wire::Json* m = j->find("message"); m && !m->is_null()) {
    // A message of the wrong type discards the whole setting, even with enabled true.
    if (!m->is_string()) return {};
    out.message = m->as_string();
  }
  return out;
}

State Cache::Enabled(const Context& ctx) {
  auto s = cache_.Get({}, [&]() -> Result<State> {
    auto v = fetch_(ctx);
    return v ? Decode(*v) : State{};
  });
  return *s;  // the fetch above never fails
}
}  // namespace vostrel::maintenance
