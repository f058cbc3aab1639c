#pragma once
// Applies verified, gateway-neutral payment events to the platform's records:
// settles one-time invoices, moves the tenant's subscription through its
// states, puts the tenant on the paid plan or back on "free", and mails the
// owner when a renewal fails or the subscription ends.
//
// Invariants:
// - An event is recorded (webhook_events) in the same transaction that
//   applies it: a failed apply leaves it unrecorded, so the gateway's
//   redelivery is processed, and a recorded event is never applied again.
// - An event for a subscription reference not linked yet is parked on its
//   record and applied by the creation event that links the reference; the
//   reference lock orders parking against linking, so none is left behind.
// Stateless between calls; events on one invoice or subscription are
// serialised by row locks inside their tenant transactions.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/uuid.h"
#include "billing/gateway.h"

namespace vostrel::store {
class Store;
class Queries;
}  // namespace vostrel::store
namespace vostrel::logging {
class Logger;
}
namespace vostrel::email {
class Sender;
}

namespace vostrel::billing {

// What Process did with an event.
enum class Outcome {
  kApplied,    // recorded and applied
  kDuplicate,  // recorded before: nothing changed
  kParked,     // recorded and kept until its subscription is linked
  kIgnored,    // recorded; unknown type or reference, nothing to change
};

class Processor {
 public:
  // mail may be null: no dunning mail is sent.
  Processor(const store::Store& st, const logging::Logger& log, email::Sender* mail);

  // An error means nothing was recorded: the caller answers so that the
  // gateway delivers the event again.
  Result<Outcome> Process(const Context& ctx, std::string_view gateway, const Event& ev) const;

 private:
  Result<Outcome> CheckoutPaid(const Context& ctx, std::string_view gateway, const Event& ev) const;
  Result<Outcome> created(const Context& ctx, std::string_view gateway, const Event& ev) const;
  Result<Outcome> SubscriptionEvent(const Context& ctx, std::string_view gateway, const Event& ev) const;
  Result<Outcome> RecordOnly(const Context& ctx, std::string_view gateway, const Event& ev) const;
  void SendDunning(const Context& ctx, const std::string& kind, const Uuid& tenant) const;

  const store::Store& st_;
  const logging::Logger& log_;
  email::Sender* mail_;
};

}  // namespace vostrel::billing
