/*
 * Makes stream keys from 20 random bytes and checks presented ones by hashing them again, so a
 * check needs the stored hash and not the key.
 */
#include "streamkey/streamkey.h"

#include <sodium.h>

#include <cctype>

#include "auth/codec.h"
#include "base/strings.h"

namespace vostrel::streamkey {
Result<Key> New() {
  // sodium_init returns 1 when the library is already set up, so a negative result alone is a
  // failure.
  if (sodium_init() < 0) return Fail("random source unavailable");
  std::string raw(20, '\0');
  randombytes_buf(raw.data(), raw.size());
  Key k;
  k.key = "live_" + HexLower(raw);
  k.hash = Hash(k.key);
  k.prefix = PrefixOf(k.key);
  return k;
}
std::string Hash(std::string_view key) { return auth::detail::SHA256Hex(key); }
// The 13 characters are "live_" plus 8 hex digits; shorter input is returned whole.
std::string PrefixOf(std::string_view key) { return std::string(key.substr(0, key.size() < 13 ? key.size() : 13)); }
std::string Display(std::string_view p) {
  size_t b = 0, e = p.size();
  while (b < e && std::isspace(static_cast<unsigned char>(p[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(p[e - 1]))) --e;
  if (b == e) return "";
  return std::string(p.substr(b, e - b)) + "\u2026";
}
bool Matches(std::string_view presented, std::string_view stored_hash) {
  return auth::detail::ConstEq(Hash(presented), stored_hash);
}
}  // namespace vostrel::streamkey
