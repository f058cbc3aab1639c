#pragma once
// Delivery of queued webhook deliveries: a signed POST per delivery to its
// subscription's URL through the address-guarded client; a failure is retried
// after 30 s, 2 min, 10 min, 1 h and 6 h, and the sixth makes it "dead".
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpc/httpc.h"
#include "store/store.h"

namespace vostrel::webhooks {

// HMAC-SHA256 of body keyed with the secret text's bytes, 64 lower-case hex digits.
std::string Sign(std::string_view secret, std::string_view body);

// The wait after a failed attempt by the attempts made before it; nothing
// (the delivery is dead) from the sixth attempt on.
std::optional<std::chrono::seconds> Backoff(int32_t attempts_before);

class Deliverer {
 public:
  // The guarded client with a total limit of 15 s per request.
  explicit Deliverer(store::Store st);
  Deliverer(store::Store st, std::chrono::milliseconds limit);
  // Any client (tests reach loopback receivers with a guard of their own).
  Deliverer(store::Store st, std::unique_ptr<httpc::Client> client);

  // Claims up to batch due deliveries of every tenant and sends them one at
  // a time; the number claimed, or "webhooks: claim due: %w".
  Result<int> DeliverDue(const Context& ctx, int batch) const;
  void DeliverOne(const Context& ctx, const store::WebhookDelivery& d) const;

 private:
  void fail(const Context& ctx, int status, const std::string& text, const store::WebhookDelivery& d) const;
  store::Store store_;
  std::unique_ptr<httpc::Client> client_;
};

}  // namespace vostrel::webhooks
