/*
 * Turns numbered SQL files into schema changes and keeps the reached version in the database.
 * LoadMigrations sorts the files by version, Open takes the lock on a connection of its own, and
 * Up or DownTo then walk the list. Around a script they first record its version as dirty and
 * afterwards record the clean result, so an interrupted run can be seen by the next one. The lock
 * lives as long as the Migrator's State, which owns the connection.
 */
#include "db/migrate.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/context.h"
#include "db/pool.h"

namespace vostrel::embed {
const Tree& migrations();  // NOLINT(readability-identifier-naming): defined by the build, after its tree
}

namespace vostrel::db {

std::string RunnerURL(std::string_view url) {
  constexpr std::string_view kA = "postgres://", kB = "postgresql://";
  if (url.starts_with(kA) && url.size() > kA.size())
    return std::string(kRunnerScheme) + std::string(url.substr(kA.size()));
  if (url.starts_with(kB) && url.size() > kB.size())
    return std::string(kRunnerScheme) + std::string(url.substr(kB.size()));
  return std::string(url);
}

Result<std::vector<Migration>> LoadMigrations(const embed::Tree& tree) {
  // Ordered by version: Up and DownTo rely on the resulting list being ascending.
  std::map<int64_t, Migration> by_version;
  std::map<int64_t, bool> downs;
  std::map<int64_t, std::string> down_text;
  for (const std::string& path : tree.List()) {
    if (path.find('/') != std::string::npos) continue;  // only the top level holds migrations
    bool up = path.ends_with(".up.sql"), down = path.ends_with(".down.sql");
    if (!up && !down) continue;
    auto us = path.find('_');
    if (us == std::string::npos || us == 0) continue;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(path.data(), path.data() + us, v);
    // The whole prefix must be a number that fits: "0007_x.up.sql" is version 7, while
    // "7a_x.up.sql" and "-1_x.up.sql" are skipped.
    if (ec != std::errc() || p != path.data() + us || v < 0) continue;
    if (down) {
      // Duplicates are judged by number, not by name: "1_a.down.sql" and "0001_b.down.sql" are
      // both version 1 and stop the load.
      if (downs[v]) return Fail("duplicate migration file: " + path);
      downs[v] = true;
      down_text[v] = std::string(*tree.Read(path));
      continue;
    }
    auto [it, fresh] = by_version.try_emplace(v);
    if (!fresh) return Fail("duplicate migration file: " + path);
    it->second.version = v;
    it->second.name = path;
    it->second.up = std::string(*tree.Read(path));
  }
  std::vector<Migration> out;
  out.reserve(by_version.size());
  // Only versions with an up file get into the list; a down file without one is dropped here.
  for (auto& [v, m] : by_version) {
    m.has_down = downs.count(v) > 0;
    if (m.has_down) m.down = std::move(down_text[v]);
    out.push_back(std::move(m));
  }
  return out;
}

struct Migrator::State {
  std::vector<Migration> source;
  Connection conn;
  explicit State(Connection c) : conn(std::move(c)) {}
};

namespace {

// The runner takes no context from its callers, so its statements run under this one.
const Context& Bg() {
  static const Context kC = Context::Background();
  return kC;
}

// Replaces the recorded version, or leaves the table empty when v is none. Delete and insert share
// a transaction, so a failure between them can't lose the old row.
Status SetVersion(Connection& c, std::optional<int64_t> v, bool dirty) {
  VOSTREL_TRY(c.ExecScript(Bg(), "BEGIN"));
  auto body = [&]() -> Status {
    VOSTREL_TRY(c.Exec(Bg(), "DELETE FROM schema_migrations"));
    if (v) {
      Param args[2] = {std::to_string(*v), std::string(dirty ? "true" : "false")};
      VOSTREL_TRY(c.Exec(Bg(), "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)", args));
    }
    return Ok();
  };
  if (auto s = body(); !s) {
    (void)c.ExecScript(Bg(), "ROLLBACK");  // the step's error is the one to report
    return s;
  }
  VOSTREL_TRY(c.ExecScript(Bg(), "COMMIT"));
  return Ok();
}

}  // namespace

Migrator::Migrator(std::unique_ptr<State> s) : s_(std::move(s)) {}
Migrator::Migrator(Migrator&&) noexcept = default;
Migrator& Migrator::operator=(Migrator&&) noexcept = default;
Migrator::~Migrator() = default;
void Migrator::Close() { s_.reset(); }

// An early return destroys the connection, and the server frees the advisory lock with the
// session.
Result<Migrator> Migrator::Open(std::vector<Migration> source, std::string_view runner_url) {
  if (!runner_url.starts_with(kRunnerScheme))
    return Fail("unsupported database URL (want " + std::string(kRunnerScheme) + "…)");
  std::string url = "postgresql://" + std::string(runner_url.substr(kRunnerScheme.size()));
  VOSTREL_ASSIGN(Connection c, Connection::Open(Bg(), url));
  // Held until the connection closes: one run at a time per database and schema.
  VOSTREL_TRY(c.Exec(Bg(),
                     "SELECT pg_advisory_lock(hashtextextended('schema_migrations:' || current_database() || ':' || "
                     "coalesce(current_schema(), ''), 0))"));
  // to_regclass gives NULL for a missing table instead of an error, so the answer is always a row
  // with true or false.
  Row exists = c.QueryRow(Bg(), "SELECT to_regclass('schema_migrations') IS NOT NULL");
  VOSTREL_TRY(exists.Err());
  if (exists.rows().Text(0) != "t") {
    VOSTREL_TRY(c.Exec(Bg(),
                       "CREATE TABLE IF NOT EXISTS schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty "
                       "boolean NOT NULL)"));
  }
  auto st = std::make_unique<State>(std::move(c));
  st->source = std::move(source);
  Migrator m(std::move(st));
  // Reads the table once, so one that can't be read fails the open and not a later step.
  VOSTREL_TRY(m.Version());
  return m;
}

Result<SchemaVersion> Migrator::Version() {
  if (!s_) return Fail("migrator is closed");
  VOSTREL_ASSIGN(Rows r, s_->conn.Query(Bg(), "SELECT version, dirty FROM schema_migrations LIMIT 1"));
  SchemaVersion v;
  if (!r.Next()) return v;
  int64_t n = 0;
  auto t = r.Text(0);
  std::from_chars(t.data(), t.data() + t.size(), n);
  v.version = n;
  v.dirty = r.Text(1) == "t";
  return v;
}

Status Migrator::Force(int64_t v) {
  if (!s_) return Fail("migrator is closed");
  // Up and DownTo use -1 as the mark below the first migration, so no recorded version may be
  // negative.
  if (v < 0) return Fail("cannot force a negative version");
  return SetVersion(s_->conn, v, false);
}

Status Migrator::Up() {
  VOSTREL_ASSIGN(SchemaVersion cur, Version());
  if (cur.dirty) {
    // dirty is only set from a row that was read, so the version has a value here.
    dirty_version_ = *cur.version;
    return Fail(
        Error("dirty database version " + std::to_string(*cur.version) + ". Fix and force version.", &kMigrateDirty));
  }
  // With nothing recorded the start is -1, so a version 0 is still pending. Only the highest
  // version is known: at 3, with files 2, 3 and 5, only 5 runs, even if 2 was added later.
  int64_t from = cur.version.value_or(-1);
  bool any = false;
  for (const Migration& m : s_->source) {
    if (m.version <= from) continue;
    any = true;
    // Committed before the script starts: if the process dies midway, the dirty row remains. A
    // failing script leaves it too, and the next Up then stops with kMigrateDirty.
    VOSTREL_TRY(SetVersion(s_->conn, m.version, true));
    if (auto s = s_->conn.ExecScript(Bg(), m.up); !s)
      return Fail(s.error().wrap("migration " + m.name + " failed").set_sqlstate(s.error().sqlstate()));
    VOSTREL_TRY(SetVersion(s_->conn, m.version, false));
  }
  if (!any) return Fail(Error("no change", &kMigrateNoChange));
  return Ok();
}

// With versions 1, 2 and 3 applied and target 1, this runs the down files of 3 and 2 and leaves 1
// recorded.
Status Migrator::DownTo(std::optional<int64_t> target) {
  VOSTREL_ASSIGN(SchemaVersion cur, Version());
  if (!cur.version) return Ok();
  int64_t t = target.value_or(-1);
  // The version recorded below v (none when v is the first).
  auto below = [&](int64_t v) -> std::optional<int64_t> {
    std::optional<int64_t> prev;
    // The list ascends, so the last match is the nearest: with 1, 3 and 7, below(7) is 3 and
    // below(1) is none.
    for (const Migration& m : s_->source)
      if (m.version < v) prev = m.version;
    return prev;
  };
  int64_t at = *cur.version;
  if (cur.dirty) {
    // A failed up script ran in one implicit transaction and left nothing behind.
    auto prev = below(at);
    // With 3 dirty above 2, 2 is recorded as clean and the walk starts there, so the down file of
    // 3 is not run.
    VOSTREL_TRY(SetVersion(s_->conn, prev, false));
    if (!prev) return Ok();
    at = *prev;
  }
  for (auto it = s_->source.rbegin(); it != s_->source.rend(); ++it) {
    const Migration& m = *it;
    if (m.version > at || m.version <= t) continue;
    // Checked before the dirty mark, so a missing down file leaves a clean version recorded; the
    // steps already undone stay undone.
    if (!m.has_down) return Fail("migration " + m.name + " has no down file");
    VOSTREL_TRY(SetVersion(s_->conn, m.version, true));
    if (auto s = s_->conn.ExecScript(Bg(), m.down); !s)
      return Fail(s.error().wrap("down migration of " + m.name + " failed").set_sqlstate(s.error().sqlstate()));
    VOSTREL_TRY(SetVersion(s_->conn, below(m.version), false));
  }
  return Ok();
}

Status MigrateDownTo(std::string_view url, std::optional<int64_t> target) {
  auto src = LoadMigrations(embed::migrations());
  if (!src) return Wrap(src.error(), "db: migrate source");
  auto m = Migrator::Open(std::move(*src), RunnerURL(url));
  if (!m) return Wrap(m.error(), "db: migrate init");
  if (auto s = m->DownTo(target); !s) return Wrap(s.error(), "db: migrate down");
  return Ok();
}

Result<SchemaVersion> CurrentSchemaVersion(std::string_view url) {
  // No source is needed to read the version, but Open still waits for the lock and creates the
  // version table if it is missing.
  auto m = Migrator::Open({}, RunnerURL(url));
  if (!m) return Wrap(m.error(), "db: migrate init");
  return m->Version();
}

Status Migrate(std::string_view url) { return Migrate(url, embed::migrations()); }

Status Migrate(std::string_view url, const embed::Tree& tree) {
  auto src = LoadMigrations(tree);
  if (!src) return Wrap(src.error(), "db: migrate source");
  auto m = Migrator::Open(std::move(*src), RunnerURL(url));
  if (!m) return Wrap(m.error(), "db: migrate init");
  auto up = m->Up();
  if (up || up.error().is(kMigrateNoChange)) return Ok();
  if (up.error().is(kMigrateDirty)) {
    // Up only compares numbers, so the forced version needs no file: with files 1 and 3 and 3
    // dirty, 2 is recorded and 3 runs again.
    int64_t to = std::max<int64_t>(m->DirtyVersion() - 1, 0);
    if (auto f = m->Force(to); !f) return Wrap(f.error(), "db: migrate up (dirty recovery failed)");
    auto again = m->Up();
    if (again || again.error().is(kMigrateNoChange)) return Ok();
    return Wrap(again.error(), "db: migrate up (after dirty recovery)");
  }
  // A script that failed in this call ends here without a second try; its dirty row is repaired by
  // the next call.
  return Wrap(up.error(), "db: migrate up");
}

}  // namespace vostrel::db
