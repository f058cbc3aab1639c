/*
 * Converts between PostgreSQL text-format values and C++ values, for columns on the way in and
 * parameters on the way out. Decoders must consume the whole input and otherwise return an error
 * quoting it; encoders append to out and never clear it. The integer and array helpers in detail
 * serve the Codec templates, which add the range of the target type or the element type.
 * Timestamps are reduced to UTC microseconds, with Time::max() and Time::min() standing for the
 * two infinities.
 */
#include "store/codec.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace vostrel::store {

namespace {
// Clips the value to 64 bytes so that a huge column can't flood an error message; a 70-byte input
// shows its first 64 bytes and then "...".
std::string Quoted(std::string_view s) {
  std::string q = "\"";
  q.append(s.substr(0, 64));
  if (s.size() > 64) q += "...";
  return q + "\"";
}
}  // namespace

Status Codec<Uuid>::Decode(std::string_view s, Uuid& out) {
  auto u = Uuid::Parse(s);
  if (!u) return Fail("invalid UUID " + Quoted(s));
  out = *u;
  return Ok();
}
void Codec<Uuid>::Encode(const Uuid& v, std::string& out) { out.append(v.String()); }

Status Codec<bool>::Decode(std::string_view s, bool& out) {
  // The one-letter forms are what the server prints for a boolean; the long forms are what
  // Codec<bool>::Encode writes.
  if (s == "t" || s == "true") {
    out = true;
  } else if (s == "f" || s == "false") {
    out = false;
  } else {
    return Fail("invalid boolean " + Quoted(s));
  }
  return Ok();
}

Status Codec<double>::Decode(std::string_view s, double& out) {
  if (s == "NaN") {
    out = std::nan("");
  } else if (s == "Infinity") {
    out = HUGE_VAL;
  } else if (s == "-Infinity") {
    out = -HUGE_VAL;
  } else {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops quietly at the first character it can't use, so "1.5x" parses as 1.5 with p
    // at the x; comparing p with the end is what rejects it.
    if (ec != std::errc() || p != s.data() + s.size()) return Fail("invalid number " + Quoted(s));
  }
  return Ok();
}
void Codec<double>::Encode(double v, std::string& out) {
  if (std::isnan(v)) {
    out.append("NaN");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "Infinity" : "-Infinity");
  } else {
    // The shortest text that reads back to the same double takes at most 24 characters, so
    // to_chars can't run out of room and ec needs no check.
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, p);
  }
}

namespace detail {

Status DecodeInt(std::string_view s, int64_t& out, int64_t lo, int64_t hi) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Two ways to be out of range: the text exceeds int64_t itself, or it parses but lies outside
  // the target type. For int32_t, "3000000000" parses and then fails against hi, 2147483647.
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (out < lo || out > hi)))
    return Fail("integer out of range " + Quoted(s));
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return Fail("invalid integer " + Quoted(s));
  return Ok();
}

void EncodeInt(int64_t v, std::string& out) {
  // The longest int64_t, the minimum value, takes 20 characters with its sign.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

Status SplitArray(std::string_view s, std::vector<std::optional<std::string>>& out) {
  out.clear();
  // Optional dimension decoration: "[1:3]={...}".
  if (!s.empty() && s.front() == '[') {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) return Fail("invalid array " + Quoted(s));
    // Only the elements are kept: "[1:3]={a,b,c}" becomes "{a,b,c}", and the lower bound is lost.
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') return Fail("invalid array " + Quoted(s));
  std::string_view body = s.substr(1, s.size() - 2);
  if (body.empty()) return Ok();
  size_t i = 0;
  for (;;) {
    while (i < body.size() && body[i] == ' ') ++i;
    if (i < body.size() && body[i] == '{') return Fail("multi-dimensional arrays are not supported");
    std::string elem;
    // Remembers the quotes, since they are gone from elem by the time NULL is tested:
    // {NULL,"NULL"} gives nullopt and then the four-letter string.
    bool quoted_elem = false;
    if (i < body.size() && body[i] == '"') {
      quoted_elem = true;
      ++i;
      for (;;) {
        if (i >= body.size()) return Fail("unterminated array element in " + Quoted(s));
        char c = body[i++];
        if (c == '"') break;
        if (c == '\\') {
          if (i >= body.size()) return Fail("invalid array " + Quoted(s));
          c = body[i++];
        }
        elem.push_back(c);
      }
    } else {
      while (i < body.size() && body[i] != ',') {
        char c = body[i++];
        if (c == '\\' && i < body.size()) c = body[i++];
        elem.push_back(c);
      }
      while (!elem.empty() && elem.back() == ' ') elem.pop_back();
    }
    if (!quoted_elem && elem == "NULL") {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(elem));
    }
    while (i < body.size() && body[i] == ' ') ++i;
    if (i == body.size()) return Ok();
    if (body[i] != ',') return Fail("invalid array " + Quoted(s));
    ++i;
  }
}

void AppendArrayElem(std::string_view v, std::string& out) {
  // Quoting every element lets commas, braces, spaces, empty strings and the word NULL survive
  // SplitArray; only the quote and the backslash need escaping inside.
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace detail

// ---- timestamps: the ISO output form, any zone offset ----

namespace {

// Reads exactly n digits at i. The position moves only on success, so a caller can chain fields
// with || and stop at the first mismatch.
bool Digits(std::string_view s, size_t& i, size_t n, int64_t& v) {
  if (i + n > s.size()) return false;
  v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  i += n;
  return true;
}

}  // namespace

Status Codec<Time>::Decode(std::string_view s, Time& out) {
  using namespace std::chrono;
  if (s == "infinity") {
    out = Time::max();
    return Ok();
  }
  if (s == "-infinity") {
    out = Time::min();
    return Ok();
  }
  auto bad = [&] { return Fail("invalid timestamp " + Quoted(s)); };
  bool bc = false;
  if (s.ends_with(" BC")) {
    bc = true;
    s.remove_suffix(3);
  }
  size_t i = 0;
  size_t ylen = 0;
  while (ylen < s.size() && s[ylen] >= '0' && s[ylen] <= '9') ++ylen;
  // The year may have more than four digits, as in 10000-01-01, so its length is measured first;
  // fewer than four is refused.
  if (ylen < 4) return bad();
  int64_t y, mo, d, h, mi, sec, frac = 0;
  if (!Digits(s, i, ylen, y) || i >= s.size() || s[i++] != '-' || !Digits(s, i, 2, mo) || i >= s.size() ||
      s[i++] != '-' || !Digits(s, i, 2, d))
    return bad();
  if (i >= s.size() || (s[i] != ' ' && s[i] != 'T')) return bad();
  ++i;
  if (!Digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !Digits(s, i, 2, mi) || i >= s.size() || s[i++] != ':' ||
      !Digits(s, i, 2, sec))
    return bad();
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Keeps microseconds and drops further digits without rounding: ".1234567" gives 123456. The
      // padding below turns ".5" into 500000.
      if (n < 6) {
        frac = frac * 10 + (s[i] - '0');
        ++n;
      }
      ++i;
    }
    if (n == 0) return bad();
    for (; n < 6; ++n) frac *= 10;
  }
  int64_t off = 0;
  if (i < s.size()) {
    if (s[i] == 'Z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int sign = s[i++] == '-' ? -1 : 1;
      int64_t oh = 0, om = 0, os = 0;
      if (!Digits(s, i, 2, oh)) return bad();
      if (i < s.size() && s[i] == ':') {
        ++i;
        if (!Digits(s, i, 2, om)) return bad();
        if (i < s.size() && s[i] == ':') {
          ++i;
          if (!Digits(s, i, 2, os)) return bad();
        }
      }
      // Seconds east of UTC, to be subtracted from the local time: "+05:30" gives 19800, so 12:00
      // there is 06:30 UTC. Text with no zone is taken as UTC.
      off = sign * (oh * 3600 + om * 60 + os);
    } else {
      return bad();
    }
  }
  if (i != s.size()) return bad();
  // The calendar type has a year 0, which is 1 BC, so 44 BC becomes -43; Encode applies the same
  // formula to get 44 back.
  if (bc) y = 1 - y;
  year_month_day ymd{year(static_cast<int>(y)), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 24 || mi > 59 || sec > 60) return bad();
  // Built by addition, so hour 24 and second 60, which the check above lets through, roll over
  // into the next day or minute.
  out = time_point_cast<microseconds>(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(sec) + microseconds(frac) -
        seconds(off);
  return Ok();
}

void Codec<Time>::Encode(const Time& v, std::string& out) {
  using namespace std::chrono;
  if (v == Time::max()) {
    out.append("infinity");
    return;
  }
  if (v == Time::min()) {
    out.append("-infinity");
    return;
  }
  // floor rounds towards the past, which keeps us non-negative before 1970: one microsecond before
  // the epoch becomes 1969-12-31 23:59:59.999999.
  auto dp = floor<days>(v);
  year_month_day ymd{dp};
  auto us = (v - dp).count();
  int y = static_cast<int>(ymd.year());
  bool bc = y <= 0;
  if (bc) y = 1 - y;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld+00%s", y,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(us / 3600000000LL), static_cast<long long>(us / 60000000LL % 60),
                        static_cast<long long>(us / 1000000LL % 60), static_cast<long long>(us % 1000000LL),
                        bc ? " BC" : "");
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace vostrel::store
