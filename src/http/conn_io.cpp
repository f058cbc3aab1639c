#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "http/conn.h"

namespace vostrel::http {

using namespace std::string_view_literals;

template <class Stream>
Result<size_t> Conn<Stream>::ReadBody(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // Inline requests have no body; a wait here would stall the I/O thread.
  if (inline_run) return Fail(vostrel::Error("http: read body: no body on the I/O thread", &kConnectionClosed));
  if constexpr (!kTls) {
    if (auto direct = ReadBodyDirect(buf, n)) return std::move(*direct);
  }
  Waiter w;
  auto self = shared_from_this();
  asio::post(Exec(), [this, self, &w, buf, n] { StartBodyRead(&w, buf, n); });
  Wait(w, ReadDeadline());
  if (w.ec) {
    broken = true;
    if (w.ec == bh::error::body_limit) return Fail("http: request body too large");
    return Fail(vostrel::Error("http: read body: " + w.ec.message(), &kConnectionClosed));
  }
  return w.n;
}

// A body of known length, once nothing of it is buffered, is read by the
// worker straight from the socket into the handler's buffer: no hand-off
// to the I/O thread and no copy per read. Only the worker touches the
// parser and buffer while its handler runs (the I/O thread reads only once
// the body is done), so this needs no lock. Nothing: go through the loop.
template <class Stream>
std::optional<Result<size_t>> Conn<Stream>::ReadBodyDirect(char* buf, size_t n) {
  if (broken || !parser_ || parser_->is_done() || parser_->chunked() || buf_.size() > 0) return std::nullopt;
  if (expect_continue_ && !continue_sent_) return std::nullopt;
  auto left = parser_->content_length_remaining();
  if (!left || *left == 0) return std::nullopt;
  size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, *left));
  auto failed = [&](std::string why) -> std::optional<Result<size_t>> {
    broken = true;
    return Fail(vostrel::Error("http: read body: " + why, &kConnectionClosed));
  };
  ssize_t k;
  for (;;) {
    k = ::recv(sock_fd_, buf, want, MSG_DONTWAIT);
    if (k > 0) break;
    if (k == 0) return failed("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(std::strerror(errno));
    if (auto st = WaitReadable(); !st) return Fail(st.error());
  }
  // Through the parser in place, so that its state stays exact.
  parser_->out = buf;
  parser_->out_size = static_cast<size_t>(k);
  parser_->out_got = 0;
  error_code ec;
  size_t used = parser_->put(asio::const_buffer(buf, static_cast<size_t>(k)), ec);
  size_t got = parser_->out_got;
  parser_->out = nullptr;
  if (ec == bh::error::need_buffer) ec = {};
  if (ec || used != static_cast<size_t>(k)) return failed(ec ? ec.message() : "short parse");
  if (parser_->is_done()) {
    auto self = shared_from_this();
    asio::post(Exec(), [this, self] { StartWatch(); });
  }
  return got;
}

template <class Stream>
Status Conn<Stream>::WaitReadable() {
  for (;;) {
    int timeout = -1;
    if (auto d = ReadDeadline()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
    }
    pollfd p{sock_fd_, POLLIN, 0};
    int r = timeout == 0 ? 0 : ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      Abort();
      broken = true;
      return Fail(vostrel::Error("http: read body: i/o timeout", &kConnectionClosed));
    }
    return Ok();  // bytes, or an error the next read reports
  }
}

SplicePipe::~SplicePipe() {
  if (r >= 0) ::close(r);
  if (w >= 0) ::close(w);
}

bool SplicePipe::Open() {
  if (r >= 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  r = fds[0];
  w = fds[1];
  // A larger pipe moves more per call; the default size serves as well.
  int got = ::fcntl(w, F_SETPIPE_SZ, 1 << 20);
  size = got > 0 ? static_cast<size_t>(got) : 65536;
  return true;
}

// A body of known length is moved by the worker from the socket into the
// handler's file: bytes still buffered from the head's read are written from
// that buffer, the rest spliced socket -> pipe -> file, so that they never
// pass through the handler's memory. The parser counts them (placeholders),
// so its state stays exact. As for ReadBodyDirect, only the worker touches
// the parser and buffer while its handler runs.
template <class Stream>
std::optional<Result<size_t>> Conn<Stream>::SpliceBody(int fd, int64_t off, size_t n) {
  if constexpr (kTls) {
    (void)fd, (void)off, (void)n;
    return std::nullopt;
  } else {
    if (inline_run || broken || !parser_ || parser_->is_done() || parser_->chunked() || n == 0) return std::nullopt;
    if (expect_continue_ && !continue_sent_) return std::nullopt;
    auto left = parser_->content_length_remaining();
    if (!left || *left == 0) return std::nullopt;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(n, *left));
    auto done = [&](size_t got) -> std::optional<Result<size_t>> {
      if (parser_->is_done()) {
        auto self = shared_from_this();
        asio::post(Exec(), [this, self] { StartWatch(); });
      }
      return got;
    };
    // The bytes are counted before they are written, so that a failed write
    // (the file's, not the connection's) leaves the connection exact.
    auto file_failed = [](int e) -> std::optional<Result<size_t>> {
      return Fail(std::string("http: splice body: write: ") + std::strerror(e));
    };
    if (buf_.size() > 0) {
      // Parsed in place: the body's first bytes sit at the buffer's start.
      auto data = buf_.data();
      const char* p = static_cast<const char*>(data.data());
      parser_->out = const_cast<char*>(p);
      parser_->out_size = std::min(want, data.size());
      parser_->out_got = 0;
      error_code ec;
      size_t used = parser_->put(asio::const_buffer(p, parser_->out_size), ec);
      size_t got = parser_->out_got;
      parser_->out = nullptr;
      if (ec == bh::error::need_buffer) ec = {};
      if (ec) {
        broken = true;
        return Fail(vostrel::Error("http: read body: " + ec.message(), &kConnectionClosed));
      }
      for (size_t w = 0; w < got;) {
        ssize_t k = ::pwrite(fd, p + w, got - w, off + static_cast<int64_t>(w));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          buf_.consume(used);
          return file_failed(k < 0 ? errno : EIO);
        }
        w += static_cast<size_t>(k);
      }
      buf_.consume(used);
      return done(got);
    }
    if (!pipe_.Open()) return std::nullopt;
    want = std::min(want, pipe_.size);
    ssize_t k;
    for (;;) {
      k = ::splice(sock_fd_, nullptr, pipe_.w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (k > 0) break;
      if (k == 0) {
        broken = true;
        return Fail(vostrel::Error("http: read body: unexpected EOF", &kConnectionClosed));
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        broken = true;
        return Fail(vostrel::Error(std::string("http: read body: ") + std::strerror(errno), &kConnectionClosed));
      }
      if (auto st = WaitReadable(); !st) return Fail(st.error());
    }
    // Counted through the parser with placeholders of the same length.
    static const char kPlaceholder[16384] = {};
    parser_->counting = true;
    parser_->out_got = 0;
    error_code ec;
    for (size_t fed = 0; fed < static_cast<size_t>(k) && !ec;) {
      size_t piece = std::min(sizeof kPlaceholder, static_cast<size_t>(k) - fed);
      size_t used = parser_->put(asio::const_buffer(kPlaceholder, piece), ec);
      if (used == 0 && !ec) ec = bh::error::need_more;
      fed += used;
    }
    parser_->counting = false;
    if (ec == bh::error::need_buffer) ec = {};
    if (ec || parser_->out_got != static_cast<size_t>(k)) {
      broken = true;
      return Fail(
          vostrel::Error("http: read body: " + (ec ? ec.message() : std::string("short parse")), &kConnectionClosed));
    }
    loff_t at = off;
    for (ssize_t moved = 0; moved < k;) {
      ssize_t m = ::splice(pipe_.r, nullptr, fd, &at, static_cast<size_t>(k - moved), SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) {
        int e = m < 0 ? errno : EIO;
        // What the file did not take leaves the pipe, which stays empty between calls.
        char sink[4096];
        while (::read(pipe_.r, sink, sizeof sink) > 0) {
        }
        return file_failed(e);
      }
      moved += m;
    }
    return done(static_cast<size_t>(k));
  }
}

template <class Stream>
void Conn<Stream>::StartBodyRead(Waiter* w, char* buf, size_t n) {
  if (closed_ || shut_) return w->Finish(asio::error::operation_aborted);
  if (!parser_ || parser_->is_done()) return w->Finish({}, 0);
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [this, self = shared_from_this(), w, buf, n](error_code ec, size_t) {
                        if (ec) return w->Finish(ec);
                        StartBodyRead(w, buf, n);
                      });
    return;
  }
  parser_->out = buf;
  parser_->out_size = n;
  parser_->out_got = 0;
  // Large body reads come in large pieces: each read is a hand-off between
  // threads, and the buffer kept from the header read is small.
  if (n > buf_.capacity() && buf_.capacity() < kBodyReadBytes) buf_.reserve(std::min(n, kBodyReadBytes));
  bh::async_read_some(stream_, buf_, *parser_, [this, self = shared_from_this(), w, buf, n](error_code ec, size_t) {
    if (ec == bh::error::need_buffer) ec = {};
    size_t got = parser_->out_got;
    parser_->out = nullptr;
    if (ec) return w->Finish(ec);
    if (parser_->is_done()) StartWatch();
    if (got == 0 && !parser_->is_done()) return StartBodyRead(w, buf, n);
    w->Finish({}, got);
  });
}

template <class Stream>
Status Conn<Stream>::WriteBuffers(Buffers bufs) {
  if (broken) return Fail(vostrel::Error(kConnectionClosed.name, &kConnectionClosed));
  if (inline_run) return Queue(bufs);
  if constexpr (!kTls) {
    // Written from this thread as the socket takes them (headers and small
    // answers at once), waiting for room here when it is full
    // (WaitWritable): no round trip to the I/O thread per socket buffer.
    // Only the handler writes while it runs, and the descriptor stays open
    // until it returns (as for sendfile).
    std::vector<asio::const_buffer> rest;
    Buffers todo = bufs;
    for (;;) {
      size_t sent = 0;
      VOSTREL_TRY(TrySendDirect(todo, sent));
      std::vector<asio::const_buffer> left;
      for (const auto& b : todo) {
        if (sent >= b.size()) {
          sent -= b.size();
          continue;
        }
        left.emplace_back(static_cast<const char*>(b.data()) + sent, b.size() - sent);
        sent = 0;
      }
      if (left.empty()) return Ok();
      rest = std::move(left);
      todo = rest;
      VOSTREL_TRY(WaitWritable());
    }
  } else {
    std::vector<asio::const_buffer> all(bufs.begin(), bufs.end());
    Waiter w;
    auto self = shared_from_this();
    asio::post(Exec(), [this, self, &w, &all] {
      if (closed_) return w.Finish(asio::error::operation_aborted);
      asio::async_write(stream_, all, [&w](error_code ec, size_t n) { w.Finish(ec, n); });
    });
    Wait(w, WriteDeadline());
    if (w.ec) {
      broken = true;
      return Fail(vostrel::Error("http: write: " + w.ec.message(), &kConnectionClosed));
    }
    return Ok();
  }
}

// The worker waits for room in a full socket itself, as it waits for a
// body's bytes (ReadBodyDirect): a hand-off to the I/O thread and back per
// socket buffer leaves a single fast download's socket idle in between.
// Only the worker writes while its handler runs, and an abort shuts the
// socket down (it stays open), which ends the poll; the poll also wakes
// every second to see whether the connection was given up.
template <class Stream>
Status Conn<Stream>::WaitWritable() {
  for (;;) {
    if (broken) return Fail(vostrel::Error(kConnectionClosed.name, &kConnectionClosed));
    int timeout = 1000;
    if (auto d = WriteDeadline()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
      if (ms <= 0) {
        Abort();
        return Fail(vostrel::Error("http: write: i/o timeout", &kConnectionClosed));
      }
      timeout = static_cast<int>(std::min<long long>(ms, timeout));
    }
    pollfd p{sock_fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) {
      broken = true;
      return Fail(vostrel::Error(std::string("http: write: poll: ") + std::strerror(errno), &kConnectionClosed));
    }
    // Room, or an error that the next write reports.
    if (r > 0) return Ok();
  }
}

template <class Stream>
Status Conn<Stream>::SendFileRaw(int fd, int64_t off, int64_t len) {
  if constexpr (kTls) {
    (void)fd, (void)off, (void)len;
    return Fail("http: sendfile over TLS");
  } else {
    if (inline_run) return QueueFile(fd, off, len);
    int sock = sock_fd_;
    off_t o = static_cast<off_t>(off);
    while (len > 0) {
      if (broken) return Fail(vostrel::Error(kConnectionClosed.name, &kConnectionClosed));
      ssize_t n = ::sendfile(sock, fd, &o, static_cast<size_t>(std::min<int64_t>(len, kSendFileChunk)));
      if (n > 0) {
        len -= n;
        continue;
      }
      if (n == 0) return Fail("http: sendfile: unexpected end of file");
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        broken = true;
        return Fail(vostrel::Error(std::string("http: sendfile: ") + std::strerror(errno), &kConnectionClosed));
      }
      VOSTREL_TRY(WaitWritable());
    }
    return Ok();
  }
}

template <class Stream>
void Conn<Stream>::SendFinal(std::string s) {
  size_t sent = 0;
  if constexpr (!kTls) {
    asio::const_buffer one(s.data(), s.size());
    if (!broken && !TrySendDirect(Buffers(&one, 1), sent)) sent = 0;
  }
  if (sent == s.size()) return;
  if (sent > 0) s.erase(0, sent);
  final_out = std::move(s);
}

// The inline handler's writes: straight to the socket while nothing is
// queued and it takes them, the rest queued.
template <class Stream>
Status Conn<Stream>::Queue(Buffers bufs) {
  size_t sent = 0;
  if constexpr (!kTls) {
    if (pending.empty()) VOSTREL_TRY(TrySendDirect(bufs, sent));
  }
  for (const auto& b : bufs) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    if (pending.empty() || pending.back().fd >= 0) pending.emplace_back();
    pending.back().bytes.append(static_cast<const char*>(b.data()) + sent, b.size() - sent);
    sent = 0;
  }
  return Ok();
}

template <class Stream>
Status Conn<Stream>::QueueFile(int fd, int64_t off, int64_t len) {
  if (pending.empty()) {
    off_t o = static_cast<off_t>(off);
    while (len > 0) {
      ssize_t n = ::sendfile(sock_fd_, fd, &o, static_cast<size_t>(std::min<int64_t>(len, kSendFileChunk)));
      if (n > 0) {
        len -= n;
        continue;
      }
      if (n == 0) return Fail("http: sendfile: unexpected end of file");
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      broken = true;
      return Fail(vostrel::Error(std::string("http: sendfile: ") + std::strerror(errno), &kConnectionClosed));
    }
    off = static_cast<int64_t>(o);
    if (len == 0) return Ok();
  }
  // The handler closes its file when it returns: keep a descriptor of our own.
  int d = ::dup(fd);
  if (d < 0) return Fail(std::string("http: sendfile: dup: ") + std::strerror(errno));
  pending.push_back(Pending{{}, d, off, len});
  return Ok();
}

// One non-blocking sendmsg of the buffers; `sent` is what the socket took.
template <class Stream>
Status Conn<Stream>::TrySendDirect(Buffers bufs, size_t& sent) {
  iovec iov[16];
  size_t n = 0;
  for (const auto& b : bufs) {
    if (n == std::size(iov)) break;
    if (b.size() == 0) continue;
    iov[n].iov_base = const_cast<void*>(b.data());
    iov[n].iov_len = b.size();
    ++n;
  }
  if (n == 0) return Ok();
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = n;
  ssize_t k;
  do {
    k = ::sendmsg(sock_fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT | (more_follows ? MSG_MORE : 0));
  } while (k < 0 && errno == EINTR);
  if (k >= 0) {
    sent = static_cast<size_t>(k);
    return Ok();
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Ok();
  broken = true;
  return Fail(vostrel::Error(std::string("http: write: ") + std::strerror(errno), &kConnectionClosed));
}

// Sends what an inline handler left queued, within the answer's time bound
// (the idle timeout when there is none).
template <class Stream>
asio::awaitable<void> Conn<Stream>::SendPending() {
  if (pending.empty()) co_return;
  auto d = WriteDeadline();
  write_timer_.expires_at(d ? *d : Clock::now() + srv->opts.idle_timeout);
  write_timer_.async_wait([this, self = shared_from_this()](error_code ec) {
    if (!ec) AbortOnStrand();
  });
  error_code ec;
  for (auto& p : pending) {
    if (broken || shut_) break;
    if (p.fd < 0) {
      co_await asio::async_write(stream_, asio::buffer(p.bytes), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      off_t off = static_cast<off_t>(p.off);
      while (p.len > 0 && !ec) {
        ssize_t n = ::sendfile(sock_fd_, p.fd, &off, static_cast<size_t>(std::min<int64_t>(p.len, kSendFileChunk)));
        if (n > 0) {
          p.len -= n;
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && errno == EAGAIN) {
          co_await Sock().async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        } else {
          ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
        }
      }
    }
    if (ec) {
      broken = true;
      break;
    }
  }
  write_timer_.cancel();
  for (auto& p : pending)
    if (p.fd >= 0) ::close(p.fd);
  pending.clear();
  pending.shrink_to_fit();
}

template Result<size_t> Conn<PlainStream>::ReadBody(char* buf, size_t n);
template Result<size_t> Conn<TlsStream>::ReadBody(char* buf, size_t n);
template std::optional<Result<size_t>> Conn<PlainStream>::ReadBodyDirect(char* buf, size_t n);
template std::optional<Result<size_t>> Conn<TlsStream>::ReadBodyDirect(char* buf, size_t n);
template std::optional<Result<size_t>> Conn<PlainStream>::SpliceBody(int fd, int64_t off, size_t n);
template std::optional<Result<size_t>> Conn<TlsStream>::SpliceBody(int fd, int64_t off, size_t n);
template Status Conn<PlainStream>::WaitReadable();
template Status Conn<TlsStream>::WaitReadable();
template void Conn<PlainStream>::StartBodyRead(Waiter* w, char* buf, size_t n);
template void Conn<TlsStream>::StartBodyRead(Waiter* w, char* buf, size_t n);
template Status Conn<PlainStream>::WriteBuffers(Buffers bufs);
template Status Conn<TlsStream>::WriteBuffers(Buffers bufs);
template Status Conn<PlainStream>::WaitWritable();
template Status Conn<TlsStream>::WaitWritable();
template Status Conn<PlainStream>::SendFileRaw(int fd, int64_t off, int64_t len);
template Status Conn<TlsStream>::SendFileRaw(int fd, int64_t off, int64_t len);
template void Conn<PlainStream>::SendFinal(std::string s);
template void Conn<TlsStream>::SendFinal(std::string s);
template Status Conn<PlainStream>::Queue(Buffers bufs);
template Status Conn<TlsStream>::Queue(Buffers bufs);
template Status Conn<PlainStream>::QueueFile(int fd, int64_t off, int64_t len);
template Status Conn<TlsStream>::QueueFile(int fd, int64_t off, int64_t len);
template Status Conn<PlainStream>::TrySendDirect(Buffers bufs, size_t& sent);
template Status Conn<TlsStream>::TrySendDirect(Buffers bufs, size_t& sent);
template asio::awaitable<void> Conn<PlainStream>::SendPending();
template asio::awaitable<void> Conn<TlsStream>::SendPending();

}  // namespace vostrel::http
