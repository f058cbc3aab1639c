/*
 * Escapes and unescapes URL text, encodes and parses form values, and shortens slash paths. The
 * public escape functions are thin wrappers whose flag picks query rules, where a space is '+', or
 * path segment rules. EncodeForm and ParseQuery build on the query pair. CleanPath stands apart
 * and works on the text alone.
 */
#include "wire/url.h"

namespace vostrel::wire {
namespace {
constexpr char kHexUp[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character yields one %XX per byte. In query mode '+'
// itself must become %2B, or it would read back as a space.
std::string Escape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = Unreserved(c);
    if (!query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@')) keep = true;
    if (keep) {
      out.push_back(char(c));
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHexUp[c >> 4]);
      out.push_back(kHexUp[c & 15]);
    }
  }
  return out;
}

int Hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist before they are read; "%4" at the end fails here, and substr
      // shortens the quoted text to fit.
      if (i + 2 >= s.size() || Hexval(s[i + 1]) < 0 || Hexval(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      out.push_back(char(Hexval(s[i + 1]) << 4 | Hexval(s[i + 2])));
      // The loop adds the third step. Decoded bytes are not looked at again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}
}  // namespace

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string EncodeForm(const Values& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    std::string key = QueryEscape(k);
    for (const auto& val : vals) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(val);
    }
  }
  return out;
}

Values ParseQuery(std::string_view query, Error* first_error) {
  Values m;
  bool have_err = false;
  // Keeps the first problem while parsing goes on; the caller's error stays untouched if nothing
  // failed.
  auto note = [&](Error e) {
    if (!have_err && first_error) *first_error = std::move(e);
    have_err = true;
  };
  while (!query.empty()) {
    std::string_view key = query;
    auto amp = key.find('&');
    if (amp != std::string_view::npos) {
      query = key.substr(amp + 1);
      key = key.substr(0, amp);
    } else {
      query = {};
    }
    if (key.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    auto eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    // Unescaping comes after the splits, so %26 and %3D in a key or value stay data.
    auto k = QueryUnescape(key);
    if (!k) {
      note(k.error());
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      note(v.error());
      continue;
    }
    m[*k].push_back(*v);
  }
  return m;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::size_t n = p.size();
  std::string out;
  out.reserve(n);
  // r reads p; dotdot is the length of out that ".." may not cut into: the root slash or leading
  // ".." parts.
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element: "a/b" stops at w = 1 and becomes "a"; "/a" stops at the floor
        // and keeps "/".
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A later ".." must not remove this one, so "../.." stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace vostrel::wire
