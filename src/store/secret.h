#pragma once
// Secret columns at rest: XChaCha20-Poly1305 under the deployment's key,
// stored as "v1:" + base64url(nonce || ciphertext). The empty text stays
// empty both ways, so "no secret set" keeps its meaning in SQL.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::store {

inline constexpr ErrorKind kNoSecretKey{"store: secret column needs a key: VOSTREL_SECRET_KEY is not set"};
inline constexpr ErrorKind kSecretUnreadable{"store: secret column cannot be decrypted (wrong key or altered value)"};

class Cipher {
 public:
  // The key: 32 bytes as unpadded base64url (43 characters).
  static Result<std::shared_ptr<const Cipher>> FromKey(std::string_view key_b64url);
  ~Cipher();
  std::string Seal(std::string_view plain) const;
  Result<std::string> Open(std::string_view stored) const;

 private:
  Cipher() = default;
  std::array<unsigned char, 32> key_{};
};

// With no cipher, a non-empty value is refused with kNoSecretKey.
Result<std::string> EncryptSecret(const Cipher* c, std::string_view plain);
Result<std::string> DecryptSecret(const Cipher* c, std::string_view stored);

}  // namespace vostrel::store
