/*
 * Runs the tenant and user queries through the same kind of helpers: one for a single row, many
 * for a vector, exec for a bare Status and execrows for a count of affected rows. Most methods
 * pass their argument straight on and hold no state. The exceptions are GetUserTOTP and
 * SetUserTOTP, which convert the secret between its plain and stored forms, so callers deal in the
 * plain form only.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<Tenant> TenantsUsersQueries::CreateTenant(const Context& ctx, const CreateTenantParams& arg) const {
  return one<Tenant>(ctx, q::CreateTenant, arg);
}
Result<Tenant> TenantsUsersQueries::GetTenantByID(const Context& ctx, Uuid id) const {
  return one<Tenant>(ctx, q::GetTenantByID, id);
}
Result<Tenant> TenantsUsersQueries::GetTenantBySlug(const Context& ctx, const std::string& slug) const {
  return one<Tenant>(ctx, q::GetTenantBySlug, slug);
}
Status TenantsUsersQueries::RenameTenant(const Context& ctx, const RenameTenantParams& arg) const {
  return exec(ctx, q::RenameTenant, arg);
}
Status TenantsUsersQueries::SetTenantWhatsApp(const Context& ctx, const SetTenantWhatsAppParams& arg) const {
  return exec(ctx, q::SetTenantWhatsApp, arg);
}
Result<std::string> TenantsUsersQueries::GetTenantWhatsApp(const Context& ctx, Uuid id) const {
  return one<std::string>(ctx, q::GetTenantWhatsApp, id);
}
Result<std::vector<Tenant>> TenantsUsersQueries::ListAllTenants(const Context& ctx) const {
  return many<Tenant>(ctx, q::ListAllTenants);
}
// Uses execrows, so a caller can tell an update that matched nothing (0) from one that took
// effect. A count of 0 arrives as a successful Result and has to be tested for.
Result<int64_t> TenantsUsersQueries::SetTenantStatus(const Context& ctx, const SetTenantStatusParams& arg) const {
  return execrows(ctx, q::SetTenantStatus, arg);
}
// The JSON is handed over as RawJSON without being parsed or checked here.
Result<RawJSON> TenantsUsersQueries::GetTenantCapabilities(const Context& ctx, Uuid id) const {
  return one<RawJSON>(ctx, q::GetTenantCapabilities, id);
}
Status TenantsUsersQueries::SetTenantCapabilities(const Context& ctx, const SetTenantCapabilitiesParams& arg) const {
  return exec(ctx, q::SetTenantCapabilities, arg);
}
// Two layers of absence: the Result reports a query that failed, while an empty optional inside a
// good Result means the tenant has no default profile. Check the Result before looking at the
// optional.
Result<std::optional<Uuid>> TenantsUsersQueries::GetTenantDefaultProfile(const Context& ctx, Uuid id) const {
  return one<std::optional<Uuid>>(ctx, q::GetTenantDefaultProfile, id);
}
Result<int64_t> TenantsUsersQueries::SetTenantDefaultProfile(const Context& ctx,
                                                             const SetTenantDefaultProfileParams& arg) const {
  return execrows(ctx, q::SetTenantDefaultProfile, arg);
}
Result<GetEmbedAccessRow> TenantsUsersQueries::GetEmbedAccess(const Context& ctx, Uuid id) const {
  return one<GetEmbedAccessRow>(ctx, q::GetEmbedAccess, id);
}
Status TenantsUsersQueries::SetEmbedAccess(const Context& ctx, const SetEmbedAccessParams& arg) const {
  return exec(ctx, q::SetEmbedAccess, arg);
}
Result<User> TenantsUsersQueries::CreateUser(const Context& ctx, const CreateUserParams& arg) const {
  return one<User>(ctx, q::CreateUser, arg);
}
// Takes a parameter struct, whereas GetUserByEmailGlobal takes the bare email; they run different
// queries and are not interchangeable.
Result<User> TenantsUsersQueries::GetUserByEmail(const Context& ctx, const GetUserByEmailParams& arg) const {
  return one<User>(ctx, q::GetUserByEmail, arg);
}
Result<User> TenantsUsersQueries::GetUserByID(const Context& ctx, const GetUserByIDParams& arg) const {
  return one<User>(ctx, q::GetUserByID, arg);
}
Result<std::string> TenantsUsersQueries::GetTenantOwnerEmail(const Context& ctx, Uuid tenant_id) const {
  return one<std::string>(ctx, q::GetTenantOwnerEmail, tenant_id);
}
Result<std::vector<User>> TenantsUsersQueries::ListUsers(const Context& ctx, const ListUsersParams& arg) const {
  return many<User>(ctx, q::ListUsers, arg);
}
Status TenantsUsersQueries::UpdateUserRole(const Context& ctx, const UpdateUserRoleParams& arg) const {
  return exec(ctx, q::UpdateUserRole, arg);
}
Status TenantsUsersQueries::SetUserStatus(const Context& ctx, const SetUserStatusParams& arg) const {
  return exec(ctx, q::SetUserStatus, arg);
}
Status TenantsUsersQueries::SetUserEmailVerified(const Context& ctx, const SetUserEmailVerifiedParams& arg) const {
  return exec(ctx, q::SetUserEmailVerified, arg);
}
Status TenantsUsersQueries::SetUserPassword(const Context& ctx, const SetUserPasswordParams& arg) const {
  return exec(ctx, q::SetUserPassword, arg);
}
Result<std::vector<PlatformUserRow>> TenantsUsersQueries::ListPlatformUsers(const Context& ctx,
                                                                            const ListPlatformUsersParams& arg) const {
  return many<PlatformUserRow>(ctx, q::ListPlatformUsers, arg);
}
Result<PlatformUserRow> TenantsUsersQueries::GetPlatformUser(const Context& ctx, Uuid id) const {
  return one<PlatformUserRow>(ctx, q::GetPlatformUser, id);
}
// Returns the same PlatformUserRow as ListPlatformUsers and GetPlatformUser, so all three queries
// must supply what that struct needs.
Result<std::vector<PlatformUserRow>> TenantsUsersQueries::ListTenantUsers(const Context& ctx, Uuid tenant_id) const {
  return many<PlatformUserRow>(ctx, q::ListTenantUsers, tenant_id);
}
// Yields a single User. Where one email may belong to several accounts, ListUsersByEmailGlobal is
// the call that returns them as a vector.
Result<User> TenantsUsersQueries::GetUserByEmailGlobal(const Context& ctx, const std::string& email) const {
  return one<User>(ctx, q::GetUserByEmailGlobal, email);
}
Result<std::vector<UserByEmailRow>> TenantsUsersQueries::ListUsersByEmailGlobal(const Context& ctx,
                                                                                const std::string& email) const {
  return many<UserByEmailRow>(ctx, q::ListUsersByEmailGlobal, email);
}
// The number is a value read from the result row through one, not a count of affected rows as in
// the execrows methods.
Result<int64_t> TenantsUsersQueries::CountTenantAssets(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, q::CountTenantAssets, tenant_id);
}
Result<int64_t> TenantsUsersQueries::SetPlatformUserStatus(const Context& ctx,
                                                           const SetPlatformUserStatusParams& arg) const {
  return execrows(ctx, q::SetPlatformUserStatus, arg);
}
Result<int64_t> TenantsUsersQueries::SetPlatformUserVerified(const Context& ctx,
                                                             const SetPlatformUserVerifiedParams& arg) const {
  return execrows(ctx, q::SetPlatformUserVerified, arg);
}
Status TenantsUsersQueries::TouchUserLastSeen(const Context& ctx, const TouchUserLastSeenParams& arg) const {
  return exec(ctx, q::TouchUserLastSeen, arg);
}

// totp_secret is held encrypted at rest.
Result<GetUserTOTPRow> TenantsUsersQueries::GetUserTOTP(const Context& ctx, Uuid id) const {
  // A failed query returns here, before there is any secret to open.
  VOSTREL_ASSIGN(GetUserTOTPRow r, one<GetUserTOTPRow>(ctx, q::GetUserTOTP, id));
  // Opens the secret in place inside the row. If that fails, the caller gets the error and not a
  // row that still holds the stored form.
  VOSTREL_TRY(OpenSecret(r.totp_secret));
  return r;
}
// The affected-row count tells the caller whether the claim took hold: 0 means no row changed.
// Looking only for an error would miss that case.
Result<int64_t> TenantsUsersQueries::ClaimUserTOTPStep(const Context& ctx, const ClaimUserTOTPStepParams& arg) const {
  return execrows(ctx, q::ClaimUserTOTPStep, arg);
}
Status TenantsUsersQueries::SetUserTOTP(const Context& ctx, const SetUserTOTPParams& arg) const {
  // The argument is const and holds the plain secret, so a copy is made to carry the encrypted
  // one. The other fields go through unchanged.
  SetUserTOTPParams sealed = arg;
  // Encryption comes before the write, so when it fails nothing reaches the database. Pass the
  // plain secret in, since a value that is already encrypted would be encrypted twice.
  VOSTREL_ASSIGN(sealed.totp_secret, EncryptSecret(arg.totp_secret));
  return exec(ctx, q::SetUserTOTP, sealed);
}

}  // namespace vostrel::store
