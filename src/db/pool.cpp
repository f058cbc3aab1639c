// Rows, pool URLs, leases and the pool itself: which session a caller is
// given and in what state (plain, or holding a read's settings).
#include "db/pool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "db/conn.h"

namespace vostrel::db {

Context WithOutageNote(const Context& ctx, std::shared_ptr<OutageNote> note) {
  return ctx.WithValue<detail::OutageKey>(std::move(note));
}

// ---- CommandTag, Rows, Row ----

int64_t CommandTag::RowsAffected() const {
  // The count is the last word: "INSERT 0 3" and "UPDATE 3" give 3, while "BEGIN" and "CREATE
  // TABLE" give 0.
  auto sp = text.rfind(' ');
  if (sp == std::string::npos) return 0;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data() + sp + 1, text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return n;
}

Rows::Rows(Rows&& o) noexcept : res_(o.res_), count_(o.count_), row_(o.row_) {
  // The source must let go of the result, or both destructors would clear it.
  o.res_ = nullptr;
  o.count_ = 0;
  o.row_ = -1;
}
Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    // Closing first leaves this object empty, so the swap hands o an empty state and not the old
    // result.
    Close();
    std::swap(res_, o.res_);
    std::swap(count_, o.count_);
    std::swap(row_, o.row_);
  }
  return *this;
}
Rows::~Rows() { Close(); }
// Ends the views that Text and ColumnName gave out, since they point into the result. A second
// call does nothing.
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
// Needs a Next() that returned true, as does Text: the cursor starts at -1, before the first row.
bool Rows::Null(int c) const { return PQgetisnull(res_, row_, c) != 0; }
std::string_view Rows::Text(int c) const {
  // A NULL reads as empty text here; only Null tells the two apart.
  return std::string_view(PQgetvalue(res_, row_, c), static_cast<size_t>(PQgetlength(res_, row_, c)));
}
CommandTag Rows::Tag() const { return CommandTag{res_ ? PQcmdStatus(res_) : ""}; }

Row::Row(Result<Rows> r) {
  if (!r) {
    err_ = Fail(std::move(r).error());
    return;
  }
  rows_ = std::move(*r);
  // Leaves the cursor on the first row for the caller; further rows are ignored.
  if (!rows_.Next()) err_ = Fail(Error(kNoRows.name, &kNoRows));
}

// ---- URL ----

Result<PoolURL> ParsePoolURL(std::string_view url) {
  PoolURL out;
  auto take_max = [&](std::string_view v) -> Status {
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be a number of at least 1: "8" passes, while "", "0" and "8x" are
    // errors.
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
    // "host=h pool_max_conns=8 dbname=d" becomes "host=h dbname=d"; the empty tokens between
    // repeated spaces are dropped.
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
  // Parsed here only to find mistakes before a connection is tried and to read the timeout; rest
  // itself is what gets passed on.
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &err);
  if (!opts) {
    std::string m = detail::TrimMsg(err ? err : "cannot parse connection string");
    if (err) PQfreemem(err);
    return Fail(std::move(m));
  }
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      int secs = 0;
      std::string_view v = o->val;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      // A timeout that is not a positive whole number is left unset, without an error.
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
    // The session held so far goes back to its own pool before the new one is taken over.
    Release();
    p_ = std::move(o.p_);
    c_ = std::move(o.c_);
  }
  return *this;
}
Lease::~Lease() { Release(); }
void Lease::Release() {
  // p_ is let go last: it keeps the pool alive while the session is handed back. An empty or
  // moved-from lease does nothing here.
  if (c_ && p_) p_->release(std::move(c_));
  c_.reset();
  p_.reset();
}

// ---- Pool ----

namespace {

// The pool's lock is held for a few hundred nanoseconds: a thread that finds
// it taken tries again a little before it sleeps, since a sleep and its
// wake-up cost far more than the wait.
std::unique_lock<std::mutex> LockPool(std::mutex& mu) {
  for (int i = 0; i < 64; ++i) {
    if (mu.try_lock()) return std::unique_lock<std::mutex>(mu, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return std::unique_lock<std::mutex>(mu);
}

}  // namespace

// mu guards idle, total and closed; the settings above it stay as Open made them. total counts
// idle and leased sessions and also those still being dialed, so it is the number held against
// max.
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
  // Without a setting, the larger of 4 and the number of hardware threads; an unknown thread count
  // is reported as 0 and gives 4.
  st->max = u.max_conns.value_or(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  return std::shared_ptr<Pool>(new Pool(std::move(st)));
}

Result<Lease> Pool::Acquire(const Context& ctx) { return acquire(ctx, {}); }

Result<Lease> Pool::acquire(const Context& ctx, std::string_view reads) {
  for (;;) {
    VOSTREL_ASSIGN(Lease l, take(ctx, reads));
    // A read takes the session whatever settings it holds, since Reads replaces them in its own
    // pipeline.
    if (!reads.empty() || l.conn()->reads.empty()) return l;
    // A session that reads is made plain first; one that fails at it is
    // broken, and dropped when the lease goes.
    if (detail::ToPlain(ctx, *l.conn())) return l;
    if (ctx.Done()) return Fail(ctx.ErrOr());
  }
}

Result<Lease> Pool::take(const Context& ctx, std::string_view reads) {
  // Idle sessions, best first: for reads, one that holds the same settings,
  // then a plain one (it has nothing to clear); for the rest, a plain one,
  // else a new connection while there is room, since making a session plain
  // again costs a round trip each time. The most recently used among equals.
  auto rank = [&](const Conn& c) { return c.reads == reads ? 0 : c.reads.empty() ? 1 : 2; };
  // Declared before the lock so that it is destroyed after it: its callback takes the same lock.
  Context::Registration reg;
  bool watching = false;
  auto lk = LockPool(s_->mu);
  for (;;) {
    if (s_->closed) return Fail(Error(kPoolClosed.name, &kPoolClosed));
    if (ctx.Done()) return Fail(ctx.ErrOr());
    while (!s_->idle.empty()) {
      auto& idle = s_->idle;
      // The back of idle is the most recently used. The scan runs backwards, replaces best only by
      // a strictly lower rank and stops at 0: for reads under A, an idle list of plain, A, plain
      // picks the middle one.
      size_t best = idle.size() - 1;
      for (size_t i = best; i-- > 0 && rank(*idle[best]) > 0;)
        if (rank(*idle[i]) < rank(*idle[best])) best = i;
      // Only sessions holding read settings are left and there is room, so a plain request goes on
      // to dial.
      if (reads.empty() && rank(*idle[best]) > 0 && s_->total < s_->max) break;
      auto c = std::move(idle[best]);
      idle.erase(idle.begin() + static_cast<ptrdiff_t>(best));
      if (detail::Healthy(*c)) return Lease(shared_from_this(), std::move(c));
      --s_->total;
      // Closing a connection can take time on the network, so it happens unlocked; the loop then
      // looks at idle afresh, as others may have changed it.
      lk.unlock();
      c.reset();
      lk.lock();
    }
    if (s_->total < s_->max) {
      // The place is claimed before the lock is dropped for dialing; otherwise several threads
      // could each see room and go over max.
      ++s_->total;
      lk.unlock();
      auto c = detail::Dial(ctx, s_->conninfo, s_->connect_timeout);
      if (!c) {
        detail::NoteOutage(ctx);
        lk.lock();
        --s_->total;
        // The freed place may be what a waiter needs, and it can try to dial for itself.
        s_->cv.notify_one();
        return Fail(std::move(c).error());
      }
      return Lease(shared_from_this(), std::move(*c));
    }
    if (!watching) {
      // Registered without the lock: a context that is already done runs
      // the callback at once, and the callback takes the lock.
      lk.unlock();
      // The weak pointer lets the pool be destroyed while a context still holds the callback.
      // Notifying under the lock means a thread between its check and its wait can't miss it, and
      // all are woken because the one concerned can't be singled out.
      reg = ctx.OnDone([w = weak_from_this()] {
        if (auto p = w.lock()) {
          std::lock_guard g(p->s_->mu);
          p->s_->cv.notify_all();
        }
      });
      watching = true;
      lk.lock();
      // The lock was free for a moment, so everything is checked again before sleeping.
      continue;
    }
    s_->cv.wait(lk);
  }
}

void Pool::release(std::unique_ptr<Conn> c) {
  // A session still inside a transaction is not kept. One with a commit in flight is the
  // exception: libpq can't report it idle until the answers are read, which the next round trip
  // does.
  bool keep = !c->broken && PQstatus(c->pg) == CONNECTION_OK &&
              (c->commit_in_flight || PQtransactionStatus(c->pg) == PQTRANS_IDLE);
  auto lk = LockPool(s_->mu);
  if (keep && !s_->closed) {
    s_->idle.push_back(std::move(c));
  } else {
    --s_->total;
  }
  s_->cv.notify_one();
  lk.unlock();
  // Holds something only when the session was not kept; it is then closed outside the lock.
  c.reset();
}

void Pool::Close() {
  // Outlives the locked block, so the connections are closed after the lock is free. Leased ones
  // stay in total until release finds the pool closed.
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
  auto r = detail::RunOn(ctx, *l.conn(), sql, args, mode);
  if (r || !detail::Lost(ctx, *l.conn())) return r;
  if (detail::ReadOnly(sql)) {
    // Given back before the next Acquire: in a pool with max 1, that call would otherwise wait for
    // the place this lease still holds.
    l.Release();
    VOSTREL_ASSIGN(l, Acquire(ctx));
    r = detail::RunOn(ctx, *l.conn(), sql, args, mode);
    if (r || !detail::Lost(ctx, *l.conn())) return r;
  }
  // Reached by a read that lost two connections and by a write that lost one, which is not
  // repeated.
  detail::NoteOutage(ctx);
  return r;
}

Status Pool::Ping(const Context& ctx) {
  VOSTREL_ASSIGN(Lease l, Acquire(ctx));
  // An empty statement: it touches no table, yet its answer shows that the session works.
  VOSTREL_TRY(detail::ExecSimple(ctx, *l.conn(), ";"));
  return Ok();
}

Result<Tx> Pool::Begin(const Context& ctx, Start start) {
  VOSTREL_ASSIGN(Lease l, Acquire(ctx));
  Tx tx(std::move(l));
  if (start == Start::kWithFirstStatement) {
    // No round trip yet: BEGIN becomes set-up step 0, and a lost connection shows only at the
    // first Run.
    tx.setup_.push_back({"BEGIN", {}});
    return tx;
  }
  auto begun = detail::ExecSimple(ctx, *tx.lease_.conn(), "BEGIN");
  // No statement of the transaction has run yet, so BEGIN can be sent again on another session,
  // once.
  if (!begun && detail::Lost(ctx, *tx.lease_.conn())) {
    tx.lease_.Release();
    VOSTREL_ASSIGN(tx.lease_, Acquire(ctx));
    begun = detail::ExecSimple(ctx, *tx.lease_.conn(), "BEGIN");
    if (!begun && detail::Lost(ctx, *tx.lease_.conn())) detail::NoteOutage(ctx);
  }
  if (!begun) return Fail(std::move(begun).error());
  tx.started_ = true;
  return tx;
}

Reads Pool::Read(std::span<const Setting> settings) { return Reads(shared_from_this(), settings); }

}  // namespace vostrel::db
