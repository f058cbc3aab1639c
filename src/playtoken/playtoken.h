#pragma once
// Playback tokens: base64url(asset|tenant|ip|exp) "." base64url(Ed25519 signature).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "playtoken/core.h"

namespace vostrel::playtoken {

inline constexpr ErrorKind kInvalidToken{"playtoken: invalid token"};

class Signer {
 public:
  explicit Signer(std::string_view private_key_b64url);
  // Empty when the signer holds no 64-byte key.
  std::string Sign(std::string_view asset, std::string_view tenant, std::string_view ip, int64_t exp) const;
  bool HasKey() const { return priv_.size() == 64; }

 private:
  std::string priv_;
};

class Verifier {
 public:
  explicit Verifier(std::string public_key) : pub_(std::move(public_key)) {}
  // The client address may be empty (no binding check).
  Result<Grant> Verify(std::string_view token, std::string_view client_ip) const;
  Result<Grant> VerifyAt(std::string_view token, std::string_view client_ip, int64_t now_unix) const;

 private:
  std::string pub_;
};

std::string Payload(std::string_view asset, std::string_view tenant, std::string_view ip, int64_t exp);

}  // namespace vostrel::playtoken
