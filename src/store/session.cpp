#include "store/queries.h"

namespace vostrel::sqlcgen {

Result<std::optional<std::string>> Queries::CurrentTenantSetting(const Context& ctx) const {
  return one<std::optional<std::string>>(ctx, "CurrentTenantSetting");
}

}  // namespace vostrel::sqlcgen
