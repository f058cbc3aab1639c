/*
 * Runs the queries for tenants' plans and the plan catalogue through the shared helpers. Catalogue
 * plans are addressed by name, a string, while a tenant's plan is addressed by the tenant's id.
 * Upserts return the resulting row, so the caller sees what was stored.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<TenantPlan> PlansQueries::GetTenantPlan(const Context& ctx, Uuid tenant_id) const {
  return one<TenantPlan>(ctx, q::GetTenantPlan, tenant_id);
}
Result<TenantPlan> PlansQueries::UpsertTenantPlan(const Context& ctx, const UpsertTenantPlanParams& arg) const {
  return one<TenantPlan>(ctx, q::UpsertTenantPlan, arg);
}
Result<std::vector<ListAllTenantPlansRow>> PlansQueries::ListAllTenantPlans(const Context& ctx) const {
  return many<ListAllTenantPlansRow>(ctx, q::ListAllTenantPlans);
}
Result<std::vector<PlanCatalog>> PlansQueries::ListPlanCatalog(const Context& ctx) const {
  return many<PlanCatalog>(ctx, q::ListPlanCatalog);
}
Result<std::vector<PlanCatalog>> PlansQueries::ListPublicPlans(const Context& ctx) const {
  return many<PlanCatalog>(ctx, q::ListPublicPlans);
}
Result<PlanCatalog> PlansQueries::GetPlanCatalog(const Context& ctx, const std::string& name) const {
  return one<PlanCatalog>(ctx, q::GetPlanCatalog, name);
}
Result<PlanCatalog> PlansQueries::UpsertPlanCatalog(const Context& ctx, const UpsertPlanCatalogParams& arg) const {
  return one<PlanCatalog>(ctx, q::UpsertPlanCatalog, arg);
}
Result<PlanCatalog> PlansQueries::UpdateStorePlanLimits(const Context& ctx,
                                                        const UpdateStorePlanLimitsParams& arg) const {
  // Returns the whole catalogue row, not just the limits.
  return one<PlanCatalog>(ctx, q::UpdateStorePlanLimits, arg);
}
Status PlansQueries::SetPlanArchived(const Context& ctx, const SetPlanArchivedParams& arg) const {
  // Success says only that the statement ran, not that a plan of that name exists.
  return exec(ctx, q::SetPlanArchived, arg);
}
Result<int64_t> PlansQueries::DeletePlanCatalog(const Context& ctx, const std::string& name) const {
  return execrows(ctx, q::DeletePlanCatalog, name);
}
Result<int64_t> PlansQueries::CountTenantsOnPlan(const Context& ctx, const std::string& plan) const {
  // The count holds for the moment of the query. A caller that deletes a plan on finding 0 runs
  // both calls in one transaction and still has to consider tenants joining in between.
  return one<int64_t>(ctx, q::CountTenantsOnPlan, plan);
}
Result<std::vector<Uuid>> PlansQueries::ListTenantIDsOnPlan(const Context& ctx, const std::string& plan) const {
  // Decodes each row into a bare Uuid, as the query yields one column.
  return many<Uuid>(ctx, q::ListTenantIDsOnPlan, plan);
}

}  // namespace vostrel::store
