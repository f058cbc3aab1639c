// Access-token and signed-state parsing: any input ends in a verdict, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vostrel::auth::JWTIssuer iss(std::string(32, 's'), std::chrono::minutes(15));
  std::string in(reinterpret_cast<const char*>(data), size);
  auto c = iss.VerifyAt(in, 1000.0);
  (void)c;
  auto s = iss.VerifyStateAt(in, 1000);
  (void)s;
  (void)vostrel::auth::APIKeyPrefix(in);
  (void)vostrel::auth::VerifyTOTPAt(in, "123456", 1000);
  return 0;
}
