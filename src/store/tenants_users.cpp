#include "store/queries.h"

namespace vostrel::store {

Result<Tenant> Queries::CreateTenant(const Context& ctx, const CreateTenantParams& arg) const {
  return one<Tenant>(ctx, "CreateTenant", arg);
}
Result<Tenant> Queries::GetTenantByID(const Context& ctx, Uuid id) const {
  return one<Tenant>(ctx, "GetTenantByID", id);
}
Result<Tenant> Queries::GetTenantBySlug(const Context& ctx, const std::string& slug) const {
  return one<Tenant>(ctx, "GetTenantBySlug", slug);
}
Status Queries::RenameTenant(const Context& ctx, const RenameTenantParams& arg) const {
  return exec(ctx, "RenameTenant", arg);
}
Status Queries::SetTenantWhatsApp(const Context& ctx, const SetTenantWhatsAppParams& arg) const {
  return exec(ctx, "SetTenantWhatsApp", arg);
}
Result<std::string> Queries::GetTenantWhatsApp(const Context& ctx, Uuid id) const {
  return one<std::string>(ctx, "GetTenantWhatsApp", id);
}
Result<std::vector<Tenant>> Queries::ListAllTenants(const Context& ctx) const {
  return many<Tenant>(ctx, "ListAllTenants");
}
Status Queries::SetTenantStatus(const Context& ctx, const SetTenantStatusParams& arg) const {
  return exec(ctx, "SetTenantStatus", arg);
}
Result<RawJSON> Queries::GetTenantCapabilities(const Context& ctx, Uuid id) const {
  return one<RawJSON>(ctx, "GetTenantCapabilities", id);
}
Status Queries::SetTenantCapabilities(const Context& ctx, const SetTenantCapabilitiesParams& arg) const {
  return exec(ctx, "SetTenantCapabilities", arg);
}
Result<std::optional<Uuid>> Queries::GetTenantDefaultProfile(const Context& ctx, Uuid id) const {
  return one<std::optional<Uuid>>(ctx, "GetTenantDefaultProfile", id);
}
Status Queries::SetTenantDefaultProfile(const Context& ctx, const SetTenantDefaultProfileParams& arg) const {
  return exec(ctx, "SetTenantDefaultProfile", arg);
}
Result<GetEmbedAccessRow> Queries::GetEmbedAccess(const Context& ctx, Uuid id) const {
  return one<GetEmbedAccessRow>(ctx, "GetEmbedAccess", id);
}
Status Queries::SetEmbedAccess(const Context& ctx, const SetEmbedAccessParams& arg) const {
  return exec(ctx, "SetEmbedAccess", arg);
}
Result<User> Queries::CreateUser(const Context& ctx, const CreateUserParams& arg) const {
  return one<User>(ctx, "CreateUser", arg);
}
Result<User> Queries::GetUserByEmail(const Context& ctx, const GetUserByEmailParams& arg) const {
  return one<User>(ctx, "GetUserByEmail", arg);
}
Result<User> Queries::GetUserByID(const Context& ctx, const GetUserByIDParams& arg) const {
  return one<User>(ctx, "GetUserByID", arg);
}
Result<std::string> Queries::GetTenantOwnerEmail(const Context& ctx, Uuid tenant_id) const {
  return one<std::string>(ctx, "GetTenantOwnerEmail", tenant_id);
}
Result<std::vector<User>> Queries::ListUsers(const Context& ctx, const ListUsersParams& arg) const {
  return many<User>(ctx, "ListUsers", arg);
}
Status Queries::UpdateUserRole(const Context& ctx, const UpdateUserRoleParams& arg) const {
  return exec(ctx, "UpdateUserRole", arg);
}
Status Queries::SetUserStatus(const Context& ctx, const SetUserStatusParams& arg) const {
  return exec(ctx, "SetUserStatus", arg);
}
Status Queries::SetUserEmailVerified(const Context& ctx, const SetUserEmailVerifiedParams& arg) const {
  return exec(ctx, "SetUserEmailVerified", arg);
}
Status Queries::SetUserPassword(const Context& ctx, const SetUserPasswordParams& arg) const {
  return exec(ctx, "SetUserPassword", arg);
}
Result<std::vector<PlatformUserRow>> Queries::ListPlatformUsers(const Context& ctx, const ListPlatformUsersParams& arg) const {
  return many<PlatformUserRow>(ctx, "ListPlatformUsers", arg);
}
Result<PlatformUserRow> Queries::GetPlatformUser(const Context& ctx, Uuid id) const {
  return one<PlatformUserRow>(ctx, "GetPlatformUser", id);
}
Result<std::vector<PlatformUserRow>> Queries::ListTenantUsers(const Context& ctx, Uuid tenant_id) const {
  return many<PlatformUserRow>(ctx, "ListTenantUsers", tenant_id);
}
Result<User> Queries::GetUserByEmailGlobal(const Context& ctx, const std::string& email) const {
  return one<User>(ctx, "GetUserByEmailGlobal", email);
}
Result<std::vector<UserByEmailRow>> Queries::ListUsersByEmailGlobal(const Context& ctx, const std::string& email) const {
  return many<UserByEmailRow>(ctx, "ListUsersByEmailGlobal", email);
}
Result<int64_t> Queries::CountTenantAssets(const Context& ctx, Uuid tenant_id) const {
  return one<int64_t>(ctx, "CountTenantAssets", tenant_id);
}
Status Queries::SetPlatformUserStatus(const Context& ctx, const SetPlatformUserStatusParams& arg) const {
  return exec(ctx, "SetPlatformUserStatus", arg);
}
Status Queries::SetPlatformUserVerified(const Context& ctx, const SetPlatformUserVerifiedParams& arg) const {
  return exec(ctx, "SetPlatformUserVerified", arg);
}
Status Queries::TouchUserLastSeen(const Context& ctx, const TouchUserLastSeenParams& arg) const {
  return exec(ctx, "TouchUserLastSeen", arg);
}

// totp_secret is held encrypted at rest.
Result<GetUserTOTPRow> Queries::GetUserTOTP(const Context& ctx, Uuid id) const {
  VOSTREL_ASSIGN(GetUserTOTPRow r, one<GetUserTOTPRow>(ctx, "GetUserTOTP", id));
  VOSTREL_TRY(OpenSecret(r.totp_secret));
  return r;
}
Status Queries::SetUserTOTP(const Context& ctx, const SetUserTOTPParams& arg) const {
  SetUserTOTPParams sealed = arg;
  VOSTREL_ASSIGN(sealed.totp_secret, EncryptSecret(arg.totp_secret));
  return exec(ctx, "SetUserTOTP", sealed);
}

}  // namespace vostrel::store
