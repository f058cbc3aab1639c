#pragma once
// Mezzanine encodes: one MP4 per codec and rung of the ladder (video only),
// plus one AAC audio file, with progress from 0 to 80 percent.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcode/encoders.h"
#include "transcode/ffmpeg.h"
#include "transcode/ladder.h"

namespace vostrel::transcode {

struct MezzanineRung {
  transcode::Codec codec;
  int rung_index = 0;  // among the rungs of this codec
  int height = 0;
  std::string name;
  std::string mezzanine_path;
};

struct Mezzanines {
  std::vector<MezzanineRung> rungs;  // in encoding order
  std::string audio_path;            // empty when no audio was made
};

// Where the encoder puts keyframes: one at every segment boundary, so that
// segments last the segment duration and every rung cuts at the same frames.
struct Keyframes {
  double seconds = 4;     // the segment duration
  double frame_rate = 0;  // of the source; 0 when unknown
};

// The rungs whose codec list holds codec, in ladder order.
std::vector<Rendition> FilterByCodec(const Ladder& l, std::string_view codec);

std::vector<std::string> BuildMezzanineArgs(const std::string& source, const std::string& output,
                                            std::string_view codec, const Encoder& enc, const Rendition& rung,
                                            const Keyframes& kf = {});
std::vector<std::string> BuildAudioArgs(const std::string& source, const std::string& output);

// Encodes every rung, then the audio. A failed hardware rung is retried once
// in software. Failure: "transcode: mezzanine %s v%d: %w".
Result<Mezzanines> EncodeMezzanines(const Context& ctx, const std::string& source, const std::string& outdir,
                                    const Ladder& ladder, double duration, const CodecEncoders& encoders,
                                    const ProgressFunc& on_progress, const Keyframes& kf = {});

}  // namespace vostrel::transcode
