// libFuzzer target for the packager's reading path: MP4 demuxing through a
// custom I/O context, the codec configurations and the per-sample parsers
// that decide which bytes get encrypted. Bad input must end in an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmaf/av1.h"
#include "cmaf/h264.h"
#include "cmaf/reader.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace vostrel::cmaf;

namespace {

void ReadAll(const uint8_t* data, size_t size, StreamKind kind) {
  std::string err;
  auto reader = Reader::OpenMemory(data, size, kind, &err);
  if (!reader) return;
  const TrackInfo& t = reader->info();
  H264Parser h264;
  Av1Parser av1;
  bool ok = true;
  if (t.codec == Codec::kH264) {
    ok = h264.ParseAvcC(t.extradata.data(), t.extradata.size(), &err);
  } else if (t.codec == Codec::kAV1) {
    ok = av1.ParseAv1C(t.extradata.data(), t.extradata.size(), &err);
  } else {
    uint32_t a, r, c;
    ok = ParseAudioSpecificConfig(t.extradata.data(), t.extradata.size(), &a, &r, &c, &err);
  }
  Sample s;
  std::vector<Subsample> subs;
  for (int i = 0; ok && i < 2000 && reader->Next(&s, &err); ++i) {
    if (t.codec == Codec::kH264) {
      h264.Subsamples(s.data.data(), s.data.size(), &subs, &err);
    } else if (t.codec == Codec::kAV1) {
      av1.Subsamples(s.data.data(), s.data.size(), &subs, &err);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  av_log_set_level(AV_LOG_QUIET);
  ReadAll(data, size, StreamKind::kVideo);
  ReadAll(data, size, StreamKind::kAudio);
  // The sample parsers straight on the bytes: a configuration record, then
  // samples, split where the first byte says.
  if (size > 1) {
    size_t cut = 1 + (data[0] % (size - 1));
    std::string err;
    std::vector<Subsample> subs;
    H264Parser h264;
    if (h264.ParseAvcC(data + 1, cut - 1, &err)) h264.Subsamples(data + cut, size - cut, &subs, &err);
    Av1Parser av1;
    av1.ParseSequenceHeader(data + 1, cut - 1, &err);
    av1.Subsamples(data + cut, size - cut, &subs, &err);
    av1.Subsamples(data + 1, size - 1, &subs, &err);
  }
  return 0;
}
