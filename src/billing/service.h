#pragma once
// The billing service the API hands to its billing routes: the gateway
// registry and the event processor built at start-up, the return URLs, and
// readers of the billing settings (read on every use, no cache; a missing,
// unreadable or undecodable value means the key's default).
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "billing/gateway.h"
#include "billing/patreon.h"
#include "billing/pricing.h"
#include "billing/processor.h"

namespace vostrel::store {
class Store;
class Queries;
}  // namespace vostrel::store

namespace vostrel::billing {

// Setting keys.
inline constexpr const char* kPricesKey = "billing.prices";
inline constexpr const char* kGatewaysKey = "payments.gateways";
inline constexpr const char* kManualKey = "billing.manual";
inline constexpr const char* kPlanMetaKey = "billing.plan_meta";
inline constexpr const char* kPatreonConfigKey = "patreon.config";
inline constexpr const char* kPatreonTierMapKey = "patreon.tier_map";

struct ManualMethod {
  std::string id{};
  std::string label{};
  std::string account{};  // where to pay; may be empty
  VOSTREL_FIELDS(id, label, account)
};

// "billing.manual"; methods is null while unset.
struct ManualConfig {
  bool enabled = false;
  std::string instructions{};
  std::optional<std::vector<ManualMethod>> methods{};
  VOSTREL_FIELDS(enabled, instructions, methods)
};
// Trims the methods' fields in place; the first problem's message, or nothing.
std::optional<std::string> CheckManualConfig(ManualConfig& c);

struct PlanMeta {
  std::string label{};
  std::string description{};
  VOSTREL_FIELDS(label, description)
};
using PlanMetaMap = std::map<std::string, PlanMeta>;

// Patreon tier id -> catalogue plan; "default" for an active patron without an entry.
using TierMap = std::map<std::string, std::string>;
// The tier's plan for an active patron, else "default", else "free".
std::string PlanForTier(const TierMap& m, const patreon::Membership& ms);

struct Price {
  int64_t amount_cents = 0;
  std::string currency{};
};

struct Options {
  std::string success_url{};  // where gateways send a buyer after paying
  std::string cancel_url{};
  std::string patreon_base = patreon::kDefaultBase;
  std::function<Time()> clock{};  // empty: the system clock
};

// Return URLs as start-up sets them: each empty one becomes the application
// base URL (trailing "/" removed) followed by "/billing".
Options DefaultReturnURLs(Options o, std::string_view app_base_url);

class Service {
 public:
  // REQUIRES: st outlives the service.
  Service(const store::Store& st, Registry gateways, const logging::Logger& log, email::Sender* mail, Options o);

  const Registry& Gateways() const { return gateways_; }
  const Processor& Events() const { return processor_; }
  const Options& options() const { return opts_; }
  Time Now() const;

  // The setting's text; "" when missing or unreadable.
  std::string Setting(const Context& ctx, const std::string& key) const;
  SeedPrices Seeds(const Context& ctx) const;
  // An empty currency means "USD"; codes are taken exactly as sent.
  std::optional<Price> ResolvePrice(const Context& ctx, const std::string& plan, std::string currency) const;

  ManualConfig Manual(const Context& ctx) const;
  PlanMetaMap PlanMetas(const Context& ctx) const;

  // The Patreon settings with both secrets opened; a value stored before
  // secrets were sealed is read as it is.
  patreon::Config PatreonConfig(const Context& ctx) const;
  // Seals both secrets inside the stored value.
  Status SavePatreonConfig(const Context& ctx, const patreon::Config& c) const;
  TierMap PatreonTierMap(const Context& ctx) const;
  patreon::Client PatreonClient(const patreon::Config& c) const { return patreon::Client(c, opts_.patreon_base); }

 private:
  const store::Store& st_;
  Registry gateways_;
  Processor processor_;
  Options opts_;
};

}  // namespace vostrel::billing
