/*
 * Opens a pool that has proved itself with one ping, and on request refuses a runtime role that
 * row-level security would not bind.
 */
#include "db/db.h"

namespace vostrel::db {

const Error& ErrUnsafeRole() {
  static const Error kE(kUnsafeRole.name, &kUnsafeRole);
  return kE;
}

Result<std::shared_ptr<Pool>> Connect(const Context& ctx, std::string_view url) {
  auto pool = Pool::Open(url);
  if (!pool) return Wrap(pool.error(), "db: new pool");
  if (auto s = (*pool)->Ping(ctx); !s) {
    (*pool)->Close();
    return Wrap(s.error(), "db: ping");
  }
  return pool;
}

Status VerifyAppRole(const Context& ctx, Pool& pool) {
  static const std::string kQ = "SELECT rolsuper, rolbypassrls FROM pg_roles WHERE rolname = current_user";
  Row row = pool.QueryRow(ctx, kQ);
  if (!row.Err()) return Wrap(row.Err().error(), "db: verify app role");
  const Rows& r = row.rows();
  // QueryRow has already moved to the one row, so these reads need no Next(); a NULL flag is
  // refused rather than read as false.
  if (r.Columns() != 2 || r.Null(0) || r.Null(1)) return Fail("db: verify app role: unexpected result");
  if (r.Text(0) == "t" || r.Text(1) == "t") return Fail(ErrUnsafeRole());
  return Ok();
}

}  // namespace vostrel::db
