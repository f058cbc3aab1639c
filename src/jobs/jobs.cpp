#include "jobs/jobs.h"

#include <cmath>

#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "logging/logging.h"
#include "profiles/profiles.h"

namespace vostrel::jobs {

Result<transcode::Ladder> RestrictOrFail(const transcode::Ladder& l, const std::vector<std::string>& allowed,
                                         bool strict) {
  auto kept = l.RestrictCodecs(allowed);
  if (!kept.empty()) return transcode::Ladder{std::move(kept)};
  if (strict) return Fail(Error(kCodecNotEntitled.name, &kCodecNotEntitled));
  return transcode::Ladder{transcode::Ladder{transcode::DefaultLadder()}.RestrictCodecs(allowed)};
}

transcode::Ladder FitToSource(const transcode::Ladder& l, int source_height) {
  transcode::Ladder fit;
  for (auto& r : l.Renditions)
    if (r.Height <= source_height) fit.Renditions.push_back(r);
  if (fit.Renditions.empty() && !l.Renditions.empty()) fit.Renditions.push_back(l.Renditions.front());
  return fit;
}

Result<ResolvedLadder> ResolveLadder(const Context& ctx, const store::Store& st, const std::string& preset,
                                     const Uuid& tenant, const Uuid& job, const store::GetAssetRow& asset) {
  auto log = logging::Default();
  ResolvedLadder out;
  out.PerTitle = preset == "pertitle";
  std::vector<std::string> listed;
  store::GetJobProfileRow prof;
  auto tx = st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    if (auto c = q.ListTenantAllowedCodecs(ctx, tenant)) listed = *c;
    else log.Warn("listTenantAllowedCodecs failed; defaulting to h264-only", {{"job", job}, {"err", c.error()}});
    VOSTREL_ASSIGN(prof, q.GetJobProfile(ctx, {.id = job, .tenant_id = tenant}));
    return Ok();
  });
  transcode::Ladder ladder;
  bool strict = false;
  if (!tx) {
    if (!tx.error().is(db::kNoRows))
      log.Warn("getJobProfile lookup failed; using preset fallback", {{"job", job}, {"err", tx.error()}});
    VOSTREL_ASSIGN(auto rungs, transcode::LadderForPreset(preset));
    ladder.Renditions = std::move(rungs);
  } else {
    out.PerTitle = prof.per_title;
    if (prof.kind == profiles::kKindPassthrough) {
      log.Warn("vod job references a passthrough profile; using default ladder", {{"job", job}});
      ladder.Renditions = transcode::DefaultLadder();
    } else {
      auto decoded = profiles::Ladder(prof.kind, prof.renditions.data);
      if (!decoded || decoded->Renditions.empty()) ladder.Renditions = transcode::DefaultLadder();
      else ladder = std::move(*decoded);
      strict = true;
    }
  }
  std::vector<std::string> allowed;
  for (auto& c : listed)
    if (c == "h264" || c == "av1") allowed.push_back(c);
  if (allowed.empty()) allowed.push_back("h264");
  VOSTREL_ASSIGN(ladder, RestrictOrFail(ladder, allowed, strict));

  if (asset.height) ladder = FitToSource(ladder, *asset.height);
  out.Ladder = std::move(ladder);
  out.DurationSecs = asset.duration_secs.value_or(0);
  return out;
}

bool TenantHasRenditionDownloads(const Context& ctx, const store::Store* st, const Uuid& tenant) {
  if (!st) return false;
  auto caps = st->Queries.GetTenantCapabilities(ctx, tenant);
  if (!caps) {
    logging::Default().Warn("rendition_downloads cap read failed; defaulting OFF",
                            {{"tenant", tenant}, {"err", caps.error()}});
    return false;
  }
  return capabilities::Has(caps->data, capabilities::kRenditionDownloads);
}

Status FinalizeJob(const Context& ctx, const store::Store& st, const FinalizeInput& in) {
  return st.WithTenantTx(ctx, in.TenantID, [&](store::Queries& q) -> Status {
    if (in.Before) VOSTREL_TRY(in.Before(q));
    if (!in.PosterKey.empty() || !in.SpriteKey.empty() || !in.VTTKey.empty())
      VOSTREL_TRY(q.SetStreamVideoThumbs(ctx, {.asset_id = in.AssetID,
                                               .poster_key = in.PosterKey,
                                               .sprite_key = in.SpriteKey,
                                               .thumbs_vtt_key = in.VTTKey,
                                               .tenant_id = in.TenantID}));
    if (!in.MP4Key.empty())
      VOSTREL_TRY(q.SetStreamVideoMP4(ctx, {.asset_id = in.AssetID, .mp4_key = in.MP4Key, .tenant_id = in.TenantID}));
    if (!in.KeyHex.empty())
      VOSTREL_TRY(q.UpsertAssetKey(
          ctx, {.asset_id = in.AssetID, .tenant_id = in.TenantID, .key_hex = in.KeyHex, .iv_hex = in.IVHex}));
    VOSTREL_ASSIGN(int64_t done,
                   q.CompleteJob(ctx, {.id = in.JobID, .output_key = in.OutputKey, .tenant_id = in.TenantID}));
    if (done == 0) return Fail(Error(kJobNotRunning.name, &kJobNotRunning));
    VOSTREL_TRY(q.DeleteRenditionOutputs(ctx, {.asset_id = in.AssetID, .tenant_id = in.TenantID}));
    for (auto& r : in.Renditions) {
      if (r.Bytes <= 0) continue;
      VOSTREL_TRY(q.InsertRenditionOutput(ctx, {.asset_id = in.AssetID,
                                                .tenant_id = in.TenantID,
                                                .name = r.Name,
                                                .height = static_cast<int32_t>(r.Height),
                                                .bytes = r.Bytes,
                                                .codec = r.Codec.empty() ? "h264" : r.Codec}));
    }
    int64_t secs = static_cast<int64_t>(std::trunc(in.DurationSecs));
    if (secs > 0)
      VOSTREL_TRY(q.InsertUsageRecord(
          ctx, {.tenant_id = in.TenantID, .metric = "transcode_seconds", .quantity = secs, .ref = in.JobID.String()}));
    VOSTREL_TRY(q.SetStreamVideoProbe(ctx, {.asset_id = in.AssetID,
                                            .duration_secs = in.DurationSecs,
                                            .width = in.Width,
                                            .height = in.Height,
                                            .video_codec = in.VideoCodec,
                                            .audio_codec = in.AudioCodec,
                                            .metadata = {"{}"}}));
    return Ok();
  });
}

}  // namespace vostrel::jobs
