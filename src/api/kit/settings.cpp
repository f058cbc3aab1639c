/*
 * Looks up one settings row and decodes it as a switch; a failed lookup and an empty value both
 * give nullopt.
 */
#include "api/kit/settings.h"

#include <string>

#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api::kit {

std::optional<bool> SettingSwitch(const store::Store& store, const Context& ctx, std::string_view key) {
  auto v = store.queries.GetSetting(ctx, std::string(key));
  if (!v || v->empty()) return std::nullopt;
  return wire::DecodeSwitch(*v);
}

}  // namespace vostrel::api::kit
