#pragma once
// An encoding profile row turned into a transcode ladder, the codecs the
// profile needs, and whether a tenant is entitled to them.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "transcode/ladder.h"

namespace vostrel::profiles {

inline constexpr std::string_view kKindLadder = "ladder";
inline constexpr std::string_view kKindPassthrough = "passthrough";

// The profile's rungs in stored order. A passthrough profile has none whatever
// its rungs say; empty rungs text gives an empty ladder; rungs that do not
// decode give "profiles: decode renditions: ...".
Result<transcode::Ladder> Ladder(std::string_view kind, std::string_view rungs_json);

// The codecs the profile needs, "h264" before "av1"; none for passthrough.
Result<std::vector<std::string>> RequiredCodecs(std::string_view kind, std::string_view rungs_json);

// The codecs a tenant may use: the entries of its allow-list that are exactly
// "h264" or "av1"; "h264" alone when none is.
std::set<std::string> AllowedCodecSet(const std::vector<std::string>& allow_list);

// Whether a tenant with these codecs may use the profile: a passthrough
// profile always (its rungs are not read); a ladder when every codec it needs
// is allowed. Rungs that do not decode are RequiredCodecs' error.
Result<bool> Entitled(std::string_view kind, std::string_view rungs_json, const std::set<std::string>& allowed);

}  // namespace vostrel::profiles
