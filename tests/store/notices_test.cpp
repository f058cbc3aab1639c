// Notification visibility, order and dismissals; changelog publication;
// About sections' switch and order.
#include <gtest/gtest.h>

#include <algorithm>

#include "qb_support.h"

namespace vostrel::store_notices_test {
namespace {

using namespace qb;
using qb::bg;
using store::Notification;

// Checks notifications, changelogs and About sections, mostly by comparing lists of titles. Each
// test opens a PlatformTx and stays inside it: raw SQL on e.tx and store queries on e.q share one
// transaction, so the queries see rows wiped, inserted or backdated just before. titles() reduces
// a list of rows with a title to those titles in order, so one comparison covers both membership
// and sorting. Since now() stands still within a transaction, the tests set creation times by hand
// wherever order depends on them.
template <class T>
std::vector<std::string> titles(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (auto& n : v) out.push_back(n.title);
  return out;
}

TEST(Notifications, VisibilityByAudienceWindowAndSwitch) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  db::Pool& pool = *t->Pool();
  PlatformTx e(st, pool);  // rolled back: the table is platform-wide
  sql(e.tx, "DELETE FROM notifications");
  struct Case {
    const char* title;
    const char* audience;
    bool active;
    std::optional<std::string> starts, ends;  // SQL times
    // The expected outcome for the public list and for the tenant list.
    bool is_public, for_tenants;
  };
  // "ends now" must still show: now() is the same instant at insert and at query, so both ends of
  // the window are inclusive. "ended", one second earlier, is already out.
  const Case cases[] = {
      {"guests", "guests", true, std::nullopt, std::nullopt, true, false},
      {"tenants", "tenants", true, std::nullopt, std::nullopt, false, true},
      {"all", "all", true, std::nullopt, std::nullopt, true, true},
      {"off", "all", false, std::nullopt, std::nullopt, false, false},
      {"ended", "all", true, std::nullopt, "now() - interval '1 second'", false, false},
      {"ends now", "all", true, "now()", "now()", true, true},
      {"not yet", "all", true, "now() + interval '1 hour'", std::nullopt, false, false},
      {"window", "all", true, "now() - interval '1 day'", "now() + interval '1 day'", true, true},
  };
  std::vector<std::string> want_public, want_tenant;
  for (const Case& c : cases) {
    // The window texts are spliced in as SQL expressions so that the database evaluates them;
    // bound as parameters, an expression such as now() - interval would not be computed. They come
    // from the fixed table above. Ages run from 100 minutes for the first case to 93 for the last,
    // so later cases are newer.
    sql(e.tx,
        "INSERT INTO notifications (severity, audience, title, active, starts_at, ends_at, created_at) VALUES"
        " ('info', $1, $2, $3, " +
            c.starts.value_or("NULL") + ", " + c.ends.value_or("NULL") + ", now() - make_interval(mins => $4))",
        std::string(c.audience), std::string(c.title), c.active, int32_t(100 - (&c - cases)));
    if (c.is_public) want_public.insert(want_public.begin(), c.title);  // newer first
    // Inserting at the front mirrors the newest-first order: the tenant list ends up as window,
    // ends now, all, tenants.
    if (c.for_tenants) want_tenant.insert(want_tenant.begin(), c.title);
  }
  const Uuid user = Uuid::New();
  EXPECT_EQ(titles(must(e.q.ListPublicNotifications(bg()))), want_public);
  EXPECT_EQ(titles(must(e.q.ListTenantNotifications(bg(), user))), want_tenant);
  // The full list ignores switch, audience and window, so the eight cases all come back.
  EXPECT_EQ(must(e.q.ListAllNotifications(bg())).size(), std::size(cases));
}

TEST(Notifications, SeverityOrderAndPerUserDismissals) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  PlatformTx e(st, *t->Pool());
  sql(e.tx, "DELETE FROM notifications");
  // Creates through the store, then backdates by whole days, since the create call takes no
  // creation time.
  auto make = [&](const char* severity, const char* title, int days_ago) {
    Notification n =
        must(e.q.CreateNotification(bg(), {severity, "tenants", title, "", true, std::nullopt, std::nullopt}));
    sql(e.tx, "UPDATE notifications SET created_at = now() - make_interval(days => $2) WHERE id = $1", n.id, days_ago);
    return n.id;
  };
  make("warn", "warn today", 0);
  Uuid crit = make("critical", "critical last month", 30);
  make("info", "info today", 0);
  make("warn", "warn yesterday", 1);
  const Uuid u1 = Uuid::New(), u2 = Uuid::New();
  // Severity outranks age: the critical notice comes first though it is 30 days old. Within "warn"
  // the newer leads, and "info" is last though it is from today.
  const std::vector<std::string> order{"critical last month", "warn today", "warn yesterday", "info today"};
  EXPECT_EQ(titles(must(e.q.ListTenantNotifications(bg(), u1))), order);

  must(e.q.DismissNotification(bg(), {crit, u1}));
  must(e.q.DismissNotification(bg(), {crit, u1}));  // a second dismissal is no error
  // The critical notice was first in order, so u1's list is the same order without its first
  // entry; u2's list must not change.
  EXPECT_EQ(titles(must(e.q.ListTenantNotifications(bg(), u1))),
            std::vector<std::string>(order.begin() + 1, order.end()));
  EXPECT_EQ(titles(must(e.q.ListTenantNotifications(bg(), u2))), order);
  // Unlike the list above, the inbox keeps dismissed notices in place and marks them with a flag
  // for this user.
  auto inbox = must(e.q.ListTenantNotificationsInbox(bg(), u1));
  ASSERT_EQ(titles(inbox), order);
  EXPECT_TRUE(inbox[0].dismissed);
  EXPECT_FALSE(inbox[1].dismissed);
  must(e.q.RestoreNotification(bg(), {crit, u1}));
  EXPECT_EQ(titles(must(e.q.ListTenantNotifications(bg(), u1))), order);

  // Update replaces the fields; delete takes the dismissals along.
  must(e.q.DismissNotification(bg(), {crit, u2}));
  Notification up =
      must(e.q.UpdateNotification(bg(), {crit, "info", "all", "calm", "b", false, std::nullopt, std::nullopt}));
  EXPECT_EQ(up.title, "calm");
  EXPECT_FALSE(up.active);
  EXPECT_GE(up.updated_at, up.created_at);
  // An update with an unknown id reports kNoRows and does not create the notice.
  EXPECT_TRUE(
      failure(e.q.UpdateNotification(bg(), {Uuid::New(), "info", "all", "", "", true, std::nullopt, std::nullopt}))
          .is(db::kNoRows));
  must(e.q.DeleteNotification(bg(), crit));
  EXPECT_EQ(scalar<int64_t>(e.tx, "SELECT count(*) FROM notification_dismissals WHERE notification_id = $1", crit), 0);
  EXPECT_TRUE(failure(e.q.GetNotification(bg(), crit)).is(db::kNoRows));
  // Dismissing what does not exist fails the foreign key (last: it aborts the transaction).
  EXPECT_EQ(failure(e.q.DismissNotification(bg(), {Uuid::New(), u1})).sqlstate(), "23503");
}

TEST(Changelogs, OnlyPublishedForTenantsNewestFirst) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  PlatformTx e(st, *t->Pool());
  sql(e.tx, "DELETE FROM changelogs");
  auto c1 = must(e.q.CreateChangelog(bg(), {"1.0.0", "first", "", true}));
  auto c2 = must(e.q.CreateChangelog(bg(), {"0.9.0", "draft", "", false}));
  auto c3 = must(e.q.CreateChangelog(bg(), {"1.1.0", "second", "", true}));
  // Counts down as it is used: c1 becomes 3 days old, c2 2 and c3 1.
  int i = 3;
  for (Uuid id : {c1.id, c2.id, c3.id})
    sql(e.tx, "UPDATE changelogs SET created_at = now() - make_interval(days => $2) WHERE id = $1", id, i--);
  // The draft stands in the middle by date; sorting by version would put its 0.9.0 last.
  EXPECT_EQ(titles(must(e.q.ListChangelogs(bg()))), (std::vector<std::string>{"second", "draft", "first"}));
  EXPECT_EQ(titles(must(e.q.ListPublishedChangelogs(bg()))), (std::vector<std::string>{"second", "first"}));
  // Publishing is an ordinary update with the last flag set, after which the published list grows
  // from two to three.
  auto pub = must(e.q.UpdateChangelog(bg(), {c2.id, "0.9.1", "draft", "body", true}));
  EXPECT_EQ(pub.version, "0.9.1");
  EXPECT_EQ(must(e.q.ListPublishedChangelogs(bg())).size(), 3u);
  must(e.q.DeleteChangelog(bg(), c1.id));
  EXPECT_EQ(titles(must(e.q.ListChangelogs(bg()))), (std::vector<std::string>{"second", "draft"}));
  EXPECT_TRUE(failure(e.q.UpdateChangelog(bg(), {c1.id, "x", "", "", true})).is(db::kNoRows));
}

TEST(AboutSections, SeededSwitchAndOrder) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  PlatformTx e(st, *t->Pool());
  auto seeded = must(e.q.ListAboutSections(bg()));
  // The ten sections are already there when the test starts, so they must be read before the table
  // is emptied below.
  ASSERT_EQ(seeded.size(), 10u);
  EXPECT_EQ(seeded.front().slug, "overview");
  EXPECT_EQ(seeded.back().slug, "updates");

  sql(e.tx, "DELETE FROM about_sections");
  auto b = must(e.q.CreateAboutSection(bg(), {1, "b", "B", ""}));
  auto a = must(e.q.CreateAboutSection(bg(), {1, "a", "A", ""}));  // same position, created later
  auto z = must(e.q.CreateAboutSection(bg(), {0, "z", "Z", ""}));
  EXPECT_TRUE(z.active);
  // b and a share position 1, so creation time has to decide; b is made a minute older to avoid a
  // tie. Sorting by slug would put A first, so "B" before "A" shows that age breaks the tie.
  sql(e.tx, "UPDATE about_sections SET created_at = now() - interval '1 minute' WHERE id = $1", b.id);
  EXPECT_EQ(titles(must(e.q.ListAboutSections(bg()))), (std::vector<std::string>{"Z", "B", "A"}));

  auto off = must(e.q.SetAboutSectionActive(bg(), {b.id, false}));
  EXPECT_FALSE(off.active);
  // Switching b off removes it from the active list, while the full list still holds it in its old
  // place.
  EXPECT_EQ(titles(must(e.q.ListActiveAboutSections(bg()))), (std::vector<std::string>{"Z", "A"}));
  EXPECT_EQ(titles(must(e.q.ListAboutSections(bg()))), (std::vector<std::string>{"Z", "B", "A"}));

  // Moving Z from 0 to 5 sends it from first to last, behind the two sections at position 1.
  must(e.q.SetAboutSectionPosition(bg(), {z.id, 5}));
  auto up = must(e.q.UpdateAboutSection(bg(), {a.id, "a2", "A2", "text"}));
  EXPECT_EQ(up.position, 1);  // position and switch stay
  EXPECT_TRUE(up.active);
  EXPECT_EQ(titles(must(e.q.ListAboutSections(bg()))), (std::vector<std::string>{"B", "A2", "Z"}));
  must(e.q.DeleteAboutSection(bg(), b.id));
  EXPECT_TRUE(failure(e.q.GetAboutSection(bg(), b.id)).is(db::kNoRows));
  // Switching a deleted section back on finds no row and does not bring it back.
  EXPECT_TRUE(failure(e.q.SetAboutSectionActive(bg(), {b.id, true})).is(db::kNoRows));
}

}  // namespace
}  // namespace vostrel::store_notices_test
