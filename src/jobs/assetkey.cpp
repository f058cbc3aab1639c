#include "jobs/assetkey.h"

#include <openssl/rand.h>

#include <cstdio>

namespace vostrel::jobs {

namespace {
Result<std::string> RandomHex16(const char* what) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return Fail(std::string(what) + ": random source failed");
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(out, 32);
}
}  // namespace

Result<std::pair<std::string, std::string>> NewAESKeyIV() {
  VOSTREL_ASSIGN(std::string key, RandomHex16("gen aes key"));
  VOSTREL_ASSIGN(std::string iv, RandomHex16("gen aes iv"));
  return std::pair{key, iv};
}

std::string AssetKeyLock(const Uuid& asset) { return "asset_keys:" + asset.String(); }

}  // namespace vostrel::jobs
