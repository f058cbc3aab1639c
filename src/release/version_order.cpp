/*
 * Compares release version texts part by part: SplitVersion reduces each text to its dotted parts,
 * and CompareVersions pads the shorter list with empty parts and stops at the first difference.
 */
#include "release/version_order.h"

#include <charconv>
#include <cstdint>

#include "base/strings.h"
#include "release/manifest.h"

namespace vostrel::release {

std::vector<std::string> SplitVersion(std::string_view v) {
  std::string t(TrimSpace(v));
  if (!t.empty() && t[0] == 'v') t.erase(0, 1);
  if (auto cut = t.find_first_of("-+"); cut != std::string::npos) t.resize(cut);
  std::vector<std::string> parts;
  if (t.empty()) return parts;
  size_t start = 0;
  while (true) {
    auto dot = t.find('.', start);
    parts.push_back(t.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

namespace {
bool Number(const std::string& s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole part has to be digits and fit 64 bits; 3a or an overflowing number is compared as
  // text instead.
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = SplitVersion(a), pb = SplitVersion(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    std::string x = i < pa.size() ? pa[i] : "", y = i < pb.size() ? pb[i] : "";
    uint64_t nx = 0, ny = 0;
    // 1.10 against 1.9 compares 10 with 9 and gives 1, where text order would say the reverse; 01
    // and 1 count as equal.
    if (Number(x, nx) && Number(y, ny)) {
      if (nx != ny) return nx < ny ? -1 : 1;
      continue;
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace vostrel::release
