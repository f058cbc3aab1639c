/*
 * Declares the calls that write and read usage rows and the byte counts kept per storage prefix.
 * Writers return a Status, while readers return a Result around a vector, which keeps a failed
 * read apart from one that found no rows. The methods are const and take the Context first.
 */
#pragma once
// Usage records and usage sums; the stored bytes per prefix.
#include "store/family.h"
#include "store/models/usage.h"

namespace vostrel::store {

// Passes itself to Family as the template argument, so its base is a type of its own.
class UsageQueries : public Family<UsageQueries> {
 public:
  Status InsertUsageRecord(const Context& ctx, const InsertUsageRecordParams& arg) const;
  Result<std::vector<SumUsageSinceRow>> SumUsageSince(const Context& ctx, const SumUsageSinceParams& arg) const;
  Result<std::vector<DailyUsageSinceRow>> DailyUsageSince(const Context& ctx, const DailyUsageSinceParams& arg) const;
  Result<std::vector<DailyUsageBetweenRow>> DailyUsageBetween(const Context& ctx,
                                                              const DailyUsageBetweenParams& arg) const;
  Status RecordStoredPrefix(const Context& ctx, const RecordStoredPrefixParams& arg) const;
  Status DeleteStoredPrefix(const Context& ctx, const DeleteStoredPrefixParams& arg) const;
  Result<std::vector<StoredPrefixRef>> ListStoredPrefixesDue(const Context& ctx,
                                                             const ListStoredPrefixesDueParams& arg) const;
  Result<std::vector<StoredPrefixRef>> ListRunningLivePrefixes(const Context& ctx, std::string_view node) const;
  // Takes a limit but no node, unlike the running-prefix call above.
  Result<std::vector<StoredPrefixRef>> ListUnmeasuredLivePrefixes(const Context& ctx, int32_t limit) const;
};

}  // namespace vostrel::store
