#include "api/kit/settings.h"

#include <string>

#include "store/store.h"
#include "wire/json.h"

namespace vostrel::api::kit {

std::optional<bool> SettingSwitch(const store::Store& store, const Context& ctx, std::string_view key) {
  auto v = store.Queries.GetSetting(ctx, std::string(key));
  if (!v || v->empty()) return std::nullopt;
  auto j = wire::Parse(*v);
  if (!j || !j->is_object()) return std::nullopt;
  const wire::Json* e = j->get("enabled");
  if (!e || e->is_null()) return false;
  if (!e->is_bool()) return std::nullopt;
  return e->as_bool();
}

}  // namespace vostrel::api::kit
