#include "store/queries.h"

namespace vostrel::store {

Result<std::optional<std::string>> Queries::CurrentTenantSetting(const Context& ctx) const {
  return one<std::optional<std::string>>(ctx, "CurrentTenantSetting");
}

}  // namespace vostrel::store
