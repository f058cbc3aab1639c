#pragma once
// Slows a transfer to an average byte rate (throttled file-store downloads).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace vostrel::storethrottle {

struct WriteResult {
  size_t n = 0;
  std::optional<Error> err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view p) = 0;
};

// The writer itself for a rate below 1, else a throttling wrapper around it.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<Writer> w, int64_t bytes_per_sec);

}  // namespace vostrel::storethrottle
