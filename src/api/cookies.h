#pragma once
// The session cookies (vl_access, vl_refresh, vl_csrf, vl_platform) and the
// CSRF token they carry.
#include <chrono>
#include <string>

#include "base/error.h"
#include "http/response.h"

namespace vostrel::api {

using http::ResponseWriter;

struct CookieConfig {
  bool secure = true;
  std::string domain;
};

// The session cookies' settings and lifetimes, for the groups that sign in.
struct SessionCookies {
  CookieConfig cookie;
  std::chrono::nanoseconds access_ttl, refresh_ttl;
};

void SetAuthCookies(ResponseWriter& w, const CookieConfig& c, const std::string& access, const std::string& refresh,
                    const std::string& csrf, std::chrono::nanoseconds access_ttl, std::chrono::nanoseconds refresh_ttl);
void ClearAuthCookies(ResponseWriter& w, const CookieConfig& c);
void SetPlatformCookie(ResponseWriter& w, const CookieConfig& c, const std::string& token,
                       std::chrono::nanoseconds ttl);
void SetCsrfCookie(ResponseWriter& w, const CookieConfig& c, const std::string& token, std::chrono::nanoseconds ttl);
void ClearPlatformCookie(ResponseWriter& w, const CookieConfig& c);
Result<std::string> NewCsrfToken();

}  // namespace vostrel::api
