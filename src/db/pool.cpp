#include "db/pool.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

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

namespace {

constexpr auto kCancelWait = std::chrono::seconds(5);
constexpr auto kRollbackWait = std::chrono::seconds(5);
// Per connection; the named queries of the system fit well within it.
constexpr size_t kMaxPrepared = 1024;

std::string trim_msg(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (auto& ch : s)
    if (ch == '\n') ch = ' ';
  return s;
}

Error conn_error(PGconn* pg) {
  std::string m = trim_msg(PQerrorMessage(pg));
  if (m.empty()) m = "connection failed";
  return Error(std::move(m));
}

Error result_error(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!sev) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg || !code) {
    std::string m = trim_msg(PQresultErrorMessage(r));
    return Error(m.empty() ? "query failed" : m);
  }
  std::string m;
  m.append(sev ? sev : "ERROR").append(": ").append(msg).append(" (SQLSTATE ").append(code).append(")");
  Error e(std::move(m));
  e.set_sqlstate(code);
  return e;
}

Context::Registration watch(const Context& ctx, const Conn& c) {
  return ctx.OnDone([w = std::weak_ptr<Waker>(c.wake)] {
    if (auto k = w.lock()) k->wake();
  });
}

// Waits for events on the socket or the waker. timeout_ms < 0: no limit.
// Returns the socket's revents (0 on timeout or wake-up only).
short wait_sock(int sock, short events, Waker& w, int timeout_ms) {
  pollfd fds[2] = {{sock, events, 0}, {w.fd, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if (fds[1].revents) w.drain();
  return fds[0].revents;
}

void send_cancel(PGconn* pg) {
  if (PGcancel* cn = PQgetCancel(pg)) {
    char buf[256];
    PQcancel(cn, buf, sizeof buf);
    PQfreeCancel(cn);
  }
}

int ms_until(Context::Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Context::Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1 << 30));
}

Result<std::unique_ptr<Conn>> dial(const Context& parent, const std::string& conninfo,
                                   std::optional<std::chrono::seconds> timeout) {
  Context ctx = parent;
  Context::CancelFunc stop;
  if (timeout) std::tie(ctx, stop) = parent.WithTimeout(*timeout);
  struct Stop {
    Context::CancelFunc& f;
    ~Stop() {
      if (f) f();
    }
  } stop_guard{stop};
  if (ctx.Done()) return Fail(ctx.ErrOr());
  auto c = std::make_unique<Conn>();
  if (c->wake->fd < 0) return Fail("eventfd failed");
  c->pg = PQconnectStart(conninfo.c_str());
  if (!c->pg) return Fail("out of memory");
  if (PQstatus(c->pg) == CONNECTION_BAD) return Fail(conn_error(c->pg));
  auto reg = watch(ctx, *c);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(conn_error(c->pg));
    wait_sock(PQsocket(c->pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, *c->wake, -1);
    if (ctx.Done()) return Fail(ctx.ErrOr());
    st = PQconnectPoll(c->pg);
  }
  if (PQsetnonblocking(c->pg, 1) != 0) return Fail(conn_error(c->pg));
  // Server notices are not ours to print.
  PQsetNoticeProcessor(
      c->pg, [](void*, const char*) {}, nullptr);
  return c;
}

// Waits until the connection has a whole result ready; cancels the statement
// once the context ends and gives up (dropping the connection) when the
// server does not answer the cancel.
Status await_ready(const Context& ctx, Conn& c, bool& canceled, Context::Clock::time_point& cancel_by) {
  for (;;) {
    int f = PQflush(c.pg);
    if (f < 0) {
      c.broken = true;
      return Fail(conn_error(c.pg));
    }
    if (f == 0 && !PQisBusy(c.pg)) return Ok();
    if (!canceled && ctx.Done()) {
      send_cancel(c.pg);
      canceled = true;
      cancel_by = Context::Clock::now() + kCancelWait;
    }
    int timeout = canceled ? ms_until(cancel_by) : -1;
    if (canceled && timeout == 0) {
      c.broken = true;
      return Fail(ctx.ErrOr());
    }
    short ev = wait_sock(PQsocket(c.pg), f == 1 ? POLLIN | POLLOUT : POLLIN, *c.wake, timeout);
    if (ev & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(c.pg)) {
        c.broken = true;
        return Fail(conn_error(c.pg));
      }
    }
  }
}

bool healthy(Conn& c) {
  // The answers of a COMMIT in flight are read by the next round trip.
  if (c.commit_in_flight) return !c.broken && PQstatus(c.pg) == CONNECTION_OK;
  if (c.broken || PQstatus(c.pg) != CONNECTION_OK || PQtransactionStatus(c.pg) != PQTRANS_IDLE) return false;
  // An idle connection has nothing to say (we never LISTEN) unless the server
  // is closing it: a terminated backend sends its FATAL message, then EOF.
  pollfd p{PQsocket(c.pg), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// Sends with `send` (a libpq PQsend* call) and collects the answer: the
// first error, else the last result. The statement is cancelled when the
// context ends; the caller then gets the context's error.
template <class Send>
Result<Rows> roundtrip(const Context& ctx, Conn& c, Send send) {
  if (c.broken) return Fail("connection is broken");
  if (ctx.Done()) return Fail(ctx.ErrOr());
  c.wake->clear();
  if (!send()) {
    if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
    return Fail(conn_error(c.pg));
  }
  auto reg = watch(ctx, c);
  bool canceled = false;
  Context::Clock::time_point cancel_by{};
  PGresult* keep = nullptr;
  bool keep_is_error = false;
  for (;;) {
    if (auto s = await_ready(ctx, c, canceled, cancel_by); !s) {
      if (keep) PQclear(keep);
      return Fail(s.error());
    }
    PGresult* r = PQgetResult(c.pg);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // COPY is not spoken here; the connection cannot be reused.
      PQclear(r);
      if (keep) PQclear(keep);
      c.broken = true;
      return Fail("COPY is not supported");
    }
    bool is_error = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
    if (keep_is_error) {
      PQclear(r);
      continue;
    }
    if (keep) PQclear(keep);
    keep = r;
    keep_is_error = is_error;
  }
  if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
  if (canceled) {
    if (keep) PQclear(keep);
    return Fail(ctx.ErrOr());
  }
  if (!keep) {
    if (c.broken) return Fail(conn_error(c.pg));
    return Fail("no result");
  }
  if (keep_is_error) {
    Error e = result_error(keep);
    PQclear(keep);
    return Fail(std::move(e));
  }
  return Access::make(keep);
}

// Parameter values as libpq wants them.
struct Values {
  const char* small[8];
  std::vector<const char*> big;
  const char** v = small;
  explicit Values(std::span<const Param> args) {
    if (args.size() > 8) {
      big.resize(args.size());
      v = big.data();
    }
    for (size_t i = 0; i < args.size(); ++i) v[i] = args[i] ? args[i]->c_str() : nullptr;
  }
};

// One statement of a pipeline.
struct Stmt {
  const std::string& sql;
  std::span<const Param> args;
  Mode mode;
};

// The answers of one command in pipeline mode, up to its end (a null
// result): the first error, else the last result. `aborted` when the server
// skipped it after an earlier error.
struct Outcome {
  PGresult* res = nullptr;
  bool error = false;
  bool aborted = false;
  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(Outcome&& o) noexcept {
    std::swap(res, o.res);
    error = o.error;
    aborted = o.aborted;
    return *this;
  }
  ~Outcome() {
    if (res) PQclear(res);
  }
};

struct Waits {
  const Context& ctx;
  Conn& c;
  bool canceled = false;
  Context::Clock::time_point cancel_by{};
  Status Ready() { return await_ready(ctx, c, canceled, cancel_by); }
};

Status collect(Waits& w, Outcome& out) {
  for (;;) {
    VOSTREL_TRY(w.Ready());
    PGresult* r = PQgetResult(w.c.pg);
    if (!r) return Ok();
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH || st == PGRES_PIPELINE_SYNC) {
      // COPY is not spoken here, and a sync cannot come before its commands.
      PQclear(r);
      w.c.broken = true;
      return Fail(st == PGRES_PIPELINE_SYNC ? "db: pipeline out of step" : "COPY is not supported");
    }
    if (st == PGRES_PIPELINE_ABORTED) {
      out.aborted = true;
      PQclear(r);
      continue;
    }
    bool is_error = st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
    if (out.error) {
      PQclear(r);
      continue;
    }
    if (out.res) PQclear(out.res);
    out.res = r;
    out.error = is_error;
  }
}

// Reads up to and including the sync that ends a pipeline.
Status read_sync(Waits& w) {
  for (int stray = 0;;) {
    VOSTREL_TRY(w.Ready());
    PGresult* r = PQgetResult(w.c.pg);
    if (!r) {
      if (++stray > 1) {
        w.c.broken = true;
        return Fail("db: pipeline out of step");
      }
      continue;
    }
    ExecStatusType st = PQresultStatus(r);
    PQclear(r);
    if (st == PGRES_PIPELINE_SYNC) return Ok();
  }
}

// Reads the answers of a COMMIT sent without waiting. Its failure concerns a
// read-only transaction that has already returned: nothing to report.
Status settle(Waits& w) {
  if (!w.c.commit_in_flight) return Ok();
  Outcome commit;
  VOSTREL_TRY(collect(w, commit));
  VOSTREL_TRY(read_sync(w));
  w.c.commit_in_flight = false;
  return Ok();
}

Status leave_pipeline(Conn& c) {
  if (PQpipelineStatus(c.pg) != PQ_PIPELINE_OFF && !PQexitPipelineMode(c.pg)) {
    c.broken = true;
    return Fail(conn_error(c.pg));
  }
  return Ok();
}

// A prepared statement that is gone (DEALLOCATE), stale (its table's columns
// changed) or was never prepared.
bool prepared_gone(const Error& e) {
  return e.sqlstate() == "26000" ||
         (e.sqlstate() == "0A000" && e.message().find("cached plan must not change result type") != std::string::npos);
}

// Sends the statements and a sync in one go and reads every answer: one
// round trip for the lot, a statement's first preparation included. The
// answer of the last statement comes back; the first failure instead, with
// its index in `failed_at` (else stmts.size()). Statements after a failure
// are skipped by the server. When the context ends the statements are
// cancelled and its error comes back.
Result<Rows> pipeline(const Context& ctx, Conn& c, std::span<const Stmt> stmts, size_t& failed_at) {
  failed_at = stmts.size();
  if (c.broken) return Fail("connection is broken");
  if (ctx.Done()) return Fail(ctx.ErrOr());
  c.wake->clear();
  auto lost = [&]() -> std::unexpected<Error> {
    c.broken = true;
    return Fail(conn_error(c.pg));
  };
  if (PQpipelineStatus(c.pg) == PQ_PIPELINE_OFF && !PQenterPipelineMode(c.pg)) return lost();
  // Per command sent, in order: the statement it belongs to, and the name of
  // a statement prepared by it (empty for an execution).
  struct Sent {
    size_t stmt;
    std::string prepared;
  };
  std::vector<Sent> sent;
  sent.reserve(stmts.size() + 1);
  for (size_t i = 0; i < stmts.size(); ++i) {
    const Stmt& s = stmts[i];
    Values vals(s.args);
    int n = static_cast<int>(s.args.size());
    const std::string* name = nullptr;
    if (s.mode == Mode::Prepared) {
      auto it = c.stmts.find(s.sql);
      if (it == c.stmts.end() && c.stmts.size() < kMaxPrepared) {
        it = c.stmts.emplace(s.sql, "vq" + std::to_string(++c.next_stmt)).first;
        if (!PQsendPrepare(c.pg, it->second.c_str(), s.sql.c_str(), 0, nullptr)) return lost();
        sent.push_back({i, it->second});
      }
      if (it != c.stmts.end()) name = &it->second;
    }
    int ok = name ? PQsendQueryPrepared(c.pg, name->c_str(), n, vals.v, nullptr, nullptr, 0)
                  : PQsendQueryParams(c.pg, s.sql.c_str(), n, nullptr, vals.v, nullptr, nullptr, 0);
    if (!ok) return lost();
    sent.push_back({i, {}});
  }
  if (!PQpipelineSync(c.pg)) return lost();
  auto reg = watch(ctx, c);
  Waits w{ctx, c};
  VOSTREL_TRY(settle(w));
  std::optional<Error> err;
  Outcome last;
  for (const auto& k : sent) {
    Outcome o;
    VOSTREL_TRY(collect(w, o));
    // A preparation skipped after an earlier failure left nothing behind.
    if (!k.prepared.empty() && o.aborted) c.stmts.erase(stmts[k.stmt].sql);
    if (o.error) {
      Error e = result_error(o.res);
      // Gone (DEALLOCATE) or stale (the table's columns changed), or never
      // prepared: forget the name so that the next use prepares afresh.
      if (!k.prepared.empty() || prepared_gone(e)) c.stmts.erase(stmts[k.stmt].sql);
      if (!err) {
        err = std::move(e);
        failed_at = k.stmt;
      }
      continue;
    }
    if (k.prepared.empty() && k.stmt + 1 == stmts.size()) last = std::move(o);
  }
  VOSTREL_TRY(read_sync(w));
  VOSTREL_TRY(leave_pipeline(c));
  if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
  if (w.canceled) return Fail(ctx.ErrOr());
  if (err) return Fail(std::move(*err));
  if (!last.res) return Fail("no result");
  return Access::make(std::exchange(last.res, nullptr));
}

// Several statements in one text (simple protocol, no parameters), after
// what a pipeline left in flight.
Result<Rows> exec_simple(const Context& ctx, Conn& c, const std::string& sql) {
  if (c.commit_in_flight && !c.broken) {
    auto reg = watch(ctx, c);
    Waits w{ctx, c};
    VOSTREL_TRY(settle(w));
    VOSTREL_TRY(leave_pipeline(c));
  }
  return roundtrip(ctx, c, [&] { return PQsendQuery(c.pg, sql.c_str()); });
}

Result<Rows> run_on(const Context& ctx, Conn& c, const std::string& sql, std::span<const Param> args, Mode mode,
                    bool retried = false) {
  Stmt one[1] = {{sql, args, mode}};
  size_t failed_at;
  bool idle = !c.commit_in_flight && PQtransactionStatus(c.pg) == PQTRANS_IDLE;
  auto r = pipeline(ctx, c, one, failed_at);
  if (r || mode != Mode::Prepared || retried || !idle) return r;
  // A prepared statement that went away under us runs afresh once, when no
  // transaction was spoilt by the failure.
  if (!prepared_gone(r.error())) return r;
  return run_on(ctx, c, sql, args, mode, true);
}

// The key of a session whose read settings are not known (a read failed):
// it matches no Reads, so both kinds of user make it over.
const std::string kReadsUnknown = "?";

// Makes a session that reads a plain one again: the read-only default as the
// connection started, and every setting the reads made cleared.
Status to_plain(const Context& ctx, Conn& c) {
  static const std::string kReset = "RESET default_transaction_read_only";
  std::string clear = "SELECT true";
  std::vector<Param> names;
  for (const auto& n : c.read_names) {
    names.emplace_back(n);
    clear += ", set_config($" + std::to_string(names.size()) + ", '', false)";
  }
  const Stmt both[2] = {{kReset, {}, Mode::Unnamed}, {clear, names, Mode::Unnamed}};
  size_t failed_at;
  auto r = pipeline(ctx, c, both, failed_at);
  if (!r) {
    c.broken = true;  // never handed out half made over
    return Fail(std::move(r).error());
  }
  c.reads.clear();
  c.read_names.clear();
  return Ok();
}

// A statement that only reads, whose transaction can end without waiting
// for the COMMIT's answer: a plain SELECT (a WITH may hide a write).
bool ReadOnly(std::string_view sql) {
  for (;;) {
    while (!sql.empty() && std::isspace(static_cast<unsigned char>(sql.front()))) sql.remove_prefix(1);
    if (!sql.starts_with("--")) break;
    auto nl = sql.find('\n');
    sql = nl == std::string_view::npos ? std::string_view() : sql.substr(nl + 1);
  }
  if (sql.size() < 7) return false;
  for (size_t i = 0; i < 6; ++i)
    if (std::toupper(static_cast<unsigned char>(sql[i])) != "SELECT"[i]) return false;
  return std::isspace(static_cast<unsigned char>(sql[6])) != 0;
}

struct OutageKey {};

// The connection was lost under a statement (not dropped because the caller
// gave up).
bool lost(const Context& ctx, const Conn& c) { return c.broken && !ctx.Done(); }

void note_outage(const Context& ctx) {
  if (ctx.Done()) return;
  if (const auto* n = ctx.Value<OutageKey, std::shared_ptr<OutageNote>>()) (*n)->Mark();
}

}  // namespace

Context WithOutageNote(const Context& ctx, std::shared_ptr<OutageNote> note) {
  return ctx.WithValue<OutageKey>(std::move(note));
}

// ---- CommandTag, Rows, Row ----

int64_t CommandTag::RowsAffected() const {
  auto sp = text.rfind(' ');
  if (sp == std::string::npos) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + sp + 1, text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return n;
}

Rows::Rows(Rows&& o) noexcept : res_(o.res_), count_(o.count_), row_(o.row_) {
  o.res_ = nullptr;
  o.count_ = 0;
  o.row_ = -1;
}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    Close();
    std::swap(res_, o.res_);
    std::swap(count_, o.count_);
    std::swap(row_, o.row_);
  }
  return *this;
}
Rows::~Rows() { Close(); }
void Rows::Close() {
  if (res_) PQclear(res_);
  res_ = nullptr;
  count_ = 0;
  row_ = -1;
}
int Rows::Columns() const { return res_ ? PQnfields(res_) : 0; }
std::string_view Rows::ColumnName(int c) const {
  const char* n = res_ ? PQfname(res_, c) : nullptr;
  return n ? n : "";
}
bool Rows::Null(int c) const { return PQgetisnull(res_, row_, c) != 0; }
std::string_view Rows::Text(int c) const {
  return std::string_view(PQgetvalue(res_, row_, c), static_cast<size_t>(PQgetlength(res_, row_, c)));
}
CommandTag Rows::Tag() const { return CommandTag{res_ ? PQcmdStatus(res_) : ""}; }

Row::Row(Result<Rows> r) {
  if (!r) {
    err_ = Fail(std::move(r).error());
    return;
  }
  rows_ = std::move(*r);
  if (!rows_.Next()) err_ = Fail(Error(kNoRows.name, &kNoRows));
}

// ---- URL ----

Result<PoolURL> ParsePoolURL(std::string_view url) {
  PoolURL out;
  auto take_max = [&](std::string_view v) -> Status {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size() || n < 1)
      return Fail("cannot parse pool_max_conns: \"" + std::string(v) + "\"");
    out.max_conns = n;
    return Ok();
  };
  bool uri = url.starts_with("postgres://") || url.starts_with("postgresql://");
  std::string rest;
  if (uri) {
    auto q = url.find('?');
    if (q == std::string_view::npos) {
      rest = std::string(url);
    } else {
      rest = std::string(url.substr(0, q));
      std::string kept;
      std::string_view qs = url.substr(q + 1);
      while (!qs.empty()) {
        auto amp = qs.find('&');
        std::string_view kv = qs.substr(0, amp);
        qs = amp == std::string_view::npos ? std::string_view() : qs.substr(amp + 1);
        if (kv.starts_with("pool_max_conns=")) {
          VOSTREL_TRY(take_max(kv.substr(15)));
        } else if (!kv.empty()) {
          kept += kept.empty() ? "" : "&";
          kept += kv;
        }
      }
      if (!kept.empty()) rest += "?" + kept;
    }
  } else {
    // key=value form: drop the one key libpq does not know.
    std::string_view s = url;
    while (!s.empty()) {
      auto sp = s.find(' ');
      std::string_view tok = s.substr(0, sp);
      s = sp == std::string_view::npos ? std::string_view() : s.substr(sp + 1);
      if (tok.starts_with("pool_max_conns=")) {
        VOSTREL_TRY(take_max(tok.substr(15)));
      } else if (!tok.empty()) {
        rest += rest.empty() ? "" : " ";
        rest += tok;
      }
    }
  }
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &err);
  if (!opts) {
    std::string m = trim_msg(err ? err : "cannot parse connection string");
    if (err) PQfreemem(err);
    return Fail(std::move(m));
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      int secs = 0;
      std::string_view v = o->val;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      if (ec == std::errc() && p == v.data() + v.size() && secs > 0) out.connect_timeout = std::chrono::seconds(secs);
    }
  }
  PQconninfoFree(opts);
  out.conninfo = std::move(rest);
  return out;
}

// ---- Lease ----

Lease::Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c) : p_(std::move(p)), c_(std::move(c)) {}
Lease::Lease(Lease&& o) noexcept = default;
Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Release();
    p_ = std::move(o.p_);
    c_ = std::move(o.c_);
  }
  return *this;
}
Lease::~Lease() { Release(); }
void Lease::Release() {
  if (c_ && p_) p_->release(std::move(c_));
  c_.reset();
  p_.reset();
}

// ---- Pool ----

namespace {

// The pool's lock is held for a few hundred nanoseconds: a thread that finds
// it taken tries again a little before it sleeps, since a sleep and its
// wake-up cost far more than the wait.
std::unique_lock<std::mutex> lock_pool(std::mutex& mu) {
  for (int i = 0; i < 64; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace

struct Pool::State {
  std::string conninfo;
  std::optional<std::chrono::seconds> connect_timeout;
  int max = 4;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int total = 0;
  bool closed = false;
};

Pool::Pool(std::unique_ptr<State> s) : s_(std::move(s)) {}
Pool::~Pool() { Close(); }

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view url) {
  VOSTREL_ASSIGN(PoolURL u, ParsePoolURL(url));
  auto st = std::make_unique<State>();
  st->conninfo = std::move(u.conninfo);
  st->connect_timeout = u.connect_timeout;
  st->max = u.max_conns.value_or(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  return std::shared_ptr<Pool>(new Pool(std::move(st)));
}

Result<Lease> Pool::Acquire(const Context& ctx) { return acquire(ctx, {}); }

Result<Lease> Pool::acquire(const Context& ctx, std::string_view reads) {
  for (;;) {
    VOSTREL_ASSIGN(Lease l, take(ctx, reads));
    if (!reads.empty() || l.conn()->reads.empty()) return l;
    // A session that reads is made plain first; one that fails at it is
    // broken, and dropped when the lease goes.
    if (to_plain(ctx, *l.conn())) return l;
    if (ctx.Done()) return Fail(ctx.ErrOr());
  }
}

Result<Lease> Pool::take(const Context& ctx, std::string_view reads) {
  // Idle sessions, best first: for reads, one that holds the same settings,
  // then a plain one (it has nothing to clear); for the rest, a plain one,
  // else a new connection while there is room, since making a session plain
  // again costs a round trip each time. The most recently used among equals.
  auto rank = [&](const Conn& c) { return c.reads == reads ? 0 : c.reads.empty() ? 1 : 2; };
  Context::Registration reg;
  bool watching = false;
  auto lk = lock_pool(s_->mu);
  for (;;) {
    if (s_->closed) return Fail(Error(kPoolClosed.name, &kPoolClosed));
    if (ctx.Done()) return Fail(ctx.ErrOr());
    while (!s_->idle.empty()) {
      auto& idle = s_->idle;
      size_t best = idle.size() - 1;
      for (size_t i = best; i-- > 0 && rank(*idle[best]) > 0;)
        if (rank(*idle[i]) < rank(*idle[best])) best = i;
      if (reads.empty() && rank(*idle[best]) > 0 && s_->total < s_->max) break;
      auto c = std::move(idle[best]);
      idle.erase(idle.begin() + static_cast<ptrdiff_t>(best));
      if (healthy(*c)) return Lease(shared_from_this(), std::move(c));
      --s_->total;
      lk.unlock();
      c.reset();
      lk.lock();
    }
    if (s_->total < s_->max) {
      ++s_->total;
      lk.unlock();
      auto c = dial(ctx, s_->conninfo, s_->connect_timeout);
      if (!c) {
        note_outage(ctx);
        lk.lock();
        --s_->total;
        s_->cv.notify_one();
        return Fail(std::move(c).error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    if (!watching) {
      // Registered without the lock: a context that is already done runs
      // the callback at once, and the callback takes the lock.
      lk.unlock();
      reg = ctx.OnDone([w = weak_from_this()] {
        if (auto p = w.lock()) {
          std::lock_guard g(p->s_->mu);
          p->s_->cv.notify_all();
        }
      });
      watching = true;
      lk.lock();
      continue;
    }
    s_->cv.wait(lk);
  }
}

void Pool::release(std::unique_ptr<Conn> c) {
  bool keep = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
              (c->commit_in_flight || PQtransactionStatus(c->pg) == PQTRANS_IDLE);
  auto lk = lock_pool(s_->mu);
  if (keep && !s_->closed) {
    s_->idle.push_back(std::move(c));
  } else {
    --s_->total;
  }
  s_->cv.notify_one();
  lk.unlock();
  c.reset();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    drop.swap(s_->idle);
    s_->total -= static_cast<int>(drop.size());
    s_->cv.notify_all();
  }
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(s_->mu);
  return PoolStats{s_->total, static_cast<int>(s_->idle.size()), s_->max};
}

Result<Rows> Pool::Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  VOSTREL_ASSIGN(Lease l, Acquire(ctx));
  auto r = run_on(ctx, *l.conn(), sql, args, mode);
  if (r || !lost(ctx, *l.conn())) return r;
  if (ReadOnly(sql)) {
    l.Release();
    VOSTREL_ASSIGN(l, Acquire(ctx));
    r = run_on(ctx, *l.conn(), sql, args, mode);
    if (r || !lost(ctx, *l.conn())) return r;
  }
  note_outage(ctx);
  return r;
}

Status Pool::Ping(const Context& ctx) {
  VOSTREL_ASSIGN(Lease l, Acquire(ctx));
  VOSTREL_TRY(exec_simple(ctx, *l.conn(), ";"));
  return Ok();
}

Result<Tx> Pool::Begin(const Context& ctx, Start start) {
  VOSTREL_ASSIGN(Lease l, Acquire(ctx));
  Tx tx(std::move(l));
  if (start == Start::kWithFirstStatement) {
    tx.setup_.push_back({"BEGIN", {}});
    return tx;
  }
  auto begun = exec_simple(ctx, *tx.lease_.conn(), "BEGIN");
  if (!begun && lost(ctx, *tx.lease_.conn())) {
    tx.lease_.Release();
    VOSTREL_ASSIGN(tx.lease_, Acquire(ctx));
    begun = exec_simple(ctx, *tx.lease_.conn(), "BEGIN");
    if (!begun && lost(ctx, *tx.lease_.conn())) note_outage(ctx);
  }
  if (!begun) return Fail(std::move(begun).error());
  tx.started_ = true;
  return tx;
}

Reads Pool::Read(std::span<const Setting> settings) { return Reads(shared_from_this(), settings); }

// ---- Reads ----

Reads::Reads(std::shared_ptr<Pool> pool, std::span<const Setting> settings)
    : pool_(std::move(pool)), settings_(settings.begin(), settings.end()), key_("r") {
  for (const auto& s : settings_) {
    key_ += s.name;
    key_ += '\0';
    key_ += s.value;
    key_ += '\0';
  }
}
Reads::Reads(Reads&&) noexcept = default;
Reads& Reads::operator=(Reads&&) noexcept = default;
Reads::~Reads() = default;

Result<Rows> Reads::once(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  Conn& c = *lease_.conn();
  size_t failed_at;
  if (c.reads == key_) {
    const Stmt one[1] = {{sql, args, mode}};
    auto r = pipeline(ctx, c, one, failed_at);
    if (!r) c.reads = kReadsUnknown;  // the session still holds the settings
    return r;
  }
  // One statement marks this transaction, makes the settings for the session
  // and clears those of earlier reads: each more in the pipeline would cost
  // the server a statement's work.
  std::string setup =
      "SELECT set_config('transaction_read_only', 'on', true), "
      "set_config('default_transaction_read_only', 'on', false)";
  std::vector<Param> setup_args;
  std::vector<std::string> names;
  auto param = [&](std::string v) {
    setup_args.emplace_back(std::move(v));
    return "$" + std::to_string(setup_args.size());
  };
  for (const auto& s : settings_) {
    setup += ", set_config(" + param(s.name) + ", " + param(s.value) + ", false)";
    names.push_back(s.name);
  }
  for (const auto& n : c.read_names) {
    if (std::find(names.begin(), names.end(), n) != names.end()) continue;
    setup += ", set_config(" + param(n) + ", '', false)";
    names.push_back(n);
  }
  const Stmt both[2] = {{setup, setup_args, Mode::Prepared}, {sql, args, mode}};
  auto r = pipeline(ctx, c, both, failed_at);
  // A failure rolled the settings back with its transaction; which of them
  // the session holds is then left for the next user to make over.
  c.reads = r ? key_ : kReadsUnknown;
  c.read_names = std::move(names);
  if (!r && failed_at == 0) return Wrap(r.error(), "db: read setup");
  return r;
}

Result<Rows> Reads::Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  if (ctx.Done()) return Fail(ctx.ErrOr());
  if (!lease_) {
    VOSTREL_ASSIGN(lease_, pool_->acquire(ctx, key_));
  }
  auto r = once(ctx, sql, args, mode);
  if (!r && lost(ctx, *lease_.conn())) {
    lease_.Release();
    VOSTREL_ASSIGN(lease_, pool_->acquire(ctx, key_));
    r = once(ctx, sql, args, mode);
    if (!r && lost(ctx, *lease_.conn())) note_outage(ctx);
  }
  // A prepared statement that went away under us (its name is forgotten by
  // now) is prepared afresh: the failed read ended with its sync. Both the
  // statement and the set-up can be gone (DEALLOCATE ALL), and each failure
  // names one.
  for (int i = 0; !r && i < 2 && prepared_gone(r.error()); ++i) r = once(ctx, sql, args, mode);
  return r;
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept { *this = std::move(o); }
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    (void)Rollback();  // an abandoned transaction: its connection is dropped if this fails
    lease_ = std::move(o.lease_);
    done_ = o.done_;
    started_ = o.started_;
    wait_commit_ = o.wait_commit_;
    setup_ = std::move(o.setup_);
    setup_err_ = std::move(o.setup_err_);
    setup_failed_ = o.setup_failed_;
    o.done_ = true;
  }
  return *this;
}
// as above
Tx::~Tx() { (void)Rollback(); }

Status Tx::Defer(const Context& ctx, std::string sql, std::vector<Param> args) {
  if (done_) return Fail("tx is closed");
  if (started_) {
    auto r = Run(ctx, sql, args, Mode::Prepared);
    if (!r) return Fail(std::move(r).error());
    return Ok();
  }
  setup_.push_back({std::move(sql), std::move(args)});
  return Ok();
}

Result<Rows> Tx::Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  if (done_) return Fail("tx is closed");
  if (!ReadOnly(sql)) wait_commit_ = true;
  Result<Rows> r;
  if (started_) {
    r = run_on(ctx, *lease_.conn(), sql, args, mode);
    if (!r && lost(ctx, *lease_.conn())) note_outage(ctx);
  } else {
    // Nothing goes out on a finished context or a broken connection: the
    // transaction has not started.
    if (ctx.Done()) return Fail(ctx.ErrOr());
    if (lease_.conn()->broken) return Fail("connection is broken");
    // BEGIN and the deferred statements go out with this one.
    std::vector<Stmt> all;
    all.reserve(setup_.size() + 1);
    for (const auto& d : setup_) all.push_back({d.sql, d.args, d.sql == "BEGIN" ? Mode::Unnamed : Mode::Prepared});
    all.push_back({sql, args, mode});
    size_t failed_at;
    r = pipeline(ctx, *lease_.conn(), all, failed_at);
    if (!r && lost(ctx, *lease_.conn())) {
      // Lost before the transaction could commit anything: it starts again
      // on another connection, once.
      Pool* pool = lease_.pool();
      lease_.Release();
      auto again = pool->Acquire(ctx);
      if (!again) {
        started_ = true;  // nothing to end: the lease is gone
        done_ = true;
        return Fail(std::move(again).error());
      }
      lease_ = std::move(*again);
      r = pipeline(ctx, *lease_.conn(), all, failed_at);
      if (!r && lost(ctx, *lease_.conn())) note_outage(ctx);
    }
    started_ = true;
    if (!r && failed_at < setup_.size()) {
      setup_err_ = Fail(r.error());
      setup_failed_ = static_cast<int>(failed_at);
    }
    setup_.clear();
  }
  if (!r) wait_commit_ = true;  // an aborted transaction: its COMMIT answers ROLLBACK
  return r;
}

Status Tx::Commit(const Context& ctx) {
  if (done_) return Fail("tx is closed");
  done_ = true;
  Conn& c = *lease_.conn();
  if (!started_) {
    // Nothing was sent: there is no transaction to end.
    lease_.Release();
    return Ok();
  }
  if (!wait_commit_ && !c.broken) {
    // Only reads, all answered: the COMMIT goes out and the connection back
    // to the pool; the next round trip on it reads the answer.
    bool sent = (PQpipelineStatus(c.pg) != PQ_PIPELINE_OFF || PQenterPipelineMode(c.pg)) &&
                PQsendQueryParams(c.pg, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) && PQpipelineSync(c.pg);
    if (sent) {
      c.commit_in_flight = true;
      // Out of our buffer now, so that the server commits without waiting
      // for the next user of the connection.
      auto by = Context::Clock::now() + kCancelWait;
      for (int f; sent && (f = PQflush(c.pg)) != 0;) {
        if (f < 0 || ctx.Done() || Context::Clock::now() >= by) sent = false;
        else if (wait_sock(PQsocket(c.pg), POLLOUT | POLLIN, *c.wake, ms_until(by)) & POLLIN)
          sent = PQconsumeInput(c.pg);
      }
    }
    if (!sent) c.broken = true;
    lease_.Release();
    if (!sent) return Fail(conn_error(c.pg));
    return Ok();
  }
  auto r = run_on(ctx, c, "COMMIT", {}, Mode::Unnamed);
  lease_.Release();
  if (!r) return Fail(std::move(r).error());
  if (r->Tag().text == "ROLLBACK") return Fail("commit unexpectedly resulted in rollback");
  return Ok();
}

Status Tx::Rollback() {
  if (done_) return Ok();
  done_ = true;
  if (!lease_) return Ok();
  if (!started_) {
    lease_.Release();
    return Ok();
  }
  auto [ctx, cancel] = Context::Background().WithTimeout(kRollbackWait);
  auto r = exec_simple(ctx, *lease_.conn(), "ROLLBACK");
  cancel();
  if (!r) lease_.conn()->broken = true;
  lease_.Release();
  if (!r) return Fail(std::move(r).error());
  return Ok();
}

// ---- Connection ----

Connection::Connection(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::Open(const Context& ctx, std::string_view url) {
  VOSTREL_ASSIGN(PoolURL u, ParsePoolURL(url));
  VOSTREL_ASSIGN(auto c, dial(ctx, u.conninfo, u.connect_timeout));
  return Connection(std::move(c));
}

Result<Rows> Connection::Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  return run_on(ctx, *c_, sql, args, mode);
}
Status Connection::ExecScript(const Context& ctx, const std::string& sql) {
  VOSTREL_TRY(exec_simple(ctx, *c_, sql));
  return Ok();
}

}  // namespace vostrel::db
