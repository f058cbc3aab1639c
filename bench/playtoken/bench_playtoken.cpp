// Playback-token verifications per second beside raw libsodium verifications
// of the same signatures, in the same run. Prints "ratio: X (goal 0.8)".
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "playtoken/playtoken.h"
#include "wire/base64.h"

int main() {
  if (sodium_init() < 0) return 1;
  unsigned char pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  vostrel::playtoken::Signer signer(vostrel::wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), 64)));
  vostrel::playtoken::Verifier verifier(std::string(reinterpret_cast<char*>(pk), 32));
  const int n = 20000;
  std::vector<std::string> tokens, payloads, sigs;
  // The last argument changes with i, so the 64 calls don't sign the same input. Each token is
  // split at its dot and decoded here, outside the timing, so the raw side measures the signature
  // check alone.
  for (int i = 0; i < 64; ++i) {
    auto t = signer.Sign("9f1c2a64-3b0e-4d6f-8a1b-2c3d4e5f6a7b", "0b6f3c1e-2d4a-4e8f-9a0b-1c2d3e4f5a6b", "203.0.113.7",
                         4102444800 + i);
    tokens.push_back(t);
    auto dot = t.find('.');
    payloads.push_back(*vostrel::wire::DecodeURLRaw(t.substr(0, dot)));
    sigs.push_back(*vostrel::wire::DecodeURLRaw(t.substr(dot + 1)));
  }
  // Runs f 20000 times, cycling through the 64 prepared entries, and returns the seconds taken.
  auto time = [&](auto&& f) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f(i % 64);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  int ok = 0;
  // The shortest of three rounds is kept for each side, as the one least disturbed by other load.
  double best_ours = 1e9, best_raw = 1e9;
  for (int round = 0; round < 3; ++round) {
    best_raw = std::min(best_raw, time([&](int i) {
                          ok += crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sigs[i].data()),
                                                            reinterpret_cast<const unsigned char*>(payloads[i].data()),
                                                            payloads[i].size(), pk) == 0;
                        }));
    best_ours =
        std::min(best_ours, time([&](int i) { ok += verifier.VerifyAt(tokens[i], "203.0.113.7", 0).has_value(); }));
  }
  // 3 rounds of 20000 checks on 2 sides must give 120000 successes. Counting them also keeps the
  // results in use, so the compiler can't drop the calls.
  if (ok != 6 * n) {
    std::fprintf(stderr, "verification failed (%d of %d)\n", ok, 6 * n);
    return 1;
  }
  double ours = n / best_ours, raw = n / best_raw;
  std::printf("playtoken verify: %.0f/s, raw Ed25519 verify: %.0f/s\n", ours, raw);
  std::printf("ratio: %.2f (goal 0.8)\n", ours / raw);
  return 0;
}
