#pragma once
// The Stripe gateway over Stripe's REST API: hosted checkout pages for
// one-time payments and monthly subscriptions, cancellation at period end,
// and authentication and translation of Stripe's webhooks. Holds no mutable
// state; one instance serves every request.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "billing/gateway.h"
#include "httpc/httpc.h"

namespace vostrel::billing {

struct StripeConfig {
  std::string secret_key{};      // VOSTREL_STRIPE_SECRET_KEY; never logged
  std::string webhook_secret{};  // VOSTREL_STRIPE_WEBHOOK_SECRET
  std::string base_url = "https://api.stripe.com";
  std::chrono::milliseconds timeout{20000};  // per call: connect, send, answer
  std::function<Time()> clock{};             // empty: the system clock
};

// How far a webhook's "t=" may lie from now, either way.
inline constexpr std::chrono::seconds kStripeTolerance{300};

class StripeGateway final : public RecurringGateway {
 public:
  explicit StripeGateway(StripeConfig cfg);

  std::string Name() const override { return "stripe"; }
  bool SupportsRecurring() const override { return true; }
  Result<Redirect> CreateCheckout(const Context& ctx, const Checkout& c) const override;
  Result<Redirect> CreateSubscriptionCheckout(const Context& ctx, const SubCheckout& c) const override;
  Status CancelSubscription(const Context& ctx, std::string_view sub_ref) const override;
  Result<Event> VerifyWebhook(const http::Header& headers, std::string_view body) const override;

  // The signature check alone, for a header value at a Unix time.
  bool SignatureValid(std::string_view header, std::string_view body, int64_t now_unix) const;
  // The translation of an authentic body ("stripe: parse event: ..." when it is not JSON).
  static Result<Event> ParseEvent(std::string_view body);

 private:
  Result<httpc::Response> post(const Context& ctx, const std::string& path, const std::string& form,
                               const std::string& idempotency_key) const;
  Result<Redirect> session(const Context& ctx, const std::string& form, const std::string& idempotency_key,
                           const char* failure) const;
  StripeConfig cfg_;
  std::shared_ptr<httpc::Client> http_;
};

// The header value Stripe would send for body at Unix time t (for tests and fakes).
std::string StripeSignatureHeader(std::string_view secret, int64_t t, std::string_view body);

}  // namespace vostrel::billing
