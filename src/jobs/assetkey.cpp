/*
 * Draws key and IV separately from OpenSSL's generator, so a failure of either ends NewAESKeyIV
 * with an error and no partial pair.
 */
#include "jobs/assetkey.h"

#include <openssl/rand.h>

#include <cstdio>

#include "base/strings.h"

namespace vostrel::jobs {

namespace {
Result<std::string> RandomHex16(const char* what) {
  unsigned char b[16];
  // The buffer is uninitialised, so a failed draw must return before its bytes become a key.
  if (RAND_bytes(b, sizeof b) != 1) return Fail(std::string(what) + ": random source failed");
  return HexLower(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}
}  // namespace

Result<std::pair<std::string, std::string>> NewAESKeyIV() {
  VOSTREL_ASSIGN(std::string key, RandomHex16("gen aes key"));
  VOSTREL_ASSIGN(std::string iv, RandomHex16("gen aes iv"));
  return std::pair{key, iv};
}

std::string AssetKeyLock(const Uuid& asset) { return "asset_keys:" + asset.String(); }

}  // namespace vostrel::jobs
