#pragma once
// Cookies: parsing of "Cookie" request headers and of "Set-Cookie" lines, and
// serialising a cookie for "Set-Cookie", with the usual browser-compatible rules.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::http {

class Header;
class ResponseWriter;

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  bool quoted = false;  // the value was (or is to be) written in double quotes
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  // > 0: Max-Age in seconds; < 0: "Max-Age=0" (delete now); 0: none.
  int max_age = 0;
  bool secure = false;
  bool http_only = false;
  bool partitioned = false;
  SameSite same_site = SameSite::kDefault;

  // The "Set-Cookie" value; "" when the name is not a valid token.
  std::string String() const;
};

// Cookies of "Cookie" header lines, optionally only those named `filter`.
// Malformed pairs are skipped.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view filter = {});
// Cookies of "Cookie" header values (as a browser sends them).
std::vector<Cookie> ParseCookieHeader(std::string_view line);
// One "Set-Cookie" line; nothing when malformed.
std::optional<Cookie> ParseSetCookie(std::string_view line);

// Adds a "Set-Cookie" header to the answer (nothing for an invalid cookie).
void SetCookie(ResponseWriter& w, const Cookie& c);

}  // namespace vostrel::http
