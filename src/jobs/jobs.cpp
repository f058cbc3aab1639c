/*
 * Settles which renditions a job encodes and later records what it produced. ResolveLadder takes a
 * ladder from the job's profile or the preset, passes it through RestrictOrFail for the tenant's
 * codecs and then, if the source height is known, through FitToSource. FinalizeJob writes all
 * results in one tenant transaction, so a failing step undoes those before it. Failed reads of
 * codecs or capabilities are logged and give the narrower answer, h264 alone or no downloads.
 */
#include "jobs/jobs.h"

#include <cmath>

#include "capabilities/capabilities.h"
#include "db/pool.h"
#include "logging/logging.h"
#include "profiles/profiles.h"

namespace vostrel::jobs {

// strict matters only when no rung survives the filter: it gives kCodecNotEntitled, otherwise the
// default ladder goes through the same filter. A partly cut ladder is returned as it is in both
// modes.
Result<transcode::Ladder> RestrictOrFail(const transcode::Ladder& l, const std::vector<std::string>& allowed,
                                         bool strict) {
  auto kept = l.RestrictCodecs(allowed);
  if (!kept.empty()) return transcode::Ladder{std::move(kept)};
  if (strict) return Fail(Error(kCodecNotEntitled.name, &kCodecNotEntitled));
  return transcode::Ladder{transcode::Ladder{transcode::DefaultLadder()}.RestrictCodecs(allowed)};
}

transcode::Ladder FitToSource(const transcode::Ladder& l, int source_height) {
  transcode::Ladder fit;
  for (auto& r : l.renditions)
    if (r.height <= source_height) fit.renditions.push_back(r);
  // With rungs of 360, 720 and 1080, a 720 source keeps the first two, and a 240 source keeps 360
  // alone although it is taller. An empty ladder stays empty.
  if (fit.renditions.empty() && !l.renditions.empty()) fit.renditions.push_back(l.renditions.front());
  return fit;
}

Result<ResolvedLadder> ResolveLadder(const Context& ctx, const store::Store& st, const std::string& preset,
                                     const Uuid& tenant, const Uuid& job, const store::GetAssetRow& asset) {
  auto log = logging::Default();
  ResolvedLadder out;
  out.per_title = preset == "pertitle";
  std::vector<std::string> listed;
  store::GetJobProfileRow prof;
  auto tx = st.WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    // A failed codec read is only logged, leaving listed empty, which later means h264 alone.
    if (auto c = q.ListTenantAllowedCodecs(ctx, tenant)) listed = *c;
    else log.Warn("listTenantAllowedCodecs failed; defaulting to h264-only", {{"job", job}, {"err", c.error()}});
    VOSTREL_ASSIGN(prof, q.GetJobProfile(ctx, {.id = job, .tenant_id = tenant}));
    return Ok();
  });
  transcode::Ladder ladder;
  bool strict = false;
  // A missing profile row is an expected case and is not logged. Any other failure is, but both
  // continue with the preset. Codecs read before the failure still count, since listed lives
  // outside the lambda.
  if (!tx) {
    if (!tx.error().is(db::kNoRows))
      log.Warn("getJobProfile lookup failed; using preset fallback", {{"job", job}, {"err", tx.error()}});
    VOSTREL_ASSIGN(auto rungs, transcode::LadderForPreset(preset));
    ladder.renditions = std::move(rungs);
  } else {
    out.per_title = prof.per_title;
    if (prof.kind == profiles::kKindPassthrough) {
      log.Warn("vod job references a passthrough profile; using default ladder", {{"job", job}});
      ladder.renditions = transcode::DefaultLadder();
    } else {
      auto decoded = profiles::Ladder(prof.kind, prof.renditions.data);
      if (!decoded || decoded->renditions.empty()) ladder.renditions = transcode::DefaultLadder();
      else ladder = std::move(*decoded);
      // Only a profile that is not passthrough is strict: the tenant chose it, so losing every
      // rung to the codec filter is an error and not a silent swap.
      strict = true;
    }
  }
  std::vector<std::string> allowed;
  // Codecs other than these two are dropped, so a tenant listed with "hevc" alone ends up with
  // h264.
  for (auto& c : listed)
    if (c == "h264" || c == "av1") allowed.push_back(c);
  if (allowed.empty()) allowed.push_back("h264");
  VOSTREL_ASSIGN(ladder, RestrictOrFail(ladder, allowed, strict));

  // Must follow the codec filter: the first rung kept for a small source is then one the tenant
  // may use. An unknown height leaves the ladder uncut.
  if (asset.height) ladder = FitToSource(ladder, *asset.height);
  out.ladder = std::move(ladder);
  out.duration_secs = asset.duration_secs.value_or(0);
  return out;
}

// Answers false for a null store and for a failed read, so downloads need a capability that was
// actually read.
bool TenantHasRenditionDownloads(const Context& ctx, const store::Store* st, const Uuid& tenant) {
  if (!st) return false;
  auto caps = st->queries.GetTenantCapabilities(ctx, tenant);
  if (!caps) {
    logging::Default().Warn("rendition_downloads cap read failed; defaulting OFF",
                            {{"tenant", tenant}, {"err", caps.error()}});
    return false;
  }
  return capabilities::Has(caps->data, capabilities::kRenditionDownloads);
}

Status FinalizeJob(const Context& ctx, const store::Store& st, const FinalizeInput& in) {
  return st.WithTenantTx(ctx, in.tenant_id, [&](store::Queries& q) -> Status {
    if (in.before) VOSTREL_TRY(in.before(q));
    // One key is enough to write all three, the empty ones included; with none, the update is
    // skipped.
    if (!in.poster_key.empty() || !in.sprite_key.empty() || !in.vtt_key.empty())
      VOSTREL_TRY(q.SetStreamVideoThumbs(ctx, {.asset_id = in.asset_id,
                                               .poster_key = in.poster_key,
                                               .sprite_key = in.sprite_key,
                                               .thumbs_vtt_key = in.vtt_key,
                                               .tenant_id = in.tenant_id}));
    if (!in.m_p4_key.empty())
      VOSTREL_TRY(
          q.SetStreamVideoMP4(ctx, {.asset_id = in.asset_id, .mp4_key = in.m_p4_key, .tenant_id = in.tenant_id}));
    if (!in.key_hex.empty())
      VOSTREL_TRY(q.UpsertAssetKey(
          ctx, {.asset_id = in.asset_id, .tenant_id = in.tenant_id, .key_hex = in.key_hex, .iv_hex = in.iv_hex}));
    VOSTREL_ASSIGN(int64_t done,
                   q.CompleteJob(ctx, {.id = in.job_id, .output_key = in.output_key, .tenant_id = in.tenant_id}));
    // No row completed means the job was no longer running; failing here rolls back the
    // thumbnails, MP4 key and content key written above.
    if (done == 0) return Fail(Error(kJobNotRunning.name, &kJobNotRunning));
    // Old rows go first, so a repeated transcode leaves no renditions from the earlier run.
    VOSTREL_TRY(q.DeleteRenditionOutputs(ctx, {.asset_id = in.asset_id, .tenant_id = in.tenant_id}));
    for (auto& r : in.renditions) {
      if (r.bytes <= 0) continue;
      VOSTREL_TRY(q.InsertRenditionOutput(ctx, {.asset_id = in.asset_id,
                                                .tenant_id = in.tenant_id,
                                                .name = r.name,
                                                .height = static_cast<int32_t>(r.height),
                                                .bytes = r.bytes,
                                                .codec = r.codec.empty() ? "h264" : r.codec}));
    }
    // Whole seconds are billed, rounded down: 59.9 records 59, and 0.8 records nothing.
    int64_t secs = static_cast<int64_t>(std::trunc(in.duration_secs));
    if (secs > 0)
      VOSTREL_TRY(q.InsertUsageRecord(
          ctx,
          {.tenant_id = in.tenant_id, .metric = "transcode_seconds", .quantity = secs, .ref = in.job_id.String()}));
    VOSTREL_TRY(q.SetStreamVideoProbe(ctx, {.asset_id = in.asset_id,
                                            .duration_secs = in.duration_secs,
                                            .width = in.width,
                                            .height = in.height,
                                            .video_codec = in.video_codec,
                                            .audio_codec = in.audio_codec,
                                            .metadata = {"{}"}}));
    return Ok();
  });
}

}  // namespace vostrel::jobs
