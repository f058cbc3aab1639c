/*
 * Works out small answers for the routes: a node's delivery URL, a file name check, a one-segment
 * subtitle playlist, and the allocator settings. ResolveDelivery picks by serve mode and returns
 * nothing when a setting is missing or signing fails, leaving the caller to proxy.
 */
#include "edge/resolve.h"

#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "readtoken/readtoken.h"

namespace vostrel::edge {

void TuneAllocator() {
  // Blocks below 16 MiB come from the heap, and up to 64 MiB free at its top is kept rather than
  // returned to the system.
  mallopt(M_MMAP_THRESHOLD, 16 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// Two dots are refused anywhere, so "a..b" fails too.
bool SafeSegment(std::string_view f) {
  return !f.empty() && f.find('/') == std::string_view::npos && f.find('\\') == std::string_view::npos &&
         f.find("..") == std::string_view::npos;
}

std::optional<std::string> ResolveDelivery(const NodeDelivery& n, const std::string& key,
                                           const std::function<Result<std::string>()>& presign, Time now) {
  if (n.serve_mode == "cdn") {
    if (n.cdn_url.empty()) return std::nullopt;
    return std::string(TrimSlashes(n.cdn_url)) + "/" + key;
  }
  if (n.serve_mode == "token") {
    if (n.public_url.empty() || n.read_token_key.empty()) return std::nullopt;
    // The token is made for this key and expires 180 seconds after now.
    auto tok = readtoken::Mint(n.read_token_key, key, now + std::chrono::seconds(180));
    if (!tok) return std::nullopt;
    return std::string(TrimSlashes(n.public_url)) + "/pub/" + key + "?t=" + *tok;
  }
  if (n.serve_mode == "presigned") {
    if (!presign) return std::nullopt;
    auto u = presign();
    if (!u || u->empty()) return std::nullopt;
    return *u;
  }
  return std::nullopt;
}

std::string SubtitlePlaylist(double duration, std::string_view vtt_ref, std::string_view token) {
  // Written this way round, the test also catches NaN.
  if (!(duration > 0)) duration = 3600;
  char dur[64];
  std::snprintf(dur, sizeof dur, "%.3f", duration);
  // The nearest whole number to the written value, a half rounding up.
  double written = std::strtod(dur, nullptr);
  // Rounding starts from the printed text: 6.4996 prints as 6.500 and gives 7, where the raw value
  // would give 6.
  long long target = static_cast<long long>(std::floor(written + 0.5));
  if (target < 1) target = 1;
  std::string out = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
  out += "#EXTINF:";
  out += dur;
  out += ",\n";
  out += vtt_ref;
  if (!token.empty()) {
    out += "?token=";
    out += token;
  }
  out += "\n#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace vostrel::edge
