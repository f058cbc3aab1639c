#pragma once
// Writing CMAF boxes: the initialisation segment (ftyp, moov with one track,
// protection boxes, pssh) and media segments (styp, moof, mdat).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "cmaf/bits.h"
#include "cmaf/reader.h"

namespace vostrel::cmaf {

class BoxWriter {
 public:
  void U8(uint32_t v) { buf_.push_back(static_cast<uint8_t>(v)); }
  void U16(uint32_t v) {
    U8(v >> 8);
    U8(v);
  }
  void U24(uint32_t v) {
    U8(v >> 16);
    U8(v >> 8);
    U8(v);
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v & 0xffff);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void Zeros(size_t n) { buf_.insert(buf_.end(), n, 0); }
  void Bytes(const uint8_t* d, size_t n) { buf_.insert(buf_.end(), d, d + n); }
  void Bytes(const std::vector<uint8_t>& v) { Bytes(v.data(), v.size()); }
  void FourCC(const char* c) { Bytes(reinterpret_cast<const uint8_t*>(c), 4); }
  void Begin(const char* type) {
    stack_.push_back(buf_.size());
    U32(0);
    FourCC(type);
  }
  void BeginFull(const char* type, uint32_t version, uint32_t flags) {
    Begin(type);
    U8(version);
    U24(flags);
  }
  void End() {
    size_t start = stack_.back();
    stack_.pop_back();
    Patch32(start, static_cast<uint32_t>(buf_.size() - start));
  }
  void Patch32(size_t at, uint32_t v) {
    buf_[at] = static_cast<uint8_t>(v >> 24);
    buf_[at + 1] = static_cast<uint8_t>(v >> 16);
    buf_[at + 2] = static_cast<uint8_t>(v >> 8);
    buf_[at + 3] = static_cast<uint8_t>(v);
  }
  size_t size() const { return buf_.size(); }
  std::vector<uint8_t>& bytes() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
  std::vector<size_t> stack_;
};

struct Protection {
  bool enabled = false;
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> kid{};
  std::array<uint8_t, 16> iv{};  // constant IV of the track
};

struct FragmentSample {
  uint32_t size = 0;
  uint32_t duration = 0;
  int32_t cts_offset = 0;
  bool sync = false;
  std::vector<Subsample> subsamples;
};

// The fourcc of the clear sample entry ("avc1", "av01", "mp4a").
const char* SampleEntryType(Codec c);

std::vector<uint8_t> BuildInitSegment(const TrackInfo& track, const Protection& prot);

// moof + mdat (with a leading styp) for one fragment. `payload` holds the
// samples back to back, already encrypted.
std::vector<uint8_t> BuildMediaSegment(const TrackInfo& track, const Protection& prot, uint32_t sequence,
                                       uint64_t base_decode_time, const std::vector<FragmentSample>& samples,
                                       const std::vector<uint8_t>& payload);

// The system id of the common protection-system box.
extern const std::array<uint8_t, 16> kCommonSystemId;

}  // namespace vostrel::cmaf
