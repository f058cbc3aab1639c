/*
 * Turns time points and durations into text and back. Both time formatters share Base, which
 * writes the date and time down to whole seconds and hands back the leftover microseconds.
 * ParseRFC3339 moves one cursor from left to right, then checks the calendar and applies the zone
 * offset. Durations count nanoseconds: FormatDuration builds its text backwards from the smallest
 * part, and ParseDuration adds up number and unit pairs in unsigned arithmetic so that the most
 * negative value fits.
 */
#include "wire/times.h"

#include <cstdint>

#include "wire/text.h"

namespace vostrel::wire {
namespace {
using namespace std::chrono;

// Writes the low width digits of v with leading zeros, so 7 in width 2 gives "07". Higher digits
// are dropped, v must not be negative and width may not exceed buf.
void Put(std::string& out, long v, int width) {
  char buf[16];
  int n = 0;
  for (int i = 0; i < width; ++i) {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  }
  while (n) out.push_back(buf[--n]);
}

std::string Base(Time t, int64_t& micros) {
  // Rounding down, not toward zero, keeps the remainder non-negative before 1970: one microsecond
  // before the epoch is second -1 with 999999 micros.
  auto secs = floor<seconds>(t);
  micros = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss<seconds> hms{secs - days};
  std::string out;
  out.reserve(32);
  int y = int(ymd.year());
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  if (y > 9999) out += std::to_string(y);
  else Put(out, y, 4);
  out.push_back('-');
  Put(out, unsigned(ymd.month()), 2);
  out.push_back('-');
  Put(out, unsigned(ymd.day()), 2);
  out.push_back('T');
  Put(out, hms.hours().count(), 2);
  out.push_back(':');
  Put(out, hms.minutes().count(), 2);
  out.push_back(':');
  Put(out, hms.seconds().count(), 2);
  return out;
}

Error TimeError(std::string_view s, std::string_view what) {
  return Error("parsing time " + Quote(s) + " as \"2006-01-02T15:04:05Z07:00\": " + std::string(what));
}
}  // namespace

std::string FormatRFC3339(Time t) {
  int64_t us;
  auto out = Base(t, us);
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339Nano(Time t) {
  int64_t us;
  auto out = Base(t, us);
  if (us) {
    std::string frac;
    // Padding to six digits keeps the zeros after the point: 1500 becomes "001500", then ".0015"
    // once trimmed.
    Put(frac, long(us), 6);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  std::size_t i = 0;
  auto num = [&](int width, int& v) {
    if (i + width > s.size()) return false;
    v = 0;
    for (int k = 0; k < width; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += width;
    return true;
  };
  auto lit = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  int year_num, month_num, day_num, h, m, sec;
  if (!num(4, year_num) || !lit('-') || !num(2, month_num) || !lit('-') || !num(2, day_num) || !lit('T') ||
      !num(2, h) || !lit(':') || !num(2, m) || !lit(':') || !num(2, sec))
    return std::unexpected(TimeError(s, "malformed date or time"));
  int64_t micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Later digits are still consumed, or they would be taken for a missing time zone.
      if (digits < 6) {
        micros = micros * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return std::unexpected(TimeError(s, "missing fraction digits"));
    // Scales a short fraction to microseconds: ".5" reads as 5 with one digit, then grows to
    // 500000.
    for (; digits < 6; ++digits) micros *= 10;
  }
  int offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!num(2, oh) || !lit(':') || !num(2, om) || oh > 23 || om > 59)
      return std::unexpected(TimeError(s, "bad time zone offset"));
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::unexpected(TimeError(s, "missing time zone"));
  }
  if (i != s.size()) return std::unexpected(TimeError(s, "extra text after the time"));
  year_month_day ymd{year{year_num}, month{unsigned(month_num)}, day{unsigned(day_num)}};
  // ok() knows month lengths and leap years, so 2023-02-29 fails here. It must run before
  // sys_days, which would turn such a date into a day of the next month.
  if (!ymd.ok()) return std::unexpected(TimeError(s, "day out of range"));
  if (h > 23 || m > 59 || sec > 59) return std::unexpected(TimeError(s, "time out of range"));
  // Local time is UTC plus the offset, hence the subtraction: 12:00+02:00 gives 10:00 UTC.
  auto t = sys_days{ymd} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
  return Time(duration_cast<microseconds>(t.time_since_epoch()) + microseconds{micros});
}

namespace {
// Writes the fraction of v/10^prec without trailing zeros; returns v/10^prec.
uint64_t FmtFrac(std::string& rev, uint64_t v, int prec) {
  // Digits come lowest first, so zeros are skipped until the first other digit. For 1500000 and
  // prec 6 this appends "5." and returns 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(char('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}
void FmtInt(std::string& rev, uint64_t v) {
  // The loop below writes nothing for 0, and "1h0m0s" needs its zeros.
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v) {
    rev.push_back(char('0' + v % 10));
    v /= 10;
  }
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned is defined for the most negative int64_t too, whose magnitude 2^63 has no
  // signed form.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string rev;  // built backwards
  if (u < 1000000000ull) {
    if (u == 0) return "0s";
    rev.push_back('s');
    int prec;
    if (u < 1000) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = FmtFrac(rev, u, prec);
    FmtInt(rev, u);
  } else {
    rev.push_back('s');
    // FmtFrac leaves the whole seconds. 90.5 s writes the s, .5 and 30 in reverse, leaving one
    // minute: "1m30.5s".
    u = FmtFrac(rev, u, 9);
    FmtInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      FmtInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        FmtInt(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

namespace {
// The time package's own quoting: bytes outside printable ASCII as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(char(c));
    }
  }
  out.push_back('"');
  return out;
}
}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  // 2^63 is the magnitude of the smallest Duration, one more than the largest; the positive case
  // is narrowed at the end.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  auto invalid = [&] { return std::unexpected(Error("time: invalid duration " + TimeQuote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes as
  // well.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Testing before the multiplication keeps v * 10 + 9 inside 64 bits.
      if (v > kMax / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t k = 0;
      bool overflow = false;
      for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
        // Once the fraction no longer fits, further digits are consumed but ignored: precision is
        // lost, not the parse.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + uint64_t(s[k] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k > 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return std::unexpected(Error("time: missing unit in duration " + TimeQuote(orig)));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ull;
    else if (unit_text == "m") unit = 60ull * 1000000000ull;
    else if (unit_text == "h") unit = 3600ull * 1000000000ull;
    else
      return std::unexpected(Error("time: unknown unit " + TimeQuote(unit_text) + " in duration " + TimeQuote(orig)));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h" f is 5 and scale is 10, so half of 3600e9 is added to v. The cast drops any
      // part of a nanosecond.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMax) return invalid();
    }
    d += v;
    if (d > kMax) return invalid();
  }
  if (neg) return Duration(int64_t(uint64_t(0) - d));
  if (d > kMax - 1) return invalid();
  return Duration(int64_t(d));
}

}  // namespace vostrel::wire
