/*
 * Declares the statements on API keys, email verifications, password resets and platform admins.
 * The two token flows have the same shape: create a record, look it up by the token's hash, then
 * consume it by the id found.
 */
#pragma once
// Queries of credentials.
#include "store/family.h"
#include "store/models/credentials.h"

namespace vostrel::store {

class CredentialsQueries : public Family<CredentialsQueries> {
 public:
  Result<ApiKey> CreateAPIKey(const Context& ctx, const CreateAPIKeyParams& arg) const;
  // Yields a single key, so it relies on a prefix naming one record, whereas GetStreamKeysByPrefix
  // returns every candidate.
  Result<ApiKey> GetAPIKeyByPrefix(const Context& ctx, const std::string& prefix) const;
  Status TouchAPIKey(const Context& ctx, Uuid id) const;
  Result<int64_t> RevokeAPIKey(const Context& ctx, const RevokeAPIKeyParams& arg) const;
  Result<std::vector<ApiKey>> ListAPIKeys(const Context& ctx, const ListAPIKeysParams& arg) const;
  Result<EmailVerification> CreateEmailVerification(const Context& ctx, const CreateEmailVerificationParams& arg) const;
  Result<EmailVerification> GetEmailVerificationByHash(const Context& ctx, const std::string& token_hash) const;
  // A successful Result may hold 0, meaning no row was consumed; go on only when the count is not
  // 0, or a token that was found but no longer usable would be accepted. ConsumePasswordReset
  // needs the same check.
  Result<int64_t> ConsumeEmailVerification(const Context& ctx, Uuid id) const;
  Result<PasswordReset> CreatePasswordReset(const Context& ctx, const CreatePasswordResetParams& arg) const;
  Result<PasswordReset> GetPasswordResetByHash(const Context& ctx, const std::string& token_hash) const;
  Result<int64_t> ConsumePasswordReset(const Context& ctx, Uuid id) const;
  Result<PlatformAdmin> GetPlatformAdminByEmail(const Context& ctx, const std::string& email) const;
  Result<PlatformAdmin> CreatePlatformAdmin(const Context& ctx, const CreatePlatformAdminParams& arg) const;
  Status SetPlatformAdminStatus(const Context& ctx, const SetPlatformAdminStatusParams& arg) const;
  Result<std::vector<PlatformAdmin>> ListPlatformAdmins(const Context& ctx) const;
  Result<PlatformAdmin> GetPlatformAdminByID(const Context& ctx, Uuid id) const;
  Result<GetPlatformAdminTOTPRow> GetPlatformAdminTOTP(const Context& ctx, Uuid id) const;
  Status SetPlatformAdminTOTP(const Context& ctx, const SetPlatformAdminTOTPParams& arg) const;
  // The number returned says whether the step was claimed, so test it as well as the error.
  Result<int64_t> ClaimPlatformAdminTOTPStep(const Context& ctx, const ClaimPlatformAdminTOTPStepParams& arg) const;
  Status SetPlatformAdminPassword(const Context& ctx, const SetPlatformAdminPasswordParams& arg) const;
};

}  // namespace vostrel::store
