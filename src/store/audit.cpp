/*
 * Writes, lists and prunes audit records through the shared query helpers, each method using the
 * statement of its own name in q::. Inserts return a bare Status, listings a vector and pruning a
 * row count. Tenant events and platform events have separate parameter and row types, so their
 * results do not mix.
 */
#include "store/queries.h"

namespace vostrel::store {

Status AuditQueries::CreateAuditEvent(const Context& ctx, const CreateAuditEventParams& arg) const {
  return exec(ctx, q::CreateAuditEvent, arg);
}
Result<std::vector<ListAuditEventsRow>> AuditQueries::ListAuditEvents(const Context& ctx,
                                                                      const ListAuditEventsParams& arg) const {
  return many<ListAuditEventsRow>(ctx, q::ListAuditEvents, arg);
}
// Returns how many rows went, so a clean-up job can report it; 0 means nothing was deleted.
Result<int64_t> AuditQueries::DeleteAuditEventsOlderThan(const Context& ctx, int32_t days) const {
  return execrows(ctx, q::DeleteAuditEventsOlderThan, days);
}
Result<std::vector<UserLoginEvent>> AuditQueries::ListUserLoginHistory(const Context& ctx, Uuid user_id,
                                                                       int32_t limit) const {
  return many<UserLoginEvent>(ctx, q::ListUserLoginHistory, user_id, limit);
}
Result<std::vector<PlatformAuditRow>> AuditQueries::ListPlatformAuditEvents(
    const Context& ctx, const ListPlatformAuditEventsParams& arg) const {
  return many<PlatformAuditRow>(ctx, q::ListPlatformAuditEvents, arg);
}
Status AuditQueries::InsertPlatformAuditEvent(const Context& ctx, const InsertPlatformAuditEventParams& arg) const {
  return exec(ctx, q::InsertPlatformAuditEvent, arg);
}
// limit and offset are both int32_t and bound by position after action, so a swapped pair compiles
// and silently returns the wrong page.
Result<std::vector<PlatformOwnActionRow>> AuditQueries::ListPlatformOwnActions(const Context& ctx,
                                                                               const std::string& action, int32_t limit,
                                                                               int32_t offset) const {
  return many<PlatformOwnActionRow>(ctx, q::ListPlatformOwnActions, action, limit, offset);
}

}  // namespace vostrel::store
