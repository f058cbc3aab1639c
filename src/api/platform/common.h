#pragma once
// What the operator groups share: the list windows of the operator pages and
// the user view (the request's operator: platformAdminID; audit rows: kit/audit.h).
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "api/answers/platform_b.h"
#include "base/uuid.h"
#include "http/request.h"
#include "logging/logging.h"
#include "wire/json.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api::platform {

// ?limit= from 1 to max (anything else, unparsable included, gives def) and
// ?offset= (negative or unparsable gives 0).
std::pair<int32_t, int32_t> Window(const http::Request& r, int32_t def, int32_t max);

}  // namespace vostrel::api::platform

namespace vostrel::store {
struct PlatformUserRow;
}
namespace vostrel::api::platform {
// A user of any tenant as the operator pages show one, as a record and as an
// object that a page may add keys to.
answers::PlatformUser PlatformUserAnswer(const store::PlatformUserRow& u);
wire::Json PlatformUserJSON(const store::PlatformUserRow& u);
}  // namespace vostrel::api::platform
