#pragma once
// The connection and the wire work on it, shared by the files of this package
// (not a public header): what a pooled session holds, dialing, round trips,
// pipelines and the statements that make a session plain again.
#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/pool.h"

namespace vostrel::db {

// Wakes a connection's wait when its context ends. Shared so that a late
// context callback never writes to a closed (and reused) descriptor.
struct Waker {
  int fd = -1;
  std::atomic<bool> woken{false};
  Waker() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void wake() {
    woken.store(true, std::memory_order_release);
    eventfd_write(fd, 1);
  }
  void drain() {
    woken.store(false, std::memory_order_relaxed);
    eventfd_t v;
    while (eventfd_read(fd, &v) == 0) {
    }
  }
  // Before a round trip: a read of the descriptor only when a wake-up came
  // (one that lands after this check wakes the wait once, which drains it).
  void clear() {
    if (woken.load(std::memory_order_acquire)) drain();
  }
};

struct Conn {
  PGconn* pg = nullptr;
  std::shared_ptr<Waker> wake = std::make_shared<Waker>();
  bool broken = false;
  std::unordered_map<std::string, std::string> stmts;  // SQL text -> prepared statement name
  uint64_t next_stmt = 0;
  // A read-only transaction's COMMIT and a sync went out in pipeline mode and
  // nobody waited for their answers: the next round trip reads them first.
  bool commit_in_flight = false;
  // What reads left on the session (see Reads): empty for a plain session,
  // else the key of the settings it holds, and the names it set (to clear).
  std::string reads;
  std::vector<std::string> read_names;
  ~Conn() {
    if (pg) PQfinish(pg);
  }
};

struct Access {
  static Rows make(PGresult* r) {
    Rows rows;
    rows.res_ = r;
    rows.count_ = PQntuples(r);
    return rows;
  }
};

namespace detail {

constexpr auto kCancelWait = std::chrono::seconds(5);
constexpr auto kRollbackWait = std::chrono::seconds(5);
// The key of a session whose read settings are not known (a read failed):
// it matches no Reads, so both kinds of user make it over.
inline const std::string kReadsUnknown = "?";

// One statement of a pipeline.
struct Stmt {
  const std::string& sql;
  std::span<const Param> args;
  Mode mode;
};

std::string TrimMsg(const char* m);
Error ConnError(PGconn* pg);
short WaitSock(int sock, short events, Waker& w, int timeout_ms);
int MsUntil(Context::Clock::time_point t);
Result<std::unique_ptr<Conn>> Dial(const Context& parent, const std::string& conninfo,
                                   std::optional<std::chrono::seconds> timeout);
bool Healthy(Conn& c);
// Runs stmts in one pipeline; failed_at is the index of the statement that
// failed (stmts.size() when none did).
Result<Rows> Pipeline(const Context& ctx, Conn& c, std::span<const Stmt> stmts, size_t& failed_at);
Result<Rows> ExecSimple(const Context& ctx, Conn& c, const std::string& sql);
Result<Rows> RunOn(const Context& ctx, Conn& c, const std::string& sql, std::span<const Param> args, Mode mode,
                   bool retried = false);
Status ToPlain(const Context& ctx, Conn& c);
bool PreparedGone(const Error& e);
bool ReadOnly(std::string_view sql);
struct OutageKey {};
bool Lost(const Context& ctx, const Conn& c);
void NoteOutage(const Context& ctx);

}  // namespace detail
}  // namespace vostrel::db
