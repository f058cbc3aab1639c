/*
 * Decodes and encodes UTF-8 one code point at a time, quotes text for display, and checks that
 * text holds no NUL and no malformed UTF-8. Everything that reads text here steps through it with
 * DecodeRune, moving on by the size it reports. A result of U+FFFD with size 1 marks a bad byte,
 * while a U+FFFD really present in the text has size 3; the callers rely on that difference. No
 * state is kept between calls.
 */
#include "wire/text.h"

#include <utf8proc.h>

namespace vostrel::wire {

// Needs i < s.size(), as the first byte is read unchecked. On failure just one byte is consumed,
// so a caller always advances and retries at the next byte.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // fails instead of reading past it.
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i + k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  size = 1;
  unsigned c = b(0);
  if (c < 0x80) return c;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    size = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte's range is narrowed to refuse overlong forms after 0xE0 and the surrogates
    // D800-DFFF after 0xED. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return 0xFFFD;
    size = 3;
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a lower second byte would be overlong; after 0xF4 a higher one would pass
    // U+10FFFF.
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return 0xFFFD;
    size = 4;
    return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  return 0xFFFD;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are written as EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n;
    char32_t r = DecodeRune(s, i, n);
    // A bad byte is kept visible as its hex value, 0xFF as \xff; a real U+FFFD has n == 3 and is
    // copied through.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(char(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Two digits serve ASCII controls only; U+0085 takes the four-digit form, so \x85 can
          // only mean a raw byte.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 15]);
            out.push_back(kHex[r & 15]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out.push_back(kHex[(r >> sh) & 15]);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {
// Returns -1 when fewer than four characters remain or one is not a hex digit, which keeps failure
// distinct from a valid 0.
int Hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int r = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    char c = s[at + k];
    r <<= 4;
    if (c >= '0' && c <= '9') r |= c - '0';
    else if (c >= 'a' && c <= 'f') r |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') r |= c - 'A' + 10;
    else return -1;
  }
  return r;
}
}  // namespace

Status CheckBodyText(std::string_view s) {
  auto bad = [](const char* why) { return Fail(std::string("invalid body: ") + why); };
  bool in_string = false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return bad("text must not contain NUL characters");
    if (c >= 0x80) {
      std::size_t n = 0;
      char32_t r = DecodeRune(s, i, n);
      if (r == 0xFFFD && n <= 1) return bad("text must be valid UTF-8");
      i += n;
      continue;
    }
    if (c == '"') in_string = !in_string;
    if (in_string && c == '\\' && i + 1 < s.size()) {
      if (s[i + 1] != 'u') {
        i += 2;
        continue;
      }
      int u = Hex4(s, i + 2);
      if (u == 0) return bad("text must not contain NUL characters");
      if (u >= 0xD800 && u < 0xDC00) {
        int lo = i + 6 < s.size() && s[i + 6] == '\\' && i + 7 < s.size() && s[i + 7] == 'u' ? Hex4(s, i + 8) : -1;
        if (lo < 0xDC00 || lo >= 0xE000) return bad("text must be valid UTF-8 (a lone surrogate)");
        i += 12;
        continue;
      }
      if (u >= 0xDC00 && u < 0xE000) return bad("text must be valid UTF-8 (a lone surrogate)");
      i += 2;
      continue;
    }
    ++i;
  }
  return Ok();
}

Status CheckText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0) return Fail("text must not contain NUL characters");
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    if (DecodeRune(s, i, n) == 0xFFFD && n <= 1) return Fail("text must be valid UTF-8");
    i += n;
  }
  return Ok();
}

}  // namespace vostrel::wire
