#pragma once
// Turns a recorded live session's HLS output in storage into a new asset of
// the tenant: segments and playlists copied flat under the asset's hls/
// prefix, each media playlist closed as a VOD playlist, the stream's AES-128
// key carried over, a watch link made, the stream-video record marked ready
// with the duration, the dimensions and codecs its master names (codecs
// probed from a clear segment where it names none), and the asset's size
// the bytes copied.
// Holds no state between calls; safe for concurrent use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "live/supervisor.h"
#include "logging/logging.h"
#include "storage/backend.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::live {

class VODFinalizer : public Finalizer {
 public:
  VODFinalizer(const store::Store* st, storage::BackendPtr be, std::optional<logging::Logger> logger)
      : store_(st), be_(std::move(be)), logger_(std::move(logger)) {}
  Status Finalize(const Context& ctx, const Uuid& tenant, const Uuid& stream, Time started) override;

 private:
  const store::Store* store_;
  storage::BackendPtr be_;
  std::optional<logging::Logger> logger_;
};

// "Live recording 2026-03-03 09:05" for a start at that UTC minute.
std::string RecordingName(Time started);

// What a recording's master playlist says of its streams: the tallest
// variant's RESOLUTION, and the CODECS named as ffprobe names them ("h264",
// "aac"); absent or empty where the master does not say.
struct RecordedStreams {
  std::optional<int32_t> width, height;
  std::string video_codec, audio_codec;
};
RecordedStreams ReadMasterStreams(std::string_view master);

// A live media playlist as a finished VOD playlist, and the sum of its
// segment durations in seconds.
std::pair<std::string, double> ToVODPlaylist(std::string_view playlist);

}  // namespace vostrel::live
