/*
 * Carries one HTTP/1 request through a connection: reads the head, builds a Request, runs the
 * handler and tells by its result whether another request may follow. A bad head is answered with
 * a plain error and ends the connection, as does a timeout or a vanished peer, without an answer.
 * The handler runs either inline in this coroutine or on the worker pool, while the coroutine
 * waits on done_. buf_ outlives the call, since it may already hold bytes of the next request,
 * while parser_ serves a single request.
 */
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <limits>

#include "http/conn.h"

namespace vostrel::http {

using namespace std::string_view_literals;

template <class Stream>
asio::awaitable<bool> Conn<Stream>::Serve(bool first) {
  const auto& o = srv->opts;
  (void)first;
  // Taken before the head is read, so that the read deadline set further down covers the head as
  // well as the body.
  auto started = Clock::now();
  parser_.emplace();
  // Clamped before the cast, as a larger size_t setting would otherwise wrap to a small limit.
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // none compares wrongly in 1.74
  error_code ec;
  // A header block already read whole (the usual case) is parsed here,
  // without an asynchronous round through the event loop.
  if (buf_.size() > 0) {
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    // An incomplete head is no failure: what the parser did not use stays in buf_, and the
    // asynchronous read below continues from there.
    if (ec == bh::error::need_more) ec = {};
  }
  if (!ec && !parser_->is_header_done()) {
    if constexpr (!kTls) {
      BoundRead(started + o.read_header_timeout);
      co_await bh::async_read_header(Sock(), buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      Unbound();
      // A read cut off by its bound ends as operation_aborted; renaming it makes both branches
      // report a timeout alike.
      if (bound_expired_ && ec == asio::error::operation_aborted) ec = beast::error::timeout;
    } else {
      auto& low = beast::get_lowest_layer(stream_);
      low.expires_after(o.read_header_timeout);
      co_await bh::async_read_header(stream_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      // The expiry would otherwise stay in force for later reads and writes on this stream.
      low.expires_never();
    }
  }
  if (ec == bh::error::header_limit) {
    co_await WriteSimple(431, "431 Request Header Fields Too Large");
    co_return false;
  }
  // The peer is gone or too slow, so the connection ends without an answer. This must precede the
  // general 400 below.
  if (ec == beast::error::timeout || ec == asio::error::eof || ec == bh::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
      ec == ssl::error::stream_truncated) {
    co_return false;
  }
  if (ec) {
    if (getenv("VOSTREL_HTTP_DEBUG")) srv->Log("bad request: " + ec.message());
    co_await WriteSimple(400, "400 Bad Request");
    co_return false;
  }
  auto& msg = *parser_;
  unsigned version = static_cast<unsigned>(msg.version);
  if (version != 10 && version != 11) {
    co_await WriteSimple(505, "505 HTTP Version Not Supported");
    co_return false;
  }
  Request::Init in;
  // Method, target and header are moved out, but the parser stays in use below for the framing,
  // the body and keep-alive.
  in.method = std::move(msg.method);
  in.target = std::move(msg.target);
  in.major = 1;
  in.minor = static_cast<int>(version % 10);
  in.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  int hosts = msg.hosts;
  in.header = std::move(msg.header);
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 may omit it, but may not repeat it either.
  if ((version == 11 && hosts == 0) || hosts > 1) {
    co_await WriteSimple(
        400, hosts ? "400 Bad Request: too many Host headers" : "400 Bad Request: missing required Host header");
    co_return false;
  }
  in.remote_addr = remote_;
  in.tls = tls_;
  // A request with neither chunked coding nor a length counts as 0 and gets no body object.
  if (parser_->chunked()) in.content_length = -1;
  else in.content_length = static_cast<int64_t>(parser_->content_length().value_or(0));
  if (in.content_length != 0)
    in.body = std::make_shared<BodyImpl>(std::static_pointer_cast<ConnBase>(shared_from_this()));
  // An inline answer is written before anything could cancel it: its
  // request keeps the server's context, and only a request that goes to a
  // worker gets a context of its own.
  in.ctx = o.base_context;
  auto req = Request::FromInit(std::move(in));
  if (!req) {
    co_await WriteSimple(400, "400 Bad Request");
    co_return false;
  }
  const auto& expect = req->Header().Values("Expect");
  expect_continue_ = version == 11 && !expect.empty() && EqualFold(expect.front(), "100-continue");
  continue_sent_ = false;
  // An expectation other than 100-continue is refused; an empty value counts as absent.
  if (!expect.empty() && !expect.front().empty() && !expect_continue_) {
    co_await WriteSimple(417, "417 Expectation Failed");
    co_return false;
  }
  // The parser's own limit is off, so this is the one that holds, applied as the handler reads the
  // body.
  req->SetBodyLimit(o.max_body_bytes);
  {
    // A timeout of zero or less means no deadline. The write deadline counts from now, so a slow
    // head does not shorten it.
    std::lock_guard lk(dl_mu);
    read_deadline = o.read_timeout.count() > 0 ? std::optional(started + o.read_timeout) : std::nullopt;
    write_deadline = o.write_timeout.count() > 0 ? std::optional(Clock::now() + o.write_timeout) : std::nullopt;
  }
  Context::CancelFunc cancel;
  bool keep_alive = parser_->keep_alive();
  srv->requests.fetch_add(1, std::memory_order_relaxed);
  auto rq = std::make_shared<Request>(std::move(*req));
  bool handed = true;
  bool close_inline = false;
  // Only a request without a body may run here, since waiting for body bytes would block the I/O
  // thread that delivers them. A chunked one (-1) goes to a worker too.
  if (o.runs_inline && rq->ContentLength() == 0 && o.runs_inline(*rq)) {
    inline_run = true;
    {
      ResponseImpl w(*this, *rq, keep_alive);
      RunHandler(w, *rq);
      // A deferred answer leaves handed true, so the same request goes on to the worker branch
      // below.
      if (!w.Deferred()) {
        handed = false;
        if (!w.Finish()) broken = true;
        close_inline = w.CloseAfter();
      }
    }
    inline_run = false;
    if (!handed && !pending.empty()) co_await SendPending();
  }
  bool close = close_inline;
  if (handed) {
    // Derived from what the request holds now, so that values set before
    // a hand-off stay.
    auto [ctx, c] = rq->Context().WithCancel();
    rq->SetContext(std::move(ctx));
    cancel = std::move(c);
    cancel_ = cancel;
    // Shared with the worker, which reports through it whether the connection must close; it is
    // read once done_ has ended the wait.
    auto close_after = std::make_shared<bool>(false);
    srv->handoffs.fetch_add(1, std::memory_order_relaxed);
    in_handler_ = true;
    ArmWriteTimer();
    // Watching starts only when the request is fully parsed, as bytes arriving earlier belong to
    // its body.
    if (parser_->is_done()) StartWatch();
    // The timer serves as a signal: it is set to the far future, so that cancelling it ends the
    // wait. It must be armed before Submit, because a worker may finish at once and arming later
    // could lose its signal.
    done_.expires_at(Clock::time_point::max());
    // Holds the connection alive for as long as the worker's task exists.
    auto self = std::static_pointer_cast<ConnBase>(shared_from_this());
    srv->pool.Submit([this, self, rq, keep_alive, close_after] { ServeOnWorker(self, rq, keep_alive, close_after); });
    co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    in_handler_ = false;
    write_timer_.cancel();
    if (!final_out.empty()) {
      if (!broken && !shut_) {
        auto d = WriteDeadline();
        auto& low2 = beast::get_lowest_layer(stream_);
        // Without a write deadline the idle timeout bounds this write, so a peer that stops
        // reading cannot hold the connection forever.
        if (d) low2.expires_at(*d);
        else low2.expires_after(o.idle_timeout);
        co_await asio::async_write(stream_, asio::buffer(final_out), asio::redirect_error(asio::use_awaitable, ec));
        low2.expires_never();
        if (ec) broken = true;
      }
      final_out.clear();
      final_out.shrink_to_fit();
    }
    close = *close_after;
  }
  quiet_close_ = !keep_alive && !broken && !peer_gone_ && !watching_ && rq->ContentLength() == 0 && buf_.size() == 0;
  // Releases whatever still waits on the request's context; after an inline answer there is no
  // cancel function to call.
  if (cancel) cancel();
  cancel_ = nullptr;
  parser_.reset();
  // Memory is given back only when no bytes of a next request are waiting and no watch is active.
  if (buf_.size() == 0 && !watching_) buf_.shrink_to_fit();
  if (close || broken || peer_gone_ || !keep_alive || srv->shutting_down) co_return false;
  co_return true;
}

// The template's body is visible only in this source file, so both stream types are instantiated
// here for the linker.
template asio::awaitable<bool> Conn<PlainStream>::Serve(bool first);
template asio::awaitable<bool> Conn<TlsStream>::Serve(bool first);

}  // namespace vostrel::http
