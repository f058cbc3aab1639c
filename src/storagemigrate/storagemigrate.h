#pragma once
// The storage steps of a migration between any two backends: copy what is
// missing under a prefix, verify the copy, delete the source objects.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "storage/backend.h"

namespace vostrel::storagemigrate {

struct CopyResult {
  int64_t copied = 0;
  int64_t skipped = 0;
  int64_t bytes = 0;
};

using Progress = std::function<void(int64_t done, int64_t total)>;

// On error the counts reached so far come with it.
struct CopyOutcome {
  CopyResult counts;
  std::optional<Error> err;
};

CopyOutcome CopyAssetPrefix(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view prefix,
                            const Progress& progress = nullptr);
Status VerifyCopied(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view prefix);
// Copies the objects under prefix that dst does not hold at all, and never
// replaces one it holds: dst may have newer bytes. The number copied.
Result<int64_t> CopyMissing(const Context& ctx, storage::Backend& src, storage::Backend& dst, std::string_view prefix);
Status DeleteAssetPrefix(const Context& ctx, storage::Backend& b, std::string_view prefix);

}  // namespace vostrel::storagemigrate
