// The emitter against real PostgreSQL and Redis: fan-out to subscriptions,
// all-or-nothing writes, and the wake-up signal.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>

#include "events/events.h"
#include "redis/redis.h"
#include "store/codec.h"
#include "support/check.h"
#include "support/testdb.h"

namespace vostrel::events_emitter_test {
namespace {

using store::Queries;

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

using testsupport::must;

// The payload emitted for a job. The fan-out test looks for its random job_id in the stored JSON,
// which ties the event row to that one call.
struct JobPayload {
  std::string job_id;
  std::string asset_id;
  VOSTREL_FIELDS(job_id, asset_id)
};

// Reads and writes go through a tenant transaction for the given tenant. The pointer t is
// borrowed, so the test database must outlive this struct.
struct Fx {
  testsupport::TestDB* t;
  store::Store st;

  // The slug ends in a fresh UUID, so repeated calls and runs against the same database get
  // distinct slugs although the name is fixed.
  Uuid tenant() { return must(st.queries.CreateTenant(bg(), {.name = "ev", .slug = "ev-" + Uuid::New().String()})).id; }
  // Registers a webhook. An empty events list on an active one subscribes to every type, as the
  // fan-out cases below expect.
  Uuid hook(Uuid ten, std::vector<std::string> events, bool active) {
    Uuid id;
    must(st.WithTenantTx(bg(), ten, [&](Queries& q) -> Status {
      VOSTREL_ASSIGN(
          auto w,
          q.CreateWebhook(
              bg(),
              {.tenant_id = ten, .url = "https://h.example/", .secret = "s", .events = events, .active = active}));
      // The row w ends with the lambda, so its id is carried out through the captured variable.
      id = w.id;
      return Ok();
    }));
    return id;
  }
  // Lists at most 100 events, which is ample for these tests. The fan-out test reads front() as
  // the event just emitted, so it depends on the newest row coming first.
  std::vector<store::Event> events(Uuid ten) {
    std::vector<store::Event> out;
    must(st.WithTenantTx(bg(), ten, [&](Queries& q) -> Status {
      VOSTREL_ASSIGN(out, q.ListEvents(bg(), {.tenant_id = ten, .limit = 100, .offset = 0}));
      return Ok();
    }));
    return out;
  }
  // Returns the deliveries of all the tenant's events together, again up to 100. A caller with
  // more than one event must filter by event_id.
  std::vector<store::WebhookDelivery> deliveries(Uuid ten) {
    std::vector<store::WebhookDelivery> out;
    must(st.WithTenantTx(bg(), ten, [&](Queries& q) -> Status {
      VOSTREL_ASSIGN(out, q.ListDeliveriesForTenant(bg(), {.tenant_id = ten, .limit = 100, .offset = 0}));
      return Ok();
    }));
    return out;
  }
};

// A macro, so that t and fx are declared in the test's own scope, t first because fx is built from
// it. It expands to two declarations and leaves the last semicolon to the caller.
#define FX()          \
  VOSTREL_TEST_DB(t); \
  Fx fx { t, t->Store() }

// Runs three types past four webhooks. The subscription "JOB.FAILED" must not match job.failed, so
// case counts, and "job.fail" must not match "job.failed", so prefixes do not count either.
TEST(Emitter, FansOutToTheSubscriptionsThatWantTheType) {
  FX();
  Uuid ten = fx.tenant();
  Uuid only_failed = fx.hook(ten, {"job.failed"}, true);
  fx.hook(ten, {}, false);  // inactive: never
  Uuid every = fx.hook(ten, {}, true);
  Uuid completed_and_upper = fx.hook(ten, {"job.completed", "JOB.FAILED"}, true);
  auto em = events::New(fx.st, nullptr);  // no Redis: still records

  struct Case {
    std::string type;
    std::set<Uuid> hooks;
  } cases[] = {
      {"job.failed", {only_failed, every}},
      {"job.completed", {every, completed_and_upper}},
      {"job.fail", {every}},  // whole texts only
  };
  for (const auto& c : cases) {
    JobPayload p{Uuid::New().String(), Uuid::New().String()};
    ASSERT_TRUE(em.Emit(bg(), ten, c.type, p)) << c.type;
    // The cases share one tenant, so events pile up from one round to the next and the newest has
    // to be picked out.
    auto evs = fx.events(ten);
    ASSERT_FALSE(evs.empty());
    const auto& ev = evs.front();
    EXPECT_EQ(ev.type, c.type);
    std::set<Uuid> got;
    for (auto& d : fx.deliveries(ten)) {
      // Deliveries of earlier rounds are still listed. In the third round there are 2 + 2 + 1 = 5
      // rows, and just one of them belongs to this event.
      if (d.event_id != ev.id) continue;
      got.insert(d.webhook_id);
      EXPECT_EQ(d.event_type, c.type);
      EXPECT_EQ(d.payload, ev.payload);
      EXPECT_EQ(d.status, "pending");
      EXPECT_EQ(d.attempts, 0);
    }
    EXPECT_EQ(got, c.hooks) << c.type;
    EXPECT_NE(ev.payload.data.find(p.job_id), std::string::npos);
  }
}

// An event without a payload stores the JSON text null, both in the event and in its delivery. The
// truncated object is then refused before anything is written, so both counts stay at 1.
TEST(Emitter, NoPayloadIsNullAndBadJsonWritesNothing) {
  FX();
  Uuid ten = fx.tenant();
  fx.hook(ten, {}, true);
  auto em = events::New(fx.st, nullptr);
  ASSERT_TRUE(em.Emit(bg(), ten, "live.ended"));
  auto evs = fx.events(ten);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].payload.data, "null");
  ASSERT_EQ(fx.deliveries(ten).size(), 1u);
  EXPECT_EQ(fx.deliveries(ten)[0].payload.data, "null");

  auto bad = em.EmitJSON(bg(), ten, "live.started", "{\"stream_id\":");
  ASSERT_FALSE(bad);
  // rfind with position 0 can match at the very start alone, which makes this a starts-with check.
  EXPECT_EQ(bad.error().message().rfind("events: marshal: ", 0), 0u) << bad.error().message();
  EXPECT_EQ(fx.events(ten).size(), 1u);
  EXPECT_EQ(fx.deliveries(ten).size(), 1u);
}

// Two webhooks make one emit insert two deliveries. The trigger lets the first through and raises
// on the second, so the event and one delivery are already written when the failure comes. Empty
// lists afterwards show that all of it was rolled back together.
TEST(Emitter, AFailingDeliveryInsertLeavesNothing) {
  FX();
  Uuid ten = fx.tenant();
  fx.hook(ten, {}, true);
  fx.hook(ten, {}, true);
  // The second delivery of an event of this type fails.
  ASSERT_TRUE(fx.t->Admin(R"(
    CREATE OR REPLACE FUNCTION test_fail_second_delivery() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.event_type = 'test.fail' AND EXISTS (SELECT 1 FROM webhook_deliveries WHERE event_id = NEW.event_id) THEN
        RAISE EXCEPTION 'second delivery refused';
      END IF;
      RETURN NEW;
    END $$;
    DROP TRIGGER IF EXISTS test_fail_second ON webhook_deliveries;
    CREATE TRIGGER test_fail_second BEFORE INSERT ON webhook_deliveries
      FOR EACH ROW EXECUTE FUNCTION test_fail_second_delivery();)"));
  auto em = events::New(fx.st, nullptr);
  auto s = em.Emit(bg(), ten, "test.fail", JobPayload{"j", "a"});
  // Dropped before the first assertion on the result, because a failing ASSERT returns from the
  // test and would leave the trigger in the database.
  ASSERT_TRUE(fx.t->Admin("DROP TRIGGER test_fail_second ON webhook_deliveries"));
  ASSERT_FALSE(s);
  // The database's own text must survive into the error, which also proves that the trigger caused
  // the failure and not something earlier.
  EXPECT_NE(s.error().message().find("second delivery refused"), std::string::npos) << s.error().message();
  EXPECT_TRUE(fx.events(ten).empty());
  EXPECT_TRUE(fx.deliveries(ten).empty());
  // The emitter goes on working afterwards.
  ASSERT_TRUE(em.Emit(bg(), ten, "job.completed", JobPayload{"j", "a"}));
  // One delivery for each of the two webhooks, with nothing left over from the refused emit.
  EXPECT_EQ(fx.deliveries(ten).size(), 2u);
}

// The subscription is opened before the emit, since Redis pub/sub does not keep messages for those
// who subscribe later.
TEST(Emitter, SignalsTheDeliveryLoopAfterCommit) {
  FX();
  auto rdb = must(redis::Connect(bg(), fx.t->RedisURL()), "redis");
  auto sub = must(rdb->Subscribe(bg(), {std::string(events::kDeliverChannel)}), "subscribe");
  Uuid ten = fx.tenant();  // no webhooks at all: the signal is still sent
  auto em = events::New(fx.st, rdb);
  ASSERT_TRUE(em.Emit(bg(), ten, "asset.ingested", JobPayload{"", "a"}));
  // The deadline turns a missing signal into a failed test after five seconds instead of a hang.
  auto [ctx, cancel] = bg().WithTimeout(std::chrono::seconds(5));
  auto msg = sub->Receive(ctx);
  // Cancelled before the assertion, which may return early.
  cancel();
  ASSERT_TRUE(msg) << msg.error().message();
  EXPECT_EQ(msg->channel, events::kDeliverChannel);
  EXPECT_EQ(msg->payload, "1");
  EXPECT_EQ(fx.events(ten).size(), 1u);
  EXPECT_TRUE(fx.deliveries(ten).empty());

  // A failed emit writes nothing. (Whether it publishes cannot be seen here:
  // channels are server-wide and other test binaries emit on the same one.)
  auto bad = em.EmitJSON(bg(), ten, "x", "not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(fx.events(ten).size(), 1u);
}

}  // namespace
}  // namespace vostrel::events_emitter_test
#undef FX
