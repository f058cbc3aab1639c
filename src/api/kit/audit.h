#pragma once
// Audit rows of actions that have succeeded; they never change the answer.
#include <optional>
#include <string_view>

#include "base/uuid.h"
#include "http/request.h"
#include "wire/json.h"

namespace vostrel::audit {
class Logger;
}
namespace vostrel::store {
class Store;
}
namespace vostrel::logging {
class Logger;
}

namespace vostrel::api::kit {

// A tenant audit row for the request's tenant (or the one given) and actor;
// no-op without a logger or a tenant.
void AuditTenant(const audit::Logger* log, http::Request& r, std::string_view action, std::string_view target,
                 std::optional<wire::Json> metadata = std::nullopt);
void AuditTenant(const audit::Logger* log, http::Request& r, const Uuid& tenant, std::string_view action,
                 std::string_view target, std::optional<wire::Json> metadata = std::nullopt);
// A platform audit row for the request's operator (no-op without one), with
// this metadata (an object); a failed write is logged as a warning, never
// answered.
void AuditPlatform(store::Store& store, const logging::Logger& log, http::Request& r, std::string_view action,
                   std::string_view target, const wire::Json& metadata = wire::Json::Object());

}  // namespace vostrel::api::kit
