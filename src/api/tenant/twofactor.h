#pragma once
// The two-factor bodies of the signed-in principal's "/me/totp" routes (their
// answers: api/answers/tenant.h).
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/uuid.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::api {

// True when the code is right and its time step later than any the user
// used before (that step is then theirs): a code is taken once. Shared by
// sign-in and the two-factor settings.
Result<bool> TakeUserTOTPCode(store::Store& s, const Context& ctx, const Uuid& user, const Uuid& tenant,
                              std::string_view secret, std::string_view code);

struct TOTPCodeRequest {
  std::string code;
  VOSTREL_FIELDS(code)
};
// A code body is tiny: 16 KiB is plenty.
inline constexpr int64_t kTOTPCodeBodyCap = 16 * 1024;

}  // namespace vostrel::api
