// The tenant audit logger against a real database, as the runtime role.
#include "audit/audit.h"

#include <gtest/gtest.h>

#include "store_a/qa_support.h"

namespace vostrel::audit_audit_test {
namespace {

using qa::bg;
using qa::must;

struct Row {
  std::optional<Uuid> tenant_id, actor_id;
  std::string action, target, metadata, ip, user_agent;
};

std::vector<Row> rows(const testsupport::TestDB* t, const Uuid& tenant) {
  std::vector<Row> out;
  auto st = t->Store();
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    auto r = qa::sql(q.db(),
                     "SELECT tenant_id, actor_id, action, target, metadata::text, ip, user_agent FROM audit_events "
                     "WHERE tenant_id = $1 ORDER BY created_at",
                     tenant);
    while (r.Next()) {
      Row x;
      must(store::DecodeColumn(r, 0, x.tenant_id));
      must(store::DecodeColumn(r, 1, x.actor_id));
      must(store::DecodeColumn(r, 2, x.action));
      must(store::DecodeColumn(r, 3, x.target));
      must(store::DecodeColumn(r, 4, x.metadata));
      must(store::DecodeColumn(r, 5, x.ip));
      must(store::DecodeColumn(r, 6, x.user_agent));
      out.push_back(x);
    }
  });
  return out;
}

TEST(Audit, WritesOneRowPerCall) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  Uuid tenant = qa::NewTenant(st.queries, "audit");
  Uuid actor = Uuid::New();
  audit::Logger log(&st);
  Context ua = audit::WithUserAgent(bg(), "Mozilla/5.0 test");
  // Metadata of any writable kind: here a record.
  struct Meta {
    std::string name;
    int count;
    VOSTREL_LOCAL_FIELDS(name, count)
  };
  log.Log(ua, "asset.rename", "a-1", "203.0.113.9", tenant, actor, Meta{"new <name>", 2});
  log.Log(bg(), "auth.login", "", "::1", tenant, actor);  // no metadata, no user agent
  log.Log(ua, "job.completed", "j", "", tenant, Uuid{});  // node events carry the zero actor
  auto got = rows(t, tenant);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].tenant_id, tenant);
  EXPECT_EQ(got[0].actor_id, actor);
  EXPECT_EQ(got[0].action, "asset.rename");
  EXPECT_EQ(got[0].target, "a-1");
  EXPECT_EQ(got[0].metadata, "{\"name\": \"new <name>\", \"count\": 2}");
  EXPECT_EQ(got[0].ip, "203.0.113.9");
  EXPECT_EQ(got[0].user_agent, "Mozilla/5.0 test");
  EXPECT_EQ(got[1].metadata, "null");  // the JSON null, not {}
  EXPECT_EQ(got[1].user_agent, "");
  EXPECT_FALSE(got[2].actor_id.has_value());
  EXPECT_EQ(got[2].user_agent, "Mozilla/5.0 test");
}

TEST(Audit, FailuresNeverReachTheCaller) {
  VOSTREL_TEST_DB(t);
  auto st = t->Store();
  Uuid tenant = qa::NewTenant(st.queries, "audit");
  // No store, or no logger at all: nothing happens.
  audit::Logger none;
  none.Log(bg(), "x", "", "", tenant, Uuid::New());
  audit::Log(nullptr, bg(), "x", "", "", tenant, Uuid::New());
  // A tenant that does not exist (foreign key), the zero tenant (refused by
  // row-level security) and a cancelled context all return normally.
  audit::Logger log(&st);
  log.Log(bg(), "x", "", "", Uuid::New(), Uuid::New());
  log.Log(bg(), "x", "", "", Uuid{}, Uuid::New());
  auto [cctx, cancel] = bg().WithCancel();
  cancel();
  log.Log(cctx, "x", "", "", tenant, Uuid::New());
  EXPECT_TRUE(rows(t, tenant).empty());
  EXPECT_EQ(qa::scalar<int64_t>(st.queries.db(), "SELECT count(*) FROM audit_events WHERE tenant_id IS NULL"), 0);
}

}  // namespace
}  // namespace vostrel::audit_audit_test
