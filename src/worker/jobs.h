#pragma once
// The bookkeeping both job runners share (local mode and the API's broker):
// ladder resolution at claim time and the finalisation of a finished job.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "store/store.h"
#include "transcode/ladder.h"
#include "worker/media.h"

namespace vostrel::worker {

inline constexpr ErrorKind kCodecNotEntitled{"profile requires a codec this tenant is not entitled to"};

struct ResolvedLadder {
  transcode::Ladder Ladder;
  bool PerTitle = false;
  double DurationSecs = 0;
};

// The job's profile wins over the preset; the ladder is cut to the tenant's
// codecs and to rungs no taller than the source (the first rung kept when
// none fits).
Result<ResolvedLadder> ResolveLadder(const Context& ctx, const store::Store& st, const std::string& preset,
                                     const Uuid& tenant, const Uuid& job, const store::GetAssetRow& asset);
Result<transcode::Ladder> RestrictOrFail(const transcode::Ladder& l, const std::vector<std::string>& allowed,
                                         bool strict);
bool TenantHasRenditionDownloads(const Context& ctx, const store::Store* st, const Uuid& tenant);

struct FinalizeInput {
  Uuid TenantID, AssetID, JobID;
  std::string OutputKey, KeyHex, IVHex;
  double DurationSecs = 0;
  std::optional<int32_t> Width, Height;
  std::string VideoCodec, AudioCodec, PosterKey, SpriteKey, VTTKey, MP4Key;
  std::vector<RenditionSize> Renditions;
  // Runs first inside the transaction; its failure rolls everything back.
  std::function<Status(store::Queries&)> Before;
};

// The lock that audio-track jobs and transcode finalisation take in the
// transaction that records an asset's key or a track made under it.
std::string AssetKeyLock(const Uuid& asset);

// One tenant transaction: thumbnails, MP4 key, content key, job completed,
// rendition rows replaced, transcode seconds, probe data (asset ready).
Status FinalizeJob(const Context& ctx, const store::Store& st, const FinalizeInput& in);

}  // namespace vostrel::worker
