#pragma once
// The platform (super-admin) account made by the operations command line.
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::ops {
// Creates the account only when no platform admin has the e-mail; true when
// this call created it.
Result<bool> SeedPlatformAdmin(const Context& ctx, const store::Store* st, std::string_view email,
                               std::string_view password, std::string_view name);
}  // namespace vostrel::ops
