#include "api/cookies.h"

#include <chrono>

#include "auth/auth.h"
#include "http/cookie.h"

namespace vostrel::api {

namespace {
void set(ResponseWriter& w, const CookieConfig& c, const char* name, const std::string& value, bool http_only,
         std::chrono::nanoseconds ttl) {
  http::Cookie k;
  k.name = name;
  k.value = value;
  k.path = "/";
  k.domain = c.Domain;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  k.max_age = secs > 0 ? static_cast<int>(secs) : 0;
  k.http_only = http_only;
  k.secure = c.Secure;
  k.same_site = http::SameSite::kStrict;
  http::SetCookie(w, k);
}

void clear(ResponseWriter& w, const CookieConfig& c, const char* name, bool http_only) {
  http::Cookie k;
  k.name = name;
  k.path = "/";
  k.domain = c.Domain;
  k.max_age = -1;
  k.expires = std::chrono::system_clock::time_point{};  // the Unix epoch
  k.http_only = http_only;
  k.secure = c.Secure;
  http::SetCookie(w, k);
}
}  // namespace

void setAuthCookies(ResponseWriter& w, const CookieConfig& c, const std::string& access, const std::string& refresh,
                    const std::string& csrf, std::chrono::nanoseconds access_ttl,
                    std::chrono::nanoseconds refresh_ttl) {
  set(w, c, "vl_access", access, true, access_ttl);
  set(w, c, "vl_refresh", refresh, true, refresh_ttl);
  set(w, c, "vl_csrf", csrf, false, refresh_ttl);
}

void clearAuthCookies(ResponseWriter& w, const CookieConfig& c) {
  clear(w, c, "vl_access", true);
  clear(w, c, "vl_refresh", true);
  clear(w, c, "vl_csrf", false);
}

void setPlatformCookie(ResponseWriter& w, const CookieConfig& c, const std::string& token,
                       std::chrono::nanoseconds ttl) {
  set(w, c, "vl_platform", token, true, ttl);
}

void setCSRFCookie(ResponseWriter& w, const CookieConfig& c, const std::string& token, std::chrono::nanoseconds ttl) {
  set(w, c, "vl_csrf", token, false, ttl);
}

void clearPlatformCookie(ResponseWriter& w, const CookieConfig& c) {
  clear(w, c, "vl_platform", true);
  clear(w, c, "vl_csrf", false);
}

Result<std::string> newCSRFToken() { return auth::RandToken(32); }

}  // namespace vostrel::api
