#pragma once
// Creating a tenant with its owner: for self-service signup (a taken slug is
// refused) and idempotent seeding for the operator's provisioning.
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace vostrel::store {
class Store;
}

namespace vostrel::ops {

inline constexpr ErrorKind kTenantSlugExists{"ops: tenant slug already exists"};
inline constexpr ErrorKind kOwnerExists{"ops: owner already exists"};

// The capability set of a new tenant: the file store on, streaming off.
inline constexpr std::string_view kDefaultCapabilities = R"({"store":true,"stream":false})";

// The tenant slug rule of every door that names a tenant (signup, the
// platform console, the CLI): 2-40 of a-z, 0-9 and "-".
bool ValidTenantSlug(std::string_view slug);
inline constexpr std::string_view kTenantSlugRule = "slug must be lowercase a-z0-9- (2-40 chars)";

// A new tenant and its owner; the tenant id, or kTenantSlugExists for a taken
// slug. Writes no capabilities (the caller does).
Result<Uuid> SignupTenant(const Context& ctx, const store::Store* st, std::string_view name, std::string_view slug,
                          std::string_view email, std::string_view password, bool verified);

// Creates the tenant when no tenant has the slug and the owner when the tenant
// has no user with that e-mail; true when this call inserted the owner.
Result<bool> SeedOwner(const Context& ctx, const store::Store* st, std::string_view name, std::string_view slug,
                       std::string_view email, std::string_view password, bool verified);

// The owner user (role "owner", name "Owner"); kOwnerExists on a unique violation.
Status CreateOwnerUser(const Context& ctx, const store::Store* st, const Uuid& tenant, std::string_view email,
                       std::string_view password, bool verified);

}  // namespace vostrel::ops
