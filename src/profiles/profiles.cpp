/*
 * Decides from a profile's kind and rungs text whether a tenant may use it. Entitled asks
 * RequiredCodecs, which decodes the rungs through Ladder, and compares the answer with a set such
 * as AllowedCodecSet builds.
 */
#include "profiles/profiles.h"

namespace vostrel::profiles {

Result<transcode::Ladder> Ladder(std::string_view kind, std::string_view rungs_json) {
  // Returns before decoding, so malformed rungs cannot fail a passthrough profile.
  if (kind == kKindPassthrough) return transcode::Ladder{};
  if (rungs_json.empty()) return transcode::Ladder{};
  auto rs = transcode::ParseRenditions(rungs_json);
  if (!rs) return Wrap(rs.error(), "profiles: decode renditions");
  return transcode::Ladder{std::move(*rs)};
}

Result<std::vector<std::string>> RequiredCodecs(std::string_view kind, std::string_view rungs_json) {
  if (kind == kKindPassthrough) return std::vector<std::string>{};
  VOSTREL_ASSIGN(transcode::Ladder l, Ladder(kind, rungs_json));
  return l.CodecsUsed();
}

std::set<std::string> AllowedCodecSet(const std::vector<std::string>& allow_list) {
  std::set<std::string> out;
  for (const auto& c : allow_list)
    if (c == "h264" || c == "av1") out.insert(c);
  if (out.empty()) out.insert("h264");
  return out;
}

Result<bool> Entitled(std::string_view kind, std::string_view rungs_json, const std::set<std::string>& allowed) {
  if (kind == kKindPassthrough) return true;
  VOSTREL_ASSIGN(auto need, RequiredCodecs(kind, rungs_json));
  // One missing codec is enough to refuse: a need of h264 and av1 against {h264} gives false.
  for (const auto& c : need)
    if (!allowed.count(c)) return false;
  return true;
}

}  // namespace vostrel::profiles
