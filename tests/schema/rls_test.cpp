// Row-level security over every tenant table, as the runtime role: one table of
// cases, each with the policy form the table must carry and an insert that
// makes one row of a tenant. Tenants A and B get rows; C only parents.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/uuid.h"
#include "schema_util.h"
#include "support/testdb.h"

namespace vostrel {
namespace {

using namespace schematest;

// The forms differ in what they allow while no tenant is set. Strict and Cast show no rows and
// refuse inserts; Relaxed shows the rows of all tenants and accepts inserts for them; Profiles
// shows and accepts just the rows without a tenant. With a tenant set they isolate alike, except
// that Profiles also shows the system rows.
enum class Form { Strict, Relaxed, Cast, Profiles };

// One table with its policy form and a template from which fill makes an insert. The same template
// serves the fixture's rows and the later attempts, so it has to work more than once per tenant.
struct Case {
  const char* table;
  Form form;
  // {T} tenant, {U} a fresh uuid, {ASSET} {STREAM} {KEY} {HOOK} {EVENT} parents of the tenant.
  const char* insert;
};

// A table that gets row-level security needs an entry here, or CasesCoverEveryTableWithPolicies
// fails. Templates use {U} or a random day where repeated runs need a fresh value, and parent
// placeholders where the row must point to an existing one.
const Case kCases[] = {
    {"users", Form::Relaxed, "INSERT INTO users (tenant_id, email, password_hash) VALUES ('{T}', '{U}@x', 'h')"},
    {"api_keys", Form::Relaxed,
     "INSERT INTO api_keys (tenant_id, name, prefix, key_hash) VALUES ('{T}', 'k', '{U}', 'h')"},
    {"audit_events", Form::Relaxed, "INSERT INTO audit_events (tenant_id, action) VALUES ('{T}', 'a.b')"},
    {"assets", Form::Relaxed, "INSERT INTO assets (id, tenant_id) VALUES ('{U}', '{T}')"},
    {"jobs", Form::Relaxed, "INSERT INTO jobs (tenant_id, asset_id) VALUES ('{T}', '{ASSET}')"},
    {"asset_keys", Form::Strict,
     "INSERT INTO asset_keys (asset_id, tenant_id, key_hex, iv_hex) VALUES ('{ASSET}', '{T}', 'k', 'i')"},
    {"events", Form::Strict, "INSERT INTO events (tenant_id, type) VALUES ('{T}', 'e')"},
    {"webhooks", Form::Strict, "INSERT INTO webhooks (tenant_id, url, secret) VALUES ('{T}', 'u', 's')"},
    {"webhook_deliveries", Form::Relaxed,
     "INSERT INTO webhook_deliveries (tenant_id, webhook_id, event_id, event_type, payload) "
     "VALUES ('{T}', '{HOOK}', '{EVENT}', 'e', '{}')"},
    {"usage_records", Form::Relaxed, "INSERT INTO usage_records (tenant_id, metric, quantity) VALUES ('{T}', 'm', 1)"},
    {"stream_keys", Form::Strict, "INSERT INTO stream_keys (tenant_id, key_hash) VALUES ('{T}', '{U}')"},
    {"live_streams", Form::Strict, "INSERT INTO live_streams (tenant_id, stream_key_id) VALUES ('{T}', '{KEY}')"},
    {"tenant_plans", Form::Relaxed, "INSERT INTO tenant_plans (tenant_id) VALUES ('{T}')"},
    {"payment_requests", Form::Relaxed,
     "INSERT INTO payment_requests (tenant_id, requested_plan, method) VALUES ('{T}', 'p', 'm')"},
    {"live_keys", Form::Strict,
     "INSERT INTO live_keys (stream_id, tenant_id, key_hex, iv_hex) VALUES ('{STREAM}', '{T}', 'k', 'i')"},
    {"playback_events", Form::Relaxed,
     "INSERT INTO playback_events (tenant_id, asset_id, session_id) VALUES ('{T}', '{U}', '{U}')"},
    {"playback_rollup_pending", Form::Relaxed,
     "INSERT INTO playback_rollup_pending (id, tenant_id, session_id, watched, country, device, created_at)"
     " VALUES (nextval('playback_events_id_seq'), '{T}', '{U}', 0, '', '', now())"},
    {"playback_sessions", Form::Relaxed,
     "INSERT INTO playback_sessions (tenant_id, session_id, last_at, watched) VALUES ('{T}', '{U}', now(), 0)"},
    {"playback_tenant_days", Form::Relaxed,
     "INSERT INTO playback_tenant_days (day, tenant_id, sessions, watched)"
     " VALUES (now() - random() * interval '3650 days', '{T}', 1, 0)"},
    {"tenant_counts", Form::Relaxed,
     "INSERT INTO tenant_counts (tenant_id, kind, key, n, bytes) VALUES ('{T}', 'test', '{U}', 1, 0)"},
    {"stored_prefixes", Form::Relaxed,
     "INSERT INTO stored_prefixes (tenant_id, kind, owner_id, bytes, measured_at) VALUES ('{T}', 'assets', '{U}', 1, "
     "now())"},
    {"subtitles", Form::Strict,
     "INSERT INTO subtitles (tenant_id, asset_id, lang, storage_key) VALUES ('{T}', '{ASSET}', 'en', 's')"},
    {"encoding_profiles", Form::Profiles, "INSERT INTO encoding_profiles (tenant_id, name) VALUES ('{T}', 'p')"},
    {"rendition_outputs", Form::Relaxed,
     "INSERT INTO rendition_outputs (asset_id, tenant_id, name) VALUES ('{ASSET}', '{T}', '720p')"},
    {"invoices", Form::Relaxed,
     "INSERT INTO invoices (tenant_id, plan, amount_cents, gateway) VALUES ('{T}', 'p', 1, 'g')"},
    {"subscriptions", Form::Relaxed, "INSERT INTO subscriptions (tenant_id, plan, gateway) VALUES ('{T}', 'p', 'g')"},
    {"asset_audio_tracks", Form::Strict,
     "INSERT INTO asset_audio_tracks (tenant_id, asset_id, stream_index) VALUES ('{T}', '{ASSET}', 0)"},
    {"uploaded_audio_tracks", Form::Strict,
     "INSERT INTO uploaded_audio_tracks (tenant_id, asset_id, lang, source_key) VALUES ('{T}', '{ASSET}', 'en', 's')"},
    {"asset_folders", Form::Strict, "INSERT INTO asset_folders (tenant_id, name) VALUES ('{T}', 'f')"},
    {"support_messages", Form::Relaxed,
     "INSERT INTO support_messages (tenant_id, sender, body) VALUES ('{T}', 'tenant', 'b')"},
    {"tenant_domains", Form::Relaxed, "INSERT INTO tenant_domains (tenant_id, domain) VALUES ('{T}', '{U}.example')"},
    {"tenant_allowed_codecs", Form::Relaxed,
     "INSERT INTO tenant_allowed_codecs (tenant_id, codec) VALUES ('{T}', 'av1')"},
    {"stream_videos", Form::Relaxed, "INSERT INTO stream_videos (asset_id, tenant_id) VALUES ('{ASSET}', '{T}')"},
    {"store_files", Form::Relaxed, "INSERT INTO store_files (asset_id, tenant_id) VALUES ('{ASSET}', '{T}')"},
    {"store_download_events", Form::Cast,
     "INSERT INTO store_download_events (tenant_id, asset_id) VALUES ('{T}', '{U}')"},
    {"patreon_links", Form::Relaxed, "INSERT INTO patreon_links (tenant_id, patreon_user_id) VALUES ('{T}', '{U}')"},
};

// Ids of rows a tenant owns before the cases run. The spare asset and stream carry no rows from
// the fixture's cases, so an insert attempt on them cannot run into a rule that allows one row per
// parent.
struct Parents {
  std::string asset, stream;              // the rows the fixture hangs on
  std::string spare_asset, spare_stream;  // free ones for insert attempts
  std::string key, hook, event;
};

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not replaced again. from must not be empty: it would match at each position and the loop would
// not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The insert of a case for tenant t; spare: on the free parents.
std::string fill(const char* tpl, const std::string& t, const Parents& p, bool spare) {
  std::string s = tpl;
  s = replace_all(s, "{T}", t);
  // One uuid per call, put in at each {U}. A template with two of them, as for playback_events,
  // gets the same value twice, while the next call gets a new one.
  s = replace_all(s, "{U}", Uuid::New().String());
  s = replace_all(s, "{ASSET}", spare ? p.spare_asset : p.asset);
  s = replace_all(s, "{STREAM}", spare ? p.spare_stream : p.stream);
  s = replace_all(s, "{KEY}", p.key);
  s = replace_all(s, "{HOOK}", p.hook);
  return replace_all(s, "{EVENT}", p.event);
}

// Wraps statements so that they run as tenant t. The true ties the setting to the transaction, so
// BEGIN is needed for it to reach the body, and it ends at COMMIT. body comes without its last
// semicolon.
std::string in_tenant(const std::string& t, const std::string& body) {
  return "BEGIN; SELECT set_config('app.current_tenant', '" + t + "', true); " + body + "; COMMIT;";
}

// The rows are made once for the suite and shared by its tests. The tests do their writes in
// transactions that are rolled back, so they can run in any order and find the same rows.
class RLS : public ::testing::Test {
 protected:
  // Builds one long script and runs it as admin. Failures are kept in db_ and setup_ and not
  // asserted here, so that SetUp can report them, or skip, for each test.
  static void SetUpTestSuite() {
    auto t = testsupport::Shared();
    if (!t) return;
    db_ = *t;
    // Fresh ids on each run, because the database is shared and may already hold other tenants.
    for (auto* name : {&A, &B, &C}) *name = Uuid::New().String();
    std::string sql;
    for (const std::string& t : {A, B, C}) {
      Parents p;
      p.asset = Uuid::New().String();
      p.spare_asset = Uuid::New().String();
      p.stream = Uuid::New().String();
      p.spare_stream = Uuid::New().String();
      p.key = Uuid::New().String();
      p.hook = Uuid::New().String();
      p.event = Uuid::New().String();
      parents_[t] = p;
      // The tenant row is written before its setting exists. Its parents need the setting, since
      // some of their tables are strict and refuse rows without it.
      sql += "INSERT INTO tenants (id, name, slug) VALUES ('" + t + "', 't', '" + t + "');";
      sql += in_tenant(t, "INSERT INTO assets (id, tenant_id) VALUES ('" + p.asset + "', '" + t + "'), ('" +
                              p.spare_asset + "', '" + t +
                              "');"
                              "INSERT INTO stream_keys (id, tenant_id, key_hash) VALUES ('" +
                              p.key + "', '" + t + "', '" + p.key +
                              "');"
                              "INSERT INTO live_streams (id, tenant_id, stream_key_id) VALUES ('" +
                              p.stream + "', '" + t + "', '" + p.key + "'), ('" + p.spare_stream + "', '" + t + "', '" +
                              p.key +
                              "');"
                              "INSERT INTO webhooks (id, tenant_id, url, secret) VALUES ('" +
                              p.hook + "', '" + t +
                              "', 'u', 's');"
                              "INSERT INTO events (id, tenant_id, type) VALUES ('" +
                              p.event + "', '" + t + "', 'e')");
    }
    // C is left out and keeps nothing but its parents. That way the platform test can try inserts
    // for a tenant that has none of the case rows yet.
    for (const std::string& t : {A, B}) {
      std::string body;
      for (const Case& c : kCases) body += fill(c.insert, t, parents_[t], false) + ";";
      sql += in_tenant(t, body);
    }
    // One system profile, written on the platform path.
    sql += "INSERT INTO encoding_profiles (tenant_id, name) VALUES (NULL, 'system');";
    // Kept rather than checked, because an assertion here would not stop the tests from running.
    setup_ = db_->Admin(sql);
  }

  // db_ is still null when no database was available. Asking again brings back the error, which
  // decides between skipping and failing.
  void SetUp() override {
    if (!db_) {
      auto t = testsupport::Shared();
      if (!t && t.error().is(testsupport::kSkip)) GTEST_SKIP() << t.error().message();
      FAIL() << (t ? "fixture" : t.error().message());
    }
    ASSERT_TRUE(setup_) << setup_.error().message();
  }

  // Uses the runtime role's URL, as the policies are to be tested for that role and not for the
  // admin who wrote the rows. A new connection has not had a tenant set yet.
  db::Connection app() {
    auto c = db::Connection::Open(bg(), db_->AppURL());
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // Counts the rows a tenant can see, or what the platform path sees when tenant is empty. An
  // error comes back as text with its SQLSTATE, so a comparison with an expected count fails and
  // shows the reason.
  static std::string count(db::Connection& c, const std::string& tenant, const std::string& table,
                           const std::string& where = "") {
    std::string q = "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where);
    // A default Status counts as success, so without a tenant the query runs directly, outside a
    // transaction and with the setting untouched.
    Status st;
    if (!tenant.empty()) st = RunScript(c, "BEGIN; SELECT set_config('app.current_tenant', '" + tenant + "', true)");
    auto v = st ? Scalar(c, q) : Result<std::string>(std::unexpected(st.error()));
    // Needed after a failed query too: PostgreSQL refuses further statements in an aborted
    // transaction until it is ended.
    if (!tenant.empty()) (void)RunScript(c, "ROLLBACK");
    return v ? *v : "error " + v.error().sqlstate() + ": " + v.error().message();
  }

  // Runs statements in a transaction that is rolled back: the SQLSTATE of the
  // first failure ("" when all pass) and the rows the last one touched.
  static std::pair<std::string, int64_t> attempt(db::Connection& c, const std::string& tenant, const std::string& sql) {
    std::string state;
    // -1 stands for a statement that did not succeed, and so differs from one that ran and matched
    // no rows, which gives 0.
    int64_t rows = -1;
    if (!c.Exec(bg(), "BEGIN")) return {"begin", -1};
    // Transaction-local, so the rollback below takes the tenant away together with the changes.
    if (!tenant.empty()) (void)c.Exec(bg(), "SELECT set_config('app.current_tenant', '" + tenant + "', true)");
    auto r = c.Exec(bg(), sql);
    // The message steps in when an error has no SQLSTATE, as when it does not come from the
    // server, so that such a failure is not taken for the empty state of success.
    if (r) rows = r->RowsAffected();
    else state = r.error().sqlstate().empty() ? r.error().message() : r.error().sqlstate();
    (void)c.Exec(bg(), "ROLLBACK");
    return {state, rows};
  }

  // Static because SetUpTestSuite is, and because gtest makes a new fixture object for each test.
  // A null db_ means the suite could not get its database.
  static inline testsupport::TestDB* db_ = nullptr;
  static inline Status setup_;
  static inline std::string A, B, C;
  static inline std::map<std::string, Parents> parents_;
};

constexpr const char* kRefused = "42501";  // new row violates row-level security policy

// PostgreSQL does not apply policies to superusers or to roles with BYPASSRLS. If either flag were
// true, the isolation tests here would say nothing about the policies.
TEST_F(RLS, RuntimeRoleIsSubjectToPolicies) {
  db::Connection c = app();
  auto v = Scalar(
      c, "SELECT current_user || ' ' || rolsuper || ' ' || rolbypassrls FROM pg_roles WHERE rolname = current_user");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "vostrel_app false false");
}

TEST_F(RLS, CasesCoverEveryTableWithPolicies) {
  db::Connection c = app();
  // The true after each name stands for forced row security, which binds the owner of the table as
  // well.
  auto v = Scalar(c,
                  "SELECT string_agg(relname || ':' || relforcerowsecurity, ',' ORDER BY relname) FROM pg_class "
                  "WHERE relnamespace = 'public'::regnamespace AND relkind = 'r' AND relrowsecurity");
  ASSERT_TRUE(v) << v.error().message();
  // The set sorts the names bytewise, as PostgreSQL does for the type of relname, so both lists
  // can be compared as text: asset_keys comes before assets because '_' sorts before 's'.
  std::set<std::string> want;
  for (const Case& k : kCases) want.insert(std::string(k.table) + ":true");
  std::string joined;
  for (auto& w : want) joined += (joined.empty() ? "" : ",") + w;
  EXPECT_EQ(*v, joined);
  // Every table answers the runtime role with all four rights.
  auto missing = Scalar(c,
                        "SELECT coalesce(string_agg(relname, ','), '') FROM pg_class WHERE relkind = 'r' "
                        "AND relnamespace = 'public'::regnamespace "
                        "AND NOT has_table_privilege(oid, 'SELECT, INSERT, UPDATE, DELETE')");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, "");
}

TEST_F(RLS, TenantSeesAndChangesOnlyItsOwnRows) {
  db::Connection c = app();
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.table);
    std::string t = k.table;
    // Counted as A before B tries anything and compared again at the end of the round. It also
    // proves that A has rows here, without which the zero counts for B would mean little.
    std::string a_rows = count(c, A, t, "tenant_id = '" + A + "'");
    EXPECT_NE(a_rows, "0");
    // Reads: B sees its own rows and, for profiles, the system rows; nothing of A's.
    EXPECT_NE(count(c, B, t, "tenant_id = '" + B + "'"), "0");
    // Rows without a tenant are left out, as the system profile is something B may see.
    EXPECT_EQ(count(c, B, t, "tenant_id IS NOT NULL AND tenant_id <> '" + B + "'"), "0");
    if (k.form == Form::Profiles) {
      EXPECT_EQ(count(c, B, t, "tenant_id IS NULL"), "1");
    }
    // Writes: a row for A, a change or removal of A's rows, moving B's row to A.
    EXPECT_EQ(attempt(c, B, fill(k.insert, A, parents_[A], true)).first, kRefused);
    EXPECT_EQ(attempt(c, B, "UPDATE " + t + " SET tenant_id = tenant_id WHERE tenant_id = '" + A + "'"),
              std::make_pair(std::string(), int64_t{0}));
    EXPECT_EQ(attempt(c, B, "DELETE FROM " + t + " WHERE tenant_id = '" + A + "'"),
              std::make_pair(std::string(), int64_t{0}));
    // The row is B's own and therefore visible, but its new version would belong to A, so it is
    // the check on the new row that refuses.
    EXPECT_EQ(attempt(c, B, "UPDATE " + t + " SET tenant_id = '" + A + "' WHERE tenant_id = '" + B + "'").first,
              kRefused);
    // B's own rows stay writable.
    EXPECT_GT(attempt(c, B, "UPDATE " + t + " SET tenant_id = tenant_id WHERE tenant_id = '" + B + "'").second, 0);
    EXPECT_GT(attempt(c, B, "DELETE FROM " + t + " WHERE tenant_id = '" + B + "'").second, 0);
    EXPECT_EQ(count(c, A, t, "tenant_id = '" + A + "'"), a_rows);
  }
}

TEST_F(RLS, PlatformPathSeesWhatEachFormAllows) {
  // No tenant can look two ways to a policy. On a new connection the setting is absent and reads
  // as NULL; after a transaction-local value has ended it reads as ''. Both must give the same
  // results, since a reused connection is in the second state.
  for (bool reused : {false, true}) {
    SCOPED_TRACE(reused ? "setting '' after a tenant transaction" : "setting absent");
    db::Connection c = app();
    if (reused) {
      ASSERT_TRUE(RunScript(c, in_tenant(A, "SELECT 1")));
      auto v = Scalar(c, "SELECT coalesce(current_setting('app.current_tenant', true), 'NULL')");
      ASSERT_TRUE(v);
      // Makes sure the connection really is in the state this round is meant to test.
      ASSERT_EQ(*v, "");
    }
    for (const Case& k : kCases) {
      SCOPED_TRACE(k.table);
      std::string t = k.table;
      std::string seen = count(c, "", t);
      // The row names tenant C although no tenant is set, and hangs on C's spare parents so that
      // the policy decides the outcome.
      std::string insert_c = attempt(c, "", fill(k.insert, C, parents_[C], true)).first;
      switch (k.form) {
        case Form::Strict:
        case Form::Cast:
          // Compared with exactly "0", so a policy that raised an error on the '' setting would
          // fail here too.
          EXPECT_EQ(seen, "0");
          EXPECT_EQ(insert_c, kRefused);
          break;
        case Form::Relaxed: {
          // A second connection for the counts per tenant. Setting a tenant on c would leave ''
          // behind and spoil the round that needs the setting absent.
          db::Connection per = app();
          int64_t all = 0;
          // The platform must see the rows of the three tenants together. For assets, A and B have
          // two parents and one case row each and C has its two parents: 3 + 3 + 2 = 8.
          for (const std::string& x : {A, B, C}) all += std::stoll(count(per, x, t, "tenant_id = '" + x + "'"));
          EXPECT_EQ(seen, std::to_string(all));
          EXPECT_EQ(insert_c, "");
          break;
        }
        case Form::Profiles:
          EXPECT_EQ(seen, "1");  // the system profile alone
          EXPECT_EQ(count(c, "", t, "tenant_id IS NULL"), "1");
          EXPECT_EQ(insert_c, kRefused);
          // Without a tenant, system rows can be added and changed, while the insert for C above
          // is refused. Both attempts are rolled back, so the single system profile is left as it
          // was for the next round.
          EXPECT_EQ(attempt(c, "", "INSERT INTO encoding_profiles (tenant_id, name) VALUES (NULL, 'more')").first, "");
          EXPECT_EQ(attempt(c, "", "UPDATE encoding_profiles SET name = 'renamed' WHERE tenant_id IS NULL").second, 1);
          break;
      }
    }
  }
}

TEST_F(RLS, TenantCannotChangeSystemProfiles) {
  db::Connection c = app();
  EXPECT_EQ(count(c, B, "encoding_profiles", "tenant_id IS NULL"), "1");
  // The line above has just read this row as B, yet the update matches nothing: the policy lets
  // tenants read more than they may change.
  EXPECT_EQ(attempt(c, B, "UPDATE encoding_profiles SET name = 'mine' WHERE tenant_id IS NULL"),
            std::make_pair(std::string(), int64_t{0}));
  EXPECT_EQ(attempt(c, B, "DELETE FROM encoding_profiles WHERE tenant_id IS NULL"),
            std::make_pair(std::string(), int64_t{0}));
  // An insert has no existing row to be hidden, so here the refusal comes as an error and not as 0
  // rows.
  EXPECT_EQ(attempt(c, B, "INSERT INTO encoding_profiles (tenant_id, name) VALUES (NULL, 'sneaky')").first, kRefused);
}

}  // namespace
}  // namespace vostrel
