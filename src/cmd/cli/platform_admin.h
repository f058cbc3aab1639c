#pragma once
// platform-admin create: a platform (super-admin) account made directly on
// the database, for an operator with shell access to the server.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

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

namespace vostrel::cli {
int cmdPlatformAdmin(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int cmdPlatformAdminCreate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
}  // namespace vostrel::cli
