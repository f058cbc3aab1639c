#pragma once
// The tenant of a request, carried in its Context, and the transaction-local
// setting that row-level security reads.
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/pool.h"

namespace vostrel::tenant {

Context WithTenant(const Context& ctx, Uuid id);
// {id, true} when the context carries a tenant; {zero, false} otherwise.
std::pair<Uuid, bool> FromContext(const Context& ctx);
// Marks the open transaction with the tenant (local to that transaction).
Status SetRLS(const Context& ctx, db::Querier& tx, Uuid id);
// The same, sent with the transaction's next statement (Tx::Defer).
Status DeferRLS(const Context& ctx, db::Tx& tx, Uuid id);
// Reads as the tenant: every statement of it under the setting (db::Reads).
db::Reads ReadsOf(db::Pool& pool, Uuid id);

}  // namespace vostrel::tenant
