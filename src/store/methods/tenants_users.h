/*
 * Manages tenants and their users, from creation to status, settings, login data and last
 * activity. Calls for work inside a tenant take parameter structs, while the platform-wide ones
 * take a bare id or email and return wider rows. Many setters answer with a bare Status; those
 * giving a count let the caller notice that nothing matched.
 */
#pragma once
// Queries of tenants users.
#include "store/family.h"
#include "store/models/tenants_users.h"

namespace vostrel::store {

class TenantsUsersQueries : public Family<TenantsUsersQueries> {
 public:
  Result<Tenant> CreateTenant(const Context& ctx, const CreateTenantParams& arg) const;
  Result<Tenant> GetTenantByID(const Context& ctx, Uuid id) const;
  Result<Tenant> GetTenantBySlug(const Context& ctx, const std::string& slug) const;
  Status RenameTenant(const Context& ctx, const RenameTenantParams& arg) const;
  Status SetTenantWhatsApp(const Context& ctx, const SetTenantWhatsAppParams& arg) const;
  // Returns a plain string, so there is no separate state for a tenant that has no number apart
  // from the value itself or an error.
  Result<std::string> GetTenantWhatsApp(const Context& ctx, Uuid id) const;
  Result<std::vector<Tenant>> ListAllTenants(const Context& ctx) const;
  Result<int64_t> SetTenantStatus(const Context& ctx, const SetTenantStatusParams& arg) const;
  // Capabilities travel as raw JSON, so reading and checking the fields is left to the caller.
  Result<RawJSON> GetTenantCapabilities(const Context& ctx, Uuid id) const;
  Status SetTenantCapabilities(const Context& ctx, const SetTenantCapabilitiesParams& arg) const;
  // Success with an empty optional means no default profile is chosen; it is not an error.
  Result<std::optional<Uuid>> GetTenantDefaultProfile(const Context& ctx, Uuid id) const;
  Result<int64_t> SetTenantDefaultProfile(const Context& ctx, const SetTenantDefaultProfileParams& arg) const;
  Result<GetEmbedAccessRow> GetEmbedAccess(const Context& ctx, Uuid id) const;
  Status SetEmbedAccess(const Context& ctx, const SetEmbedAccessParams& arg) const;
  Result<User> CreateUser(const Context& ctx, const CreateUserParams& arg) const;
  Result<User> GetUserByEmail(const Context& ctx, const GetUserByEmailParams& arg) const;
  Result<User> GetUserByID(const Context& ctx, const GetUserByIDParams& arg) const;
  Result<std::string> GetTenantOwnerEmail(const Context& ctx, Uuid tenant_id) const;
  Result<std::vector<User>> ListUsers(const Context& ctx, const ListUsersParams& arg) const;
  Status UpdateUserRole(const Context& ctx, const UpdateUserRoleParams& arg) const;
  Status SetUserStatus(const Context& ctx, const SetUserStatusParams& arg) const;
  Status SetUserEmailVerified(const Context& ctx, const SetUserEmailVerifiedParams& arg) const;
  // Login reads the TOTP data here and checks the code, then calls ClaimUserTOTPStep and accepts
  // the code on 1. With a last step of 100, a claim of 101 gives 1 and a repeat of 101 gives 0, so
  // a code works once.
  Result<GetUserTOTPRow> GetUserTOTP(const Context& ctx, Uuid id) const;
  Status SetUserTOTP(const Context& ctx, const SetUserTOTPParams& arg) const;
  // 1 when the step is later than any the user took before (and is now theirs), else 0.
  Result<int64_t> ClaimUserTOTPStep(const Context& ctx, const ClaimUserTOTPStepParams& arg) const;
  Status SetUserPassword(const Context& ctx, const SetUserPasswordParams& arg) const;
  Result<std::vector<PlatformUserRow>> ListPlatformUsers(const Context& ctx, const ListPlatformUsersParams& arg) const;
  Result<PlatformUserRow> GetPlatformUser(const Context& ctx, Uuid id) const;
  // Takes the tenant id directly and returns PlatformUserRow, whereas ListUsers returns User.
  Result<std::vector<PlatformUserRow>> ListTenantUsers(const Context& ctx, Uuid tenant_id) const;
  // Yields one User for an address with no tenant to narrow it; where the same address may exist
  // in several tenants, ListUsersByEmailGlobal shows all the matches.
  Result<User> GetUserByEmailGlobal(const Context& ctx, const std::string& email) const;
  Result<std::vector<UserByEmailRow>> ListUsersByEmailGlobal(const Context& ctx, const std::string& email) const;
  Result<int64_t> CountTenantAssets(const Context& ctx, Uuid tenant_id) const;
  // Reports a count, unlike SetUserStatus, so an operator's change to an unknown user can be
  // noticed.
  Result<int64_t> SetPlatformUserStatus(const Context& ctx, const SetPlatformUserStatusParams& arg) const;
  Result<int64_t> SetPlatformUserVerified(const Context& ctx, const SetPlatformUserVerifiedParams& arg) const;
  Status TouchUserLastSeen(const Context& ctx, const TouchUserLastSeenParams& arg) const;
};

}  // namespace vostrel::store
