#pragma once
// Our own PostgreSQL pool on libpq: text parameters, text results, sessions
// kept as they are between uses (a transaction-local setting reads '' on a
// connection that carried one, NULL on a fresh one).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct pg_result;

namespace vostrel::db {

// The identity of "no row" from QueryRow.
inline constexpr ErrorKind kNoRows{"no rows in result set"};
inline constexpr ErrorKind kPoolClosed{"db: pool closed"};

// One text-format parameter; nullopt is NULL.
using Param = std::optional<std::string>;

// The server's completion text ("UPDATE 3").
struct CommandTag {
  std::string text;
  int64_t RowsAffected() const;
};

// A complete result set held in memory; a cursor over its rows. Columns are
// read as text: Null(c) or Text(c) on the current row.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Moves to the next row; false after the last.
  bool Next() { return ++row_ < count_; }
  int Count() const { return count_; }
  int Columns() const;
  std::string_view ColumnName(int c) const;
  bool Null(int c) const;
  std::string_view Text(int c) const;
  int Row() const { return row_; }
  // Completion text of the statement ("INSERT 0 1").
  CommandTag Tag() const;
  void Close();

 private:
  friend struct Access;
  pg_result* res_ = nullptr;
  int count_ = 0;
  int row_ = -1;
};

// The one-row result: Err() is kNoRows when the query gave none.
class Row {
 public:
  explicit Row(Result<Rows> r);
  const Status& Err() const { return err_; }
  const Rows& rows() const { return rows_; }

 private:
  Rows rows_;
  Status err_;
};

// How a statement runs: as an unnamed statement parsed each time, or
// prepared once per connection and reused (the named queries).
enum class Mode { kUnnamed, kPrepared };

// What queries run on: the pool, an open transaction, a single connection.
class Querier {
 public:
  virtual ~Querier() = default;
  virtual Result<Rows> Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) = 0;

  Result<CommandTag> Exec(const Context& ctx, const std::string& sql, std::span<const Param> args = {},
                          Mode mode = Mode::kUnnamed) {
    auto r = Run(ctx, sql, args, mode);
    if (!r) return std::unexpected(std::move(r).error());
    return r->Tag();
  }
  Result<Rows> Query(const Context& ctx, const std::string& sql, std::span<const Param> args = {},
                     Mode mode = Mode::kUnnamed) {
    return Run(ctx, sql, args, mode);
  }
  Row QueryRow(const Context& ctx, const std::string& sql, std::span<const Param> args = {},
               Mode mode = Mode::kUnnamed) {
    return Row(Run(ctx, sql, args, mode));
  }
};

class Pool;
struct Conn;

// A request answered as a whole can learn that the database was out of reach
// (a connection that could not be opened, or one lost and not replaced): it
// puts a note into its context, and the pool marks the note. Thread-safe.
class OutageNote {
 public:
  void Mark() { seen_.store(true, std::memory_order_relaxed); }
  bool Seen() const { return seen_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> seen_{false};
};
Context WithOutageNote(const Context& ctx, std::shared_ptr<OutageNote> note);

// A connection taken from the pool; goes back (or is dropped when broken) on
// destruction.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  explicit operator bool() const { return c_ != nullptr; }
  Conn* conn() const { return c_.get(); }
  Pool* pool() const { return p_.get(); }
  void Release();

 private:
  std::shared_ptr<Pool> p_;
  std::unique_ptr<Conn> c_;
};

// When BEGIN goes out: at once, or with the transaction's first statement
// in one round trip (a failed BEGIN then shows as that statement's error).
enum class Start { kNow, kWithFirstStatement };

// A transaction on one leased connection. Destruction without Commit rolls
// back (bounded by its own short timeout, so a finished context still cleans
// up). The first statement goes out together with BEGIN (when deferred) and
// the Defer'd statements, in one pipeline; a transaction that only ran plain
// SELECTs, all answered, commits without waiting for the server's answer (a
// read-only transaction's COMMIT cannot lose anything), which the next round
// trip on the connection reads.
class Tx final : public Querier {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;
  Result<Rows> Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) override;
  // A statement whose answer is only checked (a setting): it goes out with
  // the next statement. Runs at once when the transaction has started.
  Status Defer(const Context& ctx, std::string sql, std::vector<Param> args);
  // Which set-up step failed (-1: none yet; 0: BEGIN when deferred, then the
  // Defer'd statements in order) and its error: known after the first Run.
  int SetupFailed() const { return setup_failed_; }
  const Status& SetupError() const { return setup_err_; }
  // A commit that the server turned into a rollback (aborted transaction) is an error.
  Status Commit(const Context& ctx);
  // Rolls back unless finished; safe to call more than once.
  Status Rollback();
  bool Finished() const { return done_; }

 private:
  friend class Pool;
  explicit Tx(Lease l) : lease_(std::move(l)) {}
  struct Setup {
    std::string sql;
    std::vector<Param> args;
  };
  Lease lease_;
  bool done_ = false;
  bool started_ = false;      // BEGIN went out
  bool wait_commit_ = false;  // a statement that may write, or a failure
  std::vector<Setup> setup_;
  Status setup_err_;
  int setup_failed_ = -1;
};

// A setting of a Reads: name and value.
struct Setting {
  std::string name;
  std::string value;
};

// Statements that only read, each a transaction of its own in one round
// trip ended by one sync (no BEGIN, no COMMIT of its own). A connection that
// reads keeps its settings for its session, marked read-only by default, so
// the next read under the same settings sends its statement alone; one that
// held others gets them made (and the old ones cleared) in the same pipeline,
// behind a statement that also marks that transaction read-only. Everything
// else the pool hands out is a plain session again first. The server refuses
// a write or a row lock under the mark. Each statement sees its own
// snapshot, as each statement of a READ COMMITTED transaction does. The
// connection is taken at the first statement, one that holds the same
// settings first, and given back on destruction; one lost under a statement
// (nothing can have been written) is replaced once and the statement read
// again.
class Reads final : public Querier {
 public:
  Reads(Reads&&) noexcept;
  Reads& operator=(Reads&&) noexcept;
  ~Reads() override;
  Result<Rows> Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) override;

 private:
  friend class Pool;
  Reads(std::shared_ptr<Pool> pool, std::span<const Setting> settings);
  Result<Rows> once(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode);
  std::shared_ptr<Pool> pool_;
  Lease lease_;
  std::vector<Setting> settings_;
  std::string key_;  // the settings as one string, to match a connection's
};

struct PoolStats {
  int total = 0;  // open connections
  int idle = 0;
  int max = 0;
};

// A statement that only reads and fails because its connection was lost (a
// server restart ends every pooled connection) runs once more on another;
// so does a transaction whose first round trip met a lost connection (nothing
// of it can have been committed). Writes outside a transaction are not run
// again: the server may have done them.
class Pool final : public Querier, public std::enable_shared_from_this<Pool> {
 public:
  // Parses the URL (libpq URI or key=value form; extra parameter
  // pool_max_conns) without connecting.
  static Result<std::shared_ptr<Pool>> Open(std::string_view url);
  ~Pool() override;

  Result<Rows> Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) override;
  Result<Tx> Begin(const Context& ctx, Start start = Start::kNow);
  // Reads under the given settings (see Reads); takes no connection yet.
  Reads Read(std::span<const Setting> settings);
  Status Ping(const Context& ctx);
  // Waits for a free connection (or opens one) until the context ends.
  Result<Lease> Acquire(const Context& ctx);
  // Closes idle connections now and leased ones when they come back.
  void Close();
  PoolStats Stats() const;

  struct State;

 private:
  friend class Lease;
  friend class Reads;
  explicit Pool(std::unique_ptr<State> s);
  // A connection for reads under `reads` (a Reads key), or a plain session
  // when empty.
  Result<Lease> acquire(const Context& ctx, std::string_view reads);
  Result<Lease> take(const Context& ctx, std::string_view reads);
  void release(std::unique_ptr<Conn> c);
  std::unique_ptr<State> s_;
};

// One connection of its own, outside any pool (the migration runner's).
class Connection final : public Querier {
 public:
  static Result<Connection> Open(const Context& ctx, std::string_view url);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection() override;
  Result<Rows> Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) override;
  // Several statements in one text, run by the simple protocol as one batch.
  Status ExecScript(const Context& ctx, const std::string& sql);

 private:
  explicit Connection(std::unique_ptr<Conn> c);
  std::unique_ptr<Conn> c_;
};

// Splits the pool's own URL parameters from what libpq reads.
struct PoolURL {
  std::string conninfo;
  std::optional<int> max_conns;
  // libpq's connect_timeout, which its non-blocking connect leaves to us.
  std::optional<std::chrono::seconds> connect_timeout;
};
Result<PoolURL> ParsePoolURL(std::string_view url);

}  // namespace vostrel::db
