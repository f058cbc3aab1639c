/*
 * Writes and clears the browser cookies of the tenant and platform sessions. Set and Clear give
 * each cookie the same path, domain and Secure flag, and the exported functions choose name,
 * lifetime and script access. Both kinds of session share the one vl_csrf cookie, so clearing
 * either session also removes the CSRF token the other was using.
 */
#include "api/cookies.h"

#include <chrono>

#include "auth/auth.h"
#include "http/cookie.h"

namespace vostrel::api {

namespace {
void Set(ResponseWriter& w, const CookieConfig& c, const char* name, const std::string& value, bool http_only,
         std::chrono::nanoseconds ttl) {
  http::Cookie k;
  k.name = name;
  k.value = value;
  k.path = "/";
  k.domain = c.domain;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  // The cast drops fractions, so 1500 ms gives 1 and 900 ms gives 0. Negative lifetimes become 0
  // too, which keeps Set from passing the -1 that Clear uses to delete.
  k.max_age = secs > 0 ? static_cast<int>(secs) : 0;
  k.http_only = http_only;
  k.secure = c.secure;
  k.same_site = http::SameSite::kStrict;
  http::SetCookie(w, k);
}

void Clear(ResponseWriter& w, const CookieConfig& c, const char* name, bool http_only) {
  // A browser replaces a cookie only when name, domain and path all match, so path and domain must
  // stay equal to those in Set or the old cookie survives.
  http::Cookie k;
  k.name = name;
  k.path = "/";
  k.domain = c.domain;
  k.max_age = -1;
  k.expires = std::chrono::system_clock::time_point{};  // the Unix epoch
  k.http_only = http_only;
  k.secure = c.secure;
  http::SetCookie(w, k);
}
}  // namespace

void SetAuthCookies(ResponseWriter& w, const CookieConfig& c, const std::string& access, const std::string& refresh,
                    const std::string& csrf, std::chrono::nanoseconds access_ttl,
                    std::chrono::nanoseconds refresh_ttl) {
  Set(w, c, "vl_access", access, true, access_ttl);
  Set(w, c, "vl_refresh", refresh, true, refresh_ttl);
  // Readable by page script, unlike the other two, and given the refresh lifetime so that it does
  // not expire along with the shorter-lived access cookie.
  Set(w, c, "vl_csrf", csrf, false, refresh_ttl);
}

void ClearAuthCookies(ResponseWriter& w, const CookieConfig& c) {
  Clear(w, c, "vl_access", true);
  Clear(w, c, "vl_refresh", true);
  Clear(w, c, "vl_csrf", false);
}

// Sets no CSRF token: a caller that needs one calls SetCsrfCookie as well.
void SetPlatformCookie(ResponseWriter& w, const CookieConfig& c, const std::string& token,
                       std::chrono::nanoseconds ttl) {
  Set(w, c, "vl_platform", token, true, ttl);
}

void SetCsrfCookie(ResponseWriter& w, const CookieConfig& c, const std::string& token, std::chrono::nanoseconds ttl) {
  Set(w, c, "vl_csrf", token, false, ttl);
}

void ClearPlatformCookie(ResponseWriter& w, const CookieConfig& c) {
  Clear(w, c, "vl_platform", true);
  Clear(w, c, "vl_csrf", false);
}

Result<std::string> NewCsrfToken() { return auth::RandToken(32); }

}  // namespace vostrel::api
