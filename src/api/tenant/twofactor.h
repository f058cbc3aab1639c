#pragma once
// The two-factor bodies of the signed-in principal's "/me/totp" routes.
#include <string>

#include "base/fields.h"

namespace vostrel::api {

struct TOTPCodeRequest {
  std::string code;
  VOSTREL_FIELDS(code)
};
struct TOTPStatusResponse {
  bool enabled = false;
  VOSTREL_FIELDS(enabled)
};
struct TOTPEnrollResponse {
  std::string secret;
  std::string uri;
  VOSTREL_FIELDS(secret, uri)
};

// A code body is tiny: 16 KiB is plenty.
inline constexpr int64_t kTOTPCodeBodyCap = 16 * 1024;

}  // namespace vostrel::api
