// Webhook delivery against loopback receivers and a real database: the
// signed request, success, backoff to "dead", switched-off and deleted
// subscriptions, the address guard, and passes that run at the same time.
#include "webhooks/webhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "events/events.h"
#include "safehttp/safehttp.h"
#include "support/check.h"
#include "support/testdb.h"
#include "testproc/tinyserver.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace webhooks_webhooks_test {

using namespace vostrel;
using namespace std::chrono_literals;

namespace {
Context bg() { return Context::Background(); }

// A loopback endpoint that keeps each raw request. The handler runs outside the test's own flow,
// so the mutex guards raws, and the two settings are atomic because tests may change them while
// the server is up. The server is declared last, so it is built after the members its handler uses
// and destroyed before them.
struct Receiver {
  std::mutex mu;
  std::vector<std::string> raws;
  std::atomic<int> status{204};
  std::atomic<int> delay_ms{0};
  testproc::TinyServer srv{[this](const std::string&, const std::string& raw) {
    // The delay comes before the lock, so a slow answer does not hold up other requests or
    // Count().
    if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    std::lock_guard lk(mu);
    raws.push_back(raw);
    return testproc::HttpAnswer(status, "ignored");
  }};
  size_t Count() {
    std::lock_guard lk(mu);
    return raws.size();
  }
};

// Finds a header by name in any letter case. The name goes into the pattern unescaped, so it must
// contain no regex metacharacters. A missing header and an empty value both give "".
std::string header(const std::string& raw, const std::string& name) {
  std::regex re("\\r\\n" + name + ": ([^\\r]*)\\r\\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(raw, m, re) ? m[1].str() : "";
}

std::unique_ptr<httpc::Client> loopback_client() {
  return safehttp::NewClientWith(5s,
                                 [](std::string_view ip) { return ip != "127.0.0.1" && safehttp::IsBlockedIP(ip); });
}

// One new tenant with one subscription, plus helpers to queue deliveries and read them back.
struct Fixture {
  store::Store st;
  Uuid tenant;
  Uuid hook;
  static Fixture Make(testsupport::TestDB* db, const std::string& url, bool active = true) {
    Fixture f{db->Store(), {}, {}};
    // The slug takes eight characters of a new id, so tenants from tests that share the database
    // do not clash.
    auto t = f.st.queries.CreateTenant(bg(), {.name = "W", .slug = "wh-" + Uuid::New().String().substr(0, 8)});
    EXPECT_TRUE(t);
    f.tenant = t->id;
    EXPECT_TRUE(f.st.WithTenantTx(bg(), f.tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(
          auto w,
          q.CreateWebhook(bg(), {.tenant_id = f.tenant, .url = url, .secret = "s3cr3t", .events = {}, .active = true}));
      f.hook = w.id;
      if (!active) VOSTREL_TRY(q.SetWebhookActive(bg(), {.id = w.id, .tenant_id = f.tenant, .active = false}));
      return Ok();
    }));
    return f;
  }
  // Events emitted while the subscription is active queue deliveries.
  void Emit(int n = 1) {
    events::Emitter em(st, nullptr);
    for (int i = 0; i < n; ++i)
      EXPECT_TRUE(em.Emit(bg(), tenant, "job.completed",
                          wire::Json::Map({{"job_id", Uuid::New().String()}, {"asset_id", "a"}})));
  }
  // Returns a snapshot, so tests call it again after each pass. More than 100 deliveries would be
  // cut off by the limit.
  std::vector<store::WebhookDelivery> Rows() {
    std::vector<store::WebhookDelivery> out;
    EXPECT_TRUE(st.WithTenantTx(bg(), tenant, [&](store::Queries& q) -> Status {
      VOSTREL_ASSIGN(out, q.ListDeliveriesForTenant(bg(), {.tenant_id = tenant, .limit = 100, .offset = 0}));
      return Ok();
    }));
    return out;
  }
};

// Leaves only this tenant's rows due (other tests share the database).
Status only_mine(testsupport::TestDB* db, const Uuid& tenant) {
  // DeliverDue is not limited to one tenant, so without this its count could include rows from
  // other tests. Call it before the pass. It rewrites other tenants' rows, which would disturb a
  // test running on the same database at the same time.
  return db->Admin("UPDATE webhook_deliveries SET status = 'delivered' WHERE tenant_id <> '" + tenant.String() + "'");
}
}  // namespace

TEST(Sign, HMACSHA256OfTheBodyInHex) {
  // RFC 4231 test case 2.
  EXPECT_EQ(webhooks::Sign("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The argument is the number of attempts made before the one that just failed: 0 gives 30 s after
// the first failure, 4 gives 6 h after the fifth. No value means there is no further retry.
TEST(Backoff, ScheduleThenDead) {
  EXPECT_EQ(webhooks::Backoff(0), 30s);
  EXPECT_EQ(webhooks::Backoff(1), 2min);
  EXPECT_EQ(webhooks::Backoff(2), 10min);
  EXPECT_EQ(webhooks::Backoff(3), 1h);
  EXPECT_EQ(webhooks::Backoff(4), 6h);
  EXPECT_EQ(webhooks::Backoff(5), std::nullopt);
  EXPECT_EQ(webhooks::Backoff(9), std::nullopt);
}

TEST(Deliverer, SignedPostMarksDelivered) {
  VOSTREL_TEST_DB(db);
  Receiver rx;
  auto f = Fixture::Make(db, rx.srv.base() + "/in");
  f.Emit();
  ASSERT_OK(only_mine(db, f.tenant));
  webhooks::Deliverer d(f.st, loopback_client());
  auto n = d.DeliverDue(bg(), 50);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  ASSERT_EQ(rx.Count(), 1u);
  auto rows = f.Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "delivered");
  EXPECT_EQ(rows[0].last_status, 204);
  EXPECT_EQ(rows[0].attempts, 1);
  // Read without the lock, because the pass has returned and its one request is already stored.
  const std::string& raw = rx.raws[0];
  // The body starts after the first blank line, and 4 is the length of that separator.
  std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
  EXPECT_EQ(body, rows[0].payload.data);
  // The signature is recomputed from the bytes received, using the secret set in Make, so a body
  // changed after signing would not match.
  EXPECT_EQ(header(raw, "X-Vostrel-Signature"), "sha256=" + webhooks::Sign("s3cr3t", body));
  EXPECT_EQ(header(raw, "X-Vostrel-Event"), "job.completed");
  EXPECT_EQ(header(raw, "X-Vostrel-Delivery"), rows[0].id.String());
  EXPECT_EQ(header(raw, "X-Vostrel-Event-Id"), rows[0].event_id.String());
  EXPECT_EQ(header(raw, "Content-Type"), "application/json");
  auto ts = std::stoll(header(raw, "X-Vostrel-Timestamp"));
  EXPECT_NEAR(double(ts), double(std::chrono::floor<std::chrono::seconds>(Now().time_since_epoch()).count()), 5);
  // Nothing due any more.
  EXPECT_EQ(*d.DeliverDue(bg(), 50), 0);
}

TEST(Deliverer, FailuresBackOffThenDie) {
  VOSTREL_TEST_DB(db);
  Receiver rx;
  rx.status = 500;
  auto f = Fixture::Make(db, rx.srv.base());
  f.Emit();
  ASSERT_OK(only_mine(db, f.tenant));
  webhooks::Deliverer d(f.st, loopback_client());
  ASSERT_TRUE(d.DeliverDue(bg(), 50));
  auto r = f.Rows().at(0);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_status, 500);
  EXPECT_EQ(r.last_error, "http 500");
  EXPECT_EQ(r.attempts, 1);
  auto wait = std::chrono::duration_cast<std::chrono::seconds>(r.next_retry_at - Now()).count();
  // The first wait is 30 s counted from the failure. Some of it has passed by now, hence the lower
  // bound of 25.
  EXPECT_GE(wait, 25);
  EXPECT_LE(wait, 31);
  // Not due yet: the next pass sends nothing.
  EXPECT_EQ(*d.DeliverDue(bg(), 50), 0);
  // The fifth attempt's failure waits 6 h; the sixth makes it dead.
  ASSERT_OK(
      db->Admin("UPDATE webhook_deliveries SET attempts = 4, next_retry_at = now() - interval '1 s' WHERE id = '" +
                r.id.String() + "'"));
  // The row was set to 4 attempts and made due. This failure raises it to 5 and picks the 6 h
  // step, 21600 s, checked to within 10 s.
  ASSERT_TRUE(d.DeliverDue(bg(), 50));
  r = f.Rows().at(0);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.attempts, 5);
  EXPECT_NEAR(double(std::chrono::duration_cast<std::chrono::seconds>(r.next_retry_at - Now()).count()), 6 * 3600, 10);
  // Moves just the due time and leaves attempts at 5, so the next failure finds no step left in
  // the schedule.
  ASSERT_OK(db->Admin("UPDATE webhook_deliveries SET next_retry_at = now() - interval '1 s' WHERE id = '" +
                      r.id.String() + "'"));
  rx.status = 503;
  ASSERT_TRUE(d.DeliverDue(bg(), 50));
  r = f.Rows().at(0);
  EXPECT_EQ(r.status, "dead");
  EXPECT_EQ(r.attempts, 6);
  EXPECT_EQ(r.last_error, "http 503");
  // Three passes found the row due, and the pass made during the first wait added no request.
  EXPECT_EQ(rx.Count(), 3u);
}

TEST(Deliverer, SwitchedOffDeletedAndPrivateTargetsReceiveNothing) {
  VOSTREL_TEST_DB(db);
  Receiver rx;
  // Queued while active, then switched off.
  auto off = Fixture::Make(db, rx.srv.base());
  // The event must be emitted before the switch-off, since an inactive subscription would queue
  // nothing to test.
  off.Emit();
  ASSERT_OK(off.st.WithTenantTx(bg(), off.tenant, [&](store::Queries& q) {
    return q.SetWebhookActive(bg(), {.id = off.hook, .tenant_id = off.tenant, .active = false});
  }));
  ASSERT_OK(only_mine(db, off.tenant));
  webhooks::Deliverer d(off.st, loopback_client());
  ASSERT_TRUE(d.DeliverDue(bg(), 50));
  auto r = off.Rows().at(0);
  // An inactive subscription ends the delivery at once, with no retries and no request.
  EXPECT_EQ(r.status, "dead");
  EXPECT_EQ(r.last_error, "webhook inactive");
  EXPECT_EQ(rx.Count(), 0u);

  // Deleted after queueing.
  auto gone = Fixture::Make(db, rx.srv.base());
  gone.Emit();
  ASSERT_OK(gone.st.WithTenantTx(bg(), gone.tenant, [&](store::Queries& q) -> Status {
    auto n = q.DeleteWebhook(bg(), {.id = gone.hook, .tenant_id = gone.tenant});
    if (!n) return std::unexpected(n.error());
    return {};
  }));
  auto rows = gone.Rows();
  if (!rows.empty()) {  // deliveries may go with their subscription
    ASSERT_OK(only_mine(db, gone.tenant));
    ASSERT_TRUE(d.DeliverDue(bg(), 50));
    r = gone.Rows().at(0);
    // Unlike an inactive subscription, a missing one counts as an ordinary failure. Status 0 means
    // that no HTTP answer was received.
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.last_error, "webhook missing");
    EXPECT_EQ(r.last_status, 0);
  }

  // The guarded client of the program never reaches a loopback receiver.
  auto priv = Fixture::Make(db, rx.srv.base());
  priv.Emit();
  ASSERT_OK(only_mine(db, priv.tenant));
  // Built without a client argument, so the deliverer uses its default one, which refuses
  // 127.0.0.1.
  webhooks::Deliverer guarded(priv.st);
  ASSERT_TRUE(guarded.DeliverDue(bg(), 50));
  r = priv.Rows().at(0);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.last_status, 0);
  EXPECT_NE(r.last_error.find("safehttp: destination address is not permitted"), std::string::npos) << r.last_error;
  EXPECT_EQ(rx.Count(), 0u);
}

// Two deliverers share six due rows. The 50 ms answers stretch both passes so that they overlap,
// and a row taken by both would push the request count above 6.
TEST(Deliverer, PassesAtTheSameTimeSendEachDeliveryOnce) {
  VOSTREL_TEST_DB(db);
  Receiver rx;
  rx.delay_ms = 50;
  auto f = Fixture::Make(db, rx.srv.base());
  f.Emit(6);
  ASSERT_OK(only_mine(db, f.tenant));
  webhooks::Deliverer a(f.st, loopback_client()), b(f.st, loopback_client());
  std::atomic<int> listed{0};
  std::thread ta([&] { listed += *a.DeliverDue(bg(), 50); });
  std::thread tb([&] { listed += *b.DeliverDue(bg(), 50); });
  ta.join();
  tb.join();
  // The split between the passes is left open: 6 and 0 or 4 and 2 are equally good, as long as the
  // sum is 6.
  EXPECT_EQ(listed.load(), 6);
  EXPECT_EQ(rx.Count(), 6u);
  for (auto& r : f.Rows()) EXPECT_EQ(r.status, "delivered");
}

}  // namespace webhooks_webhooks_test
