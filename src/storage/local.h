#pragma once
// Key resolution of the local backend, exposed for tests and fuzzing.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::storage {
// The path a key names under a clean absolute root, or "storage: key escapes root: %q".
Result<std::string> LocalResolve(std::string_view root, std::string_view key);
}  // namespace vostrel::storage
