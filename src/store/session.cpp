/*
 * Runs a single-row query whose text result is optional, keeping "no value" apart from an empty
 * string.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<std::optional<std::string>> SessionQueries::CurrentTenantSetting(const Context& ctx) const {
  return one<std::optional<std::string>>(ctx, q::CurrentTenantSetting);
}

}  // namespace vostrel::store
