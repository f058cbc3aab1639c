#include "db/conn.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>
#include <utility>

namespace vostrel::db::detail {

// Per connection; the named queries of the system fit well within it.
constexpr size_t kMaxPrepared = 1024;

std::string TrimMsg(const char* m) {
  std::string s = m ? m : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  for (auto& ch : s)
    if (ch == '\n') ch = ' ';
  return s;
}

Error ConnError(PGconn* pg) {
  std::string m = TrimMsg(PQerrorMessage(pg));
  if (m.empty()) m = "connection failed";
  return Error(std::move(m));
}

Error ResultError(const PGresult* r) {
  const char* sev = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!sev) sev = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!msg || !code) {
    std::string m = TrimMsg(PQresultErrorMessage(r));
    return Error(m.empty() ? "query failed" : m);
  }
  std::string m;
  m.append(sev ? sev : "ERROR").append(": ").append(msg).append(" (SQLSTATE ").append(code).append(")");
  Error e(std::move(m));
  e.set_sqlstate(code);
  return e;
}

Context::Registration Watch(const Context& ctx, const Conn& c) {
  return ctx.OnDone([w = std::weak_ptr<Waker>(c.wake)] {
    if (auto k = w.lock()) k->wake();
  });
}

// Waits for events on the socket or the waker. timeout_ms < 0: no limit.
// Returns the socket's revents (0 on timeout or wake-up only).
short WaitSock(int sock, short events, Waker& w, int timeout_ms) {
  pollfd fds[2] = {{sock, events, 0}, {w.fd, POLLIN, 0}};
  int n;
  do {
    n = poll(fds, 2, timeout_ms);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  if (fds[1].revents) w.drain();
  return fds[0].revents;
}

void SendCancel(PGconn* pg) {
  if (PGcancel* cn = PQgetCancel(pg)) {
    char buf[256];
    PQcancel(cn, buf, sizeof buf);
    PQfreeCancel(cn);
  }
}

int MsUntil(Context::Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Context::Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(std::min<long long>(d, 1 << 30));
}

Result<std::unique_ptr<Conn>> Dial(const Context& parent, const std::string& conninfo,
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
  if (PQstatus(c->pg) == CONNECTION_BAD) return Fail(ConnError(c->pg));
  auto reg = Watch(ctx, *c);
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(ConnError(c->pg));
    WaitSock(PQsocket(c->pg), st == PGRES_POLLING_READING ? POLLIN : POLLOUT, *c->wake, -1);
    if (ctx.Done()) return Fail(ctx.ErrOr());
    st = PQconnectPoll(c->pg);
  }
  if (PQsetnonblocking(c->pg, 1) != 0) return Fail(ConnError(c->pg));
  // Server notices are not ours to print.
  PQsetNoticeProcessor(
      c->pg, [](void*, const char*) {}, nullptr);
  return c;
}

// Waits until the connection has a whole result ready; cancels the statement
// once the context ends and gives up (dropping the connection) when the
// server does not answer the cancel.
Status AwaitReady(const Context& ctx, Conn& c, bool& canceled, Context::Clock::time_point& cancel_by) {
  for (;;) {
    int f = PQflush(c.pg);
    if (f < 0) {
      c.broken = true;
      return Fail(ConnError(c.pg));
    }
    if (f == 0 && !PQisBusy(c.pg)) return Ok();
    if (!canceled && ctx.Done()) {
      SendCancel(c.pg);
      canceled = true;
      cancel_by = Context::Clock::now() + kCancelWait;
    }
    int timeout = canceled ? MsUntil(cancel_by) : -1;
    if (canceled && timeout == 0) {
      c.broken = true;
      return Fail(ctx.ErrOr());
    }
    short ev = WaitSock(PQsocket(c.pg), f == 1 ? POLLIN | POLLOUT : POLLIN, *c.wake, timeout);
    if (ev & (POLLIN | POLLERR | POLLHUP)) {
      if (!PQconsumeInput(c.pg)) {
        c.broken = true;
        return Fail(ConnError(c.pg));
      }
    }
  }
}

bool Healthy(Conn& c) {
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
Result<Rows> Roundtrip(const Context& ctx, Conn& c, Send send) {
  if (c.broken) return Fail("connection is broken");
  if (ctx.Done()) return Fail(ctx.ErrOr());
  c.wake->clear();
  if (!send()) {
    if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
    return Fail(ConnError(c.pg));
  }
  auto reg = Watch(ctx, c);
  bool canceled = false;
  Context::Clock::time_point cancel_by{};
  PGresult* keep = nullptr;
  bool keep_is_error = false;
  for (;;) {
    if (auto s = AwaitReady(ctx, c, canceled, cancel_by); !s) {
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
    if (c.broken) return Fail(ConnError(c.pg));
    return Fail("no result");
  }
  if (keep_is_error) {
    Error e = ResultError(keep);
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
  Status Ready() { return AwaitReady(ctx, c, canceled, cancel_by); }
};

Status Collect(Waits& w, Outcome& out) {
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
Status ReadSync(Waits& w) {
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
Status Settle(Waits& w) {
  if (!w.c.commit_in_flight) return Ok();
  Outcome commit;
  VOSTREL_TRY(Collect(w, commit));
  VOSTREL_TRY(ReadSync(w));
  w.c.commit_in_flight = false;
  return Ok();
}

Status LeavePipeline(Conn& c) {
  if (PQpipelineStatus(c.pg) != PQ_PIPELINE_OFF && !PQexitPipelineMode(c.pg)) {
    c.broken = true;
    return Fail(ConnError(c.pg));
  }
  return Ok();
}

// A prepared statement that is gone (DEALLOCATE), stale (its table's columns
// changed) or was never prepared.
bool PreparedGone(const Error& e) {
  return e.sqlstate() == "26000" ||
         (e.sqlstate() == "0A000" && e.message().find("cached plan must not change result type") != std::string::npos);
}

// Sends the statements and a sync in one go and reads every answer: one
// round trip for the lot, a statement's first preparation included. The
// answer of the last statement comes back; the first failure instead, with
// its index in `failed_at` (else stmts.size()). Statements after a failure
// are skipped by the server. When the context ends the statements are
// cancelled and its error comes back.
Result<Rows> Pipeline(const Context& ctx, Conn& c, std::span<const Stmt> stmts, size_t& failed_at) {
  failed_at = stmts.size();
  if (c.broken) return Fail("connection is broken");
  if (ctx.Done()) return Fail(ctx.ErrOr());
  c.wake->clear();
  auto lost = [&]() -> std::unexpected<Error> {
    c.broken = true;
    return Fail(ConnError(c.pg));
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
    if (s.mode == Mode::kPrepared) {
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
  auto reg = Watch(ctx, c);
  Waits w{ctx, c};
  VOSTREL_TRY(Settle(w));
  std::optional<Error> err;
  Outcome last;
  for (const auto& k : sent) {
    Outcome o;
    VOSTREL_TRY(Collect(w, o));
    // A preparation skipped after an earlier failure left nothing behind.
    if (!k.prepared.empty() && o.aborted) c.stmts.erase(stmts[k.stmt].sql);
    if (o.error) {
      Error e = ResultError(o.res);
      // Gone (DEALLOCATE) or stale (the table's columns changed), or never
      // prepared: forget the name so that the next use prepares afresh.
      if (!k.prepared.empty() || PreparedGone(e)) c.stmts.erase(stmts[k.stmt].sql);
      if (!err) {
        err = std::move(e);
        failed_at = k.stmt;
      }
      continue;
    }
    if (k.prepared.empty() && k.stmt + 1 == stmts.size()) last = std::move(o);
  }
  VOSTREL_TRY(ReadSync(w));
  VOSTREL_TRY(LeavePipeline(c));
  if (PQstatus(c.pg) == CONNECTION_BAD) c.broken = true;
  if (w.canceled) return Fail(ctx.ErrOr());
  if (err) return Fail(std::move(*err));
  if (!last.res) return Fail("no result");
  return Access::make(std::exchange(last.res, nullptr));
}

// Several statements in one text (simple protocol, no parameters), after
// what a pipeline left in flight.
Result<Rows> ExecSimple(const Context& ctx, Conn& c, const std::string& sql) {
  if (c.commit_in_flight && !c.broken) {
    auto reg = Watch(ctx, c);
    Waits w{ctx, c};
    VOSTREL_TRY(Settle(w));
    VOSTREL_TRY(LeavePipeline(c));
  }
  return Roundtrip(ctx, c, [&] { return PQsendQuery(c.pg, sql.c_str()); });
}

Result<Rows> RunOn(const Context& ctx, Conn& c, const std::string& sql, std::span<const Param> args, Mode mode,
                   bool retried) {
  Stmt one[1] = {{sql, args, mode}};
  size_t failed_at;
  bool idle = !c.commit_in_flight && PQtransactionStatus(c.pg) == PQTRANS_IDLE;
  auto r = Pipeline(ctx, c, one, failed_at);
  if (r || mode != Mode::kPrepared || retried || !idle) return r;
  // A prepared statement that went away under us runs afresh once, when no
  // transaction was spoilt by the failure.
  if (!PreparedGone(r.error())) return r;
  return RunOn(ctx, c, sql, args, mode, true);
}

// Makes a session that reads a plain one again: the read-only default as the
// connection started, and every setting the reads made cleared.
Status ToPlain(const Context& ctx, Conn& c) {
  static const std::string kReset = "RESET default_transaction_read_only";
  std::string clear = "SELECT true";
  std::vector<Param> names;
  for (const auto& n : c.read_names) {
    names.emplace_back(n);
    clear += ", set_config($" + std::to_string(names.size()) + ", '', false)";
  }
  const Stmt both[2] = {{kReset, {}, Mode::kUnnamed}, {clear, names, Mode::kUnnamed}};
  size_t failed_at;
  auto r = Pipeline(ctx, c, both, failed_at);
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

// The connection was lost under a statement (not dropped because the caller
// gave up).
bool Lost(const Context& ctx, const Conn& c) { return c.broken && !ctx.Done(); }

void NoteOutage(const Context& ctx) {
  if (ctx.Done()) return;
  if (const auto* n = ctx.Value<OutageKey, std::shared_ptr<OutageNote>>()) (*n)->Mark();
}

}  // namespace vostrel::db::detail
