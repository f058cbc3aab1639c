#pragma once
// Credentials of the API: access tokens (HS256 JWT), signed state texts,
// password and API-key hashes (argon2id), TOTP.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/threadmap.h"
#include "base/uuid.h"

namespace vostrel::auth {

struct Claims {
  Uuid user_id;
  Uuid tenant_id;
  std::string role;
  bool platform = false;
  std::string impersonated_by;
};

inline constexpr ErrorKind kUnexpectedSigningMethod{"auth: unexpected signing method"};

class JWTIssuer {
 public:
  JWTIssuer(std::string secret, std::chrono::nanoseconds ttl) : secret_(std::move(secret)), ttl_(ttl) {}
  Result<std::string> Issue(const Uuid& user, const Uuid& tenant, const std::string& role) const;
  Result<std::string> IssueImpersonation(const Uuid& user, const Uuid& tenant, const std::string& role,
                                         const std::string& operator_id, std::chrono::nanoseconds ttl) const;
  Result<std::string> IssuePlatform(const Uuid& op) const;
  Result<Claims> Verify(std::string_view token) const;
  std::string SignState(std::string_view payload, std::chrono::nanoseconds ttl) const;
  // Payload and true while valid; empty and false otherwise.
  std::pair<std::string, bool> VerifyState(std::string_view state) const;

  // For tests: the same operations at a given clock (Unix seconds, fractional).
  Result<Claims> VerifyAt(std::string_view token, double now_unix) const;
  std::pair<std::string, bool> VerifyStateAt(std::string_view state, int64_t now_unix) const;

 private:
  Result<std::string> sign(const Uuid& user, const std::string& tid, const std::string& role, bool plat,
                           const std::string& imp, std::chrono::nanoseconds ttl) const;
  Result<Claims> VerifyAt(std::string_view token, double now, double* exp, double* nbf) const;
  std::string secret_;
  std::chrono::nanoseconds ttl_;
  uint64_t owner_ = NextThreadMapOwner();  // this issuer's per-thread checked tokens
};

// argon2id hashes: "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>".
inline constexpr ErrorKind kInvalidHash{"auth: invalid password hash format"};
Result<std::string> HashPassword(std::string_view password);
Result<bool> VerifyPassword(std::string_view password, std::string_view encoded);
// At most this many argon2id derivations run at once (each holds 64 MiB);
// further callers wait their turn.
void SetMaxConcurrentHashes(int n);

struct APIKey {
  std::string key, prefix, hash;
};
Result<APIKey> GenerateAPIKey(std::string_view env);
bool VerifyAPIKey(std::string_view presented, std::string_view stored_hash);
// The prefix of a presented key: the text before its third "_" (empty when none).
std::string APIKeyPrefix(std::string_view presented);

struct TOTPKey {
  std::string secret, uri;
};
Result<TOTPKey> GenerateTOTP(std::string_view account);
bool VerifyTOTP(std::string_view secret, std::string_view code);
bool VerifyTOTPAt(std::string_view secret, std::string_view code, int64_t now_unix);
// The 30-second step the code belongs to, when VerifyTOTP takes it: callers
// keep the last step each account used and refuse it (or an earlier one)
// again, so that a code seen once cannot be replayed.
std::optional<int64_t> TOTPStep(std::string_view secret, std::string_view code);
std::optional<int64_t> TOTPStepAt(std::string_view secret, std::string_view code, int64_t now_unix);
// The code of one 30-second step (for tests and tools).
std::string TOTPCode(std::string_view secret, int64_t counter);

// Random helpers: base64url (no padding) of n random bytes; characters of
// the 62-letter alphabet without bias.
std::string RandToken(std::size_t n);
std::string RandAlnum(std::size_t n);

}  // namespace vostrel::auth
