/*
 * Splits a connection URL into its parts and joins them again. ParseURL cuts off the fragment, the
 * scheme and the query before it splits authority from path, so each later search sees only what
 * is left. User and password are decoded on the way in and escaped on the way out, while host,
 * path, query and fragment keep their written form. String and Redacted share one serialiser and
 * differ only in what stands in the password's place.
 */
#include "ops/url.h"

#include <cctype>

#include "wire/text.h"
#include "wire/url.h"

namespace vostrel::ops {
namespace {

// Works on bytes, so a multi-byte character becomes one escape per byte. The delimiters ":", "/",
// "@", "?", "#" and "%" itself are escaped: "a:b@c" comes out as "a%3Ab%40c" and cannot move the
// places where ParseURL splits.
std::string EscapeUserinfo(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' ||
                 c == '!' || c == '*' || c == '\'' || c == '(' || c == ')';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Serialise(const URL& u, const std::string* password_text) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
    out += "//";
    if (u.has_user) {
      out += EscapeUserinfo(u.user);
      // Tests the flag, not the text, so an empty password keeps its colon; password_text goes in
      // unescaped.
      if (u.has_password) out += ":" + (password_text ? *password_text : EscapeUserinfo(u.password));
      out += "@";
    }
    out += u.host;
  }
  // Without this slash, host "h" and path "db" would merge into "hdb".
  if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += "/";
  out += u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

std::string URL::String() const { return Serialise(*this, nullptr); }

std::string URL::Redacted() const {
  static const std::string kStars = "***";
  return Serialise(*this, &kStars);
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string_view rest = text;
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  auto colon = rest.find(':');
  auto first_slash = rest.find('/');
  // A slash before the first colon, as in "a/b:c", puts that colon in a path, so there is no
  // scheme.
  if (colon == std::string_view::npos || colon == 0 || (first_slash != std::string_view::npos && first_slash < colon))
    return Fail("parse " + wire::Quote(text) + ": missing protocol scheme");
  for (size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return Fail("parse " + wire::Quote(text) + ": first path segment in URL cannot contain colon");
  }
  u.scheme = std::string(rest.substr(0, colon));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Splitting at the last "@" keeps an unescaped one inside the password: "u:p@q@h" gives
    // password "p@q" and host "h".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      u.has_user = true;
      std::string_view user = info, pass;
      if (auto c = info.find(':'); c != std::string_view::npos) {
        user = info.substr(0, c);
        pass = info.substr(c + 1);
        u.has_password = true;
      }
      auto du = wire::PathUnescape(user);
      if (!du) return Fail("parse " + wire::Quote(text) + ": " + du.error().message());
      u.user = *du;
      if (u.has_password) {
        auto dp = wire::PathUnescape(pass);
        if (!dp) return Fail("parse " + wire::Quote(text) + ": " + dp.error().message());
        u.password = *dp;
      }
    }
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace vostrel::ops
