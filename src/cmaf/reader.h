#pragma once
// Progressive MP4 input through libavformat (demux only). One reader yields
// the samples of the first stream of the wanted kind.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::cmaf {

enum class StreamKind { kVideo, kAudio };
enum class Codec { kH264, kAV1, kAAC };

struct TrackInfo {
  StreamKind kind = StreamKind::kVideo;
  Codec codec = Codec::kH264;
  uint32_t timescale = 0;
  uint32_t width = 0, height = 0;
  uint32_t sample_rate = 0, channels = 0;
  double frame_rate = 0;
  std::vector<uint8_t> extradata;  // avcC, av1C or AudioSpecificConfig
  // Media time before presentation time zero, in the track timescale,
  // written as an edit list: encoder priming of audio, the composition delay
  // of the first video frame (B-frames).
  int64_t priming = 0;
  // ISO 639-2 language of the input stream ("und" when it names none).
  std::string language = "und";
};

struct Sample {
  std::vector<uint8_t> data;
  int64_t dts = 0;
  int64_t pts = 0;
  int64_t duration = 0;
  bool sync = false;
};

class Reader {
 public:
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  static std::unique_ptr<Reader> OpenFile(const std::string& path, StreamKind kind, std::string* err);
  // Reads from memory through a custom I/O context.
  static std::unique_ptr<Reader> OpenMemory(const uint8_t* data, size_t size, StreamKind kind, std::string* err);

  const TrackInfo& info() const { return info_; }
  // Next sample in decoding order with timestamps in the track timescale.
  // False at the end (err empty) or on error (err set).
  bool Next(Sample* out, std::string* err);

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  bool Init(StreamKind kind, std::string* err);
  std::unique_ptr<Impl> impl_;
  TrackInfo info_;
};

// AudioSpecificConfig: object type, sample rate and channel count.
bool ParseAudioSpecificConfig(const uint8_t* data, size_t size, uint32_t* object_type, uint32_t* sample_rate,
                              uint32_t* channels, std::string* err);

}  // namespace vostrel::cmaf
