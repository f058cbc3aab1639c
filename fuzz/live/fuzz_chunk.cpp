// The RTMP chunk reader on arbitrary bytes: every message it yields is
// within its limits, and command payloads go through the AMF0 decoder as
// the server would.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "live/amf0.h"
#include "live/chunk.h"

namespace {
class Source : public vostrel::live::rtmp::ByteSource {
 public:
  Source(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool ReadFull(char* p, size_t n) override {
    if (n_ - pos_ < n) return false;
    std::memcpy(p, d_ + pos_, n);
    pos_ += n;
    return true;
  }
  std::string Error() const override { return "EOF"; }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel::live;
  Source src(data, size);
  rtmp::ReaderLimits lim;
  lim.max_message = 1 << 16;
  lim.max_buffered = 1 << 18;
  rtmp::ChunkReader r(src, lim);
  rtmp::Message m;
  while (r.Next(m)) {
    if (m.payload.size() > lim.max_message) std::abort();
    if (m.type == rtmp::kCommandAMF0 || m.type == rtmp::kDataAMF0) {
      amf0::Decoder d(m.payload);
      while (!d.Done() && d.Next()) {
      }
    }
  }
  return 0;
}
