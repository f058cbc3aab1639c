// Tenant transactions, the setting's life on pooled connections, and the
// row decoder against a real PostgreSQL.
#include "store/store.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "db/db.h"
#include "support/testdb.h"
#include "tenant/tenant.h"

namespace vostrel::db_store_test {
namespace {

using store::Kind;
using store::Query;
using store::RawJSON;

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

Query q(std::string name, Kind k, std::string sql) { return Query{std::move(name), k, std::move(sql)}; }

// A strict tenant table owned by the admin role, as the migrations make them.
void make_tables(testsupport::TestDB* t) {
  static bool done = false;
  if (done) return;
  auto s = t->Admin(R"(
    CREATE TABLE IF NOT EXISTS tt_items (
      id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
      tenant_id uuid NOT NULL,
      name text NOT NULL,
      CONSTRAINT tt_items_name UNIQUE (tenant_id, name) DEFERRABLE INITIALLY DEFERRED);
    ALTER TABLE tt_items ENABLE ROW LEVEL SECURITY;
    ALTER TABLE tt_items FORCE ROW LEVEL SECURITY;
    DROP POLICY IF EXISTS tenant_isolation_tt_items ON tt_items;
    CREATE POLICY tenant_isolation_tt_items ON tt_items
      USING (tenant_id::text = current_setting('app.current_tenant', true))
      WITH CHECK (tenant_id::text = current_setting('app.current_tenant', true));
    GRANT SELECT, INSERT, UPDATE, DELETE ON tt_items TO vostrel_app;
  )");
  ASSERT_TRUE(s) << s.error().message();
  done = true;
}

struct Item {
  Uuid id;
  Uuid tenant_id;
  std::string name;
  VOSTREL_FIELDS(id, tenant_id, name)
};

const Query kInsert = q("InsertItem", Kind::kOne,
                        "-- name: InsertItem :one\nINSERT INTO tt_items (tenant_id, name) VALUES ($1, $2) "
                        "RETURNING id, tenant_id, name");
const Query kByName =
    q("ItemByName", Kind::kOne, "-- name: ItemByName :one\nSELECT id, tenant_id, name FROM tt_items WHERE name = $1");
const Query kAll =
    q("AllItems", Kind::kMany, "-- name: AllItems :many\nSELECT id, tenant_id, name FROM tt_items ORDER BY name");
const Query kCount = q("CountItems", Kind::kOne, "-- name: CountItems :one\nSELECT count(*) FROM tt_items");
const Query kRename =
    q("RenameItem", Kind::kExecRows, "-- name: RenameItem :execrows\nUPDATE tt_items SET name = $2 WHERE name = $1");
const Query kRenameExec =
    q("RenameItemExec", Kind::kExec, "-- name: RenameItemExec :exec\nUPDATE tt_items SET name = $2 WHERE name = $1");

// Rows of a tenant as that tenant sees them (committed state).
int64_t count_for(const store::Store& st, Uuid tenant) {
  int64_t n = -1;
  auto r = st.WithTenantTx(bg(), tenant, [&](store::Queries& qs) -> Status {
    VOSTREL_ASSIGN(n, qs.one<int64_t>(bg(), kCount));
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().message();
  return n;
}

TEST(WithTenantTx, CommitsAndIsolatesTenants) {
  VOSTREL_TEST_DB(t);
  make_tables(t);
  store::Store st = t->Store();
  Uuid a = Uuid::New(), b = Uuid::New();
  auto r = st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_ASSIGN(Item it, qs.one<Item>(bg(), kInsert, a, "alpha"));
    EXPECT_EQ(it.tenant_id, a);
    EXPECT_FALSE(it.id.IsZero());
    // The policy refuses rows of another tenant.
    auto other = qs.one<Item>(bg(), kInsert, b, "beta");
    EXPECT_FALSE(other);
    if (!other) {
      EXPECT_EQ(other.error().sqlstate(), "42501");
    }
    return Ok();
  });
  // The refused insert aborted the transaction, so the commit fails.
  ASSERT_FALSE(r);
  EXPECT_EQ(count_for(st, a), 0);

  ASSERT_TRUE(st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "alpha"));
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "gamma"));
    return Ok();
  }));
  ASSERT_TRUE(st.WithTenantTx(bg(), b, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, b, "alpha"));
    return Ok();
  }));
  EXPECT_EQ(count_for(st, a), 2);
  EXPECT_EQ(count_for(st, b), 1);
  // Platform path: the strict table shows nothing.
  EXPECT_EQ(*st.queries.one<int64_t>(bg(), kCount), 0);

  auto check = st.WithTenantTx(bg(), b, [&](store::Queries& qs) -> Status {
    VOSTREL_ASSIGN(auto all, qs.many<Item>(bg(), kAll));
    EXPECT_EQ(all.size(), 1u);
    auto gamma = qs.one<Item>(bg(), kByName, "gamma");  // a's row
    EXPECT_FALSE(gamma);
    EXPECT_TRUE(gamma.error().is(db::kNoRows));
    VOSTREL_ASSIGN(auto none,
                   qs.many<Item>(bg(), q("None", Kind::kMany, "SELECT id, tenant_id, name FROM tt_items WHERE false")));
    EXPECT_TRUE(none.empty());
    VOSTREL_ASSIGN(int64_t zero, qs.execrows(bg(), kRename, "nope", "x"));
    EXPECT_EQ(zero, 0);
    VOSTREL_TRY(qs.exec(bg(), kRenameExec, "nope", "x"));
    VOSTREL_ASSIGN(int64_t one, qs.execrows(bg(), kRename, "alpha", "alpha2"));
    EXPECT_EQ(one, 1);
    return Ok();
  });
  EXPECT_TRUE(check) << check.error().message();
}

TEST(WithTenantTx, RollsBackOnEveryWayOut) {
  VOSTREL_TEST_DB(t);
  make_tables(t);
  store::Store st = t->Store();
  Uuid a = Uuid::New();

  // Callback error: unchanged, nothing kept.
  static constexpr ErrorKind kMine{"mine"};
  auto r = st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "written"));
    return Fail(Error("callback said no", &kMine));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "callback said no");
  EXPECT_TRUE(r.error().is(kMine));
  EXPECT_EQ(count_for(st, a), 0);

  // No rows passes through as the same identity.
  auto nr = st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kByName, "absent"));
    return Ok();
  });
  ASSERT_FALSE(nr);
  EXPECT_TRUE(nr.error().is(db::kNoRows));
  EXPECT_EQ(nr.error().message(), "no rows in result set");

  // Exception: keeps propagating, nothing kept, the pool still works.
  EXPECT_THROW((void)st.WithTenantTx(bg(), a,
                                     [&](store::Queries& qs) -> Status {
                                       (void)qs.one<Item>(bg(), kInsert, a, "thrown");
                                       throw std::runtime_error("boom");
                                     }),
               std::runtime_error);
  EXPECT_EQ(count_for(st, a), 0);

  // Commit failure (a deferred unique check): the client's error, unprefixed.
  auto c = st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "twice"));
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "twice"));
    return Ok();
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().sqlstate(), "23505");
  EXPECT_EQ(c.error().message().rfind("ERROR: duplicate key value", 0), 0u) << c.error().message();
  EXPECT_EQ(count_for(st, a), 0);

  // Begin failure: nothing runs.
  auto [done, cancel] = bg().WithCancel();
  cancel();
  bool ran = false;
  auto b = st.WithTenantTx(done, a, [&](store::Queries&) -> Status {
    ran = true;
    return Ok();
  });
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "store: begin tx: context canceled");
  EXPECT_TRUE(b.error().is(kCanceled));
  EXPECT_FALSE(ran);

  // A context ending inside the callback fails the next statement; rollback still happens.
  auto [ctx, stop] = bg().WithCancel();
  auto mid = st.WithTenantTx(ctx, a, [&, &ctx = ctx, stop = stop](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(ctx, kInsert, a, "half"));
    stop();
    VOSTREL_TRY(qs.one<Item>(ctx, kInsert, a, "other half"));
    return Ok();
  });
  ASSERT_FALSE(mid);
  EXPECT_TRUE(mid.error().is(kCanceled));
  EXPECT_EQ(count_for(st, a), 0);
}

TEST(WithTenantTx, SetRlsFailureRollsBackWithoutRunningCallback) {
  auto s = testsupport::ScratchDB::Create();
  if (!s) GTEST_SKIP() << s.error().message();
  // A set_config that shadows the built-in one through the search path.
  auto c = db::Connection::Open(bg(), (*s)->AdminURL());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->ExecScript(bg(), R"(
    CREATE FUNCTION public.set_config(text, text, boolean) RETURNS text LANGUAGE plpgsql AS
      $$ BEGIN RAISE EXCEPTION 'no settings today'; END $$;
    ALTER DATABASE )" + (*s)->Name() + R"( SET search_path = public, pg_catalog;
  )"));
  auto pool = db::Connect(bg(), (*s)->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool) << pool.error().message();
  store::Store st = store::New(*pool);
  const Query kOne = q("One", Kind::kOne, "SELECT 1::bigint");
  // The setting goes out with the callback's first statement, which fails
  // with it; even a callback that ignores that gets the set-up error.
  bool first_failed = false;
  auto r = st.WithTenantTx(bg(), Uuid::New(), [&](store::Queries& qs) -> Status {
    first_failed = !qs.one<int64_t>(bg(), kOne);
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: set rls: ERROR: no settings today (SQLSTATE P0001)");
  EXPECT_TRUE(first_failed);
  // The transaction was rolled back: the connection is idle and usable.
  auto n = st.queries.one<int64_t>(bg(), q("Two", Kind::kOne, "SELECT 2::bigint"));
  EXPECT_TRUE(n && *n == 2);
  // The statement skipped after the failure was never prepared: once the
  // setting works again it is prepared afresh, inside a tenant transaction
  // where a missing prepared statement could not be retried.
  ASSERT_TRUE(c->ExecScript(bg(), "DROP FUNCTION public.set_config(text, text, boolean)"));
  int64_t got = 0;
  auto again = st.WithTenantTx(bg(), Uuid::New(), [&](store::Queries& qs) -> Status {
    VOSTREL_ASSIGN(got, qs.one<int64_t>(bg(), kOne));
    return Ok();
  });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(got, 1);
  (*pool)->Close();
}

// The setting never outlives its transaction on a pooled connection.
TEST(WithTenantTx, SettingDoesNotLeakToTheNextUser) {
  VOSTREL_TEST_DB(t);
  auto pool = db::Connect(bg(), t->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool);
  store::Store st = store::New(*pool);
  auto setting = [&] { return st.queries.CurrentTenantSetting(bg()); };
  auto fresh = setting();
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, std::nullopt);  // never carried a tenant transaction

  Uuid a = Uuid::New();
  ASSERT_TRUE(st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_ASSIGN(auto inside, qs.CurrentTenantSetting(bg()));
    EXPECT_EQ(inside, a.String());
    return Ok();
  }));
  auto after = setting();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::optional<std::string>(""));

  // Same after a rolled-back one and after an exception.
  (void)st.WithTenantTx(bg(), a, [&](store::Queries&) -> Status { return Fail("no"); });
  EXPECT_EQ(*setting(), std::optional<std::string>(""));
  try {
    (void)st.WithTenantTx(bg(), a, [&](store::Queries&) -> Status { throw 7; });
  } catch (int) {
  }
  EXPECT_EQ(*setting(), std::optional<std::string>(""));
  EXPECT_EQ((*pool)->Stats().total, 1);
}

// A read is one round trip of its own per statement: each statement reads as
// the tenant, none can write, and nothing of it stays on the connection.
TEST(WithTenantRead, EveryStatementReadsAsTheTenantAndNothingElse) {
  VOSTREL_TEST_DB(t);
  make_tables(t);
  auto pool = db::Connect(bg(), t->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool);
  store::Store st = store::New(*pool);
  Uuid a = Uuid::New(), b = Uuid::New();
  ASSERT_TRUE(st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "read-a1"));
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "read-a2"));
    return Ok();
  }));
  ASSERT_TRUE(st.WithTenantTx(bg(), b, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, b, "read-b1"));
    return Ok();
  }));

  const Query kLock = q("LockItem", Kind::kOne,
                        "-- name: LockItem :one\nSELECT id, tenant_id, name FROM tt_items WHERE name = $1 FOR UPDATE");
  // The path WithTenantRead takes, with the whole handle: the server's own
  // refusal of writes is what is checked here (the read handle would not
  // compile them).
  auto read_as = [&](Uuid tenant, const std::function<Status(store::Queries&)>& fn) {
    db::Reads reads = tenant::ReadsOf(st.Pool(), tenant);
    store::Queries qs = st.queries.WithReads(reads);
    return fn(qs);
  };
  auto r = read_as(a, [&](store::Queries& qs) -> Status {
    // The setting holds for every statement, not only the first.
    VOSTREL_ASSIGN(auto inside, qs.CurrentTenantSetting(bg()));
    EXPECT_EQ(inside, a.String());
    VOSTREL_ASSIGN(auto mine, qs.many<Item>(bg(), kAll));
    EXPECT_EQ(mine.size(), 2u);
    auto other = qs.one<Item>(bg(), kByName, "read-b1");
    EXPECT_TRUE(!other && other.error().is(db::kNoRows));
    // Refused by the server, whatever the statement looks like.
    auto read_only = [](const Result<Item>& refused) {
      return !refused && refused.error().sqlstate() == "25006";  // read_only_sql_transaction
    };
    EXPECT_TRUE(read_only(qs.one<Item>(bg(), kInsert, a, "read-a3")));
    EXPECT_TRUE(read_only(qs.one<Item>(bg(), kLock, "read-a1")));
    VOSTREL_ASSIGN(auto again, qs.many<Item>(bg(), kAll));  // a refused write spoils nothing after it
    EXPECT_EQ(again.size(), 2u);
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().message();

  // The callback's error comes back as it is.
  auto mine = st.WithTenantRead(bg(), a, [&](store::ReadQueries&) -> Status { return Fail("mine"); });
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error().message(), "mine");

  // The one connection, next used outside a tenant: no tenant, writes again,
  // and a transaction after it is not read-only either.
  auto setting = st.queries.CurrentTenantSetting(bg());
  ASSERT_TRUE(setting) << setting.error().message();
  EXPECT_EQ(*setting, std::optional<std::string>(""));
  auto ro = st.queries.one<std::string>(bg(), q("RO", Kind::kOne, "SELECT current_setting('transaction_read_only')"));
  ASSERT_TRUE(ro);
  EXPECT_EQ(*ro, "off");
  ASSERT_TRUE(st.WithTenantTx(bg(), a, [&](store::Queries& qs) -> Status {
    VOSTREL_TRY(qs.one<Item>(bg(), kInsert, a, "read-a3"));
    return Ok();
  }));
  EXPECT_EQ(count_for(st, a), 3);
  EXPECT_EQ((*pool)->Stats().total, 1);
  (*pool)->Close();
}

// The read handle's methods are reads: each one's query, by the same name, is
// a SELECT (or a WITH that only selects) that writes nothing and locks no row.
TEST(WithTenantRead, TheReadHandleOffersOnlyQueriesThatRead) {
  static const RE2 kWrites(
      R"((?i)\b(insert|update|delete|merge|truncate|nextval|setval)\b|\bfor\s+(no\s+key\s+)?(update|share|key\s+share)\b)");
  for (std::string_view name : store::kReadMethods) {
    SCOPED_TRACE(std::string(name));
    const store::Query* found = nullptr;
    for (const auto& q : store::AllQueries())
      if (q.name == name) found = &q;
    ASSERT_NE(found, nullptr) << "no query of that name";
    EXPECT_TRUE(found->kind == Kind::kOne || found->kind == Kind::kMany);
    std::string sql;
    std::istringstream lines(found->sql);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("--")) sql += line + "\n";
    std::string_view head(sql);
    while (!head.empty() && std::isspace(static_cast<unsigned char>(head.front()))) head.remove_prefix(1);
    EXPECT_TRUE(head.starts_with("SELECT") || head.starts_with("WITH")) << sql;
    EXPECT_FALSE(RE2::PartialMatch(sql, kWrites)) << sql;
  }
}

TEST(Tenant, ContextCarriesTheId) {
  Uuid a = Uuid::New();
  auto [none, has_none] = tenant::FromContext(bg());
  EXPECT_FALSE(has_none);
  EXPECT_TRUE(none.IsZero());
  Context c = tenant::WithTenant(bg(), a);
  auto [got, ok] = tenant::FromContext(c);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got, a);
}

// ---- decoding ----

struct Mapped {
  Uuid id;
  std::optional<Uuid> some_id;
  std::optional<Uuid> no_id;
  std::string text;
  std::vector<std::string> tags;
  int64_t big = 0;
  int32_t small = 0;
  double ratio = 0;
  bool flag = false;
  Time at;
  std::optional<Time> no_at;
  RawJSON doc;
  std::optional<std::string> no_text;
  std::optional<int64_t> no_big;
  VOSTREL_FIELDS(id, some_id, no_id, text, tags, big, small, ratio, flag, at, no_at, doc, no_text, no_big)
};

TEST(Decode, EveryValueTypeRoundTrips) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  const Query echo = q("Echo", Kind::kOne,
                       "-- name: Echo :one\nSELECT $1::uuid, $2::uuid, $3::uuid, $4::text, $5::text[], $6::bigint, "
                       "$7::integer, $8::float8, $9::boolean, $10::timestamptz, $11::timestamptz, $12::jsonb, "
                       "$13::text, $14::bigint");
  using namespace std::chrono;
  Mapped in;
  in.id = Uuid::New();
  in.some_id = Uuid::New();
  in.text = "tab\there, quote ' and \" and \\ and ünïcode";
  in.tags = {"a,b", "with \"quote\"", "back\\slash", "NULL", "", " spaced ", "{brace}"};
  in.big = std::numeric_limits<int64_t>::min();
  in.small = std::numeric_limits<int32_t>::max();
  in.ratio = 0.1 + 0.2;
  in.flag = true;
  in.at = Time(sys_days(year(1969) / 7 / 20) + hours(20) + minutes(17) + seconds(40) + microseconds(123456));
  in.doc = RawJSON{R"({"a": [1, 2], "b": {"c": null}})"};
  auto out = st.queries.one<Mapped>(bg(), echo, in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, in.id);
  EXPECT_EQ(out->some_id, in.some_id);
  EXPECT_EQ(out->no_id, std::nullopt);
  EXPECT_EQ(out->text, in.text);
  EXPECT_EQ(out->tags, in.tags);
  EXPECT_EQ(out->big, in.big);
  EXPECT_EQ(out->small, in.small);
  EXPECT_EQ(out->ratio, in.ratio);
  EXPECT_TRUE(out->flag);
  EXPECT_EQ(out->at, in.at);
  EXPECT_EQ(out->no_at, std::nullopt);
  EXPECT_EQ(out->doc.data, in.doc.data);
  EXPECT_EQ(out->no_text, std::nullopt);
  EXPECT_EQ(out->no_big, std::nullopt);

  // Bare values and lists of them.
  auto tags = st.queries.one<std::vector<std::string>>(bg(), q("T", Kind::kOne, "SELECT ARRAY['x', NULL]::text[]"));
  ASSERT_FALSE(tags);  // a NULL element needs optional elements
  auto opt_tags = st.queries.one<std::vector<std::optional<std::string>>>(
      bg(), q("T", Kind::kOne, "SELECT ARRAY['x', NULL, 'NULL']::text[]"));
  ASSERT_TRUE(opt_tags) << opt_tags.error().message();
  EXPECT_EQ(*opt_tags, (std::vector<std::optional<std::string>>{"x", std::nullopt, "NULL"}));
  auto empty = st.queries.one<std::vector<std::string>>(bg(), q("T", Kind::kOne, "SELECT '{}'::text[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  std::vector<Uuid> ids{Uuid::New(), Uuid::New()};
  auto back = st.queries.many<Uuid>(bg(), q("U", Kind::kMany, "SELECT unnest($1::uuid[])"), ids);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, ids);
  auto special = st.queries.many<double>(
      bg(), q("D", Kind::kMany, "SELECT unnest(ARRAY['NaN', 'Infinity', '-Infinity', '1e-300']::float8[])"));
  ASSERT_TRUE(special);
  EXPECT_TRUE(std::isnan((*special)[0]));
  EXPECT_EQ((*special)[1], HUGE_VAL);
  EXPECT_EQ((*special)[2], -HUGE_VAL);
  EXPECT_EQ((*special)[3], 1e-300);
}

TEST(Decode, TimestampsReadTheSameInAnySessionZone) {
  VOSTREL_TEST_DB(t);
  using namespace std::chrono;
  const Time moment = Time(sys_days(year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(59) + microseconds(5));
  const Time old = Time(sys_days(year(1850) / 1 / 1) + hours(12));
  for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns", "Europe/Amsterdam", "Pacific/Kiritimati"}) {
    auto tx = t->Pool()->Begin(bg());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->Exec(bg(), std::string("SET LOCAL TimeZone = '") + zone + "'"));
    store::Queries qs = t->Store().queries.WithTx(*tx);
    auto got =
        qs.many<Time>(bg(), q("Z", Kind::kMany, "SELECT unnest($1::timestamptz[])"), std::vector<Time>{moment, old});
    ASSERT_TRUE(got) << zone << ": " << got.error().message();
    EXPECT_EQ((*got)[0], moment) << zone;
    EXPECT_EQ((*got)[1], old) << zone;  // local mean time offsets carry seconds
    auto inf = qs.many<Time>(bg(), q("I", Kind::kMany, "SELECT unnest(ARRAY['infinity', '-infinity']::timestamptz[])"));
    ASSERT_TRUE(inf);
    EXPECT_EQ((*inf)[0], Time::max());
    EXPECT_EQ((*inf)[1], Time::min());
  }
}

TEST(Decode, MismatchesAreErrorsNotGuesses) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  auto& qs = st.queries;
  struct Two {
    int64_t a = 0;
    std::string b;
    VOSTREL_LOCAL_FIELDS(a, b)
  };
  auto s1 = qs.one<Two>(bg(), q("A", Kind::kOne, "SELECT 1::bigint, NULL::text"));
  ASSERT_FALSE(s1);
  EXPECT_EQ(s1.error().message(), "A: column 1 (text): cannot decode NULL into a non-optional value");
  auto s2 = qs.one<Two>(bg(), q("B", Kind::kOne, "SELECT 1::bigint"));
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "B: 1 columns for 2 fields");
  auto s3 = qs.one<int32_t>(bg(), q("C", Kind::kOne, "SELECT 3000000000::bigint"));
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().message(), "C: column 0 (int8): integer out of range \"3000000000\"");
  auto s4 = qs.one<Uuid>(bg(), q("D", Kind::kOne, "SELECT 'not a uuid'::text"));
  ASSERT_FALSE(s4);
  // NUL bytes cannot be sent as text; they are refused, not cut short.
  auto s5 = qs.one<std::string>(bg(), q("E", Kind::kOne, "SELECT $1::text"), std::string("a\0b", 3));
  ASSERT_FALSE(s5);
  EXPECT_EQ(s5.error().message(), "parameter 1 holds a NUL byte");
  // An empty RawJSON is NULL.
  auto s6 = qs.one<bool>(bg(), q("F", Kind::kOne, "SELECT $1::jsonb IS NULL"), RawJSON{});
  ASSERT_TRUE(s6);
  EXPECT_TRUE(*s6);
}

// A query of the .sql files runs only through the helper of its kind and only
// by a name the files hold: anything else does not compile.
template <class N>
concept RunsAsOne = requires(const store::Queries& qs, N n) {
  qs.one<int64_t>(bg(), n);
};
template <class N>
concept RunsAsMany = requires(const store::Queries& qs, N n) {
  qs.many<std::string>(bg(), n);
};
template <class N>
concept RunsAsExec = requires(const store::Queries& qs, N n) {
  qs.exec(bg(), n);
};
static_assert(decltype(store::q::CurrentTenantSetting)::kInd == Kind::kOne);
static_assert(RunsAsOne<decltype(store::q::CountPendingInvoices)>);
static_assert(!RunsAsOne<decltype(store::q::ListAssets)>);
static_assert(!RunsAsMany<decltype(store::q::CurrentTenantSetting)>);
static_assert(!RunsAsExec<decltype(store::q::SetAssetSlug)>);  // :execrows
static_assert(!RunsAsOne<const char*> && !RunsAsExec<std::string_view>);
// The families are empty bases: the handle is its pointer and its cipher.
static_assert(sizeof(store::Queries) == sizeof(void*) + sizeof(std::shared_ptr<const store::Cipher>));

TEST(Queries, EmbeddedQueriesAreFoundByNameAndKind) {
  VOSTREL_TEST_DB(t);
  EXPECT_TRUE(store::CheckQueries());
  auto names = store::QueryNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "CurrentTenantSetting"), names.end());
  EXPECT_EQ(names.size(), store::AllQueries().size());
  // A constant points at the text the lookup by name finds.
  const Query& c = store::q::CurrentTenantSetting.query();
  EXPECT_EQ(c.name, "CurrentTenantSetting");
  EXPECT_EQ(c.kind, Kind::kOne);
  EXPECT_TRUE(c.sql.starts_with("-- name: CurrentTenantSetting :one\n")) << c.sql;
  auto found = store::FindQuery("CurrentTenantSetting", Kind::kOne);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, &c);
  EXPECT_EQ(store::q::CreateAsset.query().name, "CreateAsset");
  auto wrong = store::FindQuery("CurrentTenantSetting", Kind::kMany);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "store: query CurrentTenantSetting is :one, run as :many");
  auto unknown = store::FindQuery("NoSuchQuery", Kind::kExec);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "store: unknown query NoSuchQuery");
  store::Store st = t->Store();
  auto setting = st.queries.CurrentTenantSetting(bg());
  ASSERT_TRUE(setting) << setting.error().message();
}

TEST(Queries, SecretColumnsAreSealedAtRest) {
  VOSTREL_TEST_DB(t);
  store::Store st = t->Store();
  auto& qs = st.queries;
  auto sealed = qs.EncryptSecret("whsec_plain");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->rfind("v1:", 0), 0u);
  EXPECT_EQ(sealed->find("whsec_plain"), std::string::npos);
  auto stored = qs.one<std::string>(bg(), q("S", Kind::kOne, "SELECT $1::text"), *sealed);
  ASSERT_TRUE(stored);
  std::string field = *stored;
  ASSERT_TRUE(qs.OpenSecret(field));
  EXPECT_EQ(field, "whsec_plain");
  // Without a key: a clear refusal, not plain text.
  store::Store keyless = store::New(t->Pool());
  auto refused = keyless.queries.EncryptSecret("x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(store::kNoSecretKey));
  EXPECT_FALSE(keyless.queries.DecryptSecret(*sealed));
  auto bad_key = store::New(t->Pool(), store::Options{"short"});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "store: secret key: want 32 bytes as unpadded base64url");
}

}  // namespace
}  // namespace vostrel::db_store_test
