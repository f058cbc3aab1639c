// Invoices and subscriptions: guarded status moves, row locks, idempotent
// references and gateway events.
#include <gtest/gtest.h>

#include "qb_support.h"

namespace vostrel {
namespace {

using namespace qb;
using store::Invoice;

// A move out of a final status is refused silently: the second mark still passes must(), and the
// row simply stays as it was. So the outcome is judged by reading the row back.
TEST(Invoices, PaidAndFailedAreFinal) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  Uuid a = NewTenant(*t->Pool(), "inv-a");
  struct Case {
    const char* name;
    const char* first;  // "paid" or "failed"
    const char* second;
    const char* status;
  };
  const Case cases[] = {{"paid then failed", "paid", "failed", "paid"},
                        {"failed then paid", "failed", "paid", "failed"},
                        {"paid twice", "paid", "paid", "paid"}};
  // A how other than "paid" is taken as "failed", so a misspelt case would quietly test the failed
  // path.
  auto mark = [&](store::Queries& q, Uuid id, const std::string& how) {
    return how == "paid" ? q.MarkInvoicePaid(bg(), {id, a}) : q.MarkInvoiceFailed(bg(), {id, a});
  };
  for (const Case& c : cases) {
    // Each move in a transaction of its own, so a second stamp would differ.
    Invoice inv;
    // Carried from the first transaction into the second. For an invoice that failed first it is
    // empty, and two empty values compare equal below.
    std::optional<Time> paid_at;
    InTenant(st, a, [&](store::Queries& q) {
      inv = must(q.CreateInvoice(bg(), {a, "pro", 1500, "EUR", "stripe"}));
      EXPECT_EQ(inv.status, "pending");
      EXPECT_EQ(inv.gateway_ref, "");
      must(mark(q, inv.id, c.first));
      paid_at = must(q.GetInvoiceForUpdate(bg(), {inv.id, a})).paid_at;
    });
    InTenant(st, a, [&](store::Queries& q) {
      must(mark(q, inv.id, c.second));
      Invoice got = must(q.GetInvoiceForUpdate(bg(), {inv.id, a}));
      EXPECT_EQ(got.status, c.status) << c.name;
      // A payment time exists exactly when the final status is paid: "failed then paid" ends
      // failed, so both sides are false.
      EXPECT_EQ(got.paid_at.has_value(), std::string(c.status) == "paid") << c.name;
      EXPECT_EQ(got.paid_at, paid_at) << c.name << ": paid_at is stamped once";
    });
  }
  InTenant(st, a, [&](store::Queries& q) {
    // Another tenant's id matches nothing.
    Invoice inv = must(q.CreateInvoice(bg(), {a, "pro", 1, "USD", "stripe"}));
    // Writes with a foreign tenant id report success while changing nothing; a locking read with
    // one does fail, with kNoRows. A caller of the writes therefore cannot tell from the status
    // whether a row matched.
    must(q.SetInvoiceRef(bg(), {inv.id, "cs_1", Uuid::New()}));
    must(q.MarkInvoicePaid(bg(), {inv.id, Uuid::New()}));
    EXPECT_TRUE(failure(q.GetInvoiceForUpdate(bg(), {inv.id, Uuid::New()})).is(db::kNoRows));
    Invoice same = must(q.GetInvoiceForUpdate(bg(), {inv.id, a}));
    EXPECT_EQ(same.status, "pending");
    EXPECT_EQ(same.gateway_ref, "");
    // The same call with the owner's tenant id takes effect, so the tenant id alone made the
    // earlier one miss.
    must(q.SetInvoiceRef(bg(), {inv.id, "cs_1", a}));
    EXPECT_EQ(must(q.ListInvoices(bg(), a)).front().gateway_ref, "cs_1");  // newest first
  });
}

TEST(Invoices, ForUpdateLocksUntilTheTransactionEnds) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "inv-lock");
  // Created before both transactions open, so each of them can see the row.
  Invoice inv = must(Q(st).CreateInvoice(bg(), {a, "pro", 100, "USD", "manual"}));
  PlatformTx first(st, pool), second(st, pool);
  must(first.q.GetInvoiceForUpdate(bg(), {inv.id, a}));
  // Without a timeout this test would hang: the second read waits for the first transaction, which
  // the same thread commits further down. SET LOCAL ends with the transaction, so the pooled
  // connection keeps its own setting.
  sql(second.tx, "SET LOCAL lock_timeout = '200ms'");
  // 55P03 is PostgreSQL's lock_not_available. The error leaves the second transaction aborted,
  // which is why the last read uses a third one.
  EXPECT_EQ(failure(second.q.GetInvoiceForUpdate(bg(), {inv.id, a})).sqlstate(), "55P03");
  must(first.q.MarkInvoicePaid(bg(), {inv.id, a}));
  must(first.tx.Commit(bg()));
  PlatformTx third(st, pool);
  EXPECT_EQ(must(third.q.GetInvoiceForUpdate(bg(), {inv.id, a})).status, "paid");
}

TEST(GatewayRefs, FirstMappingWinsAndEventsApplyOnce) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  // A new reference on each run, so a row already in the database cannot hold the mapping first.
  const std::string ref = "ref-" + Uuid::New().String();
  Uuid tenant = Uuid::New(), first = Uuid::New();
  must(Q(st).CreateInvoiceRef(bg(), {"stripe", ref, tenant, first}));
  // A repeat for the same gateway and reference succeeds but keeps the first invoice id.
  must(Q(st).CreateInvoiceRef(bg(), {"stripe", ref, tenant, Uuid::New()}));
  EXPECT_EQ(must(Q(st).GetInvoiceRef(bg(), {"stripe", ref})).invoice_id, first);
  // The gateway is part of the key: the same reference under another gateway is unknown.
  EXPECT_TRUE(failure(Q(st).GetInvoiceRef(bg(), {"paypal", ref})).is(db::kNoRows));
  // Subscription references are kept apart from invoice references, so the same gateway and
  // reference can be mapped again here.
  must(Q(st).CreateSubscriptionRef(bg(), {"stripe", ref, tenant, first}));
  must(Q(st).CreateSubscriptionRef(bg(), {"stripe", ref, tenant, Uuid::New()}));
  EXPECT_EQ(must(Q(st).GetSubscriptionRef(bg(), {"stripe", ref})).subscription_id, first);

  const std::string ev = "evt_" + Uuid::New().String();
  struct Case {
    const char* gateway;
    int64_t want;
  };
  // The result is the number of events newly recorded: 1 at first sight, 0 for a repeat. The same
  // event id from another gateway is a new event, so the order of the cases matters.
  for (const Case& c : {Case{"stripe", 1}, Case{"stripe", 0}, Case{"patreon", 1}, Case{"patreon", 0}})
    EXPECT_EQ(must(Q(st).RecordWebhookEvent(bg(), {c.gateway, ev})), c.want) << c.gateway;
}

TEST(Subscriptions, UpsertResetsInPlace) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "sub-a");
  store::Subscription s;
  InTenant(st, a, [&](store::Queries& q) {
    s = must(q.UpsertSubscription(bg(), {a, "pro", "stripe"}));
    EXPECT_EQ(s.status, "pending");
    // The reference is written twice: on the subscription, where the later upsert clears it, and
    // as a mapping row, which outlives the upsert.
    must(q.SetSubscriptionRef(bg(), {s.id, "sub_1", a}));
    must(q.CreateSubscriptionRef(bg(), {"stripe", "sub_1", a, s.id}));
    // Compared exactly after a round trip through the database. PostgreSQL timestamps hold
    // microseconds, so a finer time would not come back equal.
    const Time end = Now() + std::chrono::hours(24 * 30);
    must(q.SetSubscriptionStatus(bg(), {s.id, "active", end, a}));
    auto got = must(q.GetSubscriptionByTenant(bg(), a));
    EXPECT_EQ(got.status, "active");
    EXPECT_EQ(got.current_period_end, end);
    must(q.SetSubscriptionCanceling(bg(), {s.id, a}));
    got = must(q.GetSubscriptionForUpdate(bg(), {s.id, a}));
    EXPECT_EQ(got.status, "canceling");
    EXPECT_TRUE(got.cancel_at_period_end);
    // An empty period end clears the stored one; it does not mean "leave as is".
    must(q.SetSubscriptionStatus(bg(), {s.id, "canceled", std::nullopt, a}));
    EXPECT_FALSE(must(q.GetSubscriptionByTenant(bg(), a)).current_period_end.has_value());
  });
  InTenant(st, a, [&](store::Queries& q) {
    // The tenant's existing row is reused: id and creation time stay, plan and gateway are
    // replaced, and status, reference, cancel flag and period end go back to their starting
    // values.
    auto again = must(q.UpsertSubscription(bg(), {a, "max", "paypal"}));
    EXPECT_EQ(again.id, s.id);
    EXPECT_EQ(again.created_at, s.created_at);
    EXPECT_EQ(again.plan, "max");
    EXPECT_EQ(again.gateway, "paypal");
    EXPECT_EQ(again.status, "pending");
    EXPECT_EQ(again.gateway_ref, "");
    EXPECT_FALSE(again.cancel_at_period_end);
    EXPECT_FALSE(again.current_period_end.has_value());
    EXPECT_TRUE(failure(q.GetSubscriptionForUpdate(bg(), {s.id, Uuid::New()})).is(db::kNoRows));
  });
  // The reference of the earlier gateway subscription still resolves to it.
  EXPECT_EQ(must(Q(st).GetSubscriptionRef(bg(), {"stripe", "sub_1"})).subscription_id, s.id);
  // 23514 is a check violation: the database itself limits the status values, whatever the caller
  // passes.
  EXPECT_EQ(failure(Q(st).SetSubscriptionStatus(bg(), {s.id, "paused", std::nullopt, a})).sqlstate(), "23514");
  // One subscription per tenant, also when inserted directly.
  EXPECT_FALSE(t->Pool()->Exec(
      bg(), "INSERT INTO subscriptions (tenant_id, plan, gateway) VALUES ('" + a.String() + "', 'x', 'y')"));
}

}  // namespace
}  // namespace vostrel
