#pragma once
// The worker broker's messages: what a remote worker and the API's broker
// routes send each other, as records both ends marshal (wire::Marshal) and
// read (wire::Decode). Keys, their order and the omissions are the wire
// format old peers speak; a field is added at the end or not at all.
//
//   POST /v1/broker/claim                  -> 200 Claim, 204 when nothing waits
//   POST /v1/broker/jobs/{id}/progress     Progress   -> Outcome{"ok"}, 409 Ended
//   POST /v1/broker/jobs/{id}/complete     Completion -> Outcome{"completed"}, 409 Ended
//   POST /v1/broker/jobs/{id}/fail         Failure    -> Outcome{"failed"}
//   POST /v1/broker/migrate/claim          -> 200 MigrateClaim, 204
//   POST /v1/broker/migrate/{id}/progress  MigrateProgress
//   POST /v1/broker/migrate/{id}/complete  {}
//   POST /v1/broker/migrate/{id}/fail      MigrateFailure
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "transcode/ladder.h"
#include "wire/json.h"

namespace vostrel::jobs {

// A ladder's rungs in the transcode package's own JSON form (keys and
// omissions of transcode::RenditionJSON).
struct Rungs {
  std::vector<transcode::Rendition> items;
};
void AppendJSON(std::string& out, const Rungs& r);
Status AssignJSON(Rungs& r, std::string_view json);

struct ClaimLadder {
  Rungs renditions;
  VOSTREL_FIELDS(renditions)
};

// A claimed transcode job with everything the worker needs: the source, the
// output prefix ("t/<tenant>/assets/<asset>/hls"), the content key, and a
// scoped storage grant on the node that holds the asset's objects.
struct Claim {
  std::string job_id, entry_id, tenant_id, asset_id, source_key, output_prefix;
  double duration_secs = 0;
  bool pertitle = false;
  std::string key_hex, iv_hex;
  ClaimLadder ladder;
  bool rendition_downloads = false;
  std::string storage_url, storage_token;
  VOSTREL_FIELDS(job_id, entry_id, tenant_id, asset_id, source_key, output_prefix, duration_secs, pertitle, key_hex,
                 iv_hex, ladder, rendition_downloads, storage_url, storage_token)
};

struct Progress {
  int64_t percent = 0;
  VOSTREL_FIELDS(percent)
};

struct RenditionReport {
  std::string name;
  int64_t height = 0;
  int64_t bytes = 0;
  std::string codec;
  wire::OmitEmpty<std::string> mp4_file;
  VOSTREL_FIELDS(name, height, bytes, codec, mp4_file)
};

// A finished job's outputs. Width and height are null when unknown; the
// broker reads total_bytes as any value and does not use it.
struct Completion {
  std::string entry_id;
  std::vector<RenditionReport> renditions;
  std::string poster_key, sprite_key, vtt_key, mp4_key;
  wire::Json total_bytes;
  double duration_secs = 0;
  std::optional<int32_t> width, height;
  std::string video_codec, audio_codec;
  VOSTREL_FIELDS(entry_id, renditions, poster_key, sprite_key, vtt_key, mp4_key, total_bytes, duration_secs, width,
                 height, video_codec, audio_codec)
};

struct Failure {
  std::string entry_id;
  std::string error;
  VOSTREL_FIELDS(entry_id, error)
};

// The answer to a report: "ok", "completed" or "failed".
struct Outcome {
  std::string status;
  VOSTREL_FIELDS(status)
};

// The 409 answer to a report on a job that ended while its worker ran it
// (canceled, failed by a takedown): the worker stops and keeps no output.
// status: the job's state ("canceled", "failed").
struct Ended {
  std::string error;
  std::string status;
  VOSTREL_FIELDS(error, status)
};
inline constexpr const char* kJobEndedText = "job is no longer running";

// A claimed storage migration: the asset's prefix and a grant on each node.
struct MigrateClaim {
  std::string migration_id, asset_id, tenant_id, prefix, src_url, src_token, dst_url, dst_token;
  VOSTREL_FIELDS(migration_id, asset_id, tenant_id, prefix, src_url, src_token, dst_url, dst_token)
};

struct MigrateProgress {
  int64_t files_done = 0;
  VOSTREL_FIELDS(files_done)
};

struct MigrateFailure {
  std::string error;
  VOSTREL_FIELDS(error)
};

}  // namespace vostrel::jobs
