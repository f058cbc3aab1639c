#pragma once
// Unpacking a release bundle into an empty staging directory. Only the
// manifest's files are written, each hashed while it is written and refused
// the moment it grows past its signed size or ends with another digest; links,
// devices and names that leave the destination are refused, and the entry
// count and the total size are bounded. On failure the destination holds
// whatever was written so far: the caller owns it and removes it.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "release/manifest.h"

namespace vostrel::release {

struct UnpackLimits {
  int64_t max_entries = 100000;
  int64_t max_total_bytes = int64_t{4} << 30;
};

// Unpacks the gzip tar held in bundle; every manifest file must be present.
Status Unpack(std::string_view bundle, const std::string& dest, const Manifest& m, const UnpackLimits& limits = {});

}  // namespace vostrel::release
