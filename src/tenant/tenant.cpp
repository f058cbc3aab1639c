/*
 * Carries the tenant id in the request's Context and hands it to the database as the setting
 * app.current_tenant. Callers pass the id themselves; the database functions do not look it up in
 * the Context.
 */
#include "tenant/tenant.h"

namespace vostrel::tenant {
namespace {
// A type private to this file, so no other code can collide with the entry.
struct CtxKey {};
}  // namespace

Context WithTenant(const Context& ctx, Uuid id) { return ctx.WithValue<CtxKey, Uuid>(id); }

std::pair<Uuid, bool> FromContext(const Context& ctx) {
  if (const Uuid* id = ctx.Value<CtxKey, Uuid>()) return {*id, true};
  return {Uuid{}, false};
}

namespace {
// The final true limits the setting to the current transaction.
const std::string kSetRLS = "SELECT set_config('app.current_tenant', $1, true)";
}

Status SetRLS(const Context& ctx, db::Querier& tx, Uuid id) {
  db::Param arg[1] = {id.String()};
  VOSTREL_TRY(tx.Exec(ctx, kSetRLS, arg, db::Mode::kPrepared));
  return Ok();
}

Status DeferRLS(const Context& ctx, db::Tx& tx, Uuid id) { return tx.Defer(ctx, kSetRLS, {id.String()}); }

db::Reads ReadsOf(db::Pool& pool, Uuid id) {
  const db::Setting setting[1] = {{"app.current_tenant", id.String()}};
  return pool.Read(setting);
}

}  // namespace vostrel::tenant
