#pragma once
// The parsing cores behind url.h and serve.h, free of Result so that the
// fuzz targets (built with clang 14) can compile them on their own.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::http {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// A parsed request-target (origin-form, absolute-form, "*" or authority-form).
struct Target {
  std::string raw_path;   // escaped path as received ("" for "*" and authority-form)
  std::string path;       // decoded path ("*" for the asterisk form)
  std::string raw_query;  // after '?', without it
  std::string host;       // from absolute-form or authority-form
  std::string scheme;     // from absolute-form
};

// %XX decoding ('+' to a blank when plus_is_space); false with *err set on a
// malformed escape.
bool UnescapeInto(std::string_view s, bool plus_is_space, std::string& out, std::string* err);
bool ParseTargetInto(std::string_view target, bool connect, Target& out, std::string* err);

// Parses "a=1&b=2&a=3". Pairs with a malformed escape or a ';' are skipped;
// the first such problem is returned through `err` when given.
QueryValues ParseQuery(std::string_view raw, std::string* err = nullptr);

// The rooted, lexically cleaned form of a path: no empty, "." or ".."
// segments; a trailing slash is kept; "" becomes "/".
std::string CleanPath(std::string_view p);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // "bytes 0-99/1000"
  std::string ContentRange(int64_t size) const;
  bool operator==(const ByteRange&) const = default;
};

// Range header against a content size: false when malformed; no_overlap when
// no range is satisfiable (out is empty then). A header of more than
// kMaxRangeSpecs ranges is ignored (out empty, true), as HTTP allows.
inline constexpr size_t kMaxRangeSpecs = 1024;
bool ParseRangeInto(std::string_view header, int64_t size, std::vector<ByteRange>& out, bool& no_overlap);

// At most this many parts go into one multipart answer.
inline constexpr size_t kMaxRanges = 32;
// Sorts the ranges and merges those that overlap or touch, so no byte is sent
// twice. False when more than kMaxRanges remain: the caller ignores the header
// and sends the whole content.
bool CoalesceRanges(std::vector<ByteRange>& ranges);

}  // namespace vostrel::http
