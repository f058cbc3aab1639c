#pragma once
// Records of the file store's UTC daily download series.
#include <cstdint>
#include <string>

#include "base/fields.h"

namespace vostrel::store {

struct StoreDailyUTCRow {
  std::string day{};  // YYYY-MM-DD in UTC
  int64_t downloads = 0;
  int64_t bytes = 0;
  VOSTREL_FIELDS(day, downloads, bytes)
};

}  // namespace vostrel::store
