#pragma once
// Which ffmpeg video encoder to use: hardware encoders that ffmpeg lists and
// that pass a one-frame test encode, and the operator's wish turned into one
// Encoder (process-wide for H.264, or per codec for a job's ladder).
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transcode/ladder.h"

namespace vostrel::transcode {

using CodecEncoders = std::map<Codec, Encoder>;
using CodecKinds = std::map<Codec, std::vector<EncoderKind>>;

// {"cpu", "libx264", "", "CPU (libx264)", "h264"}.
Encoder CPUEncoder();
// The codec's software encoder: SVT-AV1 for "av1", libx264 otherwise.
Encoder SoftwareEncoder(std::string_view codec);
// ffmpeg encoder name for (codec, kind); empty when there is none.
std::string EncoderName(std::string_view codec, std::string_view kind);

// Encoder names of an "ffmpeg -encoders" listing.
std::set<std::string> ParseEncoderListing(std::string_view listing);
std::vector<EncoderKind> ParseEncoders(std::string_view listing);
CodecKinds ParseCodecEncoders(std::string_view listing);

// The test encode's arguments (after "ffmpeg").
std::vector<std::string> TestEncodeArgs(std::string_view kind, std::string_view encoder, std::string_view device);
bool ProbeEncoder(const Context& ctx, std::string_view kind, std::string_view device);
bool ProbeCodecEncoder(const Context& ctx, std::string_view codec, std::string_view kind, std::string_view device);

// Hardware H.264 kinds that work here, in the order nvenc, qsv, vaapi. The
// error is the listing's process error.
Result<std::vector<EncoderKind>> DetectEncoders(const Context& ctx);
Encoder SelectEncoder(const std::vector<EncoderKind>& detected, std::string_view wish, std::string_view device);

// Per codec ("h264", "av1"): the hardware kinds that work; no entry for a
// codec without one.
Result<CodecKinds> DetectCodecEncoders(const Context& ctx);
Encoder SelectCodecEncoder(std::string_view codec, const std::vector<EncoderKind>& detected, std::string_view wish,
                           std::string_view device);

}  // namespace vostrel::transcode
