#pragma once
// Refresh tokens: "vr_" + 43 random characters; only the SHA-256 of a token
// is kept, as the Redis key "vostrel:refresh:<hex>" holding "user:tenant".
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"

namespace vostrel::redis {
class Client;
}

namespace vostrel::auth {

inline constexpr ErrorKind kInvalidRefreshToken{"auth: invalid refresh token"};

struct RefreshOwner {
  Uuid user, tenant;
};

class RefreshStore {
 public:
  RefreshStore(std::shared_ptr<redis::Client> rdb, std::chrono::nanoseconds ttl) : rdb_(std::move(rdb)), ttl_(ttl) {}
  Result<std::string> Issue(const Context& ctx, const Uuid& user, const Uuid& tenant) const;
  Result<RefreshOwner> Validate(const Context& ctx, std::string_view token) const;
  Result<std::string> Rotate(const Context& ctx, std::string_view old_token) const;
  Status Revoke(const Context& ctx, std::string_view token) const;
  // Ends every refresh token of the user (after a password change or reset).
  Status RevokeUser(const Context& ctx, const Uuid& user) const;

  static std::string Key(std::string_view token);
  static const char* RotateScript();

 private:
  std::shared_ptr<redis::Client> rdb_;
  std::chrono::nanoseconds ttl_;
};

}  // namespace vostrel::auth
