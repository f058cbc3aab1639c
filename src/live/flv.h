#pragma once
// The FLV byte stream an RTMP session feeds to ffmpeg: the 9-byte file
// header and a zero previous-tag size, then per message one tag (11-byte
// header, data, 4-byte previous-tag size). Each tag goes to the sink in one
// piece, so the pipe sees whole tags and one write per message.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vostrel::live::flv {

enum : uint8_t { kTagAudio = 8, kTagVideo = 9, kTagScript = 18 };

class Writer {
 public:
  using Sink = std::function<Status(std::string_view)>;
  // Writes the file header (audio and video flagged as asked) at once.
  static Result<Writer> Open(Sink sink, bool audio, bool video);
  Status WriteTag(uint8_t type, uint32_t timestamp, std::string_view data);

 private:
  explicit Writer(Sink sink) : sink_(std::move(sink)) {}
  Sink sink_;
  std::string buf_;
};

// The header fields at the start of an audio or video tag's data, checked
// for length: one byte for audio (two for AAC), one for video (five for AVC).
struct AudioHeader {
  uint8_t sound_format = 0, rate = 0, size = 0, type = 0;
  int aac_packet_type = -1;  // AAC only
};
struct VideoHeader {
  uint8_t frame_type = 0, codec_id = 0;
  int avc_packet_type = -1;      // AVC only
  int32_t composition_time = 0;  // AVC only
};
Result<AudioHeader> ParseAudioHeader(std::string_view data);

// Whether an FLV byte stream carries audio, from its first tags, for an
// encoder that must know before it starts (a map of audio that never comes
// ends ffmpeg): the metadata says so ("audiocodecid" present or not), else
// the first audio tag does; kVideoAlone of video with neither, or
// kProbeBytes in all, means none.
class AudioProbe {
 public:
  static constexpr uint32_t kVideoAlone = 1500;  // milliseconds of video
  static constexpr size_t kProbeBytes = 8 << 20;
  // The answer once the bytes so far give it; the same answer after that.
  std::optional<bool> Feed(std::string_view bytes);

 private:
  std::string buf_;
  size_t pos_ = 0, seen_ = 0;
  bool header_ = false;
  std::optional<uint32_t> first_video_;
  std::optional<bool> result_;
};
Result<VideoHeader> ParseVideoHeader(std::string_view data);

}  // namespace vostrel::live::flv
