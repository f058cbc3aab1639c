#include "profiles/profiles.h"

namespace vostrel::profiles {

Result<transcode::Ladder> Ladder(std::string_view kind, std::string_view rungs_json) {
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

}  // namespace vostrel::profiles
