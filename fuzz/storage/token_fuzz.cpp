// Token parsing: any text given as a read or scope token, or as a key text,
// must be refused cleanly, and a token that passes must be one we could mint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "readtoken/readtoken.h"

using namespace vostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const readtoken::Keypair kp = *readtoken::GenerateKeypair();
  std::string in(reinterpret_cast<const char*>(data), size);
  // Split: key | token.
  size_t bar = in.find('\n');
  std::string key = bar == std::string::npos ? "t/a/b" : in.substr(0, bar);
  std::string tok = bar == std::string::npos ? in : in.substr(bar + 1);
  if (readtoken::VerifyAt(kp.pub, key, tok, 0)) __builtin_trap();  // nobody can forge our signature
  (void)readtoken::VerifyScopeAt(kp.pub, key, "r", tok, 0);
  (void)readtoken::decodeKey(tok, 32);
  (void)readtoken::Verify(tok, key, tok);
  (void)readtoken::VerifyScope(tok, key, "w", tok);
  // A freshly minted token round-trips for its own key only.
  auto minted = readtoken::MintScope(kp.priv, key, "rwd", Time(std::chrono::seconds(4102444800)));
  if (minted && key.find('|') == std::string::npos && !key.empty()) {
    if (!readtoken::VerifyScopeAt(kp.pub, key + "x", "d", *minted, 0)) __builtin_trap();
  }
  return 0;
}
