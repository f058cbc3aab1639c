#pragma once
// What the operator groups share: the operator of the request, the list
// windows of the operator pages, and platform audit rows with metadata.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/uuid.h"
#include "http/request.h"
#include "logging/logging.h"
#include "wire/json.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

// The operator the platform guard admitted.
std::optional<Uuid> OperatorOf(const http::Request& r);

// ?limit= from 1 to max (anything else, unparsable included, gives def) and
// ?offset= (negative or unparsable gives 0).
std::pair<int32_t, int32_t> Window(const http::Request& r, int32_t def, int32_t max);

// A platform audit row for the request's operator with this metadata (an
// object); a failed write is logged as a warning and never answered.
void AuditPlatform(store::Store& store, const logging::Logger& log, http::Request& r, std::string_view action,
                   std::string_view target, const wire::Json& metadata);

}  // namespace vostrel::api::platform

namespace vostrel::store {
struct PlatformUserRow;
}
namespace vostrel::api::platform {
// A user of any tenant as the operator pages show one (13 keys).
wire::Json PlatformUserJSON(const store::PlatformUserRow& u);
}  // namespace vostrel::api::platform
