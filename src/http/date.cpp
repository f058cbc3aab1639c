/*
 * Converts between time points and HTTP date text. ParseHTTPDate picks one of three layouts by
 * length and separator positions, cuts out the fields and hands them to Make, which checks the
 * calendar date and builds the time point; a failure at any step gives nullopt. Matching is exact,
 * including letter case and digit counts. FormatHTTPDate goes the other way, writes only the first
 * layout and cuts off fractions of a second.
 */
#include "http/date.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vostrel::http {
namespace {
// Must start with Sunday, because FormatHTTPDate uses weekday::c_encoding() as the index.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// An unknown name gives -1, which Make turns into nullopt.
int Month(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

bool Digits(std::string_view s, size_t n, int& out) {
  if (s.size() != n) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// "08:49:37"
bool ClockTime(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && Digits(s.substr(0, 2), 2, h) && Digits(s.substr(3, 2), 2, m) &&
         Digits(s.substr(6, 2), 2, sec) && h < 24 && m < 60 && sec < 61;
}

std::optional<SysTime> Make(int y, int mon, int d, int h, int m, int s) {
  if (mon < 0 || d < 1 || d > 31) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon + 1)}, day{static_cast<unsigned>(d)}};
  // Catches days the month lacks, such as 30 February. A second of 60 is let through by ClockTime
  // and carries over in the sum below: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok()) return std::nullopt;
  // Work in seconds: years far from 1970 do not fit the clock's nanoseconds,
  // so they are clamped to its range.
  int64_t secs = (sys_seconds(sys_days(ymd)) + hours(h) + minutes(m) + seconds(s)).time_since_epoch().count();
  const int64_t hi = duration_cast<seconds>(SysTime::duration::max()).count() - 1;
  const int64_t lo = duration_cast<seconds>(SysTime::duration::min()).count() + 1;
  // With 64-bit nanosecond ticks, a date in the year 9999 comes out in 2262 instead of
  // overflowing.
  secs = std::clamp(secs, lo, hi);
  return SysTime(duration_cast<SysTime::duration>(seconds(secs)));
}
}  // namespace

std::string FormatHTTPDate(SysTime t) {
  using namespace std::chrono;
  // floor rounds toward the past, where a plain cast would round toward zero: half a second before
  // 1970 prints as 23:59:59 on 31 Dec 1969, and hms never gets a negative time.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  weekday wd{days};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()],
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  int d, y, h, m, sec;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' && s[25] == ' ' &&
      s.substr(26) == "GMT") {
    // The weekday only has to be a known name and is not compared with the date: "Mon, 06 Nov 1994
    // 08:49:37 GMT" is accepted although that day was a Sunday.
    bool day_ok = false;
    for (auto n : kDays) day_ok |= s.substr(0, 3) == n;
    if (day_ok && Digits(s.substr(5, 2), 2, d) && Digits(s.substr(12, 4), 4, y) &&
        ClockTime(s.substr(17, 8), h, m, sec))
      return Make(y, Month(s.substr(8, 3)), d, h, m, sec);
    return std::nullopt;
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (size_t c = s.find(", "); c != std::string_view::npos && c > 3) {
    bool day_ok = false;
    for (auto n : kLongDays) day_ok |= s.substr(0, c) == n;
    std::string_view r = s.substr(c + 2);
    if (day_ok && r.size() == 22 && r[2] == '-' && r[6] == '-' && r[9] == ' ' && r.substr(18) == " GMT" &&
        Digits(r.substr(0, 2), 2, d) && Digits(r.substr(7, 2), 2, y) && ClockTime(r.substr(10, 8), h, m, sec)) {
      // Two-digit years turn at 70: 69 becomes 2069, 70 becomes 1970.
      y += y < 70 ? 2000 : 1900;
      return Make(y, Month(r.substr(3, 3)), d, h, m, sec);
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    bool day_ok = false;
    for (auto n : kDays) day_ok |= s.substr(0, 3) == n;
    std::string_view dd = s.substr(8, 2);
    // A one-digit day is padded with a space, which Digits would refuse.
    if (dd[0] == ' ') dd.remove_prefix(1);
    if (day_ok && Digits(dd, dd.size(), d) && ClockTime(s.substr(11, 8), h, m, sec) && Digits(s.substr(20, 4), 4, y))
      return Make(y, Month(s.substr(4, 3)), d, h, m, sec);
  }
  return std::nullopt;
}

}  // namespace vostrel::http
