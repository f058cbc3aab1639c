/*
 * Converts content keys between text and bytes, and writes and reads the ClearKey JSON around
 * them. ParseClearKeyRequest yields the raw 16-byte ids a player asks for; ClearKeyJwkSet wraps
 * one id and its key, both put through Base64URL. Nothing is kept between calls, and input that
 * does not fit comes back as an empty optional.
 */
#include "edge/keys.h"

#include <openssl/sha.h>

#include "base/strings.h"
#include "wire/base64.h"
#include "wire/json.h"

namespace vostrel::edge {

std::optional<std::string> DecodeKeyHex(std::string_view hex) {
  // 32 digits make the 16 key bytes; any other length is refused before decoding.
  if (hex.size() != 32) return std::nullopt;
  return DecodeHex(hex);
}

std::string DeriveKeyID(std::string_view key_hex) {
  // The hash covers the text as given, not the decoded bytes, so one key written in upper and in
  // lower case yields two different ids.
  std::string msg = "vostrel-cenc-kid:";
  msg += key_hex;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), d);
  return std::string(reinterpret_cast<const char*>(d), 16);
}

std::string Base64URL(std::string_view in) {
  static const char* const kA = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounded up to whole groups of four: 16 bytes reserve 24 characters and fill 22, since no
  // padding is written.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += kA[v >> 18 & 63];
    out += kA[v >> 12 & 63];
    out += kA[v >> 6 & 63];
    out += kA[v & 63];
  }
  // One byte left over gives two characters and two bytes give three, the missing low bits being
  // zero.
  if (in.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kA[v >> 18 & 63];
    out += kA[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    out += kA[v >> 18 & 63];
    out += kA[v >> 12 & 63];
    out += kA[v >> 6 & 63];
  }
  return out;
}

std::string ClearKeyJwkSet(std::string_view kid, std::string_view key) {
  // Base64url texts need no JSON escaping.
  std::string out = "{\"keys\":[{\"kty\":\"oct\",\"kid\":\"";
  out += Base64URL(kid);
  out += "\",\"k\":\"";
  out += Base64URL(key);
  out += "\"}],\"type\":\"temporary\"}";
  return out;
}

std::optional<std::vector<std::string>> ParseClearKeyRequest(std::string_view body) {
  auto j = wire::Parse(body);
  if (!j || !j->is_object()) return std::nullopt;
  const wire::Json* kids = j->get("kids");
  if (!kids || !kids->is_array() || kids->items().empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& k : kids->items()) {
    if (!k.is_string()) return std::nullopt;
    // Padding is tolerated: the ids are 16 bytes either way.
    std::string_view text = k.as_string();
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    auto id = wire::DecodeURLRaw(text);
    // One bad id refuses the whole request.
    if (!id || id->size() != 16) return std::nullopt;
    out.push_back(std::move(*id));
  }
  return out;
}

}  // namespace vostrel::edge
