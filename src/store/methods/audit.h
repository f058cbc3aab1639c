/*
 * Declares the writes and reads of two audit trails, one of audit events and one of platform
 * events, plus a user's login history. Writes return only a Status.
 */
#pragma once
// Queries of audit.
#include "store/family.h"
#include "store/models/audit.h"

namespace vostrel::store {

class AuditQueries : public Family<AuditQueries> {
 public:
  Status CreateAuditEvent(const Context& ctx, const CreateAuditEventParams& arg) const;
  Result<std::vector<ListAuditEventsRow>> ListAuditEvents(const Context& ctx, const ListAuditEventsParams& arg) const;
  // The age is a number of days, not a date or a duration, and the result is a number rather than
  // the events removed.
  Result<int64_t> DeleteAuditEventsOlderThan(const Context& ctx, int32_t days) const;
  Result<std::vector<UserLoginEvent>> ListUserLoginHistory(const Context& ctx, Uuid user_id, int32_t limit) const;
  Result<std::vector<PlatformAuditRow>> ListPlatformAuditEvents(const Context& ctx,
                                                                const ListPlatformAuditEventsParams& arg) const;
  Status InsertPlatformAuditEvent(const Context& ctx, const InsertPlatformAuditEventParams& arg) const;
  Result<std::vector<PlatformOwnActionRow>> ListPlatformOwnActions(const Context& ctx, const std::string& action,
                                                                   int32_t limit, int32_t offset) const;
};

}  // namespace vostrel::store
