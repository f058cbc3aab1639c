#pragma once
// The Patreon client: the OAuth consent address, the code exchange, the
// signed-in user's identity with memberships and entitled tiers, and the
// webhook's signature and member record. Knows nothing of tenants or plans.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "httpc/httpc.h"

namespace vostrel::billing::patreon {

inline constexpr const char* kDefaultBase = "https://www.patreon.com";

// The operator's Patreon application; the JSON form is the "patreon.config" value.
struct Config {
  std::string client_id{};
  std::string client_secret{};
  std::string redirect_uri{};
  std::string webhook_secret{};
  VOSTREL_FIELDS(client_id, client_secret, redirect_uri, webhook_secret)
  // Client id, secret and redirect URI set; the webhook secret is not needed.
  bool Configured() const { return !client_id.empty() && !client_secret.empty() && !redirect_uri.empty(); }
};

struct Membership {
  std::string user_id{};
  std::string member_id{};
  std::string tier_id{};
  std::string tier_title{};
  std::string patron_status{};  // "active_patron" is the one that pays
};

struct Tokens {
  std::string access_token{};  // never logged or answered
  std::string refresh_token{};
  int64_t expires_in = 0;  // seconds; 0 when Patreon gave none
};

class Client {
 public:
  // base: the Patreon host ("https://www.patreon.com"); tests pass a loopback one.
  explicit Client(Config cfg, std::string base = kDefaultBase,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15));

  std::string AuthorizeURL(std::string_view state) const;
  Result<Tokens> ExchangeCode(const Context& ctx, std::string_view code) const;
  Result<Membership> FetchMembership(const Context& ctx, std::string_view access_token) const;

 private:
  Config cfg_;
  std::string base_{};
  std::shared_ptr<httpc::Client> http_;
};

// HMAC-MD5 of the body under secret against the hexadecimal header value
// (either case, surrounding blanks ignored), compared in constant time.
bool VerifyWebhook(std::string_view secret, std::string_view body, std::string_view signature);
Result<Membership> ParseWebhookMembership(std::string_view body);
// Exposed for tests.
Result<Membership> ParseIdentity(std::string_view body);
std::string FirstLine(std::string_view s);

}  // namespace vostrel::billing::patreon
