#pragma once
// Request targets, percent-encoding, query strings and path cleaning.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::http {

using QueryValues = std::map<std::string, std::vector<std::string>>;

// Decodes %XX escapes; '+' stays '+'. Fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// As PathUnescape, but '+' becomes a blank (query strings and forms).
Result<std::string> QueryUnescape(std::string_view s);
// Escapes for a query component (blank -> '+').
std::string QueryEscape(std::string_view s);
// Escapes for a path segment ('/' is escaped too).
std::string PathEscape(std::string_view s);

// Parses "a=1&b=2&a=3". Pairs with a malformed escape or a ';' are skipped;
// the first such problem is returned through `err` when given.
QueryValues ParseQuery(std::string_view raw, std::string* err = nullptr);
// Encodes values sorted by key ("a=1&a=3&b=2").
std::string EncodeQuery(const QueryValues& v);

// The rooted, lexically cleaned form of a path: no empty, "." or ".."
// segments; a trailing slash is kept; "" becomes "/".
std::string CleanPath(std::string_view p);

// A parsed request-target (origin-form, absolute-form, "*" or authority-form).
struct Target {
  std::string raw_path;   // escaped path as received ("" for "*" and authority-form)
  std::string path;       // decoded path ("*" for the asterisk form)
  std::string raw_query;  // after '?', without it
  std::string host;       // from absolute-form or authority-form
  std::string scheme;     // from absolute-form
};
Result<Target> ParseRequestTarget(std::string_view target, bool connect = false);

}  // namespace vostrel::http
