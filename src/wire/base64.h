#pragma once
// base64 in the reference library's four forms. Decoding is strict: bits left
// over in the last character must be zero, and line breaks are not skipped.
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::wire {

std::string EncodeStd(std::string_view in);     // padded, + and /
std::string EncodeStdRaw(std::string_view in);  // unpadded
std::string EncodeURL(std::string_view in);     // padded, - and _
std::string EncodeURLRaw(std::string_view in);  // unpadded

// Errors read "illegal base64 data at input byte N".
Result<std::string> DecodeStd(std::string_view in);
Result<std::string> DecodeStdRaw(std::string_view in);
Result<std::string> DecodeURL(std::string_view in);
Result<std::string> DecodeURLRaw(std::string_view in);

}  // namespace vostrel::wire
