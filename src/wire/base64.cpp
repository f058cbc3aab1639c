/*
 * Converts bytes to base64 text and back, with one encoder and one decoder behind eight thin
 * wrappers that choose the alphabet and whether padding is used. Both work in groups of three
 * bytes to four characters through a 24-bit integer. The decoder stops at the first problem and
 * returns its input position rather than partial output.
 */
#include "wire/base64.h"

#include <array>
#include <cstdint>

namespace vostrel::wire {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view in, const char* a, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char stops bytes from 0x80 up from sign-extending into the neighbouring
  // bits.
  auto b = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    out.push_back(a[v >> 6 & 63]);
    out.push_back(a[v & 63]);
  }
  std::size_t rem = in.size() - i;
  // One or two bytes are left over. "Ma" gives the indexes 19, 22 and 4, so "TWE=" with padding
  // and "TWE" without.
  if (rem) {
    uint32_t v = b(i) << 16;
    if (rem == 2) v |= b(i + 1) << 8;
    out.push_back(a[v >> 18 & 63]);
    out.push_back(a[v >> 12 & 63]);
    if (rem == 2) out.push_back(a[v >> 6 & 63]);
    else if (pad) out.push_back('=');
    if (pad) out.push_back('=');
  }
  return out;
}

std::unexpected<Error> Corrupt(std::size_t at) {
  return std::unexpected(Error("illegal base64 data at input byte " + std::to_string(at)));
}

Result<std::string> Decode(std::string_view in, const char* a, bool pad) {
  std::array<int, 256> map;
  // Whatever is not in the alphabet stays -1 and is refused, including '=' in the unpadded forms.
  map.fill(-1);
  for (int k = 0; k < 64; ++k) map[static_cast<unsigned char>(a[k])] = k;
  std::string out;
  out.reserve(in.size() / 4 * 3 + 2);
  std::size_t i = 0;
  while (i < in.size()) {
    int vals[4] = {0, 0, 0, 0};
    std::size_t got = 0;
    for (; got < 4; ++got) {
      if (i == in.size()) {
        // A lone character holds 6 bits, too few for a byte, and padded input may not end inside a
        // group.
        if (got == 1 || pad) return Corrupt(i - got);
        break;
      }
      unsigned char c = static_cast<unsigned char>(in[i++]);
      if (c == '=' && pad) {
        // Padding can stand for the last one or two characters of a group, and nothing may follow
        // it.
        if (got < 2) return Corrupt(i - 1);
        if (got == 2) {
          if (i == in.size()) return Corrupt(i);
          if (in[i] != '=') return Corrupt(i - 1);
          ++i;
        }
        if (i < in.size()) return Corrupt(i);
        break;
      }
      int v = map[c];
      if (v < 0) return Corrupt(i - 1);
      vals[got] = v;
    }
    uint32_t v = uint32_t(vals[0]) << 18 | uint32_t(vals[1]) << 12 | uint32_t(vals[2]) << 6 | uint32_t(vals[3]);
    switch (got) {
      case 4:
        out.push_back(char(v >> 16));
        out.push_back(char(v >> 8));
        out.push_back(char(v));
        break;
      case 3:
        // Three characters carry 18 bits for 16, so two must be zero: "TWE" passes, "TWF" fails.
        if (vals[2] & 3) return Corrupt(i - 1);
        out.push_back(char(v >> 16));
        out.push_back(char(v >> 8));
        break;
      case 2:
        // Two characters carry 12 bits for 8, leaving four that must be zero.
        if (vals[1] & 15) return Corrupt(i - 2);
        out.push_back(char(v >> 16));
        break;
      default:
        break;
    }
    if (got < 4) break;
  }
  return out;
}
}  // namespace

std::string EncodeStd(std::string_view in) { return Encode(in, kStd, true); }
std::string EncodeStdRaw(std::string_view in) { return Encode(in, kStd, false); }
std::string EncodeURL(std::string_view in) { return Encode(in, kURL, true); }
std::string EncodeURLRaw(std::string_view in) { return Encode(in, kURL, false); }
Result<std::string> DecodeStd(std::string_view in) { return Decode(in, kStd, true); }
Result<std::string> DecodeStdRaw(std::string_view in) { return Decode(in, kStd, false); }
Result<std::string> DecodeURL(std::string_view in) { return Decode(in, kURL, true); }
Result<std::string> DecodeURLRaw(std::string_view in) { return Decode(in, kURL, false); }

}  // namespace vostrel::wire
