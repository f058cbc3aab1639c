#pragma once
// Time and duration texts as the reference library writes and reads them.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vostrel::wire {

// "2006-01-02T15:04:05Z" (seconds only, UTC).
std::string FormatRFC3339(Time t);
// "2006-01-02T15:04:05.123456Z": UTC, fraction with trailing zeros trimmed, none when zero.
std::string FormatRFC3339Nano(Time t);
// RFC 3339 with optional fraction and a "Z" or ±hh:mm zone; the result is UTC.
// Digits beyond microseconds are truncated.
Result<Time> ParseRFC3339(std::string_view s);

// Duration.String(): "1h30m0s", "1.5s", "250ms", "0s".
std::string FormatDuration(Duration d);
// time.ParseDuration: "90s", "1h30m", "1.5h", "-2m", "0"; units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace vostrel::wire
