/*
 * Converts between raw bytes and the texts used in tokens and hashes: base64 in two alphabets,
 * JSON strings, MACs and hex digests. The two encoders and two decoders are thin variants of Enc
 * and Dec, and Dec calls Enc again to prove that the input was the one canonical spelling. All
 * functions are stateless, and MACs come back as raw bytes for the caller to encode or compare.
 */
#include "auth/codec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include "base/strings.h"
#include "wire/json.h"

namespace vostrel::auth::detail {
namespace {
std::string Enc(std::string_view in, int variant) {
  // The length from libsodium counts the closing NUL, which the resize below cuts off: 32 bytes
  // give 43 characters in a buffer of 44.
  std::string out(sodium_base64_encoded_len(in.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(), variant);
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}
std::optional<std::string> Dec(std::string_view in, int variant) {
  std::string out(in.size() * 3 / 4 + 3, '\0');
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), in.data(), in.size(), nullptr, &n,
                        &end, variant) != 0)
    return std::nullopt;
  // Given an end pointer, libsodium stops at the first character it cannot decode and still
  // reports success, so leftover text has to be refused here.
  if (end != in.data() + in.size()) return std::nullopt;
  out.resize(n);
  // Strict: the last character may carry no stray bits.
  if (Enc(out, variant) != in) return std::nullopt;
  return out;
}
}  // namespace

std::string B64URL(std::string_view in) { return Enc(in, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
std::optional<std::string> UnB64URL(std::string_view in) { return Dec(in, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }
std::string B64Std(std::string_view in) { return Enc(in, sodium_base64_VARIANT_ORIGINAL_NO_PADDING); }
std::optional<std::string> UnB64Std(std::string_view in) { return Dec(in, sodium_base64_VARIANT_ORIGINAL_NO_PADDING); }

std::string JSONString(std::string_view s) { return wire::QuoteJson(s); }

bool ConstEq(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HMAC(const char* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::HMAC(EVP_get_digestbyname(md), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string SHA256Hex(std::string_view in) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<char*>(out), n));
}

}  // namespace vostrel::auth::detail
