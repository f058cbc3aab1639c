// Pool, role check and migration runner against a real PostgreSQL.
#include "db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/embed.h"
#include "db/migrate.h"
#include "support/testdb.h"

namespace vostrel::embed {
// Accessors for migration trees kept in the program: two small ones for these tests, and the one
// db::Migrate applies when called with a URL alone, as the last test shows.
const Tree& test_migrations_ok();
const Tree& test_migrations_gated();
const Tree& migrations();
}  // namespace vostrel::embed

namespace vostrel {
namespace {

using testsupport::ScratchDB;
using testsupport::WithDatabase;

// One background context for the whole program. A function-local static is set up once even when
// threads race for it, and the reference stays good until exit.
const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// Runs a query and turns its first column into text. Errors and NULL become text as well ("error:
// ..." and "NULL"), so a test can compare one string and a failure shows its cause. Takes any
// Querier: pool, transaction, reads or single connection.
std::string one_text(db::Querier& q, const std::string& sql) {
  db::Row r = q.QueryRow(bg(), sql);
  if (!r.Err()) return "error: " + r.Err().error().message();
  return r.rows().Null(0) ? "NULL" : std::string(r.rows().Text(0));
}

// Records a failure but cannot end the calling test, so it returns null then and callers assert on
// the pointer before they use it.
std::shared_ptr<db::Pool> must_connect(const std::string& url) {
  auto p = db::Connect(bg(), url);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

// Has to be a macro: GTEST_SKIP and FAIL return from the function they stand in, which must be the
// test body. It expands to several statements and declares var##_r, which owns the scratch
// database until the test's scope ends; var is a reference into it.
#define NEED_SCRATCH(var)                                                                  \
  auto var##_r = ScratchDB::Create();                                                      \
  if (!var##_r) {                                                                          \
    if (var##_r.error().is(testsupport::kSkip)) GTEST_SKIP() << var##_r.error().message(); \
    FAIL() << var##_r.error().message();                                                   \
  }                                                                                        \
  auto& var = *var##_r

// ---- Connect ----

TEST(Connect, FailuresAreWrappedAndLeaveNothingOpen) {
  VOSTREL_TEST_DB(t);
  auto env = *testsupport::GetEnv();
  // The prefix tells the stage that failed: "new pool" for a URL or option that cannot be parsed,
  // "ping" for a server or database that does not let the pool in.
  struct Case {
    std::string url, prefix;
  } cases[] = {
      {"postgres://127.0.0.1/x?no_such_option=1", "db: new pool: invalid URI query parameter"},
      {t->AppURL() + "&pool_max_conns=many", "db: new pool: cannot parse pool_max_conns"},
      {"postgres://vostrel_app@127.0.0.1:1/vostrel?sslmode=disable", "db: ping: "},
      {WithDatabase(t->AppURL(), "no_such_database_here"), "db: ping: "},
  };
  for (const auto& c : cases) {
    auto p = db::Connect(bg(), c.url);
    ASSERT_FALSE(p) << c.url;
    EXPECT_EQ(p.error().message().rfind(c.prefix, 0), 0u) << p.error().message();
  }
  // A wrong password is refused at ping.
  std::string bad = t->AppURL();
  auto colon = bad.find(':', bad.find("://") + 3);
  bad = bad.substr(0, colon + 1) + "wrong" + bad.substr(bad.find('@'));
  auto p = db::Connect(bg(), bad);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("db: ping: "), std::string::npos);
  EXPECT_NE(p.error().message().find("password authentication failed"), std::string::npos) << p.error().message();
}

// Works through a pool of two in stages: a wait that runs out, a wait that is served, then a wait
// that is cancelled. Later stages count on the connections having come back.
TEST(Pool, WaitsAreBoundedAndConnectionsReturn) {
  VOSTREL_TEST_DB(t);
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=2");
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Stats().max, 2);
  auto a = pool->Acquire(bg());
  auto b = pool->Acquire(bg());
  ASSERT_TRUE(a && b);
  // a and b hold both connections, so the third Acquire can just wait, and the 100 ms deadline is
  // what ends it.
  auto [ctx, cancel] = bg().WithTimeout(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  auto c = pool->Acquire(ctx);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kDeadlineExceeded)) << c.error().message();
  // A loose limit for slow machines; it shows that the wait ended with the deadline and did not
  // hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // A waiter gets the connection another caller gives back.
  std::thread giver([&] {
    // Gives the main thread time to start waiting. If it is late, Acquire finds a idle connection
    // instead and the checks still hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    a->Release();
  });
  auto d = pool->Acquire(bg());
  giver.join();
  EXPECT_TRUE(d);
  d->Release();
  b->Release();
  // The waiter was served with a connection given back, not with a new one: two exist in all, and
  // both are idle again.
  EXPECT_EQ(pool->Stats().total, 2);
  EXPECT_EQ(pool->Stats().idle, 2);
  // Cancelling a waiter without a deadline works too.
  auto x = pool->Acquire(bg());
  auto y = pool->Acquire(bg());
  auto [cctx, ccancel] = bg().WithCancel();
  // The cancel function is copied in by name with an init-capture, because a C++17 lambda cannot
  // capture a structured binding directly.
  std::thread canceller([&, cc = ccancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cc();
  });
  // x and y hold both connections, so this waits until the other thread cancels. The error must be
  // kCanceled, which callers can tell from a deadline that passed.
  auto z = pool->Acquire(cctx);
  canceller.join();
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().is(kCanceled));
}

// With a single connection, the statements run after a cancelled one show whether that connection
// came back in working order.
TEST(Pool, ContextCancelsRunningStatement) {
  VOSTREL_TEST_DB(t);
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool);
  auto [ctx, cancel] = bg().WithTimeout(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  auto r = pool->Exec(ctx, "SELECT pg_sleep(20)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << r.error().message();
  // Far below the 20 seconds of the sleep, so the call cannot have waited for the statement to
  // finish.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // The one connection is usable again.
  EXPECT_EQ(one_text(*pool, "SELECT 41 + 1"), "42");
  // Inside a transaction: the statement ends, the rollback still happens.
  auto tx = pool->Begin(bg());
  ASSERT_TRUE(tx);
  // The cancellable context is given to this one statement; the transaction itself was begun under
  // the background context.
  auto [c2, cancel2] = bg().WithCancel();
  std::thread canceller([cc = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cc();
  });
  auto r2 = tx->Exec(c2, "SELECT pg_sleep(20)");
  canceller.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().is(kCanceled));
  // Works although c2 is cancelled, and it gives the pool's one connection back for the query
  // below.
  EXPECT_TRUE(tx->Rollback());
  EXPECT_EQ(one_text(*pool, "SELECT 'ok'"), "ok");
}

// Ends the pool's one session from outside, then checks that the next query gets an answer from a
// new backend instead of an error.
TEST(Pool, BrokenConnectionIsReplaced) {
  VOSTREL_TEST_DB(t);
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=1");
  auto killer = must_connect(t->AppURL());
  ASSERT_TRUE(pool && killer);
  std::string pid = one_text(*pool, "SELECT pg_backend_pid()");
  db::Param arg[1] = {pid};
  // The second argument lets the server wait up to 5000 ms for the backend to be gone, so the next
  // query meets a connection that is already dead. The killer has a pool of its own and does not
  // end itself.
  auto k = killer->Exec(bg(), "SELECT pg_terminate_backend($1::int, 5000)", arg);
  ASSERT_TRUE(k) << k.error().message();
  std::string pid2 = one_text(*pool, "SELECT pg_backend_pid()");
  // one_text puts "error" in front of failures, so this check makes sure that pid2 is a pid before
  // the two are compared.
  EXPECT_NE(pid2.rfind("error", 0), 0u) << pid2;
  EXPECT_NE(pid, pid2);
  // The dead connection no longer counts; with a limit of one, it would otherwise leave no room
  // for the replacement.
  EXPECT_EQ(pool->Stats().total, 1);
}

// A PostgreSQL restart under load once gave a burst of 500s: statements in
// flight lost their connections. A read, and a transaction's first round
// trip, run once more on another connection; a write outside a transaction
// does not (the server may have done it), and the outage is noted.
TEST(Pool, LostConnectionsAreRetriedForReadsAndNewTransactionsOnly) {
  VOSTREL_TEST_DB(t);
  // The random suffix keeps the table apart from those of other runs on the same database.
  const std::string tbl = "lost_" + Uuid::New().String().substr(0, 8);
  ASSERT_TRUE(t->Admin("CREATE TABLE " + tbl + " (a int); GRANT SELECT, INSERT ON " + tbl + " TO vostrel_app"));
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=2");
  auto killer = must_connect(t->AppURL());
  ASSERT_TRUE(pool && killer);
  // Ends the backend running the statement marked `tag` once it runs; true when it did.
  auto kill_when_running = [&](const std::string& tag) {
    // The tag is sought inside the statement's text, which is why each case uses it as a column
    // alias.
    db::Param arg[1] = {"%" + tag + "%"};
    // Up to 200 tries 25 ms apart, about 5 seconds, before it gives up and returns false.
    for (int i = 0; i < 200; ++i) {
      auto r = killer->Query(bg(),
                             "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity "
                             "WHERE state = 'active' AND query LIKE $1 AND pid <> pg_backend_pid()",
                             arg);
      if (r && r->Count() > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  };
  // Rows are counted over the whole table, not per case: the transaction's row is still there for
  // "reads", so that row also wants 1.
  struct Case {
    std::string name;
    std::function<Status(const Context&, const std::string& tag)> run;
    bool ok;   // the call succeeds after the loss
    int rows;  // rows in the table afterwards
  } cases[] = {
      {"read",
       [&](const Context& ctx, const std::string& tag) -> Status {
         // pg_sleep(1) keeps the statement active long enough to be found and ended; the repeat
         // then sleeps its full second and succeeds.
         auto r = pool->Query(ctx, "SELECT 1 AS " + tag + " FROM pg_sleep(1)");
         if (!r) return Fail(r.error());
         return r->Count() == 1 ? Ok() : Fail("no row");
       },
       true, 0},
      {"write",
       [&](const Context& ctx, const std::string& tag) -> Status {
         // The backend ends before the insert commits, so the row count stays 0. The client cannot
         // know that, hence the error instead of a second try.
         auto r = pool->Exec(ctx, "INSERT INTO " + tbl + " SELECT 1 AS " + tag + " FROM pg_sleep(1)");
         if (!r) return Fail(r.error());
         return Ok();
       },
       false, 0},
      {"transaction",
       [&](const Context& ctx, const std::string& tag) -> Status {
         // BEGIN travels with the first statement, so losing that round trip loses the whole
         // transaction so far and it can start again from nothing. Exactly one row must result.
         VOSTREL_ASSIGN(auto tx, pool->Begin(ctx, db::Start::kWithFirstStatement));
         VOSTREL_TRY(tx.Exec(ctx, "INSERT INTO " + tbl + " SELECT 2 AS " + tag + " FROM pg_sleep(1)"));
         return tx.Commit(ctx);
       },
       true, 1},
      {"reads",
       [&](const Context& ctx, const std::string& tag) -> Status {
         // The repeat runs on another connection, where the setting was never made. Reading the
         // tag back proves that the settings were sent again along with the statement.
         const db::Setting setting[1] = {{"app.lost", tag}};
         auto reads = pool->Read(setting);
         auto r = reads.Query(ctx, "SELECT current_setting('app.lost') AS " + tag + " FROM pg_sleep(1)");
         if (!r) return Fail(r.error());
         return r->Next() && r->Text(0) == tag ? Ok() : Fail("the setting was not made again");
       },
       true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto note = std::make_shared<db::OutageNote>();
    auto ctx = db::WithOutageNote(bg(), note);
    // Includes the process id so that a test process running beside this one does not end these
    // statements.
    std::string tag = "lost_" + c.name + "_" + std::to_string(getpid());
    Status st = Ok();
    // The call blocks until its statement ends, so it runs on its own thread while this one looks
    // for the backend. st is read after the join, so the two threads do not touch it at once.
    std::thread th([&] { st = c.run(ctx, tag); });
    bool killed = kill_when_running(tag);
    // Joined before the assertion, because a return from the test with the thread still joinable
    // would end the program.
    th.join();
    ASSERT_TRUE(killed);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    // A loss that the repeat makes good is not noted; the note is set when the caller ends up with
    // the error.
    EXPECT_EQ(note->Seen(), !c.ok);
    EXPECT_EQ(one_text(*pool, "SELECT count(*) FROM " + tbl), std::to_string(c.rows));
  }
  // A server that cannot be reached is noted too.
  auto dead = db::Pool::Open("postgres://vostrel_app@127.0.0.1:1/vostrel?sslmode=disable&connect_timeout=2");
  // Open succeeds with nothing listening on the port, where Connect would fail at its ping, so the
  // failure shows at the first query.
  ASSERT_TRUE(dead);
  auto note = std::make_shared<db::OutageNote>();
  EXPECT_FALSE((*dead)->Query(db::WithOutageNote(bg(), note), "SELECT 1"));
  EXPECT_TRUE(note->Seen());
  // A caller that gives up is no outage.
  auto [gone, cancel] = bg().WithCancel();
  // Cancelled before the query starts: the call fails, yet the note must stay unset because the
  // server is not to blame.
  cancel();
  auto quiet = std::make_shared<db::OutageNote>();
  EXPECT_FALSE(pool->Query(db::WithOutageNote(gone, quiet), "SELECT 1"));
  EXPECT_FALSE(quiet->Seen());
}

TEST(Pool, ErrorsCarrySqlstateAndCommandTags) {
  VOSTREL_TEST_DB(t);
  auto& pool = *t->Pool();
  // The temporary table lives on one session, and the transaction keeps these statements on it. It
  // fails in the end, so the table is gone afterwards.
  auto tx = pool.Begin(bg());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->Exec(bg(), "CREATE TEMP TABLE dup (id int PRIMARY KEY)"));
  auto ins = tx->Exec(bg(), "INSERT INTO dup VALUES (1), (2), (3)");
  ASSERT_TRUE(ins);
  EXPECT_EQ(ins->RowsAffected(), 3);
  // Of the ids 1, 2 and 3, two are above 1 and become 12 and 13. Id 1 stays, which makes the next
  // insert a duplicate.
  auto upd = tx->Exec(bg(), "UPDATE dup SET id = id + 10 WHERE id > 1");
  EXPECT_EQ(upd->RowsAffected(), 2);
  auto bad = tx->Exec(bg(), "INSERT INTO dup VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().sqlstate(), "23505");
  EXPECT_EQ(bad.error().message(),
            "ERROR: duplicate key value violates unique constraint \"dup_pkey\" (SQLSTATE 23505)");
  // The transaction is aborted: COMMIT answers ROLLBACK, which is no success.
  auto c = tx->Commit(bg());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "commit unexpectedly resulted in rollback");
  // NULL and text parameters.
  db::Param args[2] = {std::nullopt, std::string("it's")};
  db::Row r = pool.QueryRow(bg(), "SELECT $1::text IS NULL, $2::text", args);
  ASSERT_TRUE(r.Err());
  EXPECT_EQ(r.rows().Text(0), "t");
  EXPECT_EQ(r.rows().Text(1), "it's");
  // A query without rows is an error of its own kind for QueryRow, so callers can tell it from a
  // failed statement.
  db::Row none = pool.QueryRow(bg(), "SELECT 1 WHERE false");
  ASSERT_FALSE(none.Err());
  EXPECT_TRUE(none.Err().error().is(db::kNoRows));
}

// A cached statement can go stale because the table changed or because the session dropped it.
// Outside a transaction the caller must see neither; inside one, the error has to come through.
TEST(Pool, PreparedStatementsSurviveSchemaChangesAndDeallocation) {
  VOSTREL_TEST_DB(t);
  const std::string tbl = "prep_" + Uuid::New().String().substr(0, 8);
  ASSERT_TRUE(t->Admin("CREATE TABLE " + tbl + " (a int); INSERT INTO " + tbl + " VALUES (1); GRANT SELECT ON " + tbl +
                       " TO vostrel_app"));
  // One connection, so each step meets the same session and the statements prepared on it.
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool);
  // SELECT * makes the result type follow the table, so adding a column spoils the prepared
  // statement.
  const std::string q = "SELECT * FROM " + tbl;
  // Returns the number of columns, or -1 on failure, so one comparison covers both success and a
  // fresh row type.
  auto cols = [&](db::Querier& on) -> int {
    auto r = on.Query(bg(), q, {}, db::Mode::kPrepared);
    return r ? r->Columns() : -1;
  };
  // The first call prepares the statement, the second finds it already prepared.
  EXPECT_EQ(cols(*pool), 1);
  EXPECT_EQ(cols(*pool), 1);
  // The row type changed under the cached statement: re-prepared once, outside a transaction.
  ASSERT_TRUE(t->Admin("ALTER TABLE " + tbl + " ADD COLUMN b text"));
  EXPECT_EQ(cols(*pool), 2);
  // Inside a transaction the failure is the caller's (the transaction is spoilt).
  ASSERT_TRUE(t->Admin("ALTER TABLE " + tbl + " ADD COLUMN c text"));
  {
    // The transaction has its own block so that the one connection is back in the pool before the
    // next call to cols.
    auto tx = pool->Begin(bg());
    ASSERT_TRUE(tx);
    auto r = tx->Query(bg(), q, {}, db::Mode::kPrepared);
    ASSERT_FALSE(r);
    // PostgreSQL's code for a cached plan whose result type has changed. A repeat would not help
    // here, since the error has already aborted the transaction.
    EXPECT_EQ(r.error().sqlstate(), "0A000");
  }
  EXPECT_EQ(cols(*pool), 3);
  // Someone dropped every prepared statement of the session.
  ASSERT_TRUE(pool->Exec(bg(), "DEALLOCATE ALL"));
  // The pool still holds the statement's name while the server has forgotten it; the query must
  // succeed all the same.
  EXPECT_EQ(cols(*pool), 3);
  // A read ends with its own sync, so it prepares afresh too, its set-up
  // statement included.
  const db::Setting setting[1] = {{"app.x", "y"}};
  auto reads = pool->Read(setting);
  EXPECT_EQ(cols(reads), 3);
  ASSERT_TRUE(t->Admin("ALTER TABLE " + tbl + " ADD COLUMN d text"));
  EXPECT_EQ(cols(reads), 4);
  // Sent through reads, so it also drops the prepared set-up statement on the session that the
  // next read uses.
  ASSERT_TRUE(reads.Exec(bg(), "DEALLOCATE ALL"));
  EXPECT_EQ(cols(reads), 4);
  EXPECT_EQ(pool->Stats().total, 1);
}

// A transaction whose BEGIN goes out with its first statement, and one that
// only read commits without waiting: the next user of the one connection,
// whatever it runs first, reads that answer and finds the session idle.
TEST(Pool, DeferredBeginAndUnawaitedCommitLeaveTheConnectionClean) {
  VOSTREL_TEST_DB(t);
  const std::string tbl = "pipe_" + Uuid::New().String().substr(0, 8);
  ASSERT_TRUE(t->Admin("CREATE TABLE " + tbl + " (a int); GRANT SELECT, INSERT ON " + tbl + " TO vostrel_app"));
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool);
  // Leaves the connection with a commit whose answer nobody has read yet. ASSERT inside a lambda
  // returns from the lambda alone, so a failure here does not stop the caller.
  auto read_only_tx = [&] {
    auto tx = pool->Begin(bg(), db::Start::kWithFirstStatement);
    ASSERT_TRUE(tx);
    // The last argument of set_config makes the value last for this transaction, so "inside" must
    // not be visible to the next user.
    ASSERT_TRUE(tx->Defer(bg(), "SELECT set_config('app.x', $1, true)", {std::string("inside")}));
    EXPECT_EQ(one_text(*tx, "SELECT current_setting('app.x')"), "inside");
    EXPECT_EQ(one_text(*tx, "SELECT count(*) FROM " + tbl), "0");
    EXPECT_TRUE(tx->Commit(bg()));
  };
  // Each kind of next statement: unnamed, prepared, an eager BEGIN, a script.
  const std::vector<std::function<void()>> next = {
      [&] { EXPECT_EQ(one_text(*pool, "SELECT current_setting('app.x', true)"), ""); },
      [&] {
        auto r = pool->QueryRow(bg(), "SELECT 7", {}, db::Mode::kPrepared);
        ASSERT_TRUE(r.Err()) << r.Err().error().message();
        EXPECT_EQ(r.rows().Text(0), "7");
      },
      [&] {
        auto tx = pool->Begin(bg());
        ASSERT_TRUE(tx);
        // A new transaction has no id until it writes. An id here would mean that the work of an
        // earlier transaction was still open.
        EXPECT_EQ(one_text(*tx, "SELECT txid_current_if_assigned() IS NULL"), "t");
        EXPECT_TRUE(tx->Commit(bg()));
      },
      [&] {
        // Takes the connection and gives it back without running anything on it.
        auto c = pool->Acquire(bg());
        ASSERT_TRUE(c);
      },
  };
  // Runs the reading transaction afresh before each kind of follower, so each one is the first to
  // meet the unread answer.
  for (const auto& f : next) {
    read_only_tx();
    f();
    // The connection was not lost or doubled on the way.
    EXPECT_EQ(pool->Stats().total, 1);
  }
  // A write waits for its commit, and is there for the next user.
  {
    auto tx = pool->Begin(bg(), db::Start::kWithFirstStatement);
    ASSERT_TRUE(tx);
    // A write changes what Commit does: it has to wait for the server's answer, because success
    // now promises that the row is stored.
    ASSERT_TRUE(tx->Exec(bg(), "INSERT INTO " + tbl + " VALUES (1)"));
    ASSERT_TRUE(tx->Commit(bg()));
    EXPECT_EQ(one_text(*pool, "SELECT count(*) FROM " + tbl), "1");
  }
  // A failed read aborts the transaction: its commit is awaited and refused.
  {
    auto tx = pool->Begin(bg(), db::Start::kWithFirstStatement);
    ASSERT_TRUE(tx);
    // The division by zero aborts the transaction on the server, so COMMIT is answered with
    // ROLLBACK and must be reported as an error.
    EXPECT_FALSE(tx->Exec(bg(), "SELECT 1 / 0"));
    auto c = tx->Commit(bg());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "commit unexpectedly resulted in rollback");
  }
  // Nothing run: no transaction to end either way.
  {
    auto tx = pool->Begin(bg(), db::Start::kWithFirstStatement);
    ASSERT_TRUE(tx);
    // No statement was run, so BEGIN was never sent and there is nothing to end on the server; the
    // call still counts as success.
    EXPECT_TRUE(tx->Commit(bg()));
  }
  {
    auto tx = pool->Begin(bg(), db::Start::kWithFirstStatement);
    ASSERT_TRUE(tx);
    // This row is rolled back, so the count below stays at the 1 left by the committed insert.
    ASSERT_TRUE(tx->Exec(bg(), "INSERT INTO " + tbl + " VALUES (2)"));
    EXPECT_TRUE(tx->Rollback());
  }
  EXPECT_EQ(one_text(*pool, "SELECT count(*) FROM " + tbl), "1");
  // Empty and not "NULL": once a custom setting was made in a session, PostgreSQL gives an empty
  // text for it after the transaction-local value ends.
  EXPECT_EQ(one_text(*pool, "SELECT current_setting('app.x', true)"), "");
  EXPECT_EQ(pool->Stats().total, 1);
}

// Many threads on a small pool, some giving up mid-statement: every
// connection comes back, none is handed out twice, none leaks.
// A session that read keeps its settings for the next read under the same
// ones (the statement then goes out alone), and read-only; one under other
// settings makes them over and clears the old; one that failed is made over;
// everyone else gets a plain session that writes.
TEST(Reads, SessionsKeepTheirSettingsForTheSameReadsOnly) {
  // Uses one connection, so each step finds the session as the step before left it. The order of
  // the steps is therefore part of the test.
  VOSTREL_TEST_DB(t);
  const std::string tbl = "keep_" + Uuid::New().String().substr(0, 8);
  ASSERT_TRUE(t->Admin("CREATE TABLE " + tbl + " (a int); GRANT SELECT, INSERT ON " + tbl + " TO vostrel_app"));
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=1");
  ASSERT_TRUE(pool);
  // Makes a new reads object for each call and drops it at the end, so the session goes back to
  // the pool between steps and has to be recognised by its settings.
  auto read = [&](std::vector<db::Setting> settings, const std::string& sql) {
    auto reads = pool->Read(settings);
    return one_text(reads, sql);
  };
  // The second argument stops current_setting from failing on an unknown name, and coalesce makes
  // "never set" and "cleared" look the same: a lone app.b of 3 reads "/3".
  const std::string kBoth =
      "SELECT coalesce(current_setting('app.a', true), '') || '/' || coalesce(current_setting('app.b', true), '')";
  const std::string kRefused = "error: ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)";
  // RETURNING gives one_text a value to read, so a successful insert shows as "1" and a refused
  // one as an error.
  const std::string kWrite = "INSERT INTO " + tbl + " VALUES (1) RETURNING a";
  struct Step {
    std::vector<db::Setting> settings;
    std::string sql, want;
  };
  // Failures stand between good reads on purpose: after a refused insert or a division by zero,
  // the next read must find its settings in place again. The insert under a new value checks that
  // read-only mode already holds for the very first statement.
  const std::vector<Step> steps = {
      {{{"app.a", "1"}}, kBoth, "1/"},
      // The same settings: kept on the session, which stays read-only.
      {{{"app.a", "1"}}, "SELECT current_setting('default_transaction_read_only')", "on"},
      {{{"app.a", "1"}}, kWrite, kRefused},
      // Made over after the failure, and refused again as the first statement.
      {{{"app.a", "1"}}, kBoth, "1/"},
      {{{"app.a", "2"}}, kWrite, kRefused},
      // Other values, other names: the old ones do not stay.
      {{{"app.a", "2"}}, kBoth, "2/"},
      {{{"app.b", "3"}}, kBoth, "/3"},
      {{{"app.a", "4"}, {"app.b", "5"}}, kBoth, "4/5"},
      {{}, kBoth, "/"},
      {{{"app.b", "6"}}, "SELECT 1/0", "error: ERROR: division by zero (SQLSTATE 22012)"},
      {{{"app.b", "6"}}, kBoth, "/6"},
  };
  // The trace shows the index of the failing step, counted from 0.
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read(steps[i].settings, steps[i].sql), steps[i].want);
  }
  // Outside reads the one connection is a plain session: nothing set, writes.
  EXPECT_EQ(one_text(*pool, kBoth), "/");
  // Reads switch the session to read-only; a plain user of the same connection must find that
  // undone, or the insert below would fail.
  EXPECT_EQ(one_text(*pool, "SELECT current_setting('default_transaction_read_only')"), "off");
  EXPECT_EQ(one_text(*pool, kWrite), "1");
  // Puts settings back on the session so that the transaction below has something to clear before
  // its first statement.
  EXPECT_EQ(read({{"app.a", "7"}}, kBoth), "7/");
  {
    auto tx = pool->Begin(bg(), db::Start::kWithFirstStatement);
    ASSERT_TRUE(tx);
    EXPECT_EQ(one_text(*tx, kBoth), "/");
    EXPECT_EQ(one_text(*tx, kWrite), "1");
    EXPECT_TRUE(tx->Commit(bg()));
  }
  // One row from the plain insert and one from the transaction; the refused inserts left none.
  EXPECT_EQ(one_text(*pool, "SELECT count(*) FROM " + tbl), "2");
  EXPECT_EQ(pool->Stats().total, 1);

  // With several idle sessions a read takes the one holding its settings.
  auto two = must_connect(t->AppURL() + "&pool_max_conns=2");
  ASSERT_TRUE(two);
  // The same name with different values, so a match has to compare values too.
  const std::vector<db::Setting> a = {{"app.a", "a"}}, b = {{"app.a", "b"}};
  std::string pid_a, pid_b;
  {
    // Both reads are alive at once, so each holds a session of its own and the two pids must
    // differ.
    auto ra = two->Read(a);
    auto rb = two->Read(b);
    pid_a = one_text(ra, "SELECT pg_backend_pid()");
    pid_b = one_text(rb, "SELECT pg_backend_pid()");
    ASSERT_NE(pid_a, pid_b);
  }  // rb goes back last
  // After the read for a, its session is the one given back last. The read for b must still reach
  // its own session, so choosing the most recent one would not do.
  for (const auto& [settings, pid] : {std::pair{a, pid_a}, std::pair{b, pid_b}}) {
    auto r = two->Read(settings);
    EXPECT_EQ(one_text(r, "SELECT pg_backend_pid()"), pid);
  }
}

// Puts 8 threads on 3 connections with transactions, statements that run out of time and plain
// queries. Each operation adds to exactly one of three counters, which lets the totals show that
// nothing was lost.
TEST(Pool, ConcurrentUseWithCancellations) {
  VOSTREL_TEST_DB(t);
  auto pool = must_connect(t->AppURL() + "&pool_max_conns=3");
  ASSERT_TRUE(pool);
  constexpr int kThreads = 8, kOps = 60;
  std::atomic<int> ok{0}, timed_out{0}, other{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      for (int n = 0; n < kOps; ++n) {
        // Starts each thread at a different kind, so that different kinds overlap. Over 60 rounds
        // a thread does 20 of each.
        int kind = (i + n) % 3;
        if (kind == 0) {
          // Each statement sees its own connection: the pid is stable across a transaction.
          auto tx = pool->Begin(bg());
          if (!tx) {
            ++other;
            continue;
          }
          // The same backend must answer twice; a different pid would mean that the transaction's
          // connection had changed hands.
          std::string a = one_text(*tx, "SELECT pg_backend_pid()");
          std::string b = one_text(*tx, "SELECT pg_backend_pid()");
          if (a == b && tx->Commit(bg())) {
            ++ok;
          } else {
            ++other;
          }
        } else if (kind == 1) {
          // 5 ms against a sleep of 50 ms: the deadline passes either while waiting for a
          // connection or while the statement runs. Both must report it the same way.
          auto [ctx, cancel] = bg().WithTimeout(std::chrono::milliseconds(5));
          auto r = pool->Exec(ctx, "SELECT pg_sleep(0.05)");
          if (!r && (r.error().is(kDeadlineExceeded))) {
            ++timed_out;
          } else if (r) {
            ++ok;
          } else {
            ++other;
          }
        } else {
          db::Param arg[1] = {std::to_string(n)};
          // Alternates prepared and unnamed statements. The answer depends on n, so a reply meant
          // for another statement would show as a wrong number.
          auto r = pool->QueryRow(bg(), "SELECT $1::int * 2", arg, n % 2 ? db::Mode::kPrepared : db::Mode::kUnnamed);
          if (r.Err() && r.rows().Text(0) == std::to_string(n * 2)) {
            ++ok;
          } else {
            ++other;
          }
        }
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(timed_out.load(), 0);
  // 8 times 60 makes 480 operations, each one either done or timed out.
  EXPECT_EQ(ok.load() + timed_out.load(), kThreads * kOps);
  auto st = pool->Stats();
  EXPECT_LE(st.total, 3);
  // With the threads joined, no one holds a connection, so the open ones must be idle, cancelled
  // statements included.
  EXPECT_EQ(st.idle, st.total);
  EXPECT_EQ(one_text(*pool, "SELECT 'alive'"), "alive");
}

// ---- VerifyAppRole ----

TEST(VerifyAppRole, RefusesRolesThatSkipRowSecurity) {
  VOSTREL_TEST_DB(t);
  EXPECT_TRUE(db::VerifyAppRole(bg(), *t->Pool()));

  // An ordinary role made by the administrative role passes too.
  std::string pw = Uuid::New().String();
  std::string plain = "vt_plain_" + Uuid::New().String().substr(0, 8);
  ASSERT_TRUE(t->Admin("CREATE ROLE " + plain + " LOGIN NOSUPERUSER NOBYPASSRLS PASSWORD '" + pw + "'"));
  auto with_user = [&](const std::string& url, const std::string& user, const std::string& pass) {
    auto s = url.find("://") + 3;
    return url.substr(0, s) + user + ":" + pass + url.substr(url.find('@'));
  };
  {
    auto p = must_connect(with_user(t->AppURL(), plain, pw));
    ASSERT_TRUE(p);
    EXPECT_TRUE(db::VerifyAppRole(bg(), *p));
  }
  (void)t->Admin("DROP ROLE " + plain);

  // The lookup failing is its own message.
  auto closed = must_connect(t->AppURL());
  // Closing the pool is an easy way to make the lookup fail. The error must not look like a
  // verdict on the role.
  closed->Close();
  auto e = db::VerifyAppRole(bg(), *closed);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "db: verify app role: db: pool closed");

  auto super = testsupport::SuperuserURL(t->AppURL());
  // Creating a role with BYPASSRLS takes rights that the administrative role may lack. The checks
  // above have already run when the test skips here.
  if (!super) GTEST_SKIP() << "no superuser password (VOSTREL_TEST_TMP): BYPASSRLS and superuser cases skipped";
  auto sp = must_connect(*super);
  ASSERT_TRUE(sp);
  auto refused = db::VerifyAppRole(bg(), *sp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(db::kUnsafeRole));
  EXPECT_EQ(refused.error().message(),
            "db: runtime role is superuser or BYPASSRLS - RLS would be disabled; use the least-privilege app role for "
            "VOSTREL_DATABASE_URL");

  std::string bypass = "vt_bypass_" + Uuid::New().String().substr(0, 8);
  // Not a superuser, so this role can be refused for BYPASSRLS alone.
  ASSERT_TRUE(sp->Exec(bg(), "CREATE ROLE " + bypass + " LOGIN NOSUPERUSER BYPASSRLS PASSWORD '" + pw + "'"));
  {
    auto bp = must_connect(with_user(t->AppURL(), bypass, pw));
    ASSERT_TRUE(bp);
    auto r = db::VerifyAppRole(bg(), *bp);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(db::kUnsafeRole));
    // Both reasons for refusal share one error, so the message is compared with the one the
    // library builds.
    EXPECT_EQ(r.error().message(), db::ErrUnsafeRole().message());
  }
  (void)sp->Exec(bg(), "DROP ROLE " + bypass);
}

// ---- migrations ----

struct Version {
  std::string text;
};

// Gives the recorded state as "version,dirty", for example "10,false", or "none" when the table
// has no row. Joining the boolean to a text spells it out as true or false instead of PostgreSQL's
// usual t or f.
std::string version_of(const std::string& admin_url) {
  auto c = db::Connection::Open(bg(), admin_url);
  if (!c) return "error: " + c.error().message();
  db::Row r = c->QueryRow(bg(), "SELECT version || ',' || dirty FROM schema_migrations");
  if (!r.Err()) return r.Err().error().is(db::kNoRows) ? "none" : "error: " + r.Err().error().message();
  return std::string(r.rows().Text(0));
}

// Opens a new connection for each call, so it sees committed state and leaves no session behind in
// the scratch database.
std::string admin_text(const std::string& admin_url, const std::string& sql) {
  auto c = db::Connection::Open(bg(), admin_url);
  if (!c) return "error: " + c.error().message();
  return one_text(*c, sql);
}

TEST(Migrate, FreshUpThenNoChange) {
  NEED_SCRATCH(s);
  ASSERT_TRUE(db::Migrate(s->AdminURL(), embed::test_migrations_ok()));
  EXPECT_EQ(version_of(s->AdminURL()), "10,false");
  EXPECT_EQ(admin_text(s->AdminURL(), "SELECT count(*) FROM items"), "1");
  EXPECT_EQ(admin_text(s->AdminURL(), "SELECT to_regclass('items_name') IS NOT NULL"), "t");
  // 0002 cannot run twice, so success here means nothing ran.
  auto again = db::Migrate(s->AdminURL(), embed::test_migrations_ok());
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_EQ(version_of(s->AdminURL()), "10,false");
  // The runner's own view of it.
  auto src = db::LoadMigrations(embed::test_migrations_ok());
  ASSERT_TRUE(src);
  // Three files whose last version is 10: numbers may have gaps, and 10 sorts after 2 as a number.
  ASSERT_EQ(src->size(), 3u);
  EXPECT_EQ((*src)[2].version, 10);
  auto m = db::Migrator::Open(std::move(*src), db::RunnerURL(s->AdminURL()));
  ASSERT_TRUE(m);
  // The runner reports "nothing to do" as an error of its own kind; db::Migrate above turned the
  // same case into success.
  auto up = m->Up();
  ASSERT_FALSE(up);
  EXPECT_TRUE(up.error().is(db::kMigrateNoChange));
}

// Follows one failing migration through three runs on the same database: it fails, fails again
// after recovery, and passes once the gate table has a row.
TEST(Migrate, FailureLeavesDirtyAndRecoveryRerunsIt) {
  NEED_SCRATCH(s);
  auto first = db::Migrate(s->AdminURL(), embed::test_migrations_gated());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "db: migrate up: migration 0002_gated.up.sql failed: ERROR: division by zero (SQLSTATE 22012)");
  EXPECT_EQ(first.error().sqlstate(), "22012");
  // The version is recorded as dirty before the file runs, so a failure leaves 2 marked, not 1.
  EXPECT_EQ(version_of(s->AdminURL()), "2,true");
  // The failed batch left nothing behind.
  EXPECT_EQ(admin_text(s->AdminURL(), "SELECT to_regclass('gated') IS NULL"), "t");

  // Still failing: recovery forces 1 and re-runs 2, which fails again.
  auto second = db::Migrate(s->AdminURL(), embed::test_migrations_gated());
  ASSERT_FALSE(second);
  // The text in brackets shows that this run took the recovery path first; the cause is the same
  // as before.
  EXPECT_EQ(second.error().message(),
            "db: migrate up (after dirty recovery): migration 0002_gated.up.sql failed: ERROR: division by zero "
            "(SQLSTATE 22012)");
  EXPECT_EQ(version_of(s->AdminURL()), "2,true");

  // Fixed: the next call recovers, re-runs 2 from its start and goes on.
  ASSERT_EQ(admin_text(s->AdminURL(), "WITH i AS (INSERT INTO gate VALUES (true) RETURNING 1) SELECT count(*) FROM i"),
            "1");
  // The row just added to gate lets the second file pass. Recovery steps back to 1, so 2 runs in
  // full and 3 follows, with no mark left to clear by hand.
  auto third = db::Migrate(s->AdminURL(), embed::test_migrations_gated());
  EXPECT_TRUE(third) << third.error().message();
  EXPECT_EQ(version_of(s->AdminURL()), "3,false");
  EXPECT_EQ(
      admin_text(s->AdminURL(), "SELECT to_regclass('gated') IS NOT NULL AND to_regclass('after_gate') IS NOT NULL"),
      "t");
}

// The first version has no earlier one to step back to, so recovery has to go to the state before
// any migration.
TEST(Migrate, DirtyFirstVersionForcesZeroAndRerunsIt) {
  NEED_SCRATCH(s);
  auto c = db::Connection::Open(bg(), s->AdminURL());
  ASSERT_TRUE(c);
  // Builds by hand what a crash in the first migration leaves: the version table marked dirty, and
  // none of the migration's own tables.
  ASSERT_TRUE(
      c->ExecScript(bg(),
                    "CREATE TABLE schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL);"
                    "INSERT INTO schema_migrations VALUES (1, true)"));
  auto r = db::Migrate(s->AdminURL(), embed::test_migrations_ok());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(version_of(s->AdminURL()), "10,false");
  // One row shows that the migrations ran from the start and did so once.
  EXPECT_EQ(admin_text(s->AdminURL(), "SELECT count(*) FROM items"), "1");
}

// Four runs start together on an empty database. Each must succeed, whether it did the work or
// waited and found it done.
TEST(Migrate, ConcurrentRunsAreSerialised) {
  NEED_SCRATCH(s);
  constexpr int kRuns = 4;
  std::vector<std::thread> ts;
  // Sized before the threads start, with one slot for each, so they write without a lock.
  std::vector<std::string> errs(kRuns);
  for (int i = 0; i < kRuns; ++i)
    ts.emplace_back([&, i] {
      auto r = db::Migrate(s->AdminURL(), embed::test_migrations_ok());
      if (!r) errs[i] = r.error().message();
    });
  for (auto& t : ts) t.join();
  for (const auto& e : errs) EXPECT_EQ(e, "");
  EXPECT_EQ(version_of(s->AdminURL()), "10,false");
  // A migration applied twice would have failed or left a second row.
  EXPECT_EQ(admin_text(s->AdminURL(), "SELECT count(*) FROM items"), "1");
}

TEST(Migrate, SourceAndInitFailures) {
  NEED_SCRATCH(s);
  // Static, so the bytes outlive the tree that points at them; sizeof a - 1 leaves out the closing
  // zero byte.
  static const unsigned char a[] = "SELECT 1;";
  // Two names with the same version, 0001. Their order would be undefined, so loading refuses the
  // second one by name.
  embed::File files[] = {{"0001_a.up.sql", a, sizeof a - 1}, {"0001_b.up.sql", a, sizeof a - 1}};
  embed::Tree dup(files, 2);
  auto r = db::Migrate(s->AdminURL(), dup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "db: migrate source: duplicate migration file: 0001_b.up.sql");

  // The tree is good here, so the failure comes from connecting, and the prefix changes from
  // "source" to "init".
  auto init = db::Migrate("postgres://vostrel_admin@127.0.0.1:1/x?sslmode=disable", embed::test_migrations_ok());
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().message().rfind("db: migrate init: ", 0), 0u) << init.error().message();
  // Only postgres URLs reach the runner's own scheme.
  auto other = db::Migrate("mysql://x/y", embed::test_migrations_ok());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message().rfind("db: migrate init: unsupported database URL", 0), 0u);
}

// Applies the program's own migrations to an empty database, then once more to check that a second
// start changes nothing.
TEST(Migrate, EmbeddedTreeApplies) {
  NEED_SCRATCH(s);
  auto r = db::Migrate(s->AdminURL());
  EXPECT_TRUE(r) << r.error().message();
  auto again = db::Migrate(s->AdminURL());
  EXPECT_TRUE(again) << again.error().message();
  auto src = db::LoadMigrations(embed::migrations());
  ASSERT_TRUE(src);
  // An empty tree has no last version to compare with, and calling back() on it would be
  // undefined.
  if (!src->empty()) {
    EXPECT_EQ(version_of(s->AdminURL()), std::to_string(src->back().version) + ",false");
  }
}

}  // namespace
}  // namespace vostrel
