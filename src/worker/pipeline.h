#pragma once
// The media pipeline of a transcode job, on local files: from a source file
// to an output folder laid out like the asset's storage prefix:
//
//   out/hls/master.m3u8, out/hls/{codec}/v{i}.m3u8, out/hls/{codec}/v{i}/…,
//   out/hls/audio/…, out/thumbs/{poster.jpg,sprite.jpg,thumbs.vtt},
//   out/mp4/download.mp4, out/mp4/<rendition>.mp4
//
// A job runner downloads the source, calls RunPipeline, uploads the folder
// under the asset prefix (hls/ under the job's output key) and finalises.
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jobs/jobs.h"
#include "transcode/encoders.h"
#include "transcode/ladder.h"
#include "worker/media.h"

namespace vostrel::worker {

struct PipelineInput {
  std::string source_path;  // local copy of the tenant's source
  std::string output_dir;   // created when missing; receives hls/, thumbs/, mp4/
  transcode::Ladder ladder;
  std::string key_hex;     // content key, 32 hex digits
  std::string key_id_hex;  // empty: derived from the key
  // Per-codec encoders; when empty, Encoder (if a hardware one) serves its
  // family and every other codec uses its software encoder.
  transcode::CodecEncoders encoders;
  transcode::Encoder encoder = transcode::CPUEncoder();
  double duration_secs = 0;  // what the caller knows; 0: unknown
  bool per_title = false;
  bool rendition_downloads = false;
  std::function<void(int)> on_progress;  // 0..80 while encoding
  std::string work_dir;                  // scratch parent; empty: system temp
  std::string packager_bin;              // empty: ResolvePackagerBin()
  int segment_secs = 4;
};

struct PipelineResult {
  std::vector<jobs::RenditionSize> renditions;  // packaging order: h264 rungs, then av1
  // Paths relative to OutputDir, empty when not made.
  std::string poster_file, sprite_file, vtt_file, m_p4_file;
  std::string master_playlist;  // "hls/master.m3u8"
  int tile_width = 0, tile_height = 0;
  int width = 0, height = 0;
  std::string video_codec, audio_codec, format_name;
  double duration_secs = 0;
  double complexity = 0;  // per-title factor when analysed
};

// The encoder map a job uses: Encoders when given, else Encoder under its
// family (hardware only) and software for the rest of the ladder's codecs.
transcode::CodecEncoders EffectiveEncoders(const PipelineInput& in);

Result<PipelineResult> RunPipeline(const Context& ctx, const PipelineInput& in);

}  // namespace vostrel::worker
