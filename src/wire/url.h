#pragma once
// URL texts as the reference library writes them: escapes, form values with
// sorted keys, and lexical path cleaning.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::wire {

std::string QueryEscape(std::string_view s);  // space as '+', all but A-Za-z0-9-_.~ as %XX
std::string PathEscape(std::string_view s);   // one path segment: space as %20, keeps $&+:=@
// Errors read `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);  // '+' is a space
Result<std::string> PathUnescape(std::string_view s);   // '+' stays

// url.Values: several values per key, keys kept sorted.
using Values = std::map<std::string, std::vector<std::string>>;
// "a=1&a=2&b=x+y": keys sorted, values in their order.
std::string EncodeForm(const Values& v);
// Parses "a=1&b=2"; a bad pair is skipped and the first problem returned with
// what did parse (`invalid semicolon separator in query` for ';').
Values ParseQuery(std::string_view query, Error* first_error = nullptr);

// path.Clean: the shortest equivalent slash path; "" becomes ".".
std::string CleanPath(std::string_view p);

}  // namespace vostrel::wire
