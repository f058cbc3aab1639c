/*
 * Creates tenants and their owner accounts. SignupTenant reports a taken slug as an error, while
 * SeedOwner is meant for repeated runs: it reuses an existing tenant and answers false when the
 * user is already there. Both add the user through CreateOwnerUser, which needs the tenant's id
 * and so comes after the tenant row.
 */
#include "ops/seed.h"

#include "auth/auth.h"
#include "store/store.h"

namespace vostrel::ops {

// Allows 2 to 40 lower-case ASCII letters, digits and hyphens, with a hyphen permitted in every
// position. SignupTenant and SeedOwner themselves only test for an empty slug.
bool ValidTenantSlug(std::string_view s) {
  if (s.size() < 2 || s.size() > 40) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}
namespace {
// 23505 is PostgreSQL's unique_violation code.
bool UniqueViolation(const Error& e) { return e.sqlstate() == "23505"; }

Status SetDefaultCapabilities(const Context& ctx, const store::Store* st, const Uuid& tenant) {
  return st->queries.SetTenantCapabilities(
      ctx, {.id = tenant, .capabilities = store::RawJSON{std::string(kDefaultCapabilities)}});
}
}  // namespace

Status CreateOwnerUser(const Context& ctx, const store::Store* st, const Uuid& tenant, std::string_view email,
                       std::string_view password, bool verified) {
  // Hashing is slow by design, so it is done before the transaction opens.
  auto hash = auth::HashPassword(password);
  if (!hash) return Wrap(hash.error(), "ops: hash owner password");
  // The insert runs in a transaction bound to the tenant. The error is examined after WithTenantTx
  // returns, which covers failures of the transaction as well as of the insert.
  auto s = st->WithTenantTx(ctx, tenant, [&](store::Queries& q) -> Status {
    VOSTREL_TRY(q.CreateUser(ctx, {.tenant_id = tenant,
                                   .email = std::string(email),
                                   .password_hash = *hash,
                                   .name = "Owner",
                                   .role = "owner",
                                   .email_verified = verified}));
    return Ok();
  });
  if (!s) {
    // Callers recognise this case by the kOwnerExists kind with is(), not by its text.
    if (UniqueViolation(s.error())) return Fail(Error(kOwnerExists.name, &kOwnerExists));
    return Wrap(s.error(), "ops: create owner user");
  }
  return Ok();
}

Result<Uuid> SignupTenant(const Context& ctx, const store::Store* st, std::string_view name, std::string_view slug,
                          std::string_view email, std::string_view password, bool verified) {
  if (!st) return Fail("ops: signup requires a store");
  if (email.empty() || password.empty() || slug.empty())
    return Fail("ops: signup requires tenant slug, email, password");
  auto t = st->queries.CreateTenant(ctx, {.name = std::string(name), .slug = std::string(slug)});
  if (!t) {
    // Gives the caller a kind of its own for a taken slug, apart from other database errors.
    if (UniqueViolation(t.error())) return Fail(Error(kTenantSlugExists.name, &kTenantSlugExists));
    return Wrap(t.error(), "ops: signup create tenant");
  }
  if (auto s = CreateOwnerUser(ctx, st, t->id, email, password, verified); !s)
    return Wrap(s.error(), "ops: signup create owner");
  return t->id;
}

// Returns true only when this call added the owner. Default capabilities are set only for a tenant
// created here; one that was found keeps its own.
Result<bool> SeedOwner(const Context& ctx, const store::Store* st, std::string_view name, std::string_view slug,
                       std::string_view email, std::string_view password, bool verified) {
  if (!st) return Fail("ops: owner seed requires a store");
  if (email.empty() || password.empty() || slug.empty())
    return Fail("ops: owner seed requires tenant slug, email, password");
  auto existing = st->queries.GetTenantBySlug(ctx, std::string(slug));
  if (!existing) {
    auto t = st->queries.CreateTenant(ctx, {.name = std::string(name), .slug = std::string(slug)});
    if (!t) return Wrap(t.error(), "ops: create tenant");
    if (auto s = CreateOwnerUser(ctx, st, t->id, email, password, verified); !s) {
      if (s.error().is(kOwnerExists)) return false;
      return Fail(s.error());
    }
    if (auto s = SetDefaultCapabilities(ctx, st, t->id); !s) return Wrap(s.error(), "ops: seed capabilities");
    return true;
  }
  auto user = st->queries.GetUserByEmail(ctx, {.tenant_id = existing->id, .email = std::string(email)});
  if (user) return false;
  if (auto s = CreateOwnerUser(ctx, st, existing->id, email, password, verified); !s) {
    // Another process may add the same user between the look-up and the insert; the unique
    // violation then gives the same false as finding the user at once.
    if (s.error().is(kOwnerExists)) return false;
    return Fail(s.error());
  }
  return true;
}

}  // namespace vostrel::ops
