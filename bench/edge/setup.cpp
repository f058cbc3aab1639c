// The edge benchmark's set-up steps (bench/edge/run.sh):
//   bench_edge_setup key                         a fresh playback key (VOSTREL_PLAYBACK_KEY)
//   bench_edge_setup migrate ADMIN_URL           migrates the database as vostrel-api does at start
//   bench_edge_setup token KEY ASSET TENANT IP   a playback token valid for an hour
#include <sodium.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "db/migrate.h"
#include "playtoken/playtoken.h"
#include "wire/base64.h"

using namespace vostrel;

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (sodium_init() < 0) return 1;
  if (cmd == "key" && argc == 2) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::printf("%s\n", wire::EncodeURLRaw(std::string(reinterpret_cast<char*>(sk), sizeof sk)).c_str());
    return 0;
  }
  if (cmd == "migrate" && argc == 3) {
    auto st = db::Migrate(argv[2]);
    if (!st && !st.error().is(db::kMigrateNoChange)) {
      std::fprintf(stderr, "bench_edge_setup: migrate: %s\n", st.error().message().c_str());
      return 1;
    }
    return 0;
  }
  if (cmd == "token" && argc == 6) {
    playtoken::Signer signer(argv[2]);
    if (!signer.HasKey()) {
      std::fprintf(stderr, "bench_edge_setup: not a playback key\n");
      return 1;
    }
    std::printf("%s\n", signer.Sign(argv[3], argv[4], argv[5], std::time(nullptr) + 3600).c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: bench_edge_setup key | migrate ADMIN_URL | token KEY ASSET TENANT IP\n");
  return 2;
}
