#pragma once
// ffprobe of a local media file: duration, size, first video and audio
// stream, every audio stream, and the container format's name.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::probe {

struct AudioStream {
  int index = 0;  // position among the audio streams
  std::string codec, language, title;
  int channels = 0;
};

struct ProbeResult {
  double duration = 0;
  int64_t size = 0;
  int width = 0, height = 0;
  double frame_rate = 0;  // of the first video stream; 0 when unknown
  std::string video_codec, audio_codec;
  std::vector<AudioStream> audio_streams;
  std::string raw;          // the whole JSON output
  std::string format_name;  // "format_name", e.g. "mov,mp4,m4a,3gp,3g2,mj2" or "hls"
};

// ffprobe read the file and refused it (its own non-zero exit, or output that
// is not its JSON): the same file is refused again, so there is no retry.
inline constexpr ErrorKind kRefused{"probe: ffprobe refused the file"};

// Runs ffprobe (file protocol only) on path. A refusal is kRefused, with
// ffprobe's own reason (its error lines) in the message.
Result<ProbeResult> Probe(const Context& ctx, const std::string& path);
// Decodes ffprobe's JSON output.
Result<ProbeResult> ParseProbeJSON(std::string json);

}  // namespace vostrel::probe
