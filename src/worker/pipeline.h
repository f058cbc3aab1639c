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
  std::string SourcePath;  // local copy of the tenant's source
  std::string OutputDir;   // created when missing; receives hls/, thumbs/, mp4/
  transcode::Ladder Ladder;
  std::string KeyHex;    // content key, 32 hex digits
  std::string KeyIDHex;  // empty: derived from the key
  // Per-codec encoders; when empty, Encoder (if a hardware one) serves its
  // family and every other codec uses its software encoder.
  transcode::CodecEncoders Encoders;
  transcode::Encoder Encoder = transcode::CPUEncoder();
  double DurationSecs = 0;  // what the caller knows; 0: unknown
  bool PerTitle = false;
  bool RenditionDownloads = false;
  std::function<void(int)> OnProgress;  // 0..80 while encoding
  std::string WorkDir;                  // scratch parent; empty: system temp
  std::string PackagerBin;              // empty: ResolvePackagerBin()
  int SegmentSecs = 4;
};

struct PipelineResult {
  std::vector<jobs::RenditionSize> Renditions;  // packaging order: h264 rungs, then av1
  // Paths relative to OutputDir, empty when not made.
  std::string PosterFile, SpriteFile, VTTFile, MP4File;
  std::string MasterPlaylist;  // "hls/master.m3u8"
  int TileWidth = 0, TileHeight = 0;
  int Width = 0, Height = 0;
  std::string VideoCodec, AudioCodec, FormatName;
  double DurationSecs = 0;
  double Complexity = 0;  // per-title factor when analysed
};

// The encoder map a job uses: Encoders when given, else Encoder under its
// family (hardware only) and software for the rest of the ladder's codecs.
transcode::CodecEncoders EffectiveEncoders(const PipelineInput& in);

Result<PipelineResult> RunPipeline(const Context& ctx, const PipelineInput& in);

}  // namespace vostrel::worker
