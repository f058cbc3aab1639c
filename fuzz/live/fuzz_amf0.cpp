// The AMF0 decoder on arbitrary bytes: what decodes encodes back to bytes
// that decode to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "live/amf0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel::live;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto vs = amf0::DecodeAll(in);
  if (!vs) return 0;
  std::string once = amf0::EncodeAll(*vs);
  auto again = amf0::DecodeAll(once);
  if (!again || amf0::EncodeAll(*again) != once) std::abort();
  return 0;
}
