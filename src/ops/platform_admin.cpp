/*
 * Looks the account up by e-mail, and only when there is none hashes the password and inserts the
 * row. An existing account keeps its password and name, so the seed can be repeated.
 */
#include "ops/platform_admin.h"

#include "auth/auth.h"
#include "db/pool.h"
#include "store/store.h"

namespace vostrel::ops {

Result<bool> SeedPlatformAdmin(const Context& ctx, const store::Store* st, std::string_view email,
                               std::string_view password, std::string_view name) {
  if (!st || email.empty() || password.empty()) return Fail("ops: platform admin seed requires store, email, password");
  auto found = st->queries.GetPlatformAdminByEmail(ctx, std::string(email));
  if (found) return false;
  // Only "no rows" means that the account is absent. Any other look-up error must stop here, or a
  // database failure would be taken for permission to create.
  if (!found.error().is(db::kNoRows)) return Wrap(found.error(), "ops: lookup platform admin");
  auto hash = auth::HashPassword(password);
  if (!hash) return Wrap(hash.error(), "ops: hash platform password");
  auto made = st->queries.CreatePlatformAdmin(ctx, {std::string(email), *hash, std::string(name)});
  if (!made) return Wrap(made.error(), "ops: create platform admin");
  return true;
}

}  // namespace vostrel::ops
