// Playback-token parsing: any input ends in a verdict, never a crash.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "playtoken/playtoken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The key pair comes from a fixed 32-byte seed, so a saved input meets the same public key on
  // every run.
  static const std::string pub = [] {
    unsigned char pk[32], sk[64];
    if (sodium_init() < 0) __builtin_trap();
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>("fuzz-seed-fuzz-seed-fuzz-seed-32"));
    return std::string(reinterpret_cast<char*>(pk), 32);
  }();
  static const vostrel::playtoken::Verifier v(pub);
  std::string in(reinterpret_cast<const char*>(data), size);
  // Address and time are constants too, which leaves the input as the one thing that varies.
  auto g = v.VerifyAt(in, "10.0.0.1", 1000);
  (void)g;
  return 0;
}
