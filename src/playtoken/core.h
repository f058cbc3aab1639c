#pragma once
// The verification core of playback tokens, free of base/error.h so that the
// fuzz target (clang 14, which cannot compile libstdc++ 12's <expected>)
// builds it; Verifier wraps it into the error values.
#include <cstdint>
#include <string>
#include <string_view>

namespace vostrel::playtoken {

struct Grant {
  std::string asset, tenant, ip;
  int64_t exp = 0;
};

enum class Check { kOk, kInvalid, kExpired, kIPMismatch };

// pub: the 32 raw bytes of the Ed25519 public key (another length refuses every token).
Check VerifyCore(std::string_view pub, std::string_view token, std::string_view client_ip, int64_t now, Grant& out);

}  // namespace vostrel::playtoken
