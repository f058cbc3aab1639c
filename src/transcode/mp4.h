#pragma once
// Progressive MP4 downloads: the whole source re-encoded (H.264 + AAC), and
// per-rendition files that stream-copy a mezzanine with the audio track.
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::transcode {

std::vector<std::string> BuildMP4Args(const std::string& source, const std::string& out, int height_cap);
// Writes outdir/download.mp4; returns (outdir, "download.mp4").
Result<std::pair<std::string, std::string>> BuildMP4(const Context& ctx, const std::string& source,
                                                     const std::string& outdir, int height_cap);

std::vector<std::string> RemuxArgs(const std::string& input, const std::string& audio, const std::string& out);
// Copies the video of input and, when audio is not empty, the first audio
// stream of audio into out, moov first. Failure: "remux: ffmpeg: %w: %s".
Status RemuxToMP4(const Context& ctx, const std::string& input, const std::string& audio, const std::string& out);

}  // namespace vostrel::transcode
