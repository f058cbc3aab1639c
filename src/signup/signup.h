#pragma once
// Self-service signup, e-mail verification and password-reset mails, and the
// one-time link tokens they share (also used for node and domain tokens).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "logging/logging.h"

namespace vostrel::store {
class Store;
}
namespace vostrel::email {
class Sender;
}

namespace vostrel::signup {

inline constexpr ErrorKind kSlugTaken{"signup: tenant slug already taken"};

inline constexpr std::chrono::hours kVerifyTTL{24};
inline constexpr std::chrono::hours kResetTTL{1};

struct LinkToken {
  std::string token;   // 43 characters of unpadded base64url (32 random bytes)
  std::string stored;  // HashToken(token)
};
// A fresh link token; fails only when the random source does.
Result<LinkToken> Token();
// The stored form: lower-case hexadecimal SHA-256 of the token text.
std::string HashToken(std::string_view token);

class Service {
 public:
  // sender may be null (no mail); logger may be absent.
  Service(const store::Store* store, std::shared_ptr<email::Sender> sender, std::string base_url,
          std::optional<logging::Logger> logger, std::function<Time()> clock = nullptr);

  // Creates the tenant, its unverified owner and the default capabilities,
  // stores the WhatsApp number and mails a verification link; the slug.
  Result<std::string> Signup(const Context& ctx, std::string_view name, std::string_view slug, std::string_view email,
                             std::string_view password, std::string_view whatsapp) const;
  // A new verification link (older ones stay valid) mailed to email.
  Status ResendVerification(const Context& ctx, const Uuid& tenant, const Uuid& user, std::string_view email) const;
  // A reset link valid for one hour mailed to email.
  Status PasswordReset(const Context& ctx, const Uuid& tenant, const Uuid& user, std::string_view email) const;

  const std::string& BaseURL() const { return base_url_; }

 private:
  Status send(std::string_view to, std::string_view subject, std::string_view body) const;
  const store::Store* store_;
  std::shared_ptr<email::Sender> sender_;
  std::string base_url_;
  std::optional<logging::Logger> logger_;
  std::function<Time()> now_;
};

inline Service New(const store::Store* store, std::shared_ptr<email::Sender> sender, std::string base_url,
                   std::optional<logging::Logger> logger) {
  return Service(store, std::move(sender), std::move(base_url), std::move(logger));
}

}  // namespace vostrel::signup
