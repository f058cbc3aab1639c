#pragma once
// An encoding profile row turned into a transcode ladder, and the codecs the
// profile needs.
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

}  // namespace vostrel::profiles
