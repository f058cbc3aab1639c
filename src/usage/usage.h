#pragma once
// Appends metered usage (egress bytes, transcode seconds) to the tenant's records.
#include <optional>
#include <string>

#include "base/context.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::usage {

class Recorder {
 public:
  Recorder(const store::Store* store, std::optional<logging::Logger> logger)
      : store_(store), logger_(std::move(logger)) {}
  // Nothing is written for a quantity of zero or less.
  Status Record(const Context& ctx, const Uuid& tenant, const std::string& metric, int64_t quantity,
                const std::string& ref) const;

 private:
  const store::Store* store_;
  std::optional<logging::Logger> logger_;
};

}  // namespace vostrel::usage
