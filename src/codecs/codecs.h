#pragma once
// Codec allow-lists applied to the rungs of an encoding profile before it is
// stored. Rungs travel as JSON text so that keys unknown here pass through.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vostrel::codecs {

inline constexpr std::string_view kH264 = "h264";
inline constexpr std::string_view kAV1 = "av1";

// Exactly "h264" or "av1".
bool IsCodec(std::string_view name);
// Both codecs, "h264" first: the operator's allow-list.
std::vector<std::string> All();

struct Rungs {
  std::string json;      // JSON array of rung objects, keys sorted, compact
  bool dropped = false;  // some codec entry was not allowed (or not a text)
};

// Rewrites each rung's "codecs" against the allow-list (empty: "h264" alone):
// absent or null gives ["h264"]; a list keeps its allowed texts in order; any
// other value gives []. Fails only when rungs_json is not an array of objects
// (null counts as no rungs).
Result<Rungs> NormalizeRungCodecs(std::string_view rungs_json, const std::vector<std::string>& allowed);

// NormalizeRungCodecs, refusing the first rung left without a codec:
// "codecs: \"<name>\" has no codec allowed for this tenant", the name being
// the rung's "name" or "rung N" (counted from 0).
Result<Rungs> ValidateRungs(std::string_view rungs_json, const std::vector<std::string>& allowed);

}  // namespace vostrel::codecs
