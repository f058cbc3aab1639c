/*
 * Joins two related sets of rows: the plan each tenant is on and the catalogue the plans come
 * from. Catalogue entries are addressed by name, tenant plans by tenant id, which is why both
 * model headers are needed.
 */
#pragma once
// Tenant plans and the plan catalogue.
#include "store/family.h"
#include "store/models/plan_catalog.h"
#include "store/models/tenants_users.h"

namespace vostrel::store {

class PlansQueries : public Family<PlansQueries> {
 public:
  Result<TenantPlan> GetTenantPlan(const Context& ctx, Uuid tenant_id) const;
  Result<TenantPlan> UpsertTenantPlan(const Context& ctx, const UpsertTenantPlanParams& arg) const;
  Result<std::vector<ListAllTenantPlansRow>> ListAllTenantPlans(const Context& ctx) const;
  Result<std::vector<PlanCatalog>> ListPlanCatalog(const Context& ctx) const;
  Result<std::vector<PlanCatalog>> ListPublicPlans(const Context& ctx) const;
  Result<PlanCatalog> GetPlanCatalog(const Context& ctx, const std::string& name) const;
  Result<PlanCatalog> UpsertPlanCatalog(const Context& ctx, const UpsertPlanCatalogParams& arg) const;
  Result<PlanCatalog> UpdateStorePlanLimits(const Context& ctx, const UpdateStorePlanLimitsParams& arg) const;
  // Returns a bare Status, so an unknown plan name may not show in the result.
  Status SetPlanArchived(const Context& ctx, const SetPlanArchivedParams& arg) const;
  Result<int64_t> DeletePlanCatalog(const Context& ctx, const std::string& name) const;
  // Gives the number of tenants on a plan, which a caller can check before DeletePlanCatalog; a
  // tenant may still join in between unless both run under one lock or transaction.
  Result<int64_t> CountTenantsOnPlan(const Context& ctx, const std::string& plan) const;
  Result<std::vector<Uuid>> ListTenantIDsOnPlan(const Context& ctx, const std::string& plan) const;
};

}  // namespace vostrel::store
