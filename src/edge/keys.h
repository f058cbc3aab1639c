#pragma once
// Content keys at playback: the raw key of the key routes and the ClearKey
// JSON Web Key Set.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::edge {

// The 16 key bytes of a hexadecimal key text (either letter case), or none.
std::optional<std::string> DecodeKeyHex(std::string_view hex);

// The key id that the packager writes into tenc/pssh and into the key line's
// "kid=" parameter: the first 16 bytes of SHA-256("vostrel-cenc-kid:" + key
// hex text). It must agree with the worker's derivation.
std::string DeriveKeyID(std::string_view key_hex);

// {"keys":[{"kty":"oct","kid":"...","k":"..."}],"type":"temporary"}
std::string ClearKeyJwkSet(std::string_view kid, std::string_view key);

// The key ids (16 bytes each) of a W3C ClearKey licence request, the JSON an
// EME player posts: {"kids":["<base64url>",...],"type":"temporary"}. None
// when the text is not one, or names no key id.
std::optional<std::vector<std::string>> ParseClearKeyRequest(std::string_view body);

std::string Base64URL(std::string_view bytes);

}  // namespace vostrel::edge
