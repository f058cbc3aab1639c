#include "store/queries.h"

namespace vostrel::store {

Result<ApiKey> Queries::CreateAPIKey(const Context& ctx, const CreateAPIKeyParams& arg) const {
  return one<ApiKey>(ctx, "CreateAPIKey", arg);
}
Result<ApiKey> Queries::GetAPIKeyByPrefix(const Context& ctx, const std::string& prefix) const {
  return one<ApiKey>(ctx, "GetAPIKeyByPrefix", prefix);
}
Status Queries::TouchAPIKey(const Context& ctx, Uuid id) const {
  return exec(ctx, "TouchAPIKey", id);
}
Result<int64_t> Queries::RevokeAPIKey(const Context& ctx, const RevokeAPIKeyParams& arg) const {
  return execrows(ctx, "RevokeAPIKey", arg);
}
Result<std::vector<ApiKey>> Queries::ListAPIKeys(const Context& ctx, const ListAPIKeysParams& arg) const {
  return many<ApiKey>(ctx, "ListAPIKeys", arg);
}
Result<EmailVerification> Queries::CreateEmailVerification(const Context& ctx, const CreateEmailVerificationParams& arg) const {
  return one<EmailVerification>(ctx, "CreateEmailVerification", arg);
}
Result<EmailVerification> Queries::GetEmailVerificationByHash(const Context& ctx, const std::string& token_hash) const {
  return one<EmailVerification>(ctx, "GetEmailVerificationByHash", token_hash);
}
Result<int64_t> Queries::ConsumeEmailVerification(const Context& ctx, Uuid id) const {
  return execrows(ctx, "ConsumeEmailVerification", id);
}
Result<PasswordReset> Queries::CreatePasswordReset(const Context& ctx, const CreatePasswordResetParams& arg) const {
  return one<PasswordReset>(ctx, "CreatePasswordReset", arg);
}
Result<PasswordReset> Queries::GetPasswordResetByHash(const Context& ctx, const std::string& token_hash) const {
  return one<PasswordReset>(ctx, "GetPasswordResetByHash", token_hash);
}
Result<int64_t> Queries::ConsumePasswordReset(const Context& ctx, Uuid id) const {
  return execrows(ctx, "ConsumePasswordReset", id);
}
Result<PlatformAdmin> Queries::GetPlatformAdminByEmail(const Context& ctx, const std::string& email) const {
  return one<PlatformAdmin>(ctx, "GetPlatformAdminByEmail", email);
}
Result<PlatformAdmin> Queries::CreatePlatformAdmin(const Context& ctx, const CreatePlatformAdminParams& arg) const {
  return one<PlatformAdmin>(ctx, "CreatePlatformAdmin", arg);
}
Status Queries::SetPlatformAdminStatus(const Context& ctx, const SetPlatformAdminStatusParams& arg) const {
  return exec(ctx, "SetPlatformAdminStatus", arg);
}
Result<std::vector<PlatformAdmin>> Queries::ListPlatformAdmins(const Context& ctx) const {
  return many<PlatformAdmin>(ctx, "ListPlatformAdmins");
}
Result<PlatformAdmin> Queries::GetPlatformAdminByID(const Context& ctx, Uuid id) const {
  return one<PlatformAdmin>(ctx, "GetPlatformAdminByID", id);
}
Status Queries::SetPlatformAdminPassword(const Context& ctx, const SetPlatformAdminPasswordParams& arg) const {
  return exec(ctx, "SetPlatformAdminPassword", arg);
}

// totp_secret is held encrypted at rest.
Result<GetPlatformAdminTOTPRow> Queries::GetPlatformAdminTOTP(const Context& ctx, Uuid id) const {
  VOSTREL_ASSIGN(GetPlatformAdminTOTPRow r, one<GetPlatformAdminTOTPRow>(ctx, "GetPlatformAdminTOTP", id));
  VOSTREL_TRY(OpenSecret(r.totp_secret));
  return r;
}
Status Queries::SetPlatformAdminTOTP(const Context& ctx, const SetPlatformAdminTOTPParams& arg) const {
  SetPlatformAdminTOTPParams sealed = arg;
  VOSTREL_ASSIGN(sealed.totp_secret, EncryptSecret(arg.totp_secret));
  return exec(ctx, "SetPlatformAdminTOTP", sealed);
}

}  // namespace vostrel::store
