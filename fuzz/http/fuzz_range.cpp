// Range header parsing: every range lies inside the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "http/parse.h"

using namespace vostrel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t raw;
  std::memcpy(&raw, data, 4);
  int64_t content = raw % 100000;
  std::string header(reinterpret_cast<const char*>(data + 4), size - 4);
  std::vector<ByteRange> out;
  bool no_overlap = false;
  if (!ParseRangeInto(header, content, out, no_overlap)) return 0;
  if (no_overlap && !out.empty()) abort();
  for (const auto& r : out) {
    if (r.start < 0 || r.length <= 0 || r.start + r.length > content) abort();
    (void)r.ContentRange(content);
  }
  return 0;
}
