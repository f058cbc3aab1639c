/*
 * Carries credentials and operator accounts between callers and the store. Keys, tokens and
 * passwords appear as hashes, so checking one means hashing what was presented and comparing. The
 * TOTP secret is the exception, since codes are computed from it, and it has its own row type.
 * Optional times mark events that need not have happened, such as use or revocation.
 */
#pragma once
// Records of API keys, single-use tokens and platform operators.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::store {

struct ApiKey {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  std::string prefix;
  std::string key_hash;
  std::vector<std::string> permissions;
  // The three optional times are independent. A key can be revoked while its expiry still lies
  // ahead, so both have to be looked at.
  std::optional<Time> last_used_at;
  std::optional<Time> expires_at;
  Time created_at{};
  std::optional<Time> revoked_at;
  VOSTREL_FIELDS(id, tenant_id, name, prefix, key_hash, permissions, last_used_at, expires_at, created_at, revoked_at)
};

struct EmailVerification {
  Uuid id;
  Uuid tenant_id;
  Uuid user_id;
  std::string token_hash;
  Time expires_at{};
  // Empty until a use is recorded. An unused token can still have passed expires_at, so neither
  // member alone decides whether it counts.
  std::optional<Time> used_at;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, user_id, token_hash, expires_at, used_at, created_at)
};

// Matches EmailVerification member for member but is a separate type, which stops one kind of
// token from being handed to code meant for the other.
struct PasswordReset {
  Uuid id;
  Uuid tenant_id;
  Uuid user_id;
  std::string token_hash;
  Time expires_at{};
  std::optional<Time> used_at;
  Time created_at{};
  VOSTREL_FIELDS(id, tenant_id, user_id, token_hash, expires_at, used_at, created_at)
};

struct PlatformAdmin {
  Uuid id;
  std::string email;
  std::string password_hash;
  std::string name;
  std::string status;
  Time created_at{};
  Time updated_at{};
  VOSTREL_FIELDS(id, email, password_hash, name, status, created_at, updated_at)
};

// PlatformAdmin leaves these two out, so code that handles the ordinary account record does not
// carry the secret along.
struct GetPlatformAdminTOTPRow {
  std::string totp_secret;
  bool totp_enabled = false;
  VOSTREL_FIELDS(totp_secret, totp_enabled)
};

struct CreateAPIKeyParams {
  Uuid tenant_id;
  std::string name;
  std::string prefix;
  // Prefix and hash are both strings next to each other; swapped positional values would still
  // compile.
  std::string key_hash;
  std::vector<std::string> permissions;
  // Leave empty for a key without an expiry.
  std::optional<Time> expires_at;
  VOSTREL_FIELDS(tenant_id, name, prefix, key_hash, permissions, expires_at)
};
struct RevokeAPIKeyParams {
  Uuid id;
  Uuid tenant_id;
  VOSTREL_FIELDS(id, tenant_id)
};
struct ListAPIKeysParams {
  Uuid tenant_id;
  int32_t limit = 0;
  int32_t offset = 0;
  VOSTREL_FIELDS(tenant_id, limit, offset)
};
struct CreateEmailVerificationParams {
  Uuid tenant_id;
  Uuid user_id;
  std::string token_hash;
  // An absolute time worked out by the caller, not a lifetime. A token made at 10:00 for one hour
  // carries 11:00.
  Time expires_at{};
  VOSTREL_FIELDS(tenant_id, user_id, token_hash, expires_at)
};
struct CreatePasswordResetParams {
  Uuid tenant_id;
  Uuid user_id;
  std::string token_hash;
  Time expires_at{};
  VOSTREL_FIELDS(tenant_id, user_id, token_hash, expires_at)
};
struct CreatePlatformAdminParams {
  std::string email;
  std::string password_hash;
  std::string name;
  VOSTREL_FIELDS(email, password_hash, name)
};
struct SetPlatformAdminStatusParams {
  Uuid id;
  std::string status;
  VOSTREL_FIELDS(id, status)
};
struct ClaimPlatformAdminTOTPStepParams {
  Uuid id;
  // A step is a count of TOTP periods, not a timestamp. With the standard 30-second period, second
  // 59 lies in step 1 and second 60 starts step 2.
  int64_t totp_last_step = 0;
  VOSTREL_FIELDS(id, totp_last_step)
};
struct SetPlatformAdminTOTPParams {
  Uuid id;
  std::string totp_secret;
  // Secret and switch are set together. The switch starts false, so storing a secret does not by
  // itself state that TOTP is on.
  bool totp_enabled = false;
  VOSTREL_FIELDS(id, totp_secret, totp_enabled)
};
struct SetPlatformAdminPasswordParams {
  Uuid id;
  std::string password_hash;
  VOSTREL_FIELDS(id, password_hash)
};

}  // namespace vostrel::store
