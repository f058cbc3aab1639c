/*
 * Lists the encoding profiles a tenant may pick from, in two passes: the query returns the rows
 * visible to the tenant, then FilterEntitledProfiles drops those whose codecs the tenant lacks.
 * ProfileJson turns the survivors into answers. ValidateProfile stands apart from that path: it
 * checks the fields of a profile and touches no store.
 */
#include "api/tenant/encodingprofiles.h"

#include <re2/re2.h>

#include "api/encodingprofiles.h"
#include "api/guards.h"
#include "api/kit/params.h"
#include "api/kit/reply.h"
#include "api/kit/text.h"
#include "profiles/profiles.h"
#include "store/queries.h"
#include "store/store.h"
#include "wire/times.h"

namespace vostrel::api {

using http::Request;
using http::ResponseWriter;

std::vector<store::EncodingProfile> FilterEntitledProfiles(const std::vector<store::EncodingProfile>& rows,
                                                           const std::set<std::string>& allowed) {
  std::vector<store::EncodingProfile> out;
  for (const auto& p : rows) {
    auto ok = profiles::Entitled(p.kind, p.renditions.data, allowed);
    // Entitled gives a result that holds a bool, so both must be true: the first says the rungs
    // were read, the second that their codecs are allowed.
    if (ok && *ok) out.push_back(p);  // rungs that do not decode: left out
  }
  return out;
}

// A row without a tenant id is shown as a system profile. Empty renditions become "[]", so the
// answer still holds a JSON array, and codecs stay empty when RequiredCodecs cannot tell them.
answers::EncodingProfileView ProfileJson(const store::EncodingProfile& p) {
  answers::EncodingProfileView v{.created_at = wire::FormatRFC3339Nano(p.created_at),
                                 .id = p.id,
                                 .is_default = p.is_default,
                                 .is_system = !p.tenant_id.has_value(),
                                 .kind = p.kind,
                                 .name = p.name,
                                 .per_title = p.per_title,
                                 .renditions = {p.renditions.data.empty() ? std::string("[]") : p.renditions.data}};
  if (auto need = profiles::RequiredCodecs(p.kind, p.renditions.data)) v.codecs.assign(need->begin(), need->end());
  return v;
}

Status ValidateProfile(std::string_view name, std::string_view kind, const std::vector<transcode::Rendition>& rungs) {
  std::string n = kit::TrimSpace(name);
  // Measured in bytes after trimming: 80 ASCII letters pass, 41 two-byte letters (82 bytes) do
  // not. The trimmed copy is not handed back.
  if (n.empty() || n.size() > 80) return Fail("name required (1-80 chars)");
  if (kind != profiles::kKindLadder && kind != profiles::kKindPassthrough)
    return Fail("kind must be ladder or passthrough");
  // Passthrough returns before the rungs are looked at, so their number and content do not matter
  // for it.
  if (kind == profiles::kKindPassthrough) return Ok();
  if (rungs.empty() || rungs.size() > 16) return Fail("ladder needs 1-16 renditions");
  // Compiled once, on first use. FullMatch must cover the whole text: "1400k" passes, "1400",
  // "1400K" and "1.4M" fail.
  static const RE2 kBitrate("[0-9]+k");
  for (const auto& r : rungs) {
    if (r.height < 144 || r.height > 4320) return Fail("rendition height out of range (144-4320)");
    if (!RE2::FullMatch(r.video_bitrate, kBitrate) || !RE2::FullMatch(r.audio_bitrate, kBitrate))
      return Fail("bitrate must look like 1400k");
  }
  return Ok();
}

void EncodingProfilesGroup::Mount(Routes& routes) {
  routes.Handle("GET /v1/encoding-profiles", {routes.guards().User()},
                [this](ResponseWriter& w, Request& r) { List(w, r); });
}

void EncodingProfilesGroup::List(ResponseWriter& w, Request& r) {
  auto tenant = kit::TenantOf(r);
  if (!tenant) return kit::WriteError(w, 401, "no tenant");
  // System profiles only, on the bare pool: the query applies the tenant's
  // allow-list of profiles itself.
  auto rows = store_->queries.ListTenantVisibleProfiles(r.Context(), *tenant);
  if (!rows) return kit::WriteError(w, 500, "list failed");
  std::vector<std::string> codecs;
  auto read = store_->WithTenantRead(r.Context(), *tenant, [&](store::ReadQueries& q) -> Status {
    VOSTREL_ASSIGN(codecs, q.ListTenantAllowedCodecs(r.Context(), *tenant));
    return Ok();
  });
  // A failed read leaves the list empty: h264 only, the narrowest answer.
  if (!read)
    log_.Warn("allowed codecs not read: h264 only", {{"tenant", tenant->String()}, {"err", read.error().message()}});
  answers::EncodingProfiles out;
  for (const auto& p : FilterEntitledProfiles(*rows, profiles::AllowedCodecSet(codecs)))
    out.profiles.push_back(ProfileJson(p));
  kit::WriteJSON(w, 200, out);
}

}  // namespace vostrel::api
