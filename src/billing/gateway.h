#pragma once
// The gateway-neutral side of payments: what a checkout asks of a gateway,
// the event a gateway's webhook becomes, and the registry of the gateways the
// server was started with (fixed at start-up, read without locks).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "base/uuid.h"

namespace vostrel::http {
class Header;
}

namespace vostrel::billing {

// A one-time hosted payment page for a pending invoice.
struct Checkout {
  Uuid invoice_id{};
  Uuid tenant_id{};
  std::string plan{};
  int64_t amount_cents = 0;
  std::string currency{};  // upper case
  std::string success_url{};
  std::string cancel_url{};
  std::string idempotency_key{};  // one per invoice: a repeated call opens no second page
};

// A hosted page that starts a monthly subscription for the tenant's row.
struct SubCheckout {
  Uuid subscription_id{};
  Uuid tenant_id{};
  std::string plan{};
  int64_t amount_cents = 0;
  std::string currency{};
  std::string success_url{};
  std::string cancel_url{};
  std::string idempotency_key{};  // one per subscribe attempt
};

// Where to send the buyer, and the reference under which the gateway reports back.
struct Redirect {
  std::string url{};
  std::string ref{};
};

// Neutral event types.
inline constexpr std::string_view kCheckoutPaid = "checkout.paid";
inline constexpr std::string_view kSubscriptionCreated = "subscription.created";
inline constexpr std::string_view kSubscriptionActive = "subscription.active";
inline constexpr std::string_view kSubscriptionPastDue = "subscription.past_due";
inline constexpr std::string_view kSubscriptionCanceled = "subscription.canceled";

struct Event {
  std::string id{};    // the gateway's event id; with the gateway name, the dedupe key
  std::string type{};  // one of the neutral types; anything else is ignored
  std::string ref{};   // checkout reference
  int64_t amount_cents = 0;
  std::string currency{};  // upper case
  std::string sub_ref{};   // gateway subscription reference
  std::optional<Time> period_end{};
};

// "payments: bad webhook signature": the webhook is not authentic.
inline constexpr ErrorKind kBadSignature{"payments: bad webhook signature"};

class PaymentGateway {
 public:
  virtual ~PaymentGateway() = default;
  virtual std::string Name() const = 0;
  virtual Result<Redirect> CreateCheckout(const Context& ctx, const Checkout& c) const = 0;
  // Authenticates a webhook (headers and the raw body as received) and translates it.
  virtual Result<Event> VerifyWebhook(const http::Header& headers, std::string_view body) const = 0;
};

class RecurringGateway : public PaymentGateway {
 public:
  virtual bool SupportsRecurring() const = 0;
  virtual Result<Redirect> CreateSubscriptionCheckout(const Context& ctx, const SubCheckout& c) const = 0;
  // Ends the subscription at the end of its current period.
  virtual Status CancelSubscription(const Context& ctx, std::string_view sub_ref) const = 0;
};

// The gateway as a recurring one, or null (SupportsRecurring is not asked).
const RecurringGateway* AsRecurring(const PaymentGateway* g);

// A gateway as tenants and operators see it.
struct GatewayView {
  std::string name{};
  bool configured = false;
  bool enabled = false;
  int64_t order = 0;
  VOSTREL_FIELDS(name, configured, enabled, order)
};

// One entry of the "payments.gateways" setting.
struct GatewaySetting {
  std::string name{};
  bool enabled = false;
  int64_t order = 0;
  VOSTREL_FIELDS(name, enabled, order)
};

// The setting's entries in stored order; unreadable text is an empty list.
std::vector<GatewaySetting> ParseGatewaySettings(std::string_view raw);

class Registry {
 public:
  Registry() = default;
  explicit Registry(std::vector<std::unique_ptr<PaymentGateway>> gateways);

  // In registration order.
  std::vector<const PaymentGateway*> Available() const;
  std::vector<std::string> Names() const;
  const PaymentGateway* Get(std::string_view name) const;  // null when not registered

  // The enabled, registered entries of the setting, stably sorted by order.
  std::vector<GatewayView> ActiveFromJSON(std::string_view raw) const;
  // One view per registered gateway, with its setting (later duplicates win).
  std::vector<GatewayView> ViewsFromJSON(std::string_view raw) const;

 private:
  std::vector<std::unique_ptr<PaymentGateway>> gateways_;
};

}  // namespace vostrel::billing
