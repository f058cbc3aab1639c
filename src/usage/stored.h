#pragma once
// Storage in use: the bytes under each asset's and each live session's
// prefix, listed by the program that has just written or deleted there and
// recorded per prefix; a tenant's figure is the sum of its prefixes
// (SumTenantStorageBytes), so a quota check reads rows, never storage. A
// slow re-count lists the prefixes never measured and the oldest measures
// again, so that anything a writer left behind is counted in time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::storage {
class Backend;
}

namespace vostrel::usage {

// The prefix kinds, as the keys name them: t/<tenant>/assets/<id>/ and t/<tenant>/live/<id>/.
inline constexpr std::string_view kStoredAsset = "assets";
inline constexpr std::string_view kStoredLive = "live";

// The bytes of every object under prefix.
Result<int64_t> PrefixBytes(const Context& ctx, storage::Backend& be, std::string_view prefix);

// Lists the owner's prefix and records what it holds. gone: the owner's row
// is deleted, so an empty prefix drops its record rather than keep a zero.
// A listing that began before the recorded one changes nothing.
Result<int64_t> MeasureStored(const Context& ctx, const store::Store& st, storage::Backend& be, const Uuid& tenant,
                              std::string_view kind, const Uuid& owner, bool gone = false);

// MeasureStored after a write, on a bound of its own (the write stands even
// when its request has ended), logging a failure to the default logger: an
// operation never fails over the figure, which the re-count puts right.
// Nothing without a store or a backend.
void NoteStored(const store::Store* st, storage::Backend* be, const Uuid& tenant, std::string_view kind,
                const Uuid& owner, bool gone = false);

// NoteStored for the prefix that holds key (t/<tenant>/assets|live/<id>/...);
// nothing for any other key. Writers call it before they answer, so that
// the figure read next includes the write.
void NoteStoredKey(const store::Store* st, storage::Backend* be, std::string_view key, bool gone = false);

// The re-count: each pass measures up to `batch` assets never measured and
// `batch` prefixes measured longer than `max_age` ago.
class StoredRecount {
 public:
  struct Options {
    int batch = 50;
    std::chrono::seconds max_age = std::chrono::hours(24);
  };
  StoredRecount(const store::Store* st, storage::Backend* be, std::optional<logging::Logger> log, Options o);
  StoredRecount(const store::Store* st, storage::Backend* be, std::optional<logging::Logger> log)
      : StoredRecount(st, be, std::move(log), Options{}) {}
  // The prefixes measured.
  int Pass(const Context& ctx);
  // A pass every period (the first after one period) until ctx ends.
  void Run(const Context& ctx, std::chrono::milliseconds period);

 private:
  const store::Store* st_;
  storage::Backend* be_;
  std::optional<logging::Logger> log_;
  Options o_;
};

}  // namespace vostrel::usage
