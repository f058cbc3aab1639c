#pragma once
// One connection: its coroutine on an I/O loop reads requests, answers
// inline ones on that loop and hands the rest to a worker, which reaches
// the connection through ConnBase. Stream is a plain or a TLS stream; both
// are instantiated beside each member's definition, a file per part:
//   conn.cpp     the lifetime: handshake, keep-alive waits, timers, close
//   reqread.cpp  reading and checking one request head, then answering it
//   handoff.cpp  running the handler, on the I/O thread or a worker
//   conn_io.cpp  body reads and answer writes from the handler's thread
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "http/answer.h"
#include "http/reqparser.h"
#include "http/server_impl.h"

namespace vostrel::http {

namespace beast = boost::beast;
namespace bh = boost::beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A pipe opened on first use and closed with its owner; empty between uses.
struct SplicePipe {
  int r = -1, w = -1;
  size_t size = 0;
  SplicePipe() = default;
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;
  ~SplicePipe();
  bool Open();
};

template <class Stream>
class Conn final : public ConnBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, PlainStream>;

  Conn(Server::Impl* s, Stream&& st, std::string remote) : stream_(std::move(st)), remote_(std::move(remote)) {
    srv = s;
  }

  asio::awaitable<void> Run();

  // ConnBase, from the handler's thread (conn_io.cpp).
  Result<size_t> ReadBody(char* buf, size_t n) override;
  std::optional<Result<size_t>> SpliceBody(int fd, int64_t off, size_t n) override;
  Status WriteBuffers(Buffers bufs) override;
  Status SendFileRaw(int fd, int64_t off, int64_t len) override;
  bool Plain() const override { return !kTls; }
  void SendFinal(std::string s) override;
  // ConnBase, from any thread (conn.cpp).
  void Abort() override;
  void OnShutdown() override;
  void RearmWriteTimer() override;

 private:
  auto Exec() { return beast::get_lowest_layer(stream_).get_executor(); }
  tcp::socket& Sock() { return beast::get_lowest_layer(stream_).socket(); }

  // conn.cpp
  asio::awaitable<bool> WaitFirstByte(std::chrono::milliseconds timeout);
  asio::awaitable<void> WriteSimple(int code, std::string_view body);
  asio::awaitable<void> CloseGracefully();
  void AbortOnStrand();
  void StartWatch();
  void ArmWriteTimer();
  void BoundRead(Clock::time_point deadline);
  void Unbound() { bound_waiting_ = false; }

  // reqread.cpp
  asio::awaitable<bool> Serve(bool first);

  // handoff.cpp
  void RunHandler(ResponseImpl& w, Request& rq);
  void ServeOnWorker(const std::shared_ptr<ConnBase>& self, const std::shared_ptr<Request>& rq, bool keep_alive,
                     const std::shared_ptr<bool>& close_after);

  // conn_io.cpp
  static constexpr size_t kBodyReadBytes = 1 << 20;
  std::optional<Result<size_t>> ReadBodyDirect(char* buf, size_t n);
  // Waits until the socket has bytes to read, within the read deadline.
  Status WaitReadable();
  void StartBodyRead(Waiter* w, char* buf, size_t n);
  Status WaitWritable();
  Status Queue(Buffers bufs);
  Status QueueFile(int fd, int64_t off, int64_t len);
  Status TrySendDirect(Buffers bufs, size_t& sent);
  asio::awaitable<void> SendPending();

  Stream stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<ReqParser> parser_;
  // Body bytes spliced into a file pass through it.
  SplicePipe pipe_;
  std::shared_ptr<TlsState> tls_;
  int sock_fd_ = -1;
  bool closed_ = false, shut_ = false, idle_ = true, in_handler_ = false;
  bool watching_ = false, peer_gone_ = false;
  bool expect_continue_ = false, continue_sent_ = false;
  // The last request asked to close and the client sent nothing after it:
  // the close needs no lingering read (nothing can come in after it).
  bool quiet_close_ = false;
  Context::CancelFunc cancel_;
  asio::steady_timer done_{Exec()};
  asio::steady_timer write_timer_{Exec()};
  asio::steady_timer watch_signal_{Exec()};
  // The idle and header-read bounds of plain connections: one timer, moved
  // only when it fires before the current bound, instead of a timer
  // operation for every request read.
  asio::steady_timer bound_timer_{Exec()};
  Clock::time_point bound_ = Clock::time_point::max();
  bool bound_armed_ = false, bound_waiting_ = false, bound_expired_ = false;
};

}  // namespace vostrel::http
