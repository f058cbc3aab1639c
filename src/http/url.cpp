#include "http/url.h"

namespace vostrel::http {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail("invalid URL escape \"" + bad + "\"");
      }
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

QueryValues ParseQuery(std::string_view raw, std::string* err) {
  QueryValues m;
  auto note = [&](std::string e) {
    if (err && err->empty()) *err = std::move(e);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto key = QueryUnescape(k);
    if (!key) {
      note(key.error().message());
      continue;
    }
    auto val = QueryUnescape(v);
    if (!val) {
      note(val.error().message());
      continue;
    }
    m[std::move(*key)].push_back(std::move(*val));
  }
  return m;
}

std::string EncodeQuery(const QueryValues& v) {
  std::string out;
  for (const auto& [k, vals] : v) {
    for (const auto& x : vals) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(k);
      out.push_back('=');
      out += QueryEscape(x);
    }
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // Keep a trailing slash, and treat a final "." or ".." as naming a directory
  // only when the original ended with '/'.
  if (p.back() == '/') out.push_back('/');
  return out;
}

Result<Target> ParseRequestTarget(std::string_view t, bool connect) {
  Target out;
  if (t.empty()) return Fail("empty request target");
  for (unsigned char c : t)
    if (c < 0x21 || c == 0x7f) return Fail("invalid character in request target");
  if (connect && t.front() != '/') {
    // authority-form: host:port
    if (t.find('/') != std::string_view::npos || t.find('?') != std::string_view::npos)
      return Fail("invalid CONNECT target");
    out.host = std::string(t);
    return out;
  }
  if (t == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = t;
  if (t.front() != '/') {
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return Fail("invalid request target");
    for (size_t i = 0; i < colon; ++i) {
      char c = t[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return Fail("invalid request target");
    }
    out.scheme = std::string(t.substr(0, colon));
    for (char& c : out.scheme)
      if (c >= 'A' && c <= 'Z') c += 32;
    rest = t.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    out.host = std::string(rest.substr(0, end));
    if (out.host.find('@') != std::string::npos) return Fail("invalid request target");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (rest.find('#') != std::string_view::npos) return Fail("invalid request target");
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  auto dec = PathUnescape(path);
  if (!dec) return Fail(dec.error().wrap("invalid request target"));
  out.raw_path = std::string(path);
  out.path = std::move(*dec);
  return out;
}

}  // namespace vostrel::http
