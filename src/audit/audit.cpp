/*
 * Builds one audit row from the caller's arguments and the request context, then writes it in a
 * transaction of its own for the tenant.
 */
#include "audit/audit.h"

#include "store/store.h"

namespace vostrel::audit {

void Logger::Log(const Context& ctx, std::string_view action, std::string_view target, std::string_view ip,
                 const Uuid& tenant, const Uuid& actor, const std::optional<wire::Json>& metadata) const {
  if (!store_) return;
  store::CreateAuditEventParams p;
  if (!tenant.IsZero()) p.tenant_id = tenant;
  if (!actor.IsZero()) p.actor_id = actor;
  p.action = std::string(action);
  p.target = std::string(target);
  p.metadata.data = metadata ? metadata->Dump() : "null";
  if (std::string imp = ImpersonatorFrom(ctx); !imp.empty()) {
    // The operator's id needs an object to sit in, so other metadata is wrapped: "x" under
    // operator "42" becomes {"metadata":"x","impersonated_by":"42"}. Absent or null metadata
    // leaves just the operator.
    wire::Json m = metadata && metadata->is_object() ? *metadata : wire::Json::Object();
    if (metadata && !metadata->is_object() && !metadata->is_null()) m.set("metadata", *metadata);
    m.set("impersonated_by", imp);
    p.metadata.data = m.Dump();
  }
  p.ip = std::string(ip);
  p.user_agent = UserAgentFrom(ctx);
  // The outcome is dropped on purpose: the caller's work has already committed.
  (void)store_->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status { return q.CreateAuditEvent(ctx, p); });
}

}  // namespace vostrel::audit
