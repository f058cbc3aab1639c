#pragma once
// The job bookkeeping both runners share, the worker's local mode and the
// API's worker broker: ladder resolution at claim time and the finalisation
// of a finished job. Nothing here runs media or talks to peers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "store/store.h"
#include "transcode/ladder.h"

namespace vostrel::jobs {

inline constexpr ErrorKind kCodecNotEntitled{"profile requires a codec this tenant is not entitled to"};
// FinalizeJob's answer for a job canceled or failed (a takedown) while it
// ran: nothing was recorded, no usage either.
inline constexpr ErrorKind kJobNotRunning{"job is no longer running"};

// One packaged rung as finalisation and the broker's completion see it.
struct RenditionSize {
  std::string name;
  int height = 0;
  int64_t bytes = 0;  // the rung's segment bytes
  std::string codec;
  std::string m_p4_file;  // file name under the asset's mp4/ prefix
  bool operator==(const RenditionSize&) const = default;
};

struct ResolvedLadder {
  transcode::Ladder ladder;
  bool per_title = false;
  double duration_secs = 0;
};

// The rungs no taller than the source, in order; the first rung alone when
// none fits.
transcode::Ladder FitToSource(const transcode::Ladder& l, int source_height);

// The job's profile wins over the preset; the ladder is cut to the tenant's
// codecs and to rungs no taller than the source (the first rung kept when
// none fits).
Result<ResolvedLadder> ResolveLadder(const Context& ctx, const store::Store& st, const std::string& preset,
                                     const Uuid& tenant, const Uuid& job, const store::GetAssetRow& asset);
Result<transcode::Ladder> RestrictOrFail(const transcode::Ladder& l, const std::vector<std::string>& allowed,
                                         bool strict);
bool TenantHasRenditionDownloads(const Context& ctx, const store::Store* st, const Uuid& tenant);

struct FinalizeInput {
  Uuid tenant_id, asset_id, job_id;
  std::string output_key, key_hex, iv_hex;
  double duration_secs = 0;
  std::optional<int32_t> width, height;
  std::string video_codec, audio_codec, poster_key, sprite_key, vtt_key, m_p4_key;
  std::vector<RenditionSize> renditions;
  // Runs first inside the transaction; its failure rolls everything back.
  std::function<Status(store::Queries&)> before;
};

// One tenant transaction: thumbnails, MP4 key, content key, job completed,
// rendition rows replaced, transcode seconds, probe data (asset ready).
// Fails with kJobNotRunning, recording nothing, when the job is not running.
Status FinalizeJob(const Context& ctx, const store::Store& st, const FinalizeInput& in);

}  // namespace vostrel::jobs
