/*
 * Binds credential calls for API keys, email verifications, password resets and platform admins to
 * named queries, one query per call. Parameter records are spread into placeholders field by
 * field, and result columns are matched to record fields by position, so a query and its record
 * must change together. The helper decides what the caller learns: a row, a list, a count, or just
 * success or failure. Only the TOTP secret is sealed and opened here; other values pass as given.
 */
#include "store/queries.h"

namespace vostrel::store {

Result<ApiKey> CredentialsQueries::CreateAPIKey(const Context& ctx, const CreateAPIKeyParams& arg) const {
  return one<ApiKey>(ctx, q::CreateAPIKey, arg);
}
Result<ApiKey> CredentialsQueries::GetAPIKeyByPrefix(const Context& ctx, const std::string& prefix) const {
  return one<ApiKey>(ctx, q::GetAPIKeyByPrefix, prefix);
}
Status CredentialsQueries::TouchAPIKey(const Context& ctx, Uuid id) const { return exec(ctx, q::TouchAPIKey, id); }
// Returns the count from execrows without judging it, unlike TouchAPIKey, which reports only a
// Status.
Result<int64_t> CredentialsQueries::RevokeAPIKey(const Context& ctx, const RevokeAPIKeyParams& arg) const {
  return execrows(ctx, q::RevokeAPIKey, arg);
}
Result<std::vector<ApiKey>> CredentialsQueries::ListAPIKeys(const Context& ctx, const ListAPIKeysParams& arg) const {
  return many<ApiKey>(ctx, q::ListAPIKeys, arg);
}
Result<EmailVerification> CredentialsQueries::CreateEmailVerification(const Context& ctx,
                                                                      const CreateEmailVerificationParams& arg) const {
  return one<EmailVerification>(ctx, q::CreateEmailVerification, arg);
}
Result<EmailVerification> CredentialsQueries::GetEmailVerificationByHash(const Context& ctx,
                                                                         const std::string& token_hash) const {
  // The hash is bound as received; nothing here hashes a raw token, so the caller must compute it
  // the same way as when the record was created.
  return one<EmailVerification>(ctx, q::GetEmailVerificationByHash, token_hash);
}
Result<int64_t> CredentialsQueries::ConsumeEmailVerification(const Context& ctx, Uuid id) const {
  // An ok Result says only that the statement ran. A caller that relies on the token being
  // consumed by this very call has to look at the count.
  return execrows(ctx, q::ConsumeEmailVerification, id);
}
Result<PasswordReset> CredentialsQueries::CreatePasswordReset(const Context& ctx,
                                                              const CreatePasswordResetParams& arg) const {
  return one<PasswordReset>(ctx, q::CreatePasswordReset, arg);
}
Result<PasswordReset> CredentialsQueries::GetPasswordResetByHash(const Context& ctx,
                                                                 const std::string& token_hash) const {
  return one<PasswordReset>(ctx, q::GetPasswordResetByHash, token_hash);
}
Result<int64_t> CredentialsQueries::ConsumePasswordReset(const Context& ctx, Uuid id) const {
  return execrows(ctx, q::ConsumePasswordReset, id);
}
Result<PlatformAdmin> CredentialsQueries::GetPlatformAdminByEmail(const Context& ctx, const std::string& email) const {
  // The address is neither trimmed nor case-folded on this side.
  return one<PlatformAdmin>(ctx, q::GetPlatformAdminByEmail, email);
}
Result<PlatformAdmin> CredentialsQueries::CreatePlatformAdmin(const Context& ctx,
                                                              const CreatePlatformAdminParams& arg) const {
  return one<PlatformAdmin>(ctx, q::CreatePlatformAdmin, arg);
}
Status CredentialsQueries::SetPlatformAdminStatus(const Context& ctx, const SetPlatformAdminStatusParams& arg) const {
  return exec(ctx, q::SetPlatformAdminStatus, arg);
}
Result<std::vector<PlatformAdmin>> CredentialsQueries::ListPlatformAdmins(const Context& ctx) const {
  return many<PlatformAdmin>(ctx, q::ListPlatformAdmins);
}
Result<PlatformAdmin> CredentialsQueries::GetPlatformAdminByID(const Context& ctx, Uuid id) const {
  return one<PlatformAdmin>(ctx, q::GetPlatformAdminByID, id);
}
Status CredentialsQueries::SetPlatformAdminPassword(const Context& ctx,
                                                    const SetPlatformAdminPasswordParams& arg) const {
  // Nothing is hashed here, so arg must already hold the password in the form it is stored in.
  return exec(ctx, q::SetPlatformAdminPassword, arg);
}

// totp_secret is held encrypted at rest.
Result<GetPlatformAdminTOTPRow> CredentialsQueries::GetPlatformAdminTOTP(const Context& ctx, Uuid id) const {
  VOSTREL_ASSIGN(GetPlatformAdminTOTPRow r, one<GetPlatformAdminTOTPRow>(ctx, q::GetPlatformAdminTOTP, id));
  // Opened in place before the row leaves, so callers never see the sealed text; a failure to open
  // is returned as the error of the whole call.
  VOSTREL_TRY(OpenSecret(r.totp_secret));
  return r;
}
Result<int64_t> CredentialsQueries::ClaimPlatformAdminTOTPStep(const Context& ctx,
                                                               const ClaimPlatformAdminTOTPStepParams& arg) const {
  // The outcome of the claim is in the count, not in the error state, so callers must test both.
  return execrows(ctx, q::ClaimPlatformAdminTOTPStep, arg);
}
Status CredentialsQueries::SetPlatformAdminTOTP(const Context& ctx, const SetPlatformAdminTOTPParams& arg) const {
  // Sealing happens in a copy because arg is const, and before the statement, so a failed
  // encryption leaves the stored secret untouched.
  SetPlatformAdminTOTPParams sealed = arg;
  VOSTREL_ASSIGN(sealed.totp_secret, EncryptSecret(arg.totp_secret));
  return exec(ctx, q::SetPlatformAdminTOTP, sealed);
}

}  // namespace vostrel::store
