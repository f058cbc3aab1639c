#pragma once
// Content types: by file extension, and sniffed from the first bytes.
#include <string>
#include <string_view>

namespace vostrel::http {

// The type for an extension with its dot (".m3u8"), case-insensitive; "" when unknown.
std::string TypeByExtension(std::string_view ext);
// The extension of the last path segment (".mp4"), "" when none.
std::string_view ExtensionOf(std::string_view path);
// Sniffs a content type from at most the first 512 bytes; falls back to
// "application/octet-stream" (binary) or "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view data);

}  // namespace vostrel::http
