#include "tenant/tenant.h"

namespace vostrel::tenant {
namespace {
struct ctxKey {};
}  // namespace

Context WithTenant(const Context& ctx, Uuid id) { return ctx.WithValue<ctxKey, Uuid>(id); }

std::pair<Uuid, bool> FromContext(const Context& ctx) {
  if (const Uuid* id = ctx.Value<ctxKey, Uuid>()) return {*id, true};
  return {Uuid{}, false};
}

Status SetRLS(const Context& ctx, db::Querier& tx, Uuid id) {
  static const std::string q = "SELECT set_config('app.current_tenant', $1, true)";
  db::Param arg[1] = {id.String()};
  VOSTREL_TRY(tx.Exec(ctx, q, arg, db::Mode::Prepared));
  return Ok();
}

}  // namespace vostrel::tenant
