/*
 * Signs playback tokens and turns the outcome of VerifyCore into error values. Signer and
 * VerifyCore must agree on the field order that Payload writes, since the signature covers exactly
 * those bytes and the fields carry no names.
 */
#include "playtoken/playtoken.h"

#include <sodium.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "auth/codec.h"

namespace vostrel::playtoken {
using auth::detail::B64URL;
using auth::detail::UnB64URL;

std::string Payload(std::string_view asset, std::string_view tenant, std::string_view ip, int64_t exp) {
  std::string p;
  // 24 covers the three separators and the longest int64_t, 20 characters with its sign.
  p.reserve(asset.size() + tenant.size() + ip.size() + 24);
  p.append(asset).append("|").append(tenant).append("|").append(ip).append("|").append(std::to_string(exp));
  return p;
}

Signer::Signer(std::string_view key) {
  // libsodium must be initialised before use; it returns 1 when that was already done, so only a
  // negative result is a failure.
  if (sodium_init() < 0) std::abort();
  auto raw = UnB64URL(key);
  // Text that does not decode to 64 bytes leaves priv_ empty, which HasKey and Sign then report.
  if (raw && raw->size() == 64) priv_ = *raw;
}

std::string Signer::Sign(std::string_view asset, std::string_view tenant, std::string_view ip, int64_t exp) const {
  if (priv_.size() != 64) return "";
  std::string p = Payload(asset, tenant, ip, exp);
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(p.data()), p.size(),
                       reinterpret_cast<const unsigned char*>(priv_.data()));
  return B64URL(p) + "." + B64URL(std::string_view(reinterpret_cast<char*>(sig), 64));
}

Result<Grant> Verifier::Verify(std::string_view token, std::string_view ip) const {
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return VerifyAt(token, ip, now);
}

Result<Grant> Verifier::VerifyAt(std::string_view token, std::string_view client_ip, int64_t now) const {
  Grant g;
  // Each refusal carries the kind kInvalidToken; expiry and address mismatch differ in the message
  // alone.
  switch (VerifyCore(pub_, token, client_ip, now, g)) {
    case Check::kOk:
      return g;
    case Check::kExpired:
      return Fail(Error(std::string(kInvalidToken.name) + ": expired", &kInvalidToken));
    case Check::kIPMismatch:
      return Fail(Error(std::string(kInvalidToken.name) + ": ip mismatch", &kInvalidToken));
    case Check::kInvalid:
      break;
  }
  return Fail(Error(kInvalidToken.name, &kInvalidToken));
}

}  // namespace vostrel::playtoken
