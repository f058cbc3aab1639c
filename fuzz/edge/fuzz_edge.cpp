// Playlist and manifest rewriting and playback-token verification on arbitrary input: the
// first byte picks the operation, the rest is the playlist or token.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "edge/rewrite.h"
#include "playtoken/core.h"

using namespace vostrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string tok = "eyJ0.sig";
  switch (data[0] % 6) {
    case 0: {
      std::string out = edge::RewriteCMAFMediaPlaylist(in, "https://e/key/a?token=T", tok);
      // The CMAF path writes every line without its trailing CR.
      if (in.find("URI=\"enc.key\"") == std::string_view::npos && out.find("\r\n") != std::string::npos)
        __builtin_trap();
      // A kept playlist answers exactly what the rewrite would.
      auto splice = edge::CMAFMediaSplice(in, "https://e/key/a?token=", true);
      if (splice && splice->With(tok) != edge::RewriteCMAFMediaPlaylist(in, "https://e/key/a?token=" + tok, tok))
        __builtin_trap();
      auto clearkey = edge::CMAFMediaSplice(in, "https://e/clearkey/a?token=", true, edge::KeyFormat::kClearKey);
      if (clearkey && clearkey->With(tok) != edge::RewriteCMAFMediaPlaylist(in, "https://e/clearkey/a?token=" + tok,
                                                                            tok, edge::KeyFormat::kClearKey))
        __builtin_trap();
      break;
    }
    case 1:
      (void)edge::RewriteMediaPlaylist(in, "https://e/key/a?token=T", tok);
      break;
    case 2: {
      std::string out = edge::RewriteMasterPlaylist(in, tok);
      if (edge::RewriteMasterPlaylist(in, "") != in) __builtin_trap();  // no token: unchanged
      (void)out;
      break;
    }
    case 3: {
      std::vector<edge::SubtitleRef> subs = {{"s", std::string(in.substr(0, 8)), std::string(in.substr(0, 16))}};
      std::vector<edge::AudioGroupRef> audio = {{"a", "en", std::string(in.substr(0, 4))}};
      std::string out = edge::InjectAudioGroups(edge::InjectSubtitleGroups(in, subs, "S", tok), audio, "A", tok);
      (void)out;
      break;
    }
    case 4:
      (void)edge::StampExtxmap(in, tok);
      (void)edge::RewriteDASHManifest(in, "a$b&c\"");
      if (edge::RewriteDASHManifest(in, "") != in) __builtin_trap();  // no token: unchanged
      break;
    default: {
      std::string pub(32, '\x01');
      playtoken::Grant g;
      if (playtoken::VerifyCore(pub, in, "203.0.113.1", 0, g) == playtoken::Check::kOk) __builtin_trap();
      break;
    }
  }
  return 0;
}
