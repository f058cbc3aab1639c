#pragma once
// Encoding profiles as tenants and operators see them: the codec-entitlement
// filter, the JSON view and the validation the operator's routes use
// (defined with the tenant's group, tenant/encodingprofiles.cpp).
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/answers/tenant.h"
#include "base/error.h"
#include "store/models/profiles.h"
#include "transcode/ladder.h"
#include "wire/json.h"

namespace vostrel::api {

// The profiles a tenant with these codecs may use, in input order (see
// profiles::Entitled); a ladder whose rungs do not decode is left out.
std::vector<store::EncodingProfile> FilterEntitledProfiles(const std::vector<store::EncodingProfile>& rows,
                                                           const std::set<std::string>& allowed);

// The profile view (keys in sorted order); the stored renditions embedded
// as they are ("[]" when empty); `codecs` the profile needs, "h264" before "av1".
answers::EncodingProfileView ProfileJson(const store::EncodingProfile& p);

// The first rule a profile breaks, its message the text operator routes
// answer with 400. Codecs, quality modes and names' uniqueness are not
// checked here.
Status ValidateProfile(std::string_view name, std::string_view kind, const std::vector<transcode::Rendition>& rungs);

}  // namespace vostrel::api
