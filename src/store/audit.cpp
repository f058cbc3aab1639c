#include "store/queries.h"

namespace vostrel::store {

Status Queries::CreateAuditEvent(const Context& ctx, const CreateAuditEventParams& arg) const {
  return exec(ctx, "CreateAuditEvent", arg);
}
Result<std::vector<AuditEvent>> Queries::ListAuditEvents(const Context& ctx, const ListAuditEventsParams& arg) const {
  return many<AuditEvent>(ctx, "ListAuditEvents", arg);
}
Result<int64_t> Queries::DeleteAuditEventsOlderThan(const Context& ctx, int32_t days) const {
  return execrows(ctx, "DeleteAuditEventsOlderThan", days);
}
Result<std::vector<UserLoginEvent>> Queries::ListUserLoginHistory(const Context& ctx, Uuid user_id, int32_t limit) const {
  return many<UserLoginEvent>(ctx, "ListUserLoginHistory", user_id, limit);
}
Result<std::vector<PlatformAuditRow>> Queries::ListPlatformAuditEvents(const Context& ctx, const ListPlatformAuditEventsParams& arg) const {
  return many<PlatformAuditRow>(ctx, "ListPlatformAuditEvents", arg);
}
Status Queries::InsertPlatformAuditEvent(const Context& ctx, const InsertPlatformAuditEventParams& arg) const {
  return exec(ctx, "InsertPlatformAuditEvent", arg);
}
Result<std::vector<PlatformOwnActionRow>> Queries::ListPlatformOwnActions(const Context& ctx, const std::string& action, int32_t limit, int32_t offset) const {
  return many<PlatformOwnActionRow>(ctx, "ListPlatformOwnActions", action, limit, offset);
}

}  // namespace vostrel::store
