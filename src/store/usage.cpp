/*
 * Runs the queries for usage records and for stored prefixes. Usage is written one record at a
 * time and read back as vectors of summed or daily rows. Stored prefixes are recorded, deleted and
 * listed, and the three list methods share the StoredPrefixRef row type, so one consumer can
 * handle them all.
 */
#include "store/queries.h"

namespace vostrel::store {

Status UsageQueries::InsertUsageRecord(const Context& ctx, const InsertUsageRecordParams& arg) const {
  return exec(ctx, q::InsertUsageRecord, arg);
}
Result<std::vector<SumUsageSinceRow>> UsageQueries::SumUsageSince(const Context& ctx,
                                                                  const SumUsageSinceParams& arg) const {
  return many<SumUsageSinceRow>(ctx, q::SumUsageSince, arg);
}
Result<std::vector<DailyUsageSinceRow>> UsageQueries::DailyUsageSince(const Context& ctx,
                                                                      const DailyUsageSinceParams& arg) const {
  return many<DailyUsageSinceRow>(ctx, q::DailyUsageSince, arg);
}
// Has its own row type, so it is not a drop-in replacement for DailyUsageSince.
Result<std::vector<DailyUsageBetweenRow>> UsageQueries::DailyUsageBetween(const Context& ctx,
                                                                          const DailyUsageBetweenParams& arg) const {
  return many<DailyUsageBetweenRow>(ctx, q::DailyUsageBetween, arg);
}

Status UsageQueries::RecordStoredPrefix(const Context& ctx, const RecordStoredPrefixParams& arg) const {
  return exec(ctx, q::RecordStoredPrefix, arg);
}
Status UsageQueries::DeleteStoredPrefix(const Context& ctx, const DeleteStoredPrefixParams& arg) const {
  return exec(ctx, q::DeleteStoredPrefix, arg);
}
Result<std::vector<StoredPrefixRef>> UsageQueries::ListStoredPrefixesDue(const Context& ctx,
                                                                         const ListStoredPrefixesDueParams& arg) const {
  return many<StoredPrefixRef>(ctx, q::ListStoredPrefixesDue, arg);
}
// The view is copied into a std::string for the call, so the node name need not be
// null-terminated.
Result<std::vector<StoredPrefixRef>> UsageQueries::ListRunningLivePrefixes(const Context& ctx,
                                                                           std::string_view node) const {
  return many<StoredPrefixRef>(ctx, q::ListRunningLivePrefixes, std::string(node));
}
// The limit goes to the query as given; zero or negative values are not caught here.
Result<std::vector<StoredPrefixRef>> UsageQueries::ListUnmeasuredLivePrefixes(const Context& ctx, int32_t limit) const {
  return many<StoredPrefixRef>(ctx, q::ListUnmeasuredLivePrefixes, limit);
}

}  // namespace vostrel::store
