/*
 * Turns cookie text into Cookie values and back. ParseCookieHeader and ParseSetCookie both split
 * on semicolons and run names through ValidCookieName and values through ParseValue, so the two
 * headers share one set of byte rules; ReadCookies runs the former over header lines. Reading
 * rejects a value that holds a forbidden byte, whereas Cookie::String drops such bytes and writes
 * the rest. No state is kept between calls, and the returned cookies own their strings.
 */
#include "http/cookie.h"

#include <cstdlib>

#include "base/strings.h"
#include "http/date.h"
#include "http/header.h"

namespace vostrel::http {
namespace {

bool IsToken(unsigned char c) {
  if ((c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool ValidCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!IsToken(c)) return false;
  return true;
}

bool ValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// The value without surrounding quotes; false when a byte is not allowed.
bool ParseValue(std::string_view raw, std::string& out, bool& quoted) {
  quoted = false;
  // The size test keeps a lone quote from counting as both ends; it stays in and ValueByte then
  // refuses it. On failure out is untouched, but quoted has already been set.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (unsigned char c : raw)
    if (!ValueByte(c)) return false;
  out = std::string(raw);
  return true;
}

// Takes one optional leading dot. At least one letter is required, so purely numeric text fails
// here and is left to Ipv4.
bool DomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Starting as if a dot had just been read puts the first label under the same rule as later
  // ones: not empty, no hyphen in front.
  char last = '.';
  bool letter = false;
  size_t part = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++part;
    } else if (c >= '0' && c <= '9') {
      ++part;
    } else if (c == '-') {
      if (last == '.') return false;
      ++part;
    } else if (c == '.') {
      if (last == '.' || last == '-' || part == 0 || part > 63) return false;
      part = 0;
    } else {
      return false;
    }
    last = c;
  }
  // No dot follows the last label to trigger the checks above, so its final hyphen and length are
  // tested here. One trailing dot passes, as part is then 0.
  return last != '-' && part <= 63 && letter;
}

bool Ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  // The bound includes s.size() so that an empty part after the last dot is still seen: "1.2.3."
  // yields a fourth, empty part and fails.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view p = s.substr(i, j - i);
    if (p.empty() || p.size() > 3) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c += 32;
  return o;
}

// "Mon, 02-Jan-2006 15:04:05 GMT" (the cookie form with dashes) or an HTTP date.
std::optional<SysTime> ParseExpires(std::string_view v) {
  if (auto t = ParseHTTPDate(v)) return t;
  std::string s(v);
  if (s.size() == 29 && s[7] == '-' && s[11] == '-') {
    s[7] = ' ';
    s[11] = ' ';
    return ParseHTTPDate(s);
  }
  return std::nullopt;
}

}  // namespace

std::string Cookie::String() const {
  if (!ValidCookieName(name)) return {};
  std::string b;
  for (char c : name) b.push_back((c == '\n' || c == '\r') ? '-' : c);
  b.push_back('=');
  std::string v;
  for (unsigned char c : value)
    if (ValueByte(c)) v.push_back(static_cast<char>(c));
  // A space or comma forces quotes even when quoted is false, so a b goes out as "a b". An empty
  // value stays bare even when quoted is set.
  if (!v.empty() && (quoted || v.front() == ' ' || v.back() == ' ' || v.find(',') != std::string::npos ||
                     v.find(' ') != std::string::npos)) {
    b += '"' + v + '"';
  } else {
    b += v;
  }
  if (!path.empty()) {
    b += "; Path=";
    // Dropping semicolons and control bytes keeps the path from starting another attribute or
    // breaking the line.
    for (unsigned char c : path)
      if (c >= 0x20 && c < 0x7f && c != ';') b.push_back(static_cast<char>(c));
  }
  // A domain that fits neither form is left out silently and the rest of the cookie is still
  // written.
  if (!domain.empty() && (DomainName(domain) || (Ipv4(domain) && domain.find(':') == std::string::npos))) {
    std::string_view d = domain;
    if (d.front() == '.') d.remove_prefix(1);
    b += "; Domain=";
    b += d;
  }
  if (expires) {
    using namespace std::chrono;
    auto ymd = year_month_day{floor<days>(*expires)};
    if (static_cast<int>(ymd.year()) >= 1601) b += "; Expires=" + FormatHTTPDate(*expires);
  }
  if (max_age > 0) b += "; Max-Age=" + std::to_string(max_age);
  else if (max_age < 0) b += "; Max-Age=0";
  if (http_only) b += "; HttpOnly";
  if (secure) b += "; Secure";
  switch (same_site) {
    case SameSite::kNone:
      b += "; SameSite=None";
      break;
    case SameSite::kLax:
      b += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      b += "; SameSite=Strict";
      break;
    case SameSite::kDefault:
      break;
  }
  if (partitioned) b += "; Partitioned";
  return b;
}

std::vector<Cookie> ParseCookieHeader(std::string_view line) {
  std::vector<Cookie> out;
  line = TrimOws(line);
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = TrimOws(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // A piece without '=' counts as a name with an empty value. The name is not trimmed, so a
    // space before '=' makes it invalid and the pair is skipped.
    std::string_view name = part.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (!ValidCookieName(name)) continue;
    Cookie c;
    if (!ParseValue(val, c.value, c.quoted)) continue;
    c.name = std::string(name);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter) {
  std::vector<Cookie> out;
  for (const auto& line : h.Values("Cookie")) {
    // An empty filter keeps every cookie; otherwise names are compared with case. Duplicates stay,
    // in header order.
    for (auto& c : ParseCookieHeader(line))
      if (filter.empty() || c.name == filter) out.push_back(std::move(c));
  }
  return out;
}

std::optional<Cookie> ParseSetCookie(std::string_view line) {
  std::vector<std::string_view> parts;
  line = TrimOws(line);
  while (true) {
    size_t semi = line.find(';');
    parts.push_back(TrimOws(line.substr(0, semi)));
    if (semi == std::string_view::npos) break;
    line = line.substr(semi + 1);
  }
  if (parts.empty()) return std::nullopt;
  std::string_view first = parts[0];
  size_t eq = first.find('=');
  // Unlike in a Cookie header, a missing '=' rejects the whole line. So does a bad name or value,
  // while a bad attribute further down is only skipped.
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = TrimOws(first.substr(0, eq));
  if (!ValidCookieName(name)) return std::nullopt;
  Cookie c;
  c.name = std::string(name);
  if (!ParseValue(first.substr(eq + 1), c.value, c.quoted)) return std::nullopt;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (p.empty()) continue;
    size_t e = p.find('=');
    std::string attr = Lower(TrimOws(p.substr(0, e)));
    std::string_view raw = e == std::string_view::npos ? std::string_view{} : TrimOws(p.substr(e + 1));
    std::string val;
    bool q;
    if (!ParseValue(raw, val, q)) continue;
    if (attr == "samesite") {
      std::string l = Lower(val);
      c.same_site = l == "lax"      ? SameSite::kLax
                    : l == "strict" ? SameSite::kStrict
                    : l == "none"   ? SameSite::kNone
                                    : SameSite::kDefault;
    } else if (attr == "secure") {
      c.secure = true;
    } else if (attr == "httponly") {
      c.http_only = true;
    } else if (attr == "partitioned") {
      c.partitioned = true;
    } else if (attr == "domain") {
      c.domain = val;
    } else if (attr == "max-age") {
      bool digits = !val.empty();
      std::string_view v = val;
      if (!v.empty() && v.front() == '-') v.remove_prefix(1);
      if (v.empty()) digits = false;
      for (char ch : v) digits = digits && ch >= '0' && ch <= '9';
      // At most nine digits are taken, so the largest, 999999999, fits a 32-bit int. A refused
      // number such as 007 leaves max_age as it was.
      if (!digits || (v.size() > 1 && v.front() == '0') || v.size() > 9) continue;
      long secs = std::strtol(val.c_str(), nullptr, 10);
      // Zero cannot be stored as 0, which means no Max-Age: both 0 and -5 become -1, which String
      // writes as Max-Age=0.
      c.max_age = secs <= 0 ? -1 : static_cast<int>(secs);
    } else if (attr == "expires") {
      if (auto t = ParseExpires(val)) c.expires = *t;
    } else if (attr == "path") {
      c.path = val;
    }
  }
  return c;
}

}  // namespace vostrel::http
