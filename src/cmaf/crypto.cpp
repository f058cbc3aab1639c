/*
 * Encrypts media samples in place through one OpenSSL context that the constructor keys once. Both
 * encrypt methods reload only the IV and then push whole blocks through Chain, so they share that
 * context's chaining state and must not overlap on one object. A failed setup leaves ctx_ null,
 * which both report as false.
 */
#include "cmaf/crypto.h"

#include <openssl/evp.h>

namespace vostrel::cmaf {

CbcsEncryptor::CbcsEncryptor(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv)
    : key_(key), iv_(iv) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c && EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, key_.data(), iv_.data()) == 1) {
    EVP_CIPHER_CTX_set_padding(c, 0);
    ctx_ = c;
  } else {
    EVP_CIPHER_CTX_free(c);
  }
}

CbcsEncryptor::~CbcsEncryptor() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

bool CbcsEncryptor::Chain(uint8_t* data, size_t blocks) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  int out = 0;
  return EVP_EncryptUpdate(c, data, &out, data, static_cast<int>(blocks * 16)) == 1;
}

bool CbcsEncryptor::EncryptSubsamples(uint8_t* data, size_t size, const std::vector<Subsample>& subs, int crypt,
                                      int skip) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!c) return false;
  size_t p = 0;
  for (const auto& s : subs) {
    p += s.clear;
    // p > size is ruled out first, so size - p cannot wrap.
    if (p > size || s.protected_bytes > size - p) return false;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv_.data()) != 1) return false;
    uint8_t* d = data + p;
    size_t left = s.protected_bytes;
    const size_t crypt_bytes = static_cast<size_t>(crypt) * 16, skip_bytes = static_cast<size_t>(skip) * 16;
    while (left >= crypt_bytes) {
      if (!Chain(d, static_cast<size_t>(crypt))) return false;
      d += crypt_bytes;
      left -= crypt_bytes;
      // With crypt 1 and skip 9, 200 protected bytes become 16 encrypted, 144 clear, 16 encrypted,
      // and the last 24 stay clear because 24 <= 144.
      if (left <= skip_bytes) break;
      d += skip_bytes;
      left -= skip_bytes;
    }
    p += s.protected_bytes;
  }
  return true;
}

bool CbcsEncryptor::EncryptWhole(uint8_t* data, size_t size) {
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  if (!c) return false;
  if (size < 16) return true;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv_.data()) != 1) return false;
  return Chain(data, size / 16);
}

}  // namespace vostrel::cmaf
