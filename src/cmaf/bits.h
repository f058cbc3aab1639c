#pragma once
// Bit reading for codec headers. Kept free of std::expected so the reading
// path also builds with the fuzzing compiler: running out of data sets a flag
// that the caller checks once.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vostrel::cmaf {

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t Bit() {
    if (pos_ >= size_ * 8) {
      overrun_ = true;
      return 0;
    }
    uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
    ++pos_;
    return b;
  }
  // Up to 32 bits, most significant first.
  uint32_t Bits(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return static_cast<uint32_t>(v);
  }
  // Exp-Golomb, unsigned and signed (H.264).
  uint32_t Ue() {
    int zeros = 0;
    while (Bit() == 0) {
      if (overrun_ || ++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    if (zeros == 0) return 0;
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  int32_t Se() {
    uint32_t k = Ue();
    if (k & 1) return static_cast<int32_t>((k + 1) / 2);
    return -static_cast<int32_t>(k / 2);
  }
  void Skip(size_t n) {
    pos_ += n;
    if (pos_ > size_ * 8) overrun_ = true;
  }
  void ByteAlign() {
    pos_ = (pos_ + 7) & ~size_t{7};
    if (pos_ > size_ * 8) overrun_ = true;
  }
  size_t Position() const { return pos_; }
  bool Overrun() const { return overrun_; }
  size_t BitsLeft() const { return pos_ >= size_ * 8 ? 0 : size_ * 8 - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool overrun_ = false;
};

// One subsample of a protected sample: clear bytes then protected bytes.
struct Subsample {
  uint32_t clear = 0;
  uint32_t protected_bytes = 0;
};

// Appends clear bytes, merging into the previous entry while it has no
// protected part.
inline void AddClear(std::vector<Subsample>& subs, uint32_t n) {
  if (n == 0) return;
  if (!subs.empty() && subs.back().protected_bytes == 0) {
    subs.back().clear += n;
  } else {
    subs.push_back({n, 0});
  }
}
inline void AddProtected(std::vector<Subsample>& subs, uint32_t n) {
  if (n == 0) return;
  if (!subs.empty() && subs.back().protected_bytes == 0) {
    subs.back().protected_bytes = n;
  } else {
    subs.push_back({0, n});
  }
}

}  // namespace vostrel::cmaf
