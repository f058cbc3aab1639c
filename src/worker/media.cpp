/*
 * Maps object names to content types and picks encoders, once for the process and once per job.
 * Both pickers pass what detection found, possibly nothing, to the transcode selectors with the
 * wish and device, so a failed detection still yields an encoder choice rather than an error.
 */
#include "worker/media.h"

#include <chrono>
#include <cstdio>

namespace vostrel::worker {

std::string ContentTypeFor(std::string_view key) {
  auto slash = key.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // Searching only the last path element keeps a dotted folder from counting: "a.ts/seg" has no
  // extension and gets the octet-stream fallback. Matching is case-sensitive.
  auto dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
  if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
  if (ext == ".m4s") return "video/iso.segment";
  if (ext == ".mp4") return "video/mp4";
  if (ext == ".ts") return "video/mp2t";
  if (ext == ".mpd") return "application/dash+xml";
  if (ext == ".vtt") return "text/vtt";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

transcode::Encoder StartupEncoder(const Context& ctx, std::string_view wish, std::string_view device,
                                  const logging::Logger& log) {
  auto [dctx, cancel] = ctx.WithTimeout(std::chrono::seconds(20));
  auto kinds = transcode::DetectEncoders(dctx);
  cancel();
  if (!kinds) {
    log.Warn("encoder detection failed; using CPU", {{"err", kinds.error()}});
    return transcode::SelectEncoder({}, wish, device);
  }
  return transcode::SelectEncoder(*kinds, wish, device);
}

transcode::CodecEncoders JobEncoders(const Context& ctx, const transcode::Ladder& ladder, std::string_view wish,
                                     std::string_view device) {
  // Only the caller's ctx bounds this detection; StartupEncoder adds its own limit.
  auto detected = transcode::DetectCodecEncoders(ctx);
  transcode::CodecKinds kinds = detected ? *detected : transcode::CodecKinds{};
  transcode::CodecEncoders out;
  for (auto& c : ladder.CodecsUsed()) out[c] = transcode::SelectCodecEncoder(c, kinds[c], wish, device);
  return out;
}

}  // namespace vostrel::worker
