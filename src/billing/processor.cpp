/*
 * Turns neutral gateway events into invoice, subscription and plan changes, applying each event id
 * once per gateway. Process picks a path by type; that path first finds the tenant from the
 * gateway's reference, then works inside that tenant's transaction, where the event is recorded
 * together with its effects. Subscription events may arrive before the event that links their
 * reference, so they are parked, and created replays them once the link exists. A lock on gateway
 * and reference keeps linking and parking from passing each other. Dunning mails go out after the
 * transaction.
 */
#include "billing/processor.h"

#include <vector>

#include "billing/planapply.h"
#include "email/email.h"
#include "logging/logging.h"
#include "store/store.h"

namespace vostrel::billing {

namespace {

// Keeps checkout session references apart from the gateway's subscription references, as both are
// looked up through GetSubscriptionRef.
constexpr const char* kSessionPrefix = "session:";

struct Dunning {
  const char* subject;
  const char* body;
};

const Dunning* DunningFor(const std::string& kind) {
  static const Dunning kPastDue{"Your Vostrel payment failed",
                                "We couldn't process your subscription renewal. We'll retry automatically - please "
                                "update your payment method to avoid losing access to your plan."};
  static const Dunning kCanceled{"Your Vostrel subscription was canceled",
                                 "Your subscription has ended and your account has been moved to the free plan. You "
                                 "can subscribe again any time from the Billing page."};
  if (kind == "past_due") return &kPastDue;
  if (kind == "canceled") return &kCanceled;
  return nullptr;
}

// The newline keeps the two parts distinct: "ab" with "c" and "a" with "bc" would otherwise give
// the same key.
std::string RefLockKey(std::string_view gateway, std::string_view sub_ref) {
  return std::string(gateway) + "\n" + std::string(sub_ref);
}

// Applies one subscription event to the locked row; answers the mail kind to
// send after commit ("" for none).
Result<std::string> ApplyToSubscription(const Context& ctx, const store::Queries& q, const Uuid& sub_id,
                                        const Uuid& tenant, std::string_view type,
                                        const std::optional<Time>& period_end) {
  // Read for update, so that the status checked next cannot change before it is written.
  VOSTREL_ASSIGN(store::Subscription sub, q.GetSubscriptionForUpdate(ctx, {.id = sub_id, .tenant_id = tenant}));
  if (sub.status == "canceled") return std::string();  // nothing revives a canceled subscription
  if (type == kSubscriptionActive) {
    // Takes the period end from the event, while the two branches below keep the stored one.
    VOSTREL_TRY(q.SetSubscriptionStatus(
        ctx, {.id = sub.id, .status = "active", .current_period_end = period_end, .tenant_id = tenant}));
    VOSTREL_TRY(UpsertPlanTier(ctx, q, sub.plan, tenant));
    return std::string();
  }
  if (type == kSubscriptionCanceled) {
    VOSTREL_TRY(q.SetSubscriptionStatus(
        ctx, {.id = sub.id, .status = "canceled", .current_period_end = sub.current_period_end, .tenant_id = tenant}));
    // A canceled tenant drops to the free limits in the same transaction as the status change.
    VOSTREL_TRY(UpsertPlanTier(ctx, q, "free", tenant));
    return std::string("canceled");
  }
  // The plan row is left as it is: a failed renewal changes the status and asks for a mail, but
  // takes no quota away.
  if (type == kSubscriptionPastDue) {
    VOSTREL_TRY(q.SetSubscriptionStatus(
        ctx, {.id = sub.id, .status = "past_due", .current_period_end = sub.current_period_end, .tenant_id = tenant}));
    return std::string("past_due");
  }
  return std::string();
}

}  // namespace

Processor::Processor(const store::Store& st, const logging::Logger& log, email::Sender* mail)
    : st_(st), log_(log), mail_(mail) {}

Result<Outcome> Processor::Process(const Context& ctx, std::string_view gateway, const Event& ev) const {
  if (ev.type == kCheckoutPaid) return CheckoutPaid(ctx, gateway, ev);
  if (ev.type == kSubscriptionCreated) return created(ctx, gateway, ev);
  if (ev.type == kSubscriptionActive || ev.type == kSubscriptionPastDue || ev.type == kSubscriptionCanceled)
    return SubscriptionEvent(ctx, gateway, ev);
  return RecordOnly(ctx, gateway, ev);
}

// Remembers an event that changes nothing. A count of 0 means that its id was already recorded for
// this gateway, so a repeat delivery is told apart from a first one.
Result<Outcome> Processor::RecordOnly(const Context& ctx, std::string_view gateway, const Event& ev) const {
  VOSTREL_ASSIGN(int64_t n, st_.queries.RecordWebhookEvent(ctx, {.gateway = std::string(gateway), .event_id = ev.id}));
  return n == 0 ? Outcome::kDuplicate : Outcome::kIgnored;
}

Result<Outcome> Processor::CheckoutPaid(const Context& ctx, std::string_view gateway, const Event& ev) const {
  // Looked up outside a tenant transaction, because the reference is what tells which tenant the
  // event belongs to.
  auto ref = st_.queries.GetInvoiceRef(ctx, {.gateway = std::string(gateway), .gateway_ref = ev.ref});
  if (!ref) {
    // Only a missing row means an unknown reference. Any other error is returned before the event
    // is recorded, so a later delivery can still be processed.
    if (!ref.error().is(store::kNoRows)) return Fail(ref.error().wrap("invoice ref"));
    log_.Warn("webhook: unknown invoice ref", {{"gateway", gateway}, {"ref", ev.ref}});
    return RecordOnly(ctx, gateway, ev);
  }
  // Stays kApplied on each path that does not set it, including an invoice that was already
  // settled and one marked failed for a mismatch.
  Outcome out = Outcome::kApplied;
  auto s = st_.WithTenantTx(ctx, ref->tenant_id, [&](store::Queries& q) -> Status {
    // Recorded in the same transaction as the changes below, so that both stand or fall together;
    // recorded on its own, an event whose changes failed would later pass for a duplicate.
    VOSTREL_ASSIGN(int64_t n, q.RecordWebhookEvent(ctx, {.gateway = std::string(gateway), .event_id = ev.id}));
    if (n == 0) {
      out = Outcome::kDuplicate;
      return Ok();
    }
    // The row lock makes two different events for one invoice take turns; the second then sees a
    // status other than "pending" and leaves it alone.
    auto inv = q.GetInvoiceForUpdate(ctx, {.id = ref->invoice_id, .tenant_id = ref->tenant_id});
    if (!inv) {
      if (!inv.error().is(store::kNoRows)) return Fail(inv.error());
      log_.Warn("webhook: unknown invoice ref", {{"gateway", gateway}, {"ref", ev.ref}});
      out = Outcome::kIgnored;
      return Ok();
    }
    if (inv->status != "pending") return Ok();  // an invoice is settled once
    // Both must match exactly: 900 EUR does not settle an invoice over 900 USD. The invoice is
    // then marked failed and no plan is granted.
    if (ev.amount_cents != inv->amount_cents || ev.currency != inv->currency) {
      log_.Warn("webhook: amount/currency mismatch",
                {{"invoice", inv->id.String()},
                 {"got", std::to_string(ev.amount_cents) + " " + ev.currency},
                 {"want", std::to_string(inv->amount_cents) + " " + inv->currency}});
      return q.MarkInvoiceFailed(ctx, {.id = inv->id, .tenant_id = inv->tenant_id});
    }
    VOSTREL_TRY(q.MarkInvoicePaid(ctx, {.id = inv->id, .tenant_id = inv->tenant_id}));
    return UpsertPlanTier(ctx, q, inv->plan, inv->tenant_id);
  });
  if (!s) return Fail(s.error());
  return out;
}

// Links the gateway's subscription reference to the row that the checkout session was opened for,
// activates it, and then replays events parked under that reference.
Result<Outcome> Processor::created(const Context& ctx, std::string_view gateway, const Event& ev) const {
  std::string gw(gateway);
  auto ref = st_.queries.GetSubscriptionRef(ctx, {.gateway = gw, .gateway_ref = kSessionPrefix + ev.ref});
  if (!ref) {
    if (!ref.error().is(store::kNoRows)) return Fail(ref.error().wrap("session ref"));
    log_.Warn("webhook: unknown session ref", {{"gateway", gateway}, {"ref", ev.ref}});
    return RecordOnly(ctx, gateway, ev);
  }
  Outcome out = Outcome::kApplied;
  std::vector<std::string> mails;
  auto s = st_.WithTenantTx(ctx, ref->tenant_id, [&](store::Queries& q) -> Status {
    // Each run of this body starts with no mails, so a repeated run would not queue the same one
    // twice.
    mails.clear();
    // Must come before the link is written and the parked events are taken. SubscriptionEvent
    // holds the same key while it looks again and parks, so it either finds the link made here or
    // has parked its event in time to be taken below.
    if (!ev.sub_ref.empty()) VOSTREL_TRY(q.LockPaymentRef(ctx, RefLockKey(gateway, ev.sub_ref)));
    VOSTREL_ASSIGN(int64_t n, q.RecordWebhookEvent(ctx, {.gateway = gw, .event_id = ev.id}));
    if (n == 0) {
      out = Outcome::kDuplicate;
      return Ok();
    }
    const Uuid tenant = ref->tenant_id, sub_id = ref->subscription_id;
    if (!ev.sub_ref.empty()) {
      VOSTREL_TRY(q.CreateSubscriptionRef(
          ctx, {.gateway = gw, .gateway_ref = ev.sub_ref, .tenant_id = tenant, .subscription_id = sub_id}));
      VOSTREL_TRY(q.SetSubscriptionRef(ctx, {.id = sub_id, .gateway_ref = ev.sub_ref, .tenant_id = tenant}));
    }
    VOSTREL_ASSIGN(store::Subscription sub, q.GetSubscriptionForUpdate(ctx, {.id = sub_id, .tenant_id = tenant}));
    // A row that is already canceled still gets its reference, but neither its status nor its plan
    // is touched.
    if (sub.status != "canceled") {
      VOSTREL_TRY(q.SetSubscriptionStatus(
          ctx, {.id = sub_id, .status = "active", .current_period_end = ev.period_end, .tenant_id = tenant}));
      VOSTREL_TRY(UpsertPlanTier(ctx, q, sub.plan, tenant));
    }
    // Without a subscription reference nothing can have been parked for it.
    if (ev.sub_ref.empty()) return Ok();
    // Events that came first, in the order they arrived.
    VOSTREL_ASSIGN(auto parked, q.TakeParkedPaymentEvents(ctx, {.gateway = gw, .sub_ref = ev.sub_ref}));
    for (const auto& p : parked) {
      // Replay follows the live rules. Parked past_due and then canceled leave the row canceled on
      // the free plan and queue two mails; an active event after them changes nothing and adds no
      // mail.
      VOSTREL_ASSIGN(std::string kind, ApplyToSubscription(ctx, q, sub_id, tenant, p.type, p.period_end));
      if (!kind.empty()) mails.push_back(kind);
    }
    return Ok();
  });
  if (!s) return Fail(s.error());
  // Sent only once the transaction has succeeded, so nobody is told of a change that was rolled
  // back.
  for (const auto& kind : mails) SendDunning(ctx, kind, ref->tenant_id);
  return out;
}

Result<Outcome> Processor::SubscriptionEvent(const Context& ctx, std::string_view gateway, const Event& ev) const {
  std::string gw(gateway);
  // An empty reference could never be linked, so the event is recorded as ignored instead of
  // parked.
  if (ev.sub_ref.empty()) {
    log_.Warn("webhook: unknown subscription ref", {{"gateway", gateway}, {"ref", ev.sub_ref}});
    return RecordOnly(ctx, gateway, ev);
  }
  // At most two rounds: a reference linked while this event was about to be
  // parked sends it down the applying path.
  for (int round = 0; round < 2; ++round) {
    // The usual case is a reference already linked, which is handled without taking the reference
    // lock.
    auto ref = st_.queries.GetSubscriptionRef(ctx, {.gateway = gw, .gateway_ref = ev.sub_ref});
    if (ref) {
      Outcome out = Outcome::kApplied;
      std::string mail;
      auto s = st_.WithTenantTx(ctx, ref->tenant_id, [&](store::Queries& q) -> Status {
        VOSTREL_ASSIGN(int64_t n, q.RecordWebhookEvent(ctx, {.gateway = gw, .event_id = ev.id}));
        if (n == 0) {
          out = Outcome::kDuplicate;
          return Ok();
        }
        VOSTREL_ASSIGN(mail, ApplyToSubscription(ctx, q, ref->subscription_id, ref->tenant_id, ev.type, ev.period_end));
        return Ok();
      });
      if (!s) return Fail(s.error());
      if (!mail.empty()) SendDunning(ctx, mail, ref->tenant_id);
      return out;
    }
    if (!ref.error().is(store::kNoRows)) return Fail(ref.error().wrap("subscription ref"));

    // No tenant is known yet, so this runs in a plain transaction instead of WithTenantTx.
    VOSTREL_ASSIGN(db::Tx tx, st_.Pool().Begin(ctx));
    store::Queries q = st_.queries.WithTx(tx);
    VOSTREL_TRY(q.LockPaymentRef(ctx, RefLockKey(gateway, ev.sub_ref)));
    // Looks again now that the lock is held: the link may have been made between the first lookup
    // and the lock, and an event parked after that would have missed its replay.
    auto again = q.GetSubscriptionRef(ctx, {.gateway = gw, .gateway_ref = ev.sub_ref});
    if (again) {
      // Ends this transaction before the next round opens the tenant's own; nothing has been
      // written in it.
      VOSTREL_TRY(tx.Rollback());
      continue;
    }
    if (!again.error().is(store::kNoRows)) return Fail(again.error().wrap("subscription ref"));
    VOSTREL_ASSIGN(
        int64_t n,
        q.ParkPaymentEvent(
            ctx,
            {.gateway = gw, .event_id = ev.id, .type = ev.type, .sub_ref = ev.sub_ref, .period_end = ev.period_end}));
    // Parking commits first; the count is looked at afterwards, and 0 means this event was already
    // kept.
    VOSTREL_TRY(tx.Commit(ctx));
    if (n == 0) return Outcome::kDuplicate;
    log_.Warn("webhook: subscription ref not linked yet, event kept", {{"gateway", gateway}, {"ref", ev.sub_ref}});
    return Outcome::kParked;
  }
  // Reached only if the first lookup missed and the second one hit in both rounds. It is an error,
  // not an outcome, since the event was neither applied nor parked.
  return Fail("webhook: subscription ref changed while parking");
}

// Best effort: the change it reports is already committed, so a missing sender, kind or address
// ends it quietly and a failed send is just logged.
void Processor::SendDunning(const Context& ctx, const std::string& kind, const Uuid& tenant) const {
  if (!mail_) return;
  const Dunning* d = DunningFor(kind);
  if (!d) return;
  auto to = st_.queries.GetTenantOwnerEmail(ctx, tenant);
  if (!to || to->empty()) return;
  if (auto s = mail_->Send(*to, d->subject, d->body); !s)
    log_.Warn("dunning email failed", {{"tenant", tenant.String()}, {"kind", kind}, {"err", s.error()}});
}

}  // namespace vostrel::billing
