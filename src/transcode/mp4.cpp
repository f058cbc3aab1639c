/*
 * Builds ffmpeg command lines for MP4 output and runs them. BuildMP4 re-encodes a source into
 * download.mp4, while RemuxToMP4 copies existing streams into a new container. Both make the
 * target directory first, then hand the list from their argument builder to RunFFmpegQuiet with a
 * prefix for its errors.
 */
#include "transcode/mp4.h"

#include <filesystem>

#include "transcode/ffmpeg.h"

namespace vostrel::transcode {

std::vector<std::string> BuildMP4Args(const std::string& source, const std::string& out, int cap) {
  std::vector<std::string> a = {"-y"};
  auto in = SourceInput(source);
  a.insert(a.end(), in.begin(), in.end());
  // The height is the smaller of cap and the source's own: with cap 720, a 1080-line source
  // becomes 720 and a 480-line one stays 480. The -2 keeps the shape with an even width, and the
  // inner quotes stop ffmpeg from reading the comma as a filter separator.
  a.insert(a.end(), {"-vf", "scale=-2:'min(" + std::to_string(cap) + ",ih)'", "-c:v", "libx264", "-preset", "medium",
                     "-crf", "23", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", out});
  return a;
}

Result<std::pair<std::string, std::string>> BuildMP4(const Context& ctx, const std::string& source,
                                                     const std::string& outdir, int cap) {
  std::error_code ec;
  std::filesystem::create_directories(outdir, ec);
  if (ec) return Fail("mp4: mkdir: mkdir " + outdir + ": " + ec.message());
  auto out = (std::filesystem::path(outdir) / "download.mp4").string();
  VOSTREL_TRY(RunFFmpegQuiet(ctx, BuildMP4Args(source, out, cap), "mp4: ffmpeg: "));
  return std::pair{outdir, std::string("download.mp4")};
}

std::vector<std::string> RemuxArgs(const std::string& input, const std::string& audio, const std::string& out) {
  std::vector<std::string> a = {"-y"};
  auto in = SourceInput(input);
  a.insert(a.end(), in.begin(), in.end());
  if (!audio.empty()) {
    auto ain = SourceInput(audio);
    a.insert(a.end(), ain.begin(), ain.end());
    // Input 0 gives the video and input 1 the audio, so the order of the two SourceInput blocks
    // matters. Without this map ffmpeg picks the streams itself.
    a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0"});
  }
  a.insert(a.end(), {"-c", "copy", "-movflags", "+faststart", out});
  return a;
}

Status RemuxToMP4(const Context& ctx, const std::string& input, const std::string& audio, const std::string& out) {
  std::error_code ec;
  auto dir = std::filesystem::path(out).parent_path();
  // A bare file name has no parent; the call is skipped and ec stays clear.
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("remux: mkdir: mkdir " + dir.string() + ": " + ec.message());
  return RunFFmpegQuiet(ctx, RemuxArgs(input, audio, out), "remux: ffmpeg: ");
}

}  // namespace vostrel::transcode
