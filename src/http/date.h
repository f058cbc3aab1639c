#pragma once
// HTTP dates: IMF-fixdate out ("Sun, 06 Nov 1994 08:49:37 GMT"); IMF-fixdate,
// RFC 850 and asctime forms in.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vostrel::http {

using SysTime = std::chrono::system_clock::time_point;

std::string FormatHTTPDate(SysTime t);
std::optional<SysTime> ParseHTTPDate(std::string_view s);

}  // namespace vostrel::http
