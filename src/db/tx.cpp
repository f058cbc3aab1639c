// The ways statements reach a session: Reads (a tenant's pooled reads), Tx
// and a lone Connection, each with its retry when a session lost its prepared
// statements or its connection.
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
#include "db/pool.h"

namespace vostrel::db {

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
    const detail::Stmt one[1] = {{sql, args, mode}};
    auto r = detail::Pipeline(ctx, c, one, failed_at);
    if (!r) c.reads = detail::kReadsUnknown;  // the session still holds the settings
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
  const detail::Stmt both[2] = {{setup, setup_args, Mode::kPrepared}, {sql, args, mode}};
  auto r = detail::Pipeline(ctx, c, both, failed_at);
  // A failure rolled the settings back with its transaction; which of them
  // the session holds is then left for the next user to make over.
  c.reads = r ? key_ : detail::kReadsUnknown;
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
  if (!r && detail::Lost(ctx, *lease_.conn())) {
    lease_.Release();
    VOSTREL_ASSIGN(lease_, pool_->acquire(ctx, key_));
    r = once(ctx, sql, args, mode);
    if (!r && detail::Lost(ctx, *lease_.conn())) detail::NoteOutage(ctx);
  }
  // A prepared statement that went away under us (its name is forgotten by
  // now) is prepared afresh: the failed read ended with its sync. Both the
  // statement and the set-up can be gone (DEALLOCATE ALL), and each failure
  // names one.
  for (int i = 0; !r && i < 2 && detail::PreparedGone(r.error()); ++i) r = once(ctx, sql, args, mode);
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
    auto r = Run(ctx, sql, args, Mode::kPrepared);
    if (!r) return Fail(std::move(r).error());
    return Ok();
  }
  setup_.push_back({std::move(sql), std::move(args)});
  return Ok();
}

Result<Rows> Tx::Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  if (done_) return Fail("tx is closed");
  if (!detail::ReadOnly(sql)) wait_commit_ = true;
  Result<Rows> r;
  if (started_) {
    r = detail::RunOn(ctx, *lease_.conn(), sql, args, mode);
    if (!r && detail::Lost(ctx, *lease_.conn())) detail::NoteOutage(ctx);
  } else {
    // Nothing goes out on a finished context or a broken connection: the
    // transaction has not started.
    if (ctx.Done()) return Fail(ctx.ErrOr());
    if (lease_.conn()->broken) return Fail("connection is broken");
    // BEGIN and the deferred statements go out with this one.
    std::vector<detail::Stmt> all;
    all.reserve(setup_.size() + 1);
    for (const auto& d : setup_) all.push_back({d.sql, d.args, d.sql == "BEGIN" ? Mode::kUnnamed : Mode::kPrepared});
    all.push_back({sql, args, mode});
    size_t failed_at;
    r = detail::Pipeline(ctx, *lease_.conn(), all, failed_at);
    if (!r && detail::Lost(ctx, *lease_.conn())) {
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
      r = detail::Pipeline(ctx, *lease_.conn(), all, failed_at);
      if (!r && detail::Lost(ctx, *lease_.conn())) detail::NoteOutage(ctx);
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
      auto by = Context::Clock::now() + detail::kCancelWait;
      for (int f; sent && (f = PQflush(c.pg)) != 0;) {
        if (f < 0 || ctx.Done() || Context::Clock::now() >= by) sent = false;
        else if (detail::WaitSock(PQsocket(c.pg), POLLOUT | POLLIN, *c.wake, detail::MsUntil(by)) & POLLIN)
          sent = PQconsumeInput(c.pg);
      }
    }
    if (!sent) c.broken = true;
    lease_.Release();
    if (!sent) return Fail(detail::ConnError(c.pg));
    return Ok();
  }
  auto r = detail::RunOn(ctx, c, "COMMIT", {}, Mode::kUnnamed);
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
  auto [ctx, cancel] = Context::Background().WithTimeout(detail::kRollbackWait);
  auto r = detail::ExecSimple(ctx, *lease_.conn(), "ROLLBACK");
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
  VOSTREL_ASSIGN(auto c, detail::Dial(ctx, u.conninfo, u.connect_timeout));
  return Connection(std::move(c));
}

Result<Rows> Connection::Run(const Context& ctx, const std::string& sql, std::span<const Param> args, Mode mode) {
  return detail::RunOn(ctx, *c_, sql, args, mode);
}
Status Connection::ExecScript(const Context& ctx, const std::string& sql) {
  VOSTREL_TRY(detail::ExecSimple(ctx, *c_, sql));
  return Ok();
}

}  // namespace vostrel::db
