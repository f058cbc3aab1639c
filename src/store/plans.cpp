#include "store/queries.h"

namespace vostrel::store {

Result<TenantPlan> Queries::GetTenantPlan(const Context& ctx, Uuid tenant_id) const {
  return one<TenantPlan>(ctx, "GetTenantPlan", tenant_id);
}
Result<TenantPlan> Queries::UpsertTenantPlan(const Context& ctx, const UpsertTenantPlanParams& arg) const {
  return one<TenantPlan>(ctx, "UpsertTenantPlan", arg);
}
Result<std::vector<ListAllTenantPlansRow>> Queries::ListAllTenantPlans(const Context& ctx) const {
  return many<ListAllTenantPlansRow>(ctx, "ListAllTenantPlans");
}
Result<std::vector<PlanCatalog>> Queries::ListPlanCatalog(const Context& ctx) const {
  return many<PlanCatalog>(ctx, "ListPlanCatalog");
}
Result<std::vector<PlanCatalog>> Queries::ListPublicPlans(const Context& ctx) const {
  return many<PlanCatalog>(ctx, "ListPublicPlans");
}
Result<PlanCatalog> Queries::GetPlanCatalog(const Context& ctx, const std::string& name) const {
  return one<PlanCatalog>(ctx, "GetPlanCatalog", name);
}
Result<PlanCatalog> Queries::UpsertPlanCatalog(const Context& ctx, const UpsertPlanCatalogParams& arg) const {
  return one<PlanCatalog>(ctx, "UpsertPlanCatalog", arg);
}
Result<PlanCatalog> Queries::UpdateStorePlanLimits(const Context& ctx, const UpdateStorePlanLimitsParams& arg) const {
  return one<PlanCatalog>(ctx, "UpdateStorePlanLimits", arg);
}
Status Queries::SetPlanArchived(const Context& ctx, const SetPlanArchivedParams& arg) const {
  return exec(ctx, "SetPlanArchived", arg);
}
Status Queries::DeletePlanCatalog(const Context& ctx, const std::string& name) const {
  return exec(ctx, "DeletePlanCatalog", name);
}
Result<int64_t> Queries::CountTenantsOnPlan(const Context& ctx, const std::string& plan) const {
  return one<int64_t>(ctx, "CountTenantsOnPlan", plan);
}
Result<std::vector<Uuid>> Queries::ListTenantIDsOnPlan(const Context& ctx, const std::string& plan) const {
  return many<Uuid>(ctx, "ListTenantIDsOnPlan", plan);
}

}  // namespace vostrel::store
