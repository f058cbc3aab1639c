// Range header parsing: every range lies inside the content, and merging
// leaves sorted ranges that neither overlap nor touch, never more bytes than
// the content.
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
  if (out.size() > kMaxRangeSpecs) abort();
  bool few = CoalesceRanges(out);
  if (few != (out.size() <= kMaxRanges)) abort();
  int64_t sum = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].length <= 0 || out[i].start + out[i].length > content) abort();
    if (i > 0 && out[i].start <= out[i - 1].start + out[i - 1].length) abort();
    sum += out[i].length;
  }
  if (sum > content) abort();
  return 0;
}
