/*
 * Covers three separate tables of concern for tenants: custom domains, support messages and the
 * communications log. Each call is a single named query, with no state kept between calls and no
 * transaction opened here. Domain calls take the tenant's id rather than a domain id, and so treat
 * a tenant as having one domain.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<TenantDomain> DomainsSupportQueries::GetTenantDomain(const Context& ctx, Uuid tenant_id) const {
  return one<TenantDomain>(ctx, q::GetTenantDomain, tenant_id);
}
Result<TenantDomain> DomainsSupportQueries::UpsertTenantDomain(const Context& ctx,
                                                               const UpsertTenantDomainParams& arg) const {
  // Returns the row as stored, so values filled in by the database reach the caller without a
  // second read.
  return one<TenantDomain>(ctx, q::UpsertTenantDomain, arg);
}
Status DomainsSupportQueries::DeleteTenantDomain(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, q::DeleteTenantDomain, tenant_id);
}
Result<int64_t> DomainsSupportQueries::SetTenantDomainStatus(const Context& ctx,
                                                             const SetTenantDomainStatusParams& arg) const {
  // Gives back a count, while DeleteTenantDomain gives only a Status; a caller that needs to know
  // whether a domain was updated must inspect it.
  return execrows(ctx, q::SetTenantDomainStatus, arg);
}
Result<std::vector<TenantDomainRow>> DomainsSupportQueries::ListAllTenantDomains(const Context& ctx) const {
  return many<TenantDomainRow>(ctx, q::ListAllTenantDomains);
}
Result<SupportMessage> DomainsSupportQueries::SendSupportMessage(const Context& ctx,
                                                                 const SendSupportMessageParams& arg) const {
  return one<SupportMessage>(ctx, q::SendSupportMessage, arg);
}
Result<std::vector<SupportMessage>> DomainsSupportQueries::ListSupportMessages(const Context& ctx, Uuid tenant_id,
                                                                               int32_t limit) const {
  // tenant_id is the first placeholder and limit the second; the query text has to number them the
  // same way.
  return many<SupportMessage>(ctx, q::ListSupportMessages, tenant_id, limit);
}
Status DomainsSupportQueries::MarkSupportReadByTenant(const Context& ctx, Uuid tenant_id) const {
  // Tenant and admin have separate statements keyed by the same tenant id, so calling the wrong
  // one marks the other side's messages.
  return exec(ctx, q::MarkSupportReadByTenant, tenant_id);
}
Status DomainsSupportQueries::MarkSupportReadByAdmin(const Context& ctx, Uuid tenant_id) const {
  return exec(ctx, q::MarkSupportReadByAdmin, tenant_id);
}
Result<int64_t> DomainsSupportQueries::CountSupportUnreadForTenant(const Context& ctx, Uuid tenant_id) const {
  // Decoded as one non-optional integer, so having no unread messages must come back as 0, not
  // NULL.
  return one<int64_t>(ctx, q::CountSupportUnreadForTenant, tenant_id);
}
Result<std::vector<SupportThreadRow>> DomainsSupportQueries::ListSupportThreads(const Context& ctx) const {
  return many<SupportThreadRow>(ctx, q::ListSupportThreads);
}
Status DomainsSupportQueries::InsertCommsLog(const Context& ctx, const InsertCommsLogParams& arg) const {
  return exec(ctx, q::InsertCommsLog, arg);
}
Result<std::vector<CommsLog>> DomainsSupportQueries::ListCommsLog(const Context& ctx,
                                                                  const ListCommsLogParams& arg) const {
  return many<CommsLog>(ctx, q::ListCommsLog, arg);
}

}  // namespace vostrel::store
