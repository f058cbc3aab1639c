#pragma once
// What the server's units share (not a public header): the server's state,
// the part of a connection that worker threads use, and a worker's wait for
// the connection's loop.
//
// Threads: each connection lives on one I/O loop (its coroutine, timers and
// asynchronous operations run there); a handed-off request runs on a worker
// that reaches the connection only through ConnBase.
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/server.h"
#include "http/workers.h"

namespace vostrel::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;  // NOLINT(readability-identifier-naming): Asio's name
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// A worker waiting for an operation that runs on the connection's loop.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
  size_t n = 0;
  void Finish(error_code e, size_t k = 0) {
    std::lock_guard lk(m);
    ec = e;
    n = k;
    done = true;
    cv.notify_all();
  }
};

// The first read of a request (and the idle watch) is small: idle
// connections keep this buffer.
inline constexpr size_t kFirstRead = 1024;
// The most one sendfile call is asked for: as much as a loopback socket's
// buffer takes, so that a fast download costs few calls (they return early
// when the socket is full).
inline constexpr int64_t kSendFileChunk = 4 << 20;

class ConnBase;
using Buffers = std::span<const asio::const_buffer>;

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  // One event loop per I/O thread: a connection lives on one of them, so
  // its handlers never need a strand and no completion crosses threads.
  // Every loop accepts on each listener, and keeps what it accepts unless
  // another loop holds two connections fewer: long-lived connections spread
  // within one of even, and a short one mostly stays on the thread that
  // took it.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  struct alignas(64) LoopLoad {
    std::atomic<int> conns{0};
  };
  std::unique_ptr<LoopLoad[]> loads;
  asio::io_context& ioc() { return *iocs.front(); }
  // The loop for a connection accepted on loop `own`.
  size_t PickLoop(size_t own) const {
    size_t best = own;
    int mine = loads[own].conns.load(std::memory_order_relaxed), least = mine;
    for (size_t i = 0; i < iocs.size(); ++i) {
      int n = loads[i].conns.load(std::memory_order_relaxed);
      if (n < least) least = n, best = i;
    }
    // One of slack: a close and an accept on two loops at once would
    // otherwise hand every other short connection across.
    return mine > least + 1 ? best : own;
  }
  std::vector<std::thread> io_threads;
  WorkerPool pool;

  struct Listener {
    // acceptors[i] lives on loop i: one listening socket, a descriptor of
    // it per loop (a single one where it could not be duplicated).
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::shared_ptr<ssl::context> tls;
    bool started = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Listener>> listeners;
  std::unordered_set<std::shared_ptr<ConnBase>> conns;
  bool running = false;
  bool stopped = false;
  int accepting = 0;
  std::atomic<bool> shutting_down{false};
  std::atomic<uint64_t> requests{0}, handoffs{0};

  Impl(Handler h, ServerOptions o);  // server.cpp

  void Log(std::string_view s) { opts.log(s); }
  // Records the first listener failure and wakes WaitFailure.
  void ListenerFailed(std::string msg) {
    Log(msg);
    std::lock_guard lk(mu);
    if (!failure) failure = vostrel::Error(std::move(msg));
    cv.notify_all();
  }
  std::optional<vostrel::Error> failure;
  // accept.cpp
  void StartAccept(const std::shared_ptr<Listener>& l);
  asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l, size_t own);
  void Track(const std::shared_ptr<ConnBase>& c, size_t loop);
  void Remove(const std::shared_ptr<ConnBase>& c);
};

// The part of a connection that the worker thread uses.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  virtual Result<size_t> ReadBody(char* buf, size_t n) = 0;
  // See BodySource::SpliceTo.
  virtual std::optional<Result<size_t>> SpliceBody(int fd, int64_t off, size_t n) = 0;
  virtual Status WriteBuffers(Buffers bufs) = 0;
  virtual Status SendFileRaw(int fd, int64_t off, int64_t len) = 0;
  virtual bool Plain() const = 0;
  // Closes the transport from any thread (the coroutine releases it).
  virtual void Abort() = 0;
  virtual void OnShutdown() = 0;
  // The complete answer of a worker's request: written from the worker when
  // the socket takes it, else left in final_out for the connection.
  virtual void SendFinal(std::string s) = 0;

  // Set by an answer whose file follows its head at once (sendfile): the
  // head goes out with MSG_MORE, so it shares a packet with the file's first
  // bytes instead of taking one of its own. Only the writing thread touches it.
  bool more_follows = false;

  // Set on the I/O thread while an inline handler runs (only that thread
  // touches it and `pending`): writes never wait; what the socket does not
  // take at once is queued in `pending`, in order, and sent after the
  // handler returns.
  bool inline_run = false;
  struct Pending {
    std::string bytes;
    int fd = -1;  // a dup of the handler's file, closed once sent
    int64_t off = 0, len = 0;
  };
  std::vector<Pending> pending;  // no allocation while empty: idle connections stay small

  std::atomic<bool> broken{false};
  size_t loop = 0;  // the I/O loop the connection lives on
  // A complete answer the handler left for the connection to send, so the
  // worker is free at once (set before the handler's end is signalled).
  std::string final_out;
  std::mutex dl_mu;
  std::optional<Clock::time_point> read_deadline, write_deadline;
  Server::Impl* srv = nullptr;

  std::optional<Clock::time_point> ReadDeadline() {
    std::lock_guard lk(dl_mu);
    return read_deadline;
  }
  std::optional<Clock::time_point> WriteDeadline() {
    std::lock_guard lk(dl_mu);
    return write_deadline;
  }
  virtual void RearmWriteTimer() = 0;

  // Waits for an operation posted to the connection's loop, aborting the connection
  // when the deadline passes first.
  void Wait(Waiter& w, std::optional<Clock::time_point> deadline) {
    std::unique_lock lk(w.m);
    if (deadline) {
      if (!w.cv.wait_until(lk, *deadline, [&] { return w.done; })) {
        lk.unlock();
        Abort();
        lk.lock();
      }
    }
    w.cv.wait(lk, [&] { return w.done; });
  }
};

}  // namespace vostrel::http
