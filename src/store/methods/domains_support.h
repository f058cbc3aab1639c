/*
 * Declares the statements on tenant domains, support messages and the communications log. A tenant
 * and an admin mark messages as read through separate calls, so one side's reading need not clear
 * the other's unread state.
 */
#pragma once
// Queries of domains support.
#include "store/family.h"
#include "store/models/domains_support.h"

namespace vostrel::store {

class DomainsSupportQueries : public Family<DomainsSupportQueries> {
 public:
  // Yields one record for a tenant id, so the lookup relies on a tenant having at most one domain.
  Result<TenantDomain> GetTenantDomain(const Context& ctx, Uuid tenant_id) const;
  Result<TenantDomain> UpsertTenantDomain(const Context& ctx, const UpsertTenantDomainParams& arg) const;
  Status DeleteTenantDomain(const Context& ctx, Uuid tenant_id) const;
  // Check the number for 0 too: a tenant without a domain row is not necessarily an error.
  Result<int64_t> SetTenantDomainStatus(const Context& ctx, const SetTenantDomainStatusParams& arg) const;
  Result<std::vector<TenantDomainRow>> ListAllTenantDomains(const Context& ctx) const;
  Result<SupportMessage> SendSupportMessage(const Context& ctx, const SendSupportMessageParams& arg) const;
  Result<std::vector<SupportMessage>> ListSupportMessages(const Context& ctx, Uuid tenant_id, int32_t limit) const;
  Status MarkSupportReadByTenant(const Context& ctx, Uuid tenant_id) const;
  Status MarkSupportReadByAdmin(const Context& ctx, Uuid tenant_id) const;
  Result<int64_t> CountSupportUnreadForTenant(const Context& ctx, Uuid tenant_id) const;
  Result<std::vector<SupportThreadRow>> ListSupportThreads(const Context& ctx) const;
  Status InsertCommsLog(const Context& ctx, const InsertCommsLogParams& arg) const;
  Result<std::vector<CommsLog>> ListCommsLog(const Context& ctx, const ListCommsLogParams& arg) const;
};

}  // namespace vostrel::store
