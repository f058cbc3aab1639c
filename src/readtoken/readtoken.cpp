/*
 * Mints and verifies Ed25519-signed tokens made of a base64url head, a dot and a base64url
 * signature. A read token's head is just the expiry and the object key enters only the signed
 * message, so the verifier must supply the key; a scope token's head carries prefix, operations
 * and expiry. Minting and verifying each build the signed text on their own, so those formats must
 * change together. Verify and VerifyScope only add the current time to the At versions.
 */
#include "readtoken/readtoken.h"

#include <sodium.h>

#include <charconv>
#include <chrono>

#include "wire/base64.h"

namespace vostrel::readtoken {
namespace {

// The static runs sodium_init once per process, even with several threads calling; a negative
// result means libsodium could not start.
bool SodiumReady() {
  static const bool kOk = sodium_init() >= 0;
  return kOk;
}

// Floor, not truncation, so times before 1970 round down too: -0.5 s gives -1, and 100.9 s gives
// 100.
int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

int64_t NowUnix() { return UnixSeconds(Now()); }

// Attaches the error kind, so callers can tell a rejected token from a bad key, which DecodeKey
// reports without it.
std::unexpected<Error> Invalid(std::string_view reason) {
  return Fail(Error("readtoken: invalid token: " + std::string(reason), &kErrInvalidToken));
}

// A signed 64-bit decimal as strconv.ParseInt(s, 10, 64) reads it: optional sign, digits only.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return false;
  // The negative side reaches one further: for -9223372036854775808 v is 2^63, and 0 - v wraps to
  // the same bits, which read as INT64_MIN. Negating a signed value there would overflow.
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string Sign(const std::string& sk, const std::string& msg) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                       reinterpret_cast<const unsigned char*>(sk.data()));
  return std::string(reinterpret_cast<char*>(sig), sizeof sig);
}

bool Check(const std::string& pk, const std::string& msg, const std::string& sig) {
  // libsodium reads 64 bytes from the pointer whatever the string holds, so the length is checked
  // first; pk's length was checked by DecodeKey.
  if (sig.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(pk.data())) == 0;
}

}  // namespace

Error ErrInvalidToken() { return Error("readtoken: invalid token", &kErrInvalidToken); }

Result<std::string> DecodeKey(std::string_view text, size_t want) {
  auto raw = wire::DecodeURLRaw(text);
  if (!raw) return Wrap(raw.error(), "readtoken: bad key encoding");
  if (raw->size() != want) {
    return Fail("readtoken: key wrong length " + std::to_string(raw->size()) + " (want " + std::to_string(want) + ")");
  }
  return std::move(*raw);
}

Result<Keypair> GenerateKeypair() {
  if (!SodiumReady()) return Fail("readtoken: random source unavailable");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  Keypair kp;
  kp.pub = wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
  kp.priv = wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  sodium_memzero(sk, sizeof sk);
  return kp;
}

Result<std::string> Mint(std::string_view priv, std::string_view key, Time exp) {
  SodiumReady();
  VOSTREL_ASSIGN(std::string sk, DecodeKey(priv, 64));
  std::string e = std::to_string(UnixSeconds(exp));
  std::string sig = Sign(sk, std::string(key) + "." + e);
  // Wipes the decoded secret key before its memory is released; a plain memset here could be
  // optimised away.
  sodium_memzero(sk.data(), sk.size());
  return wire::EncodeURLRaw(e) + "." + wire::EncodeURLRaw(sig);
}

Result<std::string> MintScope(std::string_view priv, std::string_view prefix, std::string_view ops, Time exp) {
  SodiumReady();
  VOSTREL_ASSIGN(std::string sk, DecodeKey(priv, 64));
  std::string e = std::to_string(UnixSeconds(exp));
  std::string p(prefix), o(ops);
  // For prefix "t1/", ops "r" and expiry 100 the signed text is "scope.t1/.r.100" and the head
  // "t1/|r|100". The '|' splits the head again on verification, so prefix and ops must not contain
  // one.
  std::string sig = Sign(sk, "scope." + p + "." + o + "." + e);
  sodium_memzero(sk.data(), sk.size());
  return wire::EncodeURLRaw(p + "|" + o + "|" + e) + "." + wire::EncodeURLRaw(sig);
}

Status VerifyAt(std::string_view pub, std::string_view key, std::string_view token, int64_t now) {
  SodiumReady();
  VOSTREL_ASSIGN(std::string pk, DecodeKey(pub, 32));
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Invalid("malformed");
  auto head = wire::DecodeURLRaw(token.substr(0, dot));
  int64_t exp = 0;
  if (!head || !ParseInt64(*head, exp)) return Invalid("bad exp");
  auto sig = wire::DecodeURLRaw(token.substr(dot + 1));
  if (!sig) return Invalid("bad sig");
  // Rebuilds the text Mint signed, with the caller's key, so a token for another key fails here.
  // The expiry is compared only after the signature holds, and one equal to now still passes:
  // expiry 100 passes at 100 and fails at 101.
  if (!Check(pk, std::string(key) + "." + std::to_string(exp), *sig)) return Invalid("signature");
  if (exp < now) return Invalid("expired");
  return Ok();
}

Status VerifyScopeAt(std::string_view pub, std::string_view key, std::string_view op, std::string_view token,
                     int64_t now) {
  SodiumReady();
  VOSTREL_ASSIGN(std::string pk, DecodeKey(pub, 32));
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return Invalid("malformed");
  auto head = wire::DecodeURLRaw(token.substr(0, dot));
  if (!head) return Invalid("bad head");
  size_t b1 = head->find('|');
  size_t b2 = b1 == std::string::npos ? std::string::npos : head->find('|', b1 + 1);
  if (b2 == std::string::npos) return Invalid("bad head fields");
  std::string prefix = head->substr(0, b1);
  std::string ops = head->substr(b1 + 1, b2 - b1 - 1);
  int64_t exp = 0;
  if (!ParseInt64(std::string_view(*head).substr(b2 + 1), exp)) return Invalid("bad exp");
  auto sig = wire::DecodeURLRaw(token.substr(dot + 1));
  if (!sig) return Invalid("bad sig");
  if (!Check(pk, "scope." + prefix + "." + ops + "." + std::to_string(exp), *sig)) return Invalid("signature");
  if (exp < now) return Invalid("expired");
  // Prefix and operations come from the head, which the signature check above has covered. An
  // empty prefix or op is refused, since either would match anything. op is searched as text
  // within ops, so "w" passes with "rw".
  if (prefix.empty() || key.substr(0, prefix.size()) != prefix) return Invalid("key outside scope");
  if (op.empty() || ops.find(op) == std::string::npos) return Invalid("op not allowed");
  return Ok();
}

Status Verify(std::string_view pub, std::string_view key, std::string_view token) {
  return VerifyAt(pub, key, token, NowUnix());
}

Status VerifyScope(std::string_view pub, std::string_view key, std::string_view op, std::string_view token) {
  return VerifyScopeAt(pub, key, op, token, NowUnix());
}

}  // namespace vostrel::readtoken
