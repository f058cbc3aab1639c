#include "http/conn.h"

#include <boost/asio/ssl.hpp>

#include "http/status.h"
#include "http/tls.h"

namespace vostrel::http {

using namespace std::string_view_literals;

template <class Stream>
asio::awaitable<void> Conn<Stream>::Run() {
  auto self = shared_from_this();
  sock_fd_ = Sock().native_handle();
  error_code ec;
  if constexpr (kTls) {
    auto& low = beast::get_lowest_layer(stream_);
    low.expires_after(srv->opts.read_header_timeout);
    co_await stream_.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    low.expires_never();
    if (ec) {
      low.close();
      closed_ = true;
      srv->Remove(self);
      co_return;
    }
    tls_ = DescribeSession(stream_.native_handle());
  }
  bool first = true;
  for (;;) {
    // Waiting for a request happens here, outside Serve, so that an idle
    // connection keeps only this small frame.
    idle_ = true;
    if (srv->shutting_down) break;
    if (!co_await WaitFirstByte(first ? srv->opts.read_header_timeout : srv->opts.idle_timeout)) break;
    idle_ = false;
    bool again = false;
    try {
      again = co_await Serve(first);
    } catch (const std::exception& e) {
      srv->Log(std::string("connection ") + remote_ + ": " + e.what());
      again = false;
    }
    if (!again) break;
    first = false;
  }
  co_await CloseGracefully();
  srv->Remove(self);
}

template <class Stream>
asio::awaitable<bool> Conn<Stream>::WaitFirstByte(std::chrono::milliseconds timeout) {
  if (watching_) {
    // A read started while the last handler ran is still pending: adopt it.
    watch_signal_.expires_after(timeout);
    error_code ec;
    co_await watch_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (watching_) {
      AbortOnStrand();
      while (watching_) {
        watch_signal_.expires_after(std::chrono::seconds(1));
        co_await watch_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_return false;
    }
    co_return !peer_gone_ && buf_.size() > 0;
  }
  if (buf_.size() > 0) co_return true;
  if (peer_gone_ || shut_) co_return false;
  error_code ec;
  size_t n = 0;
  if constexpr (!kTls) {
    BoundRead(Clock::now() + timeout);
    n = co_await Sock().async_read_some(buf_.prepare(kFirstRead), asio::redirect_error(asio::use_awaitable, ec));
    Unbound();
  } else {
    auto& low = beast::get_lowest_layer(stream_);
    low.expires_after(timeout);
    n = co_await stream_.async_read_some(buf_.prepare(kFirstRead), asio::redirect_error(asio::use_awaitable, ec));
    low.expires_never();
  }
  if (ec) co_return false;
  buf_.commit(n);
  co_return true;
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::WriteSimple(int code, std::string_view body) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  s += body;
  auto& low = beast::get_lowest_layer(stream_);
  low.expires_after(std::chrono::seconds(5));
  error_code ec;
  co_await asio::async_write(stream_, asio::buffer(s), asio::redirect_error(asio::use_awaitable, ec));
  low.expires_never();
}

template <class Stream>
asio::awaitable<void> Conn<Stream>::CloseGracefully() {
  if (closed_) co_return;
  auto& low = beast::get_lowest_layer(stream_);
  error_code ec;
  if (!shut_) {
    if constexpr (kTls) {
      if (!watching_) {
        low.expires_after(std::chrono::seconds(1));
        co_await stream_.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      // Half-close, then drain briefly so the peer reads the whole answer
      // instead of a reset; but when the client asked to close and nothing
      // of its waits to be read, the close alone ends the answer cleanly.
      bool quiet = quiet_close_ && !watching_ && Sock().available(ec) == 0 && !ec;
      if (!quiet) {
        Sock().shutdown(tcp::socket::shutdown_send, ec);
        if (watching_) {
          watch_signal_.expires_after(std::chrono::milliseconds(500));
          co_await watch_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        } else {
          low.expires_after(std::chrono::milliseconds(500));
          char junk[4096];
          for (int i = 0; i < 64; ++i) {
            size_t n = co_await low.async_read_some(asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
            if (ec || n == 0) break;
          }
        }
      }
    }
  }
  // No operation may still point into this connection when it goes.
  while (watching_) {
    AbortOnStrand();
    watch_signal_.expires_after(std::chrono::milliseconds(200));
    co_await watch_signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  bound_timer_.cancel();
  low.close();
  closed_ = true;
}

template <class Stream>
void Conn<Stream>::Abort() {
  broken = true;
  auto self = shared_from_this();
  asio::post(Exec(), [this, self] { AbortOnStrand(); });
}

template <class Stream>
void Conn<Stream>::OnShutdown() {
  auto self = shared_from_this();
  asio::post(Exec(), [this, self] {
    if (idle_) AbortOnStrand();
  });
}

template <class Stream>
void Conn<Stream>::RearmWriteTimer() {
  auto self = shared_from_this();
  asio::post(Exec(), [this, self] { ArmWriteTimer(); });
}

template <class Stream>
void Conn<Stream>::AbortOnStrand() {
  broken = true;
  if (cancel_) cancel_();
  if (closed_) return;
  error_code ec;
  // Shut down rather than close while a handler may still use the descriptor.
  Sock().cancel(ec);
  Sock().shutdown(tcp::socket::shutdown_both, ec);
  shut_ = true;
}

// Watches for the client going away while the handler runs (only once the
// body is read, so that the reads do not interleave).
template <class Stream>
void Conn<Stream>::StartWatch() {
  // Bytes of a pipelined request already show the client is there.
  if (watching_ || closed_ || shut_ || !in_handler_ || buf_.size() > 0) return;
  watching_ = true;
  buf_.shrink_to_fit();  // a large header block should not stay allocated while idle
  auto dst = buf_.prepare(kFirstRead);
  stream_.async_read_some(dst, [this, self = shared_from_this()](error_code ec, size_t n) {
    watching_ = false;
    if (ec) {
      peer_gone_ = true;
      broken = true;
      if (cancel_) cancel_();
    } else {
      buf_.commit(n);
    }
    watch_signal_.cancel();
  });
}

template <class Stream>
void Conn<Stream>::ArmWriteTimer() {
  write_timer_.cancel();
  if (!in_handler_) return;
  auto d = WriteDeadline();
  if (!d) return;
  write_timer_.expires_at(*d);
  write_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (ec || !in_handler_) return;
    // The answer's time bound passed: cut it off.
    AbortOnStrand();
  });
}

// Bounds the read about to start on the raw socket by `deadline`.
template <class Stream>
void Conn<Stream>::BoundRead(Clock::time_point deadline) {
  bound_ = deadline;
  bound_waiting_ = true;
  bound_expired_ = false;
  if (bound_armed_ && bound_timer_.expiry() <= deadline) return;
  bound_armed_ = true;
  bound_timer_.expires_at(deadline);
  bound_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (ec) return;  // moved or cancelled; a newer wait holds the bound
    bound_armed_ = false;
    if (!bound_waiting_ || closed_) return;
    if (Clock::now() < bound_) return BoundRead(bound_);
    bound_expired_ = true;
    error_code ig;
    Sock().cancel(ig);
  });
}

template asio::awaitable<void> Conn<PlainStream>::Run();
template asio::awaitable<void> Conn<TlsStream>::Run();
template asio::awaitable<bool> Conn<PlainStream>::WaitFirstByte(std::chrono::milliseconds timeout);
template asio::awaitable<bool> Conn<TlsStream>::WaitFirstByte(std::chrono::milliseconds timeout);
template asio::awaitable<void> Conn<PlainStream>::WriteSimple(int code, std::string_view body);
template asio::awaitable<void> Conn<TlsStream>::WriteSimple(int code, std::string_view body);
template asio::awaitable<void> Conn<PlainStream>::CloseGracefully();
template asio::awaitable<void> Conn<TlsStream>::CloseGracefully();
template void Conn<PlainStream>::Abort();
template void Conn<TlsStream>::Abort();
template void Conn<PlainStream>::OnShutdown();
template void Conn<TlsStream>::OnShutdown();
template void Conn<PlainStream>::RearmWriteTimer();
template void Conn<TlsStream>::RearmWriteTimer();
template void Conn<PlainStream>::AbortOnStrand();
template void Conn<TlsStream>::AbortOnStrand();
template void Conn<PlainStream>::StartWatch();
template void Conn<TlsStream>::StartWatch();
template void Conn<PlainStream>::ArmWriteTimer();
template void Conn<TlsStream>::ArmWriteTimer();
template void Conn<PlainStream>::BoundRead(Clock::time_point deadline);
template void Conn<TlsStream>::BoundRead(Clock::time_point deadline);

}  // namespace vostrel::http
