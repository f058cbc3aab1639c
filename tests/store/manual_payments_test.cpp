// Manual payment requests decided once; Patreon links with sealed tokens.
#include <gtest/gtest.h>

#include "qb_support.h"

namespace vostrel {
namespace {

using namespace qb;
using store::PatreonLink;
using store::PaymentRequest;

// Takes payment requests and Patreon links through their life in the store and checks each step by
// reading back. The first test creates three requests under one tenant, decides one through Q(st),
// then compares the tenant's lists with the list across tenants; it empties the table first
// because that last list is counted exactly. The link tests build rows with link_params, upsert
// them, and read them through the store's look-ups, with raw SQL where the stored form matters.
// Decisions and most link calls run with no tenant set.
TEST(PaymentRequests, DecidedOnceAndListedPendingFirst) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  sql(pool, "DELETE FROM payment_requests");
  Uuid a = NewTenant(pool, "pay-a");
  std::vector<PaymentRequest> reqs;
  InTenant(st, a, [&](store::Queries& q) {
    // Request i is aged 30 - i minutes, so reqs[0] is the oldest at 30 and reqs[2] the newest at
    // 28. The structs in reqs were returned before this update, so their created_at is not the
    // stored one.
    for (int i = 0; i < 3; ++i) {
      reqs.push_back(must(q.CreatePaymentRequest(bg(), {a, "pro", "bkash", "0170000000" + std::to_string(i),
                                                        "TX" + std::to_string(i), 500, i == 2 ? "" : "BDT"})));
      sql(q.db(), "UPDATE payment_requests SET created_at = now() - make_interval(mins => $2) WHERE id = $1",
          reqs.back().id, 30 - i);
    }
  });
  EXPECT_EQ(reqs[0].status, "pending");
  EXPECT_EQ(reqs[2].currency, "");  // written as given, even empty
  // Two different deciders, so a second decision that got through would show in decided_by.
  const Uuid op1 = Uuid::New(), op2 = Uuid::New();
  // The oldest is approved; a second decision finds nothing and changes nothing.
  PaymentRequest d = must(Q(st).DecidePaymentRequest(bg(), {reqs[0].id, a, "approved", op1}));
  EXPECT_EQ(d.status, "approved");
  EXPECT_EQ(d.decided_by, op1);
  ASSERT_TRUE(d.decided_at.has_value());
  EXPECT_TRUE(failure(Q(st).DecidePaymentRequest(bg(), {reqs[0].id, a, "rejected", op2})).is(db::kNoRows));
  // The other way to match nothing: this request is still pending, but the tenant id is not its
  // own.
  EXPECT_TRUE(failure(Q(st).DecidePaymentRequest(bg(), {reqs[1].id, Uuid::New(), "rejected", op2})).is(db::kNoRows));
  PaymentRequest again = must(Q(st).GetPaymentRequestByID(bg(), reqs[0].id));
  EXPECT_EQ(again.status, "approved");
  EXPECT_EQ(again.decided_by, op1);
  EXPECT_EQ(again.decided_at, d.decided_at);

  // Keeps the order of the rows, so one comparison checks both which requests come back and how
  // they are sorted.
  auto ids = [](const auto& v) {
    std::vector<Uuid> out;
    for (auto& r : v) out.push_back(r.id);
    return out;
  };
  InTenant(st, a, [&](store::Queries& q) {
    EXPECT_EQ(ids(must(q.ListPaymentRequests(bg(), {a, 2, 0}))), (std::vector<Uuid>{reqs[2].id, reqs[1].id}));
    EXPECT_EQ(ids(must(q.ListPaymentRequests(bg(), {a, 2, 2}))), (std::vector<Uuid>{reqs[0].id}));
    // The pending list runs the other way from the list above: oldest first, so reqs[1] at 29
    // minutes comes before reqs[2] at 28. The approved reqs[0] is gone from it.
    EXPECT_EQ(ids(must(q.ListPendingPaymentRequests(bg(), a))), (std::vector<Uuid>{reqs[1].id, reqs[2].id}));
    EXPECT_EQ(must(q.GetPaymentRequest(bg(), {reqs[1].id, a})).sender_number, "01700000001");
  });
  // Pending first (newest first), then the decided ones; tenant name and slug beside the request.
  auto all = must(Q(st).ListAllPaymentRequests(bg(), 10, 0));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].payment_request.id, reqs[2].id);
  EXPECT_EQ(all[1].payment_request.id, reqs[1].id);
  EXPECT_EQ(all[2].payment_request.id, reqs[0].id);
  EXPECT_EQ(all[2].tenant_name, "pay-a");
  EXPECT_TRUE(all[2].tenant_slug.starts_with("pay-a-"));
  // Written as JSON, the request's keys stand beside the tenant's, flat.
  constexpr auto keys = store::PaymentRequestWithTenant::FieldNames();
  // Positions 0 to 11 belong to the request and 12 and 13 to the tenant, so a field added to the
  // request shifts the last two indexes.
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(keys[0], "id");
  EXPECT_EQ(keys[12], "tenant_name");
  EXPECT_EQ(keys[13], "tenant_slug");
  // A negative limit must surface as a database error; any SQLSTATE will do, as long as there is
  // one.
  EXPECT_FALSE(TenantError(st, a,
                           [&](store::Queries& q) {
                             return q.ListPaymentRequests(bg(), {a, -1, 0});
                           })
                   .sqlstate()
                   .empty());
}

// Derives a full link from two texts: user "u" and token "t" give member "mem-u" and refresh token
// "refresh-t". The refresh token thus contains the access token, which the search for clear text
// in the table relies on. The last value lies one hour ahead.
store::UpsertPatreonLinkParams link_params(Uuid tenant, const std::string& user, const std::string& token) {
  return {tenant,
          user,
          "mem-" + user,
          "tier-1",
          "Gold",
          "active_patron",
          token,
          "refresh-" + token,
          Now() + std::chrono::hours(1)};
}

TEST(PatreonLinks, TokensAreSealedAtRestAndOpenedOnRead) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "pat-a");
  const std::string user = "pu-" + Uuid::New().String();
  PatreonLink l = must(Q(st).UpsertPatreonLink(bg(), link_params(a, user, "access-1")));
  EXPECT_EQ(l.access_token, "access-1");
  EXPECT_EQ(l.refresh_token, "refresh-access-1");
  ASSERT_TRUE(l.created_at.has_value());
  ASSERT_TRUE(l.last_synced_at.has_value());

  // What the table holds is neither token in clear.
  db::Rows raw = sql(pool, "SELECT access_token, refresh_token FROM patreon_links WHERE tenant_id = $1", a);
  // Raw SQL skips the opening done by the store's reads, so these are the bytes as stored.
  ASSERT_TRUE(raw.Next());
  for (int c = 0; c < 2; ++c) {
    std::string v(raw.Text(c));
    EXPECT_TRUE(v.starts_with("v1:")) << v;
    // One search text serves both columns, since the refresh token is "refresh-access-1".
    EXPECT_EQ(v.find("access-1"), std::string::npos);
  }
  // Looking up by tenant, by user and by member must each return opened tokens, not the sealed
  // text.
  for (Result<PatreonLink> got : {Q(st).GetPatreonLink(bg(), a), Q(st).GetPatreonLinkByUser(bg(), user),
                                  Q(st).GetPatreonLinkByMember(bg(), "mem-" + user)}) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tenant_id, a);
    EXPECT_EQ(got->access_token, "access-1");
    EXPECT_EQ(got->refresh_token, "refresh-access-1");
  }

  // Re-linking replaces ids, tokens and tier but keeps the creation time.
  auto p = link_params(a, user + "-2", "access-2");
  // An empty tier must overwrite "tier-1"; the upsert does not take it as "keep the old value".
  p.tier_id = "";
  PatreonLink re = must(Q(st).UpsertPatreonLink(bg(), p));
  EXPECT_EQ(re.created_at, l.created_at);
  EXPECT_EQ(re.patreon_user_id, user + "-2");
  EXPECT_EQ(re.access_token, "access-2");
  EXPECT_EQ(re.tier_id, "");
  // The row was replaced in place, so the former user id finds nothing.
  EXPECT_TRUE(failure(Q(st).GetPatreonLinkByUser(bg(), user)).is(db::kNoRows));

  // A token altered at rest is refused rather than read as garbage.
  sql(pool, "UPDATE patreon_links SET access_token = 'v1:AAAA' WHERE tenant_id = $1", a);
  EXPECT_FALSE(Q(st).GetPatreonLink(bg(), a));
  // Deleting works even though the token can no longer be opened. The read after it fails with
  // kNoRows, so the row itself is gone.
  must(Q(st).DeletePatreonLink(bg(), a));
  EXPECT_TRUE(failure(Q(st).GetPatreonLink(bg(), a)).is(db::kNoRows));
}

TEST(PatreonLinks, OneTenantPerPatreonUserAndEmptyIdsMatchNothing) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  Uuid a = NewTenant(pool, "pat-u-a"), b = NewTenant(pool, "pat-u-b"), c = NewTenant(pool, "pat-u-c");
  const std::string user = "pu-" + Uuid::New().String();
  must(Q(st).UpsertPatreonLink(bg(), link_params(a, user, "x")));
  // 23505 is PostgreSQL's unique_violation. Tenant b has no link yet, so the clash is on the
  // Patreon ids taken by a, and the upsert does not move the link over.
  EXPECT_EQ(failure(Q(st).UpsertPatreonLink(bg(), link_params(b, user, "y"))).sqlstate(), "23505");

  // Links without a Patreon user may coexist, and an empty id names none of them.
  auto blank = [&](Uuid tenant) {
    auto p = link_params(tenant, "", "z");
    // link_params would turn an empty user into "mem-", the same member id for both tenants, so it
    // is cleared by hand.
    p.patreon_member_id = "";
    must(Q(st).UpsertPatreonLink(bg(), p));
  };
  blank(b);
  blank(c);
  EXPECT_TRUE(failure(Q(st).GetPatreonLinkByUser(bg(), "")).is(db::kNoRows));
  EXPECT_TRUE(failure(Q(st).GetPatreonLinkByMember(bg(), "")).is(db::kNoRows));
  // b and c both hold an empty user id, so plain equality would change the two of them; each must
  // keep the "tier-1" it was created with.
  must(Q(st).SetPatreonTier(bg(), {"", "tier-9", "Diamond", "active_patron"}));
  EXPECT_EQ(must(Q(st).GetPatreonLink(bg(), b)).tier_id, "tier-1");
  EXPECT_EQ(must(Q(st).GetPatreonLink(bg(), c)).tier_id, "tier-1");

  // The tier follows the patron; an unknown patron changes nothing and is no error.
  must(Q(st).SetPatreonTier(bg(), {user, "tier-2", "Platinum", "declined_patron"}));
  PatreonLink got = must(Q(st).GetPatreonLinkByUser(bg(), user));
  EXPECT_EQ(got.tier_id, "tier-2");
  EXPECT_EQ(got.tier_title, "Platinum");
  EXPECT_EQ(got.patron_status, "declined_patron");
  // The tier update leaves the sealed tokens alone: the access token still opens to its first
  // value.
  EXPECT_EQ(got.access_token, "x");
  must(Q(st).SetPatreonTier(bg(), {"nobody-" + user, "tier-2", "", ""}));

  // A tenant's own transaction sees only its own link.
  InTenant(st, b, [&](store::Queries& q) {
    // The same user was found a moment ago through Q(st); inside b's scope a's row is hidden.
    EXPECT_TRUE(failure(q.GetPatreonLinkByUser(bg(), user)).is(db::kNoRows));
    EXPECT_EQ(must(q.GetPatreonLink(bg(), b)).refresh_token, "refresh-z");
  });
}

}  // namespace
}  // namespace vostrel
