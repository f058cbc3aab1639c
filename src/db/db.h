#pragma once
// Opening the pool and checking the runtime role.
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "db/pool.h"

namespace vostrel::db {

// The refusal of a role that row-level security would not bind.
inline constexpr ErrorKind kUnsafeRole{
    "db: runtime role is superuser or BYPASSRLS - RLS would be disabled; use the least-privilege app role for "
    "VOSTREL_DATABASE_URL"};
// The very error VerifyAppRole gives; compare with err.is(kUnsafeRole).
const Error& ErrUnsafeRole();

// Pool from the URL, checked with one round trip; nothing is left open on failure.
Result<std::shared_ptr<Pool>> Connect(const Context& ctx, std::string_view url);

Status VerifyAppRole(const Context& ctx, Pool& pool);

}  // namespace vostrel::db
