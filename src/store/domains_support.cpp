#include "store/queries.h"

namespace vostrel::store {

Result<TenantDomain> Queries::GetTenantDomain(const Context& ctx, Uuid tenant_id) const {
  return one<TenantDomain>(ctx, "GetTenantDomain", tenant_id);
}
Result<TenantDomain> Queries::UpsertTenantDomain(const Context& ctx, const UpsertTenantDomainParams& arg) const {
  return one<TenantDomain>(ctx, "UpsertTenantDomain", arg);
}
Status Queries::DeleteTenantDomain(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "DeleteTenantDomain", tenant_id);
}
Status Queries::SetTenantDomainStatus(const Context& ctx, const SetTenantDomainStatusParams& arg) const {
  return exec(ctx, "SetTenantDomainStatus", arg);
}
Result<std::vector<TenantDomainRow>> Queries::ListAllTenantDomains(const Context& ctx) const {
  return many<TenantDomainRow>(ctx, "ListAllTenantDomains");
}
Result<SupportMessage> Queries::SendSupportMessage(const Context& ctx, const SendSupportMessageParams& arg) const {
  return one<SupportMessage>(ctx, "SendSupportMessage", arg);
}
Result<std::vector<SupportMessage>> Queries::ListSupportMessages(const Context& ctx, Uuid tenant_id, int32_t limit) const {
  return many<SupportMessage>(ctx, "ListSupportMessages", tenant_id, limit);
}
Status Queries::MarkSupportReadByTenant(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "MarkSupportReadByTenant", tenant_id);
}
Status Queries::MarkSupportReadByAdmin(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, "MarkSupportReadByAdmin", tenant_id);
}
Result<int64_t> Queries::CountSupportUnreadForTenant(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, "CountSupportUnreadForTenant", tenant_id);
}
Result<std::vector<SupportThreadRow>> Queries::ListSupportThreads(const Context& ctx) const {
  return many<SupportThreadRow>(ctx, "ListSupportThreads");
}
Status Queries::InsertCommsLog(const Context& ctx, const InsertCommsLogParams& arg) const {
  return exec(ctx, "InsertCommsLog", arg);
}
Result<std::vector<CommsLog>> Queries::ListCommsLog(const Context& ctx, const ListCommsLogParams& arg) const {
  return many<CommsLog>(ctx, "ListCommsLog", arg);
}

}  // namespace vostrel::store
