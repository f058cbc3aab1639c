/*
 * Builds and removes the databases that tests run against. Shared() makes one per process under a
 * lock: it hashes the migrations tree into a template name, has ensure_template() create and
 * migrate that template if needed, clones it, opens the pool, then takes and empties a Redis
 * database. The outcome, good or bad, is kept in g_db or g_err, so later calls repeat no work.
 * ScratchDB takes a shorter path, a plain empty database tied to the object's lifetime. Creating
 * and dropping go through the admin URL, while the pool uses the app URL.
 */
#include "support/testdb.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/embed.h"
#include "base/uuid.h"
#include "db/db.h"
#include "db/migrate.h"
#include "redis/redis.h"
#include "support/timing.h"

namespace vostrel::embed {
const Tree& migrations();
}

namespace vostrel::testsupport {

namespace {

const Context& bg() {
  static const Context c = Context::Background();
  return c;
}

// An unset variable and an empty one both come back as "", so callers test only for empty().
std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

// Quotes a name for SQL that takes no parameters, such as CREATE DATABASE. Inner quotes are
// doubled: a"b becomes "a""b".
std::string quote_ident(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  return q + "\"";
}

// Names the template after the tree's content: a changed tree gets a new one.
std::string tree_hash(const embed::Tree& t) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 8);
  for (const std::string& p : t.List()) {
    auto data = *t.Read(p);
    uint64_t n = data.size();
    // The extra byte is the string's closing NUL. Together with the length hashed next it marks
    // where path and content end, so moving bytes from one to the other changes the hash.
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(p.data()), p.size() + 1);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&n), sizeof n);
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  unsigned char out[8];
  crypto_generichash_final(&st, out, sizeof out);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : out) {
    s.push_back(hex[b >> 4]);
    s.push_back(hex[b & 15]);
  }
  return s;
}

// The CTest test this process runs, as a name part: several CTest tests run
// from one binary at once, so the binary's name tells them apart no more.
std::string group_part() {
  std::string g = env("VOSTREL_TEST_GROUP"), out;
  for (char c : g) {
    // PostgreSQL cuts names at 63 bytes, which would lose the random end. With 30 here the longest
    // is 10 ("vostrel_t_") + 30 + 1 + 16 = 57.
    if (out.size() == 30) break;
    out.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '_');
  }
  return out.empty() ? out : out + "_";
}

std::string random_suffix() {
  std::string s = Uuid::New().String();
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s.substr(0, 16);
}

// Opens a connection for this one script. The text is sent as it stands, so callers must quote
// names and values themselves.
Status run_admin(const std::string& url, const std::string& sql) {
  VOSTREL_ASSIGN(db::Connection c, db::Connection::Open(bg(), url));
  return c.ExecScript(bg(), sql);
}

// Makes sure the migrated template exists; one maker at a time across
// processes (advisory lock on the admin database).
Status ensure_template(const Env& e, const std::string& tpl) {
  VOSTREL_ASSIGN(db::Connection c, db::Connection::Open(bg(), e.admin_url));
  // The lock belongs to this session, so c must stay open until the unlock below. Other processes
  // wait here and then find the finished template.
  VOSTREL_TRY(c.ExecScript(bg(), "SELECT pg_advisory_lock(7301104)"));
  // A lambda, so that each early return inside still reaches the unlock.
  auto body = [&]() -> Status {
    db::Param arg[1] = {tpl};
    db::Row r = c.QueryRow(bg(), "SELECT datistemplate FROM pg_database WHERE datname = $1", arg);
    // Err() is a Status and true means success: a row was read, so the database exists. The flag
    // then tells a finished template from one whose maker stopped before the last step.
    if (r.Err()) {
      if (r.rows().Text(0) == "t") return Ok();
      // Left half-made by an earlier run.
      VOSTREL_TRY(c.ExecScript(bg(), "DROP DATABASE IF EXISTS " + quote_ident(tpl) + " WITH (FORCE)"));
    } else if (!r.Err().error().is(db::kNoRows)) {
      // Only "no rows" means that the template is missing and may be created; other errors end the
      // attempt.
      return Fail(r.Err().error());
    }
    VOSTREL_TRY(c.ExecScript(bg(), "CREATE DATABASE " + quote_ident(tpl)));
    if (auto m = db::Migrate(WithDatabase(e.admin_url, tpl)); !m) return Wrap(m.error(), "migrate template " + tpl);
    // Marked complete last; nobody stays connected to it.
    VOSTREL_TRY(c.ExecScript(bg(), "ALTER DATABASE " + quote_ident(tpl) + " WITH IS_TEMPLATE true"));
    // Templates of older trees are of no more use; one still being cloned stays.
    auto old =
        c.Query(bg(), "SELECT datname FROM pg_database WHERE datname LIKE 'vostrel\\_tpl\\_%' AND datname <> $1", arg);
    // Clearing out old templates is a courtesy: if the query or a drop fails, the new template is
    // still good and the result stays Ok.
    if (old) {
      while (old->Next()) {
        std::string name(old->Text(0));
        // PostgreSQL refuses to drop a database marked as a template, so the mark goes first. The
        // drop has no FORCE and therefore fails while a session is using the database.
        if (c.ExecScript(bg(), "ALTER DATABASE " + quote_ident(name) + " WITH IS_TEMPLATE false"))
          (void)c.ExecScript(bg(), "DROP DATABASE " + quote_ident(name));
      }
    }
    return Ok();
  };
  Status s = body();
  (void)c.ExecScript(bg(), "SELECT pg_advisory_unlock(7301104)");
  return s;
}

std::mutex g_mu;
// Both are guarded by g_mu while Shared() runs. At most one is set: g_db after success, g_err
// after the first failure.
TestDB* g_db = nullptr;
std::optional<Error> g_err;

void drop_at_exit() {
  if (!g_db) return;
  g_db->Pool()->Close();
  (void)DropDatabase(g_db->Name());
}

}  // namespace

Result<Env> GetEnv() {
  Env e{env("VOSTREL_DATABASE_URL"), env("VOSTREL_ADMIN_DATABASE_URL"), env("VOSTREL_REDIS_URL")};
  if (e.app_url.empty() || e.admin_url.empty() || e.redis_url.empty())
    return Fail(
        Error("VOSTREL_DATABASE_URL, VOSTREL_ADMIN_DATABASE_URL and VOSTREL_REDIS_URL are not all set "
              "(scripts/services start DIR writes them to DIR/env)",
              &kSkip));
  return e;
}

std::string WithDatabase(std::string_view url, std::string_view dbname) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t auth = scheme + 3;
  size_t q = url.find('?', auth);
  size_t slash = url.find('/', auth);
  // A slash after the "?" is part of a parameter and not the start of the path.
  if (slash != std::string_view::npos && q != std::string_view::npos && slash > q) slash = std::string_view::npos;
  size_t path_end = q == std::string_view::npos ? url.size() : q;
  std::string out(url.substr(0, slash == std::string_view::npos ? path_end : slash));
  out += "/";
  out += dbname;
  out += url.substr(path_end);
  return out;
}

std::string WithRedisDB(std::string_view url, int n) { return WithDatabase(url, std::to_string(n)); }

// The prefix is appended without escaping, so it must hold only characters that are valid in a
// query.
std::string WithChannelPrefix(std::string_view url, std::string_view prefix) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += "channel_prefix=";
  out += prefix;
  return out;
}

Result<int> TakeRedisDB(std::string_view redis_url) {
  VOSTREL_ASSIGN(auto rc, redis::Connect(bg(), WithRedisDB(redis_url, 0)));
  auto n = rc->Incr(bg(), "vostrel:test:next-db");
  rc->Close();
  if (!n) return Fail(n.error());
  // Counter values 1 to 199 map to themselves and 200 starts again at 1. Database 0 holds the
  // counter and is never handed out. Numbers come round again, so a new owner must expect old
  // keys.
  return static_cast<int>(1 + (*n - 1) % 199);
}

std::optional<std::string> SuperuserURL(std::string_view url) {
  std::string dir = env("VOSTREL_TEST_TMP");
  if (dir.empty()) return std::nullopt;
  FILE* f = std::fopen((dir + "/pg/superpass").c_str(), "r");
  if (!f) return std::nullopt;
  char buf[256] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string pass(buf, n);
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  // Keep host, port, database and parameters; swap the credentials.
  auto scheme = url.find("://");
  auto at = url.find('@');
  if (scheme == std::string_view::npos || at == std::string_view::npos) return std::nullopt;
  return std::string(url.substr(0, scheme + 3)) + "postgres:" + pass + std::string(url.substr(at));
}

// A database that is already gone counts as success. The URLs are read from the environment again,
// so the variables must still be set when this runs at exit.
Status DropDatabase(const std::string& name) {
  VOSTREL_ASSIGN(Env e, GetEnv());
  return run_admin(e.admin_url, "DROP DATABASE IF EXISTS " + quote_ident(name) + " WITH (FORCE)");
}

store::Store TestDB::Store() const {
  auto s = store::New(pool_, store::Options{kTestSecretKey});
  return std::move(*s);
}

Status TestDB::Admin(const std::string& sql) const { return run_admin(admin_url_, sql); }

Result<TestDB*> Shared() {
  // Held through the whole build, so a second thread waits for the first one's result instead of
  // making another database.
  std::lock_guard lk(g_mu);
  if (g_db) return g_db;
  if (g_err) return Fail(*g_err);
  auto make = [&]() -> Result<TestDB*> {
    VOSTREL_ASSIGN(Env e, GetEnv());
    // Must come before tree_hash(), which uses libsodium. A repeated call returns 1, hence the
    // test for a negative value.
    if (sodium_init() < 0) return Fail("libsodium failed to start");
    const std::string tpl = "vostrel_tpl_" + tree_hash(embed::migrations());
    VOSTREL_TRY(ensure_template(e, tpl));
    auto t = std::make_unique<TestDB>();
    t->name_ = "vostrel_t_" + group_part() + random_suffix();
    // A session that has just left the template can linger for a moment.
    const auto give_up = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
    for (;;) {
      auto made = run_admin(e.admin_url, "CREATE DATABASE " + quote_ident(t->name_) + " TEMPLATE " + quote_ident(tpl));
      if (made) break;
      // 55006 is PostgreSQL's "object in use": the template still has a session. Only that error
      // is retried, every 100 ms until the deadline.
      if (made.error().sqlstate() != "55006" || std::chrono::steady_clock::now() > give_up) return Fail(made.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    t->admin_url_ = WithDatabase(e.admin_url, t->name_);
    t->app_url_ = WithDatabase(e.app_url, t->name_);
    auto pool = db::Connect(bg(), t->app_url_);
    if (!pool) {
      (void)DropDatabase(t->name_);
      return Fail(pool.error());
    }
    t->pool_ = std::move(*pool);

    auto n = TakeRedisDB(e.redis_url);
    if (!n) return Fail(n.error());
    t->redis_db_ = *n;
    // Pub/sub ignores the database number: channels get a prefix of this
    // process's own, which the programs it starts share through the URL.
    t->redis_url_ = WithChannelPrefix(WithRedisDB(e.redis_url, t->redis_db_),
                                      "test" + std::to_string(t->redis_db_) + "-" + std::to_string(getpid()) + ":");
    auto own = redis::Connect(bg(), t->redis_url_);
    if (!own) return Fail(own.error());
    // The number may have served an earlier process, so its leftover keys are cleared before a
    // test sees them.
    if (auto f = (*own)->Do(bg(), {"FLUSHDB"}); !f) return Fail(f.error());
    (*own)->Close();

    // Never deleted, so pointers handed to tests stay valid until the process ends.
    g_db = t.release();
    // Registered after bg() has built its static context. Exit work runs in reverse order, so the
    // handler can still use it.
    std::atexit(drop_at_exit);
    return g_db;
  };
  auto r = make();
  if (!r) g_err = r.error();
  return r;
}

Result<std::unique_ptr<ScratchDB>> ScratchDB::Create() {
  VOSTREL_ASSIGN(Env e, GetEnv());
  auto s = std::make_unique<ScratchDB>();
  // The name is set before the database exists. If creation fails, the destructor's drop finds
  // nothing and does no harm.
  s->name_ = "vostrel_s_" + group_part() + random_suffix();
  VOSTREL_TRY(run_admin(e.admin_url, "CREATE DATABASE " + quote_ident(s->name_)));
  s->admin_url_ = WithDatabase(e.admin_url, s->name_);
  s->app_url_ = WithDatabase(e.app_url, s->name_);
  return s;
}

ScratchDB::~ScratchDB() {
  if (!name_.empty()) (void)DropDatabase(name_);
}

Result<Uuid> TestDB::AddMember(const Uuid& tenant, const std::string& role) const {
  Uuid id = Uuid::New();
  // The id doubles as the mailbox name, which keeps addresses distinct. The role is pasted in
  // unescaped, so it must not contain a quote.
  VOSTREL_TRY(Admin("INSERT INTO users (id, tenant_id, email, password_hash, role) VALUES ('" + id.String() + "', '" +
                    tenant.String() + "', '" + id.String() + "@member.test', '-', '" + role + "')"));
  return id;
}

Result<Uuid> TestDB::AddOperator() const {
  Uuid id = Uuid::New();
  VOSTREL_TRY(Admin("INSERT INTO platform_admins (id, email, password_hash) VALUES ('" + id.String() + "', '" +
                    id.String() + "@operator.test', '-')"));
  return id;
}

}  // namespace vostrel::testsupport
