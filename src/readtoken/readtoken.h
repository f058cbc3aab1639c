#pragma once
// Read tokens (one object key) and scope tokens (a key prefix and operations)
// signed with a storage node's Ed25519 key pair. Keys and tokens are unpadded
// base64url texts.
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace vostrel::readtoken {

// "readtoken: invalid token"; every rejection wraps it with a reason.
inline constexpr ErrorKind kErrInvalidToken{"readtoken: invalid token"};
Error ErrInvalidToken();

struct Keypair {
  std::string pub;   // 43 characters
  std::string priv;  // 86 characters
};
Result<Keypair> GenerateKeypair();

Result<std::string> Mint(std::string_view priv, std::string_view key, Time exp);
Status Verify(std::string_view pub, std::string_view key, std::string_view token);
Result<std::string> MintScope(std::string_view priv, std::string_view prefix, std::string_view ops, Time exp);
Status VerifyScope(std::string_view pub, std::string_view key, std::string_view op, std::string_view token);

// Decodes a key text and checks its length.
Result<std::string> DecodeKey(std::string_view text, size_t want);

// Verification at a given Unix second (tests).
Status VerifyAt(std::string_view pub, std::string_view key, std::string_view token, int64_t now);
Status VerifyScopeAt(std::string_view pub, std::string_view key, std::string_view op, std::string_view token,
                     int64_t now);

}  // namespace vostrel::readtoken
