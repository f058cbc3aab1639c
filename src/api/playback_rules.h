#pragma once
// The pure rules of playback answers (defined with the playback group, tenant/playback.cpp).
#include <string>
#include <string_view>

namespace vostrel::api {
// The first non-empty of the CDN and edge base URLs without trailing "/".
std::string PlaybackBase(std::string_view cdn, std::string_view edge);
// Whether a browser can play the untranscoded source directly.
bool SourcePlayable(std::string_view key, std::string_view codec);
// The last path element of an object key.
std::string ThumbFileName(std::string_view key);
}  // namespace vostrel::api
