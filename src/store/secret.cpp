/*
 * Seals and opens secret column values with libsodium's XChaCha20-Poly1305. EncryptSecret and
 * DecryptSecret settle the empty value and the absent cipher, then hand over to a Cipher, which
 * FromKey builds from the encoded key. Seal and Open must agree on the prefix, the byte layout and
 * the base64 variant, or stored values stop opening.
 */
#include "store/secret.h"

#include <sodium.h>

#include <vector>

namespace vostrel::store {

namespace {
constexpr std::string_view kPrefix = "v1:";
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kB64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// sodium_init returns 1 when already initialised, so only a negative result is a failure. The
// static runs it once, also with several threads.
bool Init() {
  static const bool kOk = sodium_init() >= 0;
  return kOk;
}
}  // namespace

// sodium_memzero is used because a plain memset before destruction may be optimised away.
Cipher::~Cipher() { sodium_memzero(key_.data(), key_.size()); }

Result<std::shared_ptr<const Cipher>> Cipher::FromKey(std::string_view key) {
  if (!Init()) return Fail("store: secret key: libsodium failed to start");
  if (key.empty()) return Fail(Error(kNoSecretKey.name, &kNoSecretKey));
  std::shared_ptr<Cipher> c(new Cipher());
  size_t n = 0;
  // The output limit of 32 bytes rejects a longer key and the check of n a shorter one. With no
  // end pointer passed, libsodium itself fails on trailing characters.
  if (sodium_base642bin(c->key_.data(), c->key_.size(), key.data(), key.size(), nullptr, &n, nullptr, kB64) != 0 ||
      n != c->key_.size())
    return Fail("store: secret key: want 32 bytes as unpadded base64url");
  return std::shared_ptr<const Cipher>(std::move(c));
}

// A fresh random nonce makes two seals of the same text differ, so sealed values cannot be
// compared for equality. The prefix is authenticated as associated data. A 3-byte secret gives 24
// + 3 + 16 = 43 bytes, 58 base64 characters and 61 with the prefix.
std::string Cipher::Seal(std::string_view plain) const {
  std::vector<unsigned char> buf(kNonce + plain.size() + kTag);
  randombytes_buf(buf.data(), kNonce);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      buf.data() + kNonce, &clen, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(kPrefix.data()), kPrefix.size(), nullptr, buf.data(), key_.data());
  size_t total = kNonce + static_cast<size_t>(clen);
  std::string out(kPrefix);
  size_t b64len = sodium_base64_ENCODED_LEN(total, kB64);
  std::string enc(b64len, '\0');
  sodium_bin2base64(enc.data(), b64len, buf.data(), total, kB64);
  // The encoded length counts libsodium's closing NUL, which must not end up in the stored text.
  enc.resize(std::char_traits<char>::length(enc.c_str()));
  out += enc;
  return out;
}

Result<std::string> Cipher::Open(std::string_view stored) const {
  auto bad = [] { return Fail(Error(kSecretUnreadable.name, &kSecretUnreadable)); };
  if (!stored.starts_with(kPrefix)) return bad();
  std::string_view b64 = stored.substr(kPrefix.size());
  std::vector<unsigned char> raw(b64.size());
  size_t n = 0;
  const char* end = nullptr;
  // Here an end pointer is passed, so full consumption is checked by hand. The minimum of 40 bytes
  // keeps the subtraction for the plain size from wrapping below zero.
  if (sodium_base642bin(raw.data(), raw.size(), b64.data(), b64.size(), nullptr, &n, &end, kB64) != 0 ||
      end != b64.data() + b64.size() || n < kNonce + kTag)
    return bad();
  std::string plain(n - kNonce - kTag, '\0');
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr, raw.data() + kNonce, n - kNonce,
          reinterpret_cast<const unsigned char*>(kPrefix.data()), kPrefix.size(), raw.data(), key_.data()) != 0)
    return bad();
  plain.resize(static_cast<size_t>(plen));
  return plain;
}

Result<std::string> EncryptSecret(const Cipher* c, std::string_view plain) {
  if (plain.empty()) return std::string();
  if (!c) return Fail(Error(kNoSecretKey.name, &kNoSecretKey));
  return c->Seal(plain);
}

// The empty check comes first, so rows without a secret stay readable with no key configured.
Result<std::string> DecryptSecret(const Cipher* c, std::string_view stored) {
  if (stored.empty()) return std::string();
  if (!c) return Fail(Error(kNoSecretKey.name, &kNoSecretKey));
  return c->Open(stored);
}

}  // namespace vostrel::store
