/*
 * Carries tenant and user values into and out of the store's queries. Tenant and User hold the
 * broad records, narrower Row types hold selected columns, and the Params types hold the inputs of
 * lookups and changes. Most user operations take the user's id together with tenant_id, while the
 * platform-wide ones and the last-seen update take the id alone. Keep that difference in mind when
 * picking a type, since both sorts compile equally well with a valid id.
 */
#pragma once
// Records of tenants and users.
#include <cstdint>
#include <optional>
#include <string>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"
#include "store/codec.h"

namespace vostrel::store {

struct Tenant {
  Uuid id;
  std::string name;
  std::string slug;
  std::string status;
  Time created_at{};
  Time updated_at{};
  store::RawJSON capabilities;
  // None is a valid state: a tenant need not have a default profile.
  std::optional<Uuid> default_profile_id;
  VOSTREL_FIELDS(id, name, slug, status, created_at, updated_at, capabilities, default_profile_id)
};

struct User {
  Uuid id;
  Uuid tenant_id;
  std::string email;
  std::string password_hash;
  std::string name;
  std::string role;
  std::string status;
  Time created_at{};
  Time updated_at{};
  bool email_verified = false;
  VOSTREL_FIELDS(id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified)
};

// Joins a user with the name and slug of its tenant, and leaves out the password_hash that User
// holds. Here created_at is optional, unlike in User, so test it before use.
struct PlatformUserRow {
  Uuid id;
  Uuid tenant_id;
  std::string tenant_name;
  std::string tenant_slug;
  std::string email;
  std::string name;
  std::string role;
  std::string status;
  bool email_verified = false;
  std::optional<Time> last_seen_at;
  std::string last_seen_ip;
  std::string last_seen_ua;
  std::optional<Time> created_at;
  VOSTREL_FIELDS(id, tenant_id, tenant_name, tenant_slug, email, name, role, status, email_verified, last_seen_at,
                 last_seen_ip, last_seen_ua, created_at)
};

// Tenant has no members for these settings; they are read through this row and set through
// SetEmbedAccessParams.
struct GetEmbedAccessRow {
  bool embed_enabled = false;
  std::string embed_domains;
  VOSTREL_FIELDS(embed_enabled, embed_domains)
};

struct GetUserTOTPRow {
  std::string totp_secret;
  bool totp_enabled = false;
  VOSTREL_FIELDS(totp_secret, totp_enabled)
};

struct CreateTenantParams {
  std::string name;
  std::string slug;
  VOSTREL_FIELDS(name, slug)
};
struct RenameTenantParams {
  Uuid id;
  std::string name;
  VOSTREL_FIELDS(id, name)
};
// The status is a free string with no check at this level, so the caller must pass a value the
// rest of the program knows.
struct SetTenantStatusParams {
  Uuid id;
  std::string status;
  VOSTREL_FIELDS(id, status)
};
struct SetTenantWhatsAppParams {
  Uuid id;
  std::string whatsapp;
  VOSTREL_FIELDS(id, whatsapp)
};
struct SetTenantCapabilitiesParams {
  Uuid id;
  store::RawJSON capabilities;
  VOSTREL_FIELDS(id, capabilities)
};
struct SetTenantDefaultProfileParams {
  Uuid id;
  // Optional to match Tenant, so a caller can pass none to leave the tenant without a default.
  std::optional<Uuid> default_profile_id;
  VOSTREL_FIELDS(id, default_profile_id)
};
struct SetEmbedAccessParams {
  Uuid id;
  bool embed_enabled = false;
  std::string embed_domains;
  VOSTREL_FIELDS(id, embed_enabled, embed_domains)
};

struct CreateUserParams {
  Uuid tenant_id;
  std::string email;
  std::string password_hash;
  std::string name;
  std::string role;
  bool email_verified = false;
  VOSTREL_FIELDS(tenant_id, email, password_hash, name, role, email_verified)
};
// Looks up by tenant and email together; UserByEmailRow instead returns the tenant with the user,
// for when the tenant is not known beforehand.
struct GetUserByEmailParams {
  Uuid tenant_id;
  std::string email;
  VOSTREL_FIELDS(tenant_id, email)
};
struct GetUserByIDParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct ListUsersParams {
  Uuid tenant_id;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
struct UpdateUserRoleParams {
  Uuid id;
  Uuid tenant_id;
  std::string role;
  VOSTREL_FIELDS(id, tenant_id, role)
};
struct SetUserStatusParams {
  Uuid id;
  Uuid tenant_id;
  std::string status;
  VOSTREL_FIELDS(id, tenant_id, status)
};
// Has no flag, so it cannot say "not verified"; SetPlatformUserVerifiedParams carries the value
// explicitly.
struct SetUserEmailVerifiedParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct UserByEmailRow {
  Uuid id;
  Uuid tenant_id;
  std::string tenant_slug;
  std::string email;
  VOSTREL_FIELDS(id, tenant_id, tenant_slug, email)
};
struct SetUserTOTPParams {
  Uuid id;
  Uuid tenant_id;
  std::string totp_secret;
  bool totp_enabled = false;
  VOSTREL_FIELDS(id, tenant_id, totp_secret, totp_enabled)
};
struct SetUserPasswordParams {
  Uuid id;
  Uuid tenant_id;
  std::string password_hash;
  VOSTREL_FIELDS(id, tenant_id, password_hash)
};

// Has no tenant_id, so the listing is not narrowed to one tenant by its input. The limit starts at
// 0 and needs setting by the caller.
struct ListPlatformUsersParams {
  std::string email;
  std::string status;
  std::string role;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(email, status, role, limit, offset)
};
struct SetPlatformUserStatusParams {
  Uuid id;
  std::string status;
  VOSTREL_FIELDS(id, status)
};
struct ClaimUserTOTPStepParams {
  Uuid id;
  Uuid tenant_id;
  // A TOTP step is a counter, not a time: with the usual 30-second step, Unix time 1700000010
  // falls in step 56666667.
  int64_t totp_last_step = 0;
  VOSTREL_FIELDS(id, tenant_id, totp_last_step)
};
struct SetPlatformUserVerifiedParams {
  Uuid id;
  bool email_verified = false;
  VOSTREL_FIELDS(id, email_verified)
};
// Carries the address and agent but no time, so the caller cannot supply the moment itself.
struct TouchUserLastSeenParams {
  Uuid id;
  std::string last_seen_ip;
  std::string last_seen_ua;
  VOSTREL_FIELDS(id, last_seen_ip, last_seen_ua)
};

}  // namespace vostrel::store
