#pragma once
// cbcs encryption (AES-128-CBC with a constant IV) of sample data in place.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cmaf/bits.h"

namespace vostrel::cmaf {

class CbcsEncryptor {
 public:
  CbcsEncryptor(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv);
  ~CbcsEncryptor();
  CbcsEncryptor(const CbcsEncryptor&) = delete;
  CbcsEncryptor& operator=(const CbcsEncryptor&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // Pattern encryption over each subsample's protected range: `crypt`
  // blocks encrypted, `skip` left clear, the chain restarting from the
  // constant IV at every subsample; a trailing partial block stays clear.
  bool EncryptSubsamples(uint8_t* data, size_t size, const std::vector<Subsample>& subs, int crypt, int skip);
  // Every whole block of the sample; the trailing partial block stays clear.
  bool EncryptWhole(uint8_t* data, size_t size);

 private:
  bool Chain(uint8_t* data, size_t blocks);
  void* ctx_ = nullptr;
  std::array<uint8_t, 16> key_;
  std::array<uint8_t, 16> iv_;
};

}  // namespace vostrel::cmaf
