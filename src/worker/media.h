#pragma once
// Helpers of the worker's media jobs, shared by local and broker mode.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "logging/logging.h"
#include "transcode/encoders.h"

namespace vostrel::worker {

// A job that cannot run as asked, and will not on another try: its ladder
// cannot be resolved (an unknown preset, a codec the tenant lacks). It fails
// at once; only faults that may pass are retried.
inline constexpr ErrorKind kRefused{"worker: the job cannot run as asked"};
// The same for its source: ffprobe refuses it, its container is one that
// is not encoded, or it has no video stream. The asset cannot be transcoded.
inline constexpr ErrorKind kSourceRefused{"worker: the source cannot be transcoded"};
inline bool IsRefusal(const Error& e) { return e.is(kRefused) || e.is(kSourceRefused); }

// Content type of a stored object by the extension of its last path element.
std::string ContentTypeFor(std::string_view key);

// The process's H.264 encoder: detection under a 20 s limit, then the wish
// (configuration "auto", "cpu", "nvenc", ...). A failed detection logs
// "encoder detection failed; using CPU" and selects with nothing detected.
transcode::Encoder StartupEncoder(const Context& ctx, std::string_view wish, std::string_view device,
                                  const logging::Logger& log);

// A job's encoder per codec of its ladder, detected afresh; a failed
// detection counts as nothing detected (software for every codec).
transcode::CodecEncoders JobEncoders(const Context& ctx, const transcode::Ladder& ladder, std::string_view wish,
                                     std::string_view device);

}  // namespace vostrel::worker
