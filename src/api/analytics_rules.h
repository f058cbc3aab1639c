#pragma once
// How viewers are tagged and analytics windowed (shared with the file store's downloads;
// defined with the analytics group, tenant/analytics.cpp).
#include <string>
#include <string_view>

#include "http/request.h"

namespace vostrel::api {
// Two upper-case letters from the first CDN/geo header that has them, else "".
std::string DetectCountry(const http::Request& r);
// "tv", "mobile", "desktop" or "unknown" from a User-Agent text.
std::string DeviceClass(std::string_view user_agent);
// The query parameter days when 1..365, else 30.
int AnalyticsDays(const http::Request& r);
}  // namespace vostrel::api
