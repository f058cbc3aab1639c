/*
 * Turns the text of a request target, a query string, a path and a Range header into checked
 * values. ParseTargetInto cuts a target into its parts and decodes only the path, through
 * UnescapeInto; the query stays raw until ParseQuery splits it and decodes both sides of each
 * pair. ParseRangeInto yields ranges in header order that lie within the content, and
 * CoalesceRanges then sorts and merges such a list. Nothing is kept between calls: results go to
 * return values or out parameters, and after a false return an out parameter may hold a partial
 * result.
 */
#include "http/parse.h"

#include <algorithm>

#include "base/strings.h"

namespace vostrel::http {
namespace {

// Takes plain digits only, so a sign or a blank is refused. The cap of 18 digits keeps the sum
// within int64_t (at most 10^18 - 1), so the loop needs no overflow check.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// The output is cleared before the input is read, so s must not view the memory of out.
bool UnescapeInto(std::string_view s, bool plus_is_space, std::string& out, std::string* err) {
  out.clear();
  // Most values (tokens, ids) have nothing to decode: copied whole.
  size_t plain = 0;
  while (plain < s.size() && s[plain] != '%' && !(plus_is_space && s[plain] == '+')) ++plain;
  if (plain == s.size()) {
    out.assign(s);
    return true;
  }
  out.reserve(s.size());
  out.append(s.substr(0, plain));
  for (size_t i = plain; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "a%4", i is 1 and i + 2 equals the size 3, so it fails.
      // The message quotes at most three characters, here "%4".
      if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0) {
        if (err) *err = "invalid URL escape \"" + std::string(s.substr(i, std::min<size_t>(3, s.size() - i))) + "\"";
        return false;
      }
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Splits at '&' and the first '=' before decoding, so an escaped "%26" or "%3D" stays data within
// its key or value. "a=1&b=2&a=3" gives a the values 1 and 3, in that order; "a" and "a=" both
// store an empty value.
QueryValues ParseQuery(std::string_view raw, std::string* err) {
  QueryValues m;
  auto note = [&](std::string e) {
    // Only an empty *err is written, which keeps the first problem; a caller that reuses a string
    // must clear it beforehand.
    if (err && err->empty()) *err = std::move(e);
  };
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // The rest is advanced before the piece is examined, so that each continue below still makes
    // progress.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.find(';') != std::string_view::npos) {
      note("invalid semicolon separator in query");
      continue;
    }
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    std::string key, val, e;
    if (!UnescapeInto(k, true, key, &e) || !UnescapeInto(v, true, val, &e)) {
      note(e);
      continue;
    }
    m[std::move(key)].push_back(std::move(val));
  }
  return m;
}

// Keeps a stack of segments, where ".." drops the last one and has no effect at the root.
// "/a/./b//../c/" pushes a and b, pops b, pushes c and gives "/a/c/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(), so a path ending in '/' gets one last, empty segment; i then
  // becomes size + 1 and ends the loop.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  if (out.empty()) return "/";
  // Keep a trailing slash, and treat a final "." or ".." as naming a directory
  // only when the original ended with '/'.
  if (p.back() == '/') out.push_back('/');
  return out;
}

// The order of the checks matters: the character check covers all forms, and CONNECT and "*"
// return before the path and query are split. The scheme is lowercased, while the host keeps its
// case.
bool ParseTargetInto(std::string_view t, bool connect, Target& out, std::string* err) {
  out = Target{};
  auto fail = [&](const char* m) {
    if (err) *err = m;
    return false;
  };
  if (t.empty()) return fail("empty request target");
  // The unsigned type lets bytes from 0x80 up pass; as signed values they would be negative and be
  // refused as below 0x21.
  for (unsigned char c : t)
    if (c < 0x21 || c == 0x7f) return fail("invalid character in request target");
  if (connect && t.front() != '/') {
    // authority-form: host:port
    if (t.find('/') != std::string_view::npos || t.find('?') != std::string_view::npos)
      return fail("invalid CONNECT target");
    out.host = std::string(t);
    return true;
  }
  if (t == "*") {
    out.path.assign(1, '*');
    return true;
  }
  std::string_view rest = t;
  if (t.front() != '/') {
    // absolute-form: scheme "://" authority path-abempty [ "?" query ]
    size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0) return fail("invalid request target");
    for (size_t i = 0; i < colon; ++i) {
      char c = t[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return fail("invalid request target");
    }
    out.scheme = std::string(t.substr(0, colon));
    for (char& c : out.scheme)
      if (c >= 'A' && c <= 'Z') c += 32;
    rest = t.substr(colon + 3);
    size_t end = rest.find_first_of("/?");
    out.host = std::string(rest.substr(0, end));
    // User information ("user@host") is refused here instead of becoming part of the host.
    if (out.host.find('@') != std::string::npos) return fail("invalid request target");
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  if (rest.find('#') != std::string_view::npos) return fail("invalid request target");
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  // The first '?' separates, so "/a?b?c" has the query "b?c".
  if (q != std::string_view::npos) out.raw_query = std::string(rest.substr(q + 1));
  std::string e;
  // An escaped "%2F" becomes a '/' in path; only raw_path still tells it from a real separator.
  if (!UnescapeInto(path, false, out.path, &e)) {
    if (err) *err = "invalid request target: " + e;
    return false;
  }
  out.raw_path = std::string(path);
  return true;
}

// The end position is inclusive, hence the minus one, and this needs a length of at least 1.
std::string ByteRange::ContentRange(int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

// An empty out with a true result has two meanings: with no_overlap_out set no range fits the
// content, otherwise there is no range to apply and the whole content is meant.
bool ParseRangeInto(std::string_view s, int64_t size, std::vector<ByteRange>& out, bool& no_overlap_out) {
  out.clear();
  no_overlap_out = false;
  if (s.empty()) return true;
  if (!s.starts_with("bytes=")) return false;
  s.remove_prefix(6);
  bool no_overlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = TrimOws(s.substr(0, comma));
    // Empty list elements are skipped, so "bytes=0-1,,5-6" holds two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return false;
      std::string_view a = TrimOws(ra.substr(0, dash)), b = TrimOws(ra.substr(dash + 1));
      ByteRange r;
      int64_t v;
      bool keep = true;
      if (a.empty()) {
        // Suffix: the last b bytes.
        if (!ParseInt(b, v)) return false;
        if (v == 0 || size == 0) {
          no_overlap = true;  // a zero-length suffix, or empty content, selects nothing
          keep = false;
        } else {
          // A suffix longer than the content selects all of it: "-500" of 200 bytes gives start 0
          // and length 200, of 1000 bytes start 500 and length 500.
          if (v > size) v = size;
          r.start = size - v;
          r.length = size - r.start;
        }
      } else {
        if (!ParseInt(a, v)) return false;
        if (v >= size) {
          no_overlap = true;
          keep = false;
        } else {
          r.start = v;
          if (b.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e;
            if (!ParseInt(b, e) || r.start > e) return false;
            // An end past the content is cut to the last byte: "900-2000" of 1000 bytes gives e =
            // 999 and length 100.
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
        }
      }
      if (keep) {
        if (out.size() == kMaxRangeSpecs) {
          // With no_overlap_out still false, the cleared list reads like an absent header.
          out.clear();
          return true;
        }
        out.push_back(r);
      }
    }
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  no_overlap_out = no_overlap && out.empty();
  return true;
}

// After sorting by start, each range need only be compared with the last one kept. As
// start+length, 0+100, 50+100, 150+10 and 300+10 become 0+160 and 300+10. The order in which the
// client asked is lost.
bool CoalesceRanges(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return true;
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  size_t n = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& last = ranges[n];
    const ByteRange& r = ranges[i];
    if (r.start <= last.start + last.length) {
      // The maximum matters when r lies wholly inside last, which must not shrink.
      last.length = std::max(last.start + last.length, r.start + r.length) - last.start;
    } else {
      // Writing in place is fine because n stays below i, so no unread range is overwritten.
      ranges[++n] = r;
    }
  }
  ranges.resize(n + 1);
  return ranges.size() <= kMaxRanges;
}

}  // namespace vostrel::http
