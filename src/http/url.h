#pragma once
// Request targets, percent-encoding, query strings and path cleaning.
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/parse.h"

namespace vostrel::http {

// Decodes %XX escapes; '+' stays '+'. Fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// As PathUnescape, but '+' becomes a blank (query strings and forms).
Result<std::string> QueryUnescape(std::string_view s);
// Escapes for a query component (blank -> '+').
std::string QueryEscape(std::string_view s);
// Escapes for a path segment ('/' is escaped too).
std::string PathEscape(std::string_view s);
// Encodes values sorted by key ("a=1&a=3&b=2").
std::string EncodeQuery(const QueryValues& v);

Result<Target> ParseRequestTarget(std::string_view target, bool connect = false);

}  // namespace vostrel::http
