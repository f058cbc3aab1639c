// The payment event processor on a real database, as the runtime role.
#include "billing/processor.h"

#include <gtest/gtest.h>

#include <mutex>

#include "email/email.h"
#include "logging/logging.h"
#include "store/store.h"
#include "store_a/qa_support.h"

namespace vostrel::billing {
namespace {

using qa::bg;
using qa::must;

struct Mail {
  std::string to, subject;
};

// Records recipient and subject instead of sending, and reports success each time.
class FakeMail : public email::Sender {
 public:
  Status Send(std::string_view to, std::string_view subject, std::string_view) override {
    std::lock_guard lk(mu);
    sent.push_back({std::string(to), std::string(subject)});
    return Ok();
  }
  // Takes the list and leaves it empty, so each check sees only the mail sent since the previous
  // call.
  std::vector<Mail> taken() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<Mail> sent;
};

// Holds one tenant with the store, log, mail and processor around it. Members initialise in
// declaration order, so proc must stay below st, log and mail, from which it is built.
struct Fx {
  testsupport::TestDB* t;
  store::Store st;
  Uuid tenant;
  Uuid owner;
  FakeMail mail{};
  std::shared_ptr<logging::StringOutput> out = std::make_shared<logging::StringOutput>();
  logging::Logger log{logging::Level::kDebug, logging::Format::kText, out};
  Processor proc{st, log, &mail};

  void catalog(const std::string& name, int64_t price) {
    must(st.queries.UpsertPlanCatalog(bg(), {.name = name,
                                             .label = name,
                                             .transcode_seconds = 7200,
                                             .egress_bytes = 1,
                                             .storage_bytes = 2,
                                             .price_cents = price,
                                             .sort_order = 1,
                                             .archived = false,
                                             .public_ = true,
                                             .kind = "store"}));
  }
  store::TenantPlan plan() { return must(st.queries.GetTenantPlan(bg(), tenant)); }
  // Counts the stored rows for one event id: 1 once the event is recorded, 0 if its handling was
  // undone.
  int64_t recorded(const std::string& id) {
    return qa::scalar<int64_t>(
        st.Pool(), "SELECT count(*)::bigint FROM webhook_events WHERE gateway = 'stripe' AND event_id = $1", id);
  }
  // Leaves a pending invoice as a checkout would. An event carries only the gateway's reference,
  // so the row from CreateInvoiceRef is what ties that reference to the tenant and invoice. The
  // returned copy is taken before SetInvoiceRef runs and so does not show the reference.
  store::Invoice invoice(const std::string& ref, int64_t amount, const std::string& currency) {
    store::Invoice inv;
    qa::InTenant(st, tenant, [&](store::Queries& q) {
      inv = must(q.CreateInvoice(
          bg(),
          {.tenant_id = tenant, .plan = "pro", .amount_cents = amount, .currency = currency, .gateway = "stripe"}));
      must(q.SetInvoiceRef(bg(), {.id = inv.id, .gateway_ref = ref, .tenant_id = tenant}));
      must(q.CreateInvoiceRef(bg(),
                              {.gateway = "stripe", .gateway_ref = ref, .tenant_id = tenant, .invoice_id = inv.id}));
    });
    return inv;
  }
  // Reads the stored row again, because the copy from invoice() does not follow what the processor
  // writes.
  store::Invoice reread(const Uuid& id) {
    store::Invoice inv;
    qa::InTenant(st, tenant,
                 [&](store::Queries& q) { inv = must(q.GetInvoiceForUpdate(bg(), {.id = id, .tenant_id = tenant})); });
    return inv;
  }
  store::Subscription subscription() {
    store::Subscription s;
    qa::InTenant(st, tenant, [&](store::Queries& q) { s = must(q.GetSubscriptionByTenant(bg(), tenant)); });
    return s;
  }
  // Treats an error from Process as a test failure labelled with the event id; a test that expects
  // an error has to call proc.Process itself.
  Outcome process(const Event& ev) { return must(proc.Process(bg(), "stripe", ev), ev.id); }
};

// Leaves both t and fx in the test's own scope. The owner starts as a zero id and is filled in
// afterwards, because AddMember needs the tenant that fx has just created.
#define FX()                                                                      \
  VOSTREL_TEST_DB(t);                                                             \
  Fx fx{t, t->Store(), qa::NewTenant(t->Store().queries, "billing"), Uuid{}, {}}; \
  fx.owner = must(t->AddMember(fx.tenant, "owner"));                              \
  fx.catalog("pro", 1900)

// Events are told apart by id, so a fresh one per event keeps tests and repeated runs from being
// taken for duplicates.
std::string eid() { return "evt_" + Uuid::New().String(); }

TEST(Processor, OneTimePaymentSettlesOnce) {
  FX();
  auto inv = fx.invoice("cs_paid_" + fx.tenant.String(), 1900, "EUR");
  Event paid{
      .id = eid(), .type = std::string(kCheckoutPaid), .ref = inv.gateway_ref, .amount_cents = 1900, .currency = "EUR"};
  // The copy in inv predates the reference, so it is set by hand here; otherwise the event would
  // not find the invoice.
  paid.ref = "cs_paid_" + fx.tenant.String();
  EXPECT_EQ(fx.process(paid), Outcome::kApplied);
  EXPECT_EQ(fx.reread(inv.id).status, "paid");
  EXPECT_TRUE(fx.reread(inv.id).paid_at.has_value());
  auto p = fx.plan();
  EXPECT_EQ(p.plan, "pro");
  EXPECT_EQ(p.transcode_seconds, 7200);

  // The same event again, and a second event for the settled invoice, change nothing.
  EXPECT_EQ(fx.process(paid), Outcome::kDuplicate);
  Event again = paid;
  // A new id gets past the duplicate check, so this time it is the invoice's paid state that must
  // stop a second settlement. The unchanged updated_at shows that the plan was not written again.
  again.id = eid();
  EXPECT_EQ(fx.process(again), Outcome::kApplied);
  EXPECT_EQ(fx.plan().updated_at, p.updated_at);

  // Same amount, another currency: failed, plan untouched.
  auto other = fx.invoice("cs_cur_" + fx.tenant.String(), 1900, "EUR");
  Event wrong{.id = eid(),
              .type = std::string(kCheckoutPaid),
              .ref = "cs_cur_" + fx.tenant.String(),
              .amount_cents = 1900,
              .currency = "GBP"};
  // A mismatch still counts as applied: the event is dealt with by failing the invoice and
  // logging, not by returning an error.
  EXPECT_EQ(fx.process(wrong), Outcome::kApplied);
  EXPECT_EQ(fx.reread(other.id).status, "failed");
  EXPECT_NE(fx.out->Text().find("webhook: amount/currency mismatch"), std::string::npos);

  // Unknown reference and unknown type: recorded, nothing else.
  Event stray{.id = eid(), .type = std::string(kCheckoutPaid), .ref = "cs_nobody"};
  EXPECT_EQ(fx.process(stray), Outcome::kIgnored);
  EXPECT_EQ(fx.recorded(stray.id), 1);
  Event odd{.id = eid(), .type = "customer.updated"};
  // Ignored events are recorded too, which is why the same one comes back as a duplicate on the
  // next line.
  EXPECT_EQ(fx.process(odd), Outcome::kIgnored);
  EXPECT_EQ(fx.process(odd), Outcome::kDuplicate);
}

TEST(Processor, FailedApplyIsNotRecordedSoRedeliveryWorks) {
  FX();
  std::string ref = "cs_fail_" + fx.tenant.String();
  auto inv = fx.invoice(ref, 500, "USD");
  Event paid{.id = eid(), .type = std::string(kCheckoutPaid), .ref = ref, .amount_cents = 500, .currency = "USD"};
  // Without this right the runtime role cannot mark the invoice paid, which forces an error while
  // the event is being applied.
  must(t->Admin("REVOKE UPDATE ON invoices FROM vostrel_app"));
  auto r = fx.proc.Process(bg(), "stripe", paid);
  // Restored before any assertion, since a failing ASSERT would leave the test at once and the
  // database without the right.
  must(t->Admin("GRANT UPDATE ON invoices TO vostrel_app"));
  ASSERT_FALSE(r);
  // The event record and its effects must stand or fall together. Were the record kept, the
  // redelivery below would count as a duplicate and the payment would never be applied.
  EXPECT_EQ(fx.recorded(paid.id), 0);
  EXPECT_EQ(fx.reread(inv.id).status, "pending");
  // The gateway delivers it again.
  EXPECT_EQ(fx.process(paid), Outcome::kApplied);
  EXPECT_EQ(fx.reread(inv.id).status, "paid");
  EXPECT_EQ(fx.recorded(paid.id), 1);
}

TEST(Processor, SubscriptionLifecycleWithEarlyEvents) {
  FX();
  std::string session = "cs_sub_" + fx.tenant.String(), sub_ref = "sub_" + fx.tenant.String();
  // Sets up the state after a checkout has begun: a pending subscription known only by its
  // session, as the gateway's own subscription reference has not arrived yet.
  qa::InTenant(fx.st, fx.tenant, [&](store::Queries& q) {
    auto s = must(q.UpsertSubscription(bg(), {.tenant_id = fx.tenant, .plan = "pro", .gateway = "stripe"}));
    // The stored reference has a "session:" prefix while the later event carries the bare session
    // id, so the processor has to bridge the two.
    must(q.SetSubscriptionRef(bg(), {.id = s.id, .gateway_ref = "session:" + session, .tenant_id = fx.tenant}));
    must(q.CreateSubscriptionRef(
        bg(),
        {.gateway = "stripe", .gateway_ref = "session:" + session, .tenant_id = fx.tenant, .subscription_id = s.id}));
  });
  Time period_end = Time(std::chrono::seconds(1'900'000'000));
  // The period's payment arrives before the subscription is linked: kept, not lost.
  Event early{.id = eid(), .type = std::string(kSubscriptionActive), .sub_ref = sub_ref, .period_end = period_end};
  // Nothing is stored under sub_ref yet, so the event cannot be applied. It is parked and also
  // counts as seen, as the duplicate on the next line shows.
  EXPECT_EQ(fx.process(early), Outcome::kParked);
  EXPECT_EQ(fx.process(early), Outcome::kDuplicate);
  EXPECT_EQ(fx.subscription().status, "pending");

  // The only event here with both references: ref finds the pending subscription, and sub_ref
  // replaces the session as its stored reference. It brings no period end of its own.
  Event created{.id = eid(), .type = std::string(kSubscriptionCreated), .ref = session, .sub_ref = sub_ref};
  EXPECT_EQ(fx.process(created), Outcome::kApplied);
  auto s = fx.subscription();
  EXPECT_EQ(s.status, "active");
  EXPECT_EQ(s.gateway_ref, sub_ref);
  ASSERT_TRUE(s.current_period_end.has_value());  // from the kept event
  EXPECT_EQ(*s.current_period_end, period_end);
  EXPECT_EQ(fx.plan().plan, "pro");
  // Once applied, the kept event must no longer be marked as parked under this reference.
  EXPECT_EQ(qa::scalar<int64_t>(fx.st.Pool(), "SELECT count(*)::bigint FROM webhook_events WHERE parked_sub_ref = $1",
                                sub_ref),
            0);

  // A failed renewal: past due, owner mailed, plan kept until the end.
  Event failed{.id = eid(), .type = std::string(kSubscriptionPastDue), .sub_ref = sub_ref};
  EXPECT_EQ(fx.process(failed), Outcome::kApplied);
  EXPECT_EQ(fx.subscription().status, "past_due");
  EXPECT_EQ(*fx.subscription().current_period_end, period_end);
  EXPECT_EQ(fx.plan().plan, "pro");
  auto m = fx.mail.taken();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].to, fx.owner.String() + "@member.test");
  EXPECT_EQ(m[0].subject, "Your Vostrel payment failed");
  EXPECT_EQ(fx.process(failed), Outcome::kDuplicate);
  // A redelivered event must not mail the owner a second time.
  EXPECT_TRUE(fx.mail.taken().empty());

  // The end of the subscription: free plan, mailed; nothing revives it.
  Event ended{.id = eid(), .type = std::string(kSubscriptionCanceled), .sub_ref = sub_ref};
  EXPECT_EQ(fx.process(ended), Outcome::kApplied);
  EXPECT_EQ(fx.subscription().status, "canceled");
  EXPECT_EQ(fx.plan().plan, "free");
  m = fx.mail.taken();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].subject, "Your Vostrel subscription was canceled");
  // A new id, so the duplicate check does not stop it; the canceled state must. The outcome is
  // still applied, although status and plan stay as they are.
  Event late{.id = eid(), .type = std::string(kSubscriptionActive), .sub_ref = sub_ref};
  EXPECT_EQ(fx.process(late), Outcome::kApplied);
  EXPECT_EQ(fx.subscription().status, "canceled");
  EXPECT_EQ(fx.plan().plan, "free");
  // A second cancellation under a new id must not send another mail either.
  Event again{.id = eid(), .type = std::string(kSubscriptionCanceled), .sub_ref = sub_ref};
  fx.process(again);
  EXPECT_TRUE(fx.mail.taken().empty());
}

}  // namespace
}  // namespace vostrel::billing

#undef FX
