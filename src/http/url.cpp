/*
 * Wraps the parser's UnescapeInto and ParseTargetInto, which report through a bool and an error
 * string, as functions returning Result, and does the opposite work of percent-encoding for paths
 * and queries.
 */
#include "http/url.h"

namespace vostrel::http {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// "a b/c" becomes "a+b%2Fc" for a query and "a%20b%2Fc" for a path. A literal '+' is escaped in a
// query, where it would be read back as a blank. The loop variable is unsigned so that bytes from
// 0x80 up index kHex correctly.
std::string Escape(std::string_view s, bool query) {
  static const char* const kHex = "0123456789ABCDEF";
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

Result<std::string> PathUnescape(std::string_view s) {
  std::string out, err;
  if (!UnescapeInto(s, false, out, &err)) return Fail(err);
  return out;
}
Result<std::string> QueryUnescape(std::string_view s) {
  std::string out, err;
  if (!UnescapeInto(s, true, out, &err)) return Fail(err);
  return out;
}
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

std::string EncodeQuery(const QueryValues& v) {
  std::string out;
  // A key with several values is written once per value; a key with none leaves no trace.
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

Result<Target> ParseRequestTarget(std::string_view t, bool connect) {
  Target out;
  std::string err;
  if (!ParseTargetInto(t, connect, out, &err)) return Fail(err);
  return out;
}

}  // namespace vostrel::http
