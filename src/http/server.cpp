#include "http/server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "http/date.h"
#include "http/mime.h"
#include "http/reqparser.h"
#include "http/status.h"

namespace vostrel::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using namespace std::string_view_literals;

namespace {

// ---------------------------------------------------------------------------
// Worker pool: threads with small stacks, started on demand up to a bound,
// leaving after a minute without work.

class WorkerPool {
 public:
  WorkerPool(int max, size_t stack) : max_(std::max(1, max)), stack_(stack) {}
  ~WorkerPool() {
    std::unique_lock lk(mu_);
    stop_ = true;
    cv_.notify_all();
    gone_.wait(lk, [&] { return threads_ == 0; });
  }

  void Submit(std::function<void()> f) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(f));
    // Every waiting task needs a worker of its own: an idle worker that has
    // not woken yet takes only one of them, and that one may be a stream
    // holding it for minutes.
    if (tasks_.size() > size_t(idle_ + starting_) && threads_ < max_) {
      if (Spawn()) {
        ++threads_;
        ++starting_;
      }
    }
    cv_.notify_one();
  }

  size_t Threads() const {
    std::lock_guard lk(mu_);
    return static_cast<size_t>(threads_);
  }

 private:
  bool Spawn() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t stack = std::max<size_t>(stack_, PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    int rc = pthread_create(&t, &attr, &WorkerPool::Main, this);
    pthread_attr_destroy(&attr);
    return rc == 0;
  }

  static void* Main(void* arg) {
    static_cast<WorkerPool*>(arg)->Loop();
    return nullptr;
  }

  void Loop() {
    std::unique_lock lk(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool woke = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return stop_ || !tasks_.empty(); });
      --idle_;
      if (!tasks_.empty()) {
        auto f = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        f();
        f = nullptr;
        lk.lock();
        continue;
      }
      if (stop_ || !woke) break;
    }
    --threads_;
    gone_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> tasks_;
  int max_;
  size_t stack_;
  int threads_ = 0;
  int idle_ = 0;
  int starting_ = 0;  // spawned, not yet waiting for work
  bool stop_ = false;
};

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
constexpr size_t kFirstRead = 1024;
// The most one sendfile call is asked for: as much as a loopback socket's
// buffer takes, so that a fast download costs few calls (they return early
// when the socket is full).
constexpr int64_t kSendFileChunk = 4 << 20;

// The Date field's value, formatted once a second per thread.
void AppendDate(std::string& s) {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = FormatHTTPDate(std::chrono::system_clock::from_time_t(now));
  }
  s += text;
}

std::string HexUpper(const unsigned char* p, size_t n, bool upper) {
  static const char* kU = "0123456789ABCDEF";
  static const char* kL = "0123456789abcdef";
  const char* k = upper ? kU : kL;
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(k[p[i] >> 4]);
    s.push_back(k[p[i] & 15]);
  }
  return s;
}

std::string NameText(X509_NAME* name) {
  if (!name) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(len));
  BIO_free(bio);
  return s;
}

PeerCertificate DescribeCert(X509* x) {
  PeerCertificate c;
  int len = i2d_X509(x, nullptr);
  if (len > 0) {
    c.der.resize(static_cast<size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(c.der.data());
    i2d_X509(x, &p);
  }
  c.subject = NameText(X509_get_subject_name(x));
  c.issuer = NameText(X509_get_issuer_name(x));
  char cn[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn) > 0) c.common_name = cn;
  if (ASN1_INTEGER* serial = X509_get_serialNumber(x)) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (bn) {
      char* hex = BN_bn2hex(bn);
      c.serial_hex = hex;
      OPENSSL_free(hex);
      BN_free(bn);
    }
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        auto* s = g->d.dNSName;
        c.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                 static_cast<size_t>(ASN1_STRING_length(s)));
      }
    }
    GENERAL_NAMES_free(names);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (X509_digest(x, EVP_sha256(), md, &mdlen)) c.sha256_hex = HexUpper(md, mdlen, false);
  return c;
}

std::optional<int64_t> ParseContentLength(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------

class ConnBase;
using Buffers = std::span<const asio::const_buffer>;

struct Server::Impl {
  Handler handler;
  ServerOptions opts;
  // One event loop per I/O thread: a connection lives on one of them, so
  // its handlers never need a strand and no completion crosses threads.
  // Listeners accept on the first and hand each socket to the next loop.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<unsigned> next_io{0};
  asio::io_context& ioc() { return *iocs.front(); }
  asio::io_context& NextIo() { return *iocs[next_io.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
  std::vector<std::thread> io_threads;
  WorkerPool pool;

  struct Listener {
    std::unique_ptr<tcp::acceptor> acceptor;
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

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(std::move(o)), pool(opts.max_workers, opts.worker_stack_bytes) {
    if (!opts.log) opts.log = [](std::string_view s) { std::cerr << "http: " << s << std::endl; };
    if (opts.io_threads < 1) opts.io_threads = 1;
    for (int i = 0; i < opts.io_threads; ++i) iocs.push_back(std::make_unique<asio::io_context>(1));
  }

  void Log(std::string_view s) { opts.log(s); }
  // Records the first listener failure and wakes WaitFailure.
  void ListenerFailed(std::string msg) {
    Log(msg);
    std::lock_guard lk(mu);
    if (!failure) failure = vostrel::Error(std::move(msg));
    cv.notify_all();
  }
  std::optional<vostrel::Error> failure;
  void StartAccept(const std::shared_ptr<Listener>& l);
  asio::awaitable<void> AcceptLoop(std::shared_ptr<Listener> l);
  void Remove(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    cv.notify_all();
  }
};

// The part of a connection that the worker thread uses.
class ConnBase : public std::enable_shared_from_this<ConnBase> {
 public:
  virtual ~ConnBase() = default;
  virtual Result<size_t> ReadBody(char* buf, size_t n) = 0;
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

namespace {

class BodyImpl : public BodySource {
 public:
  explicit BodyImpl(std::shared_ptr<ConnBase> c) : c_(std::move(c)) {}
  Result<size_t> Read(char* buf, size_t n) override { return c_->ReadBody(buf, n); }

 private:
  std::shared_ptr<ConnBase> c_;
};

// The answer of one request, written from the worker thread.
class ResponseImpl : public ResponseWriter {
 public:
  ResponseImpl(ConnBase& c, Request& r, bool keep_alive) : c_(c), r_(r), keep_alive_(keep_alive) {
    head_ = r.Method() == "HEAD";
    http10_ = r.ProtoMinor() == 0;
  }

  http::Header& Header() override { return h_; }

  void WriteHeader(int code) override {
    if (wrote_) return;
    if (code < 100 || code > 999) code = 500;
    if (code >= 100 && code < 200 && code != 101) {
      std::string s;
      AppendStatusLine(s, code);
      AppendHeaders(s);
      s += "\r\n";
      (void)Send({s});
      return;
    }
    wrote_ = true;
    code_ = code;
    if (auto v = h_.Values("Content-Length"); !v.empty()) {
      if (auto n = ParseContentLength(v.front())) declared_ = *n;
      else h_.Del("Content-Length");
    }
  }

  Status Write(std::string_view d) override {
    if (failed_) return Fail(err_);
    if (!wrote_) WriteHeader(200);
    if (!BodyAllowed()) return Fail("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<int64_t>(d.size()) > declared_)
      return Fail(vostrel::Error(kContentLength.name, &kContentLength));
    written_ += static_cast<int64_t>(d.size());
    // The first bytes, to guess a missing Content-Type: until the head is
    // sent they are in buf_, except for HEAD, which keeps no body.
    if (head_) {
      if (sniff_.size() < 512) sniff_.append(d.substr(0, 512 - sniff_.size()));
      return Ok();
    }
    if (!sent_) {
      buf_.append(d);
      if (buf_.size() > 4096) return Commit(false);
      return Ok();
    }
    if (buf_.size() + d.size() < 16384) {
      buf_.append(d);
      return Ok();
    }
    return SendBody(d);
  }

  Status Flush() override {
    if (failed_) return Fail(err_);
    if (!wrote_) WriteHeader(200);
    if (!sent_) return Commit(false);
    return SendBody({});
  }

  bool CanSendFile() const override { return c_.Plain(); }

  Status SendFile(int fd, int64_t offset, int64_t len) override {
    if (!c_.Plain() || head_ || len < 65536) return ResponseWriter::SendFile(fd, offset, len);
    if (failed_) return Fail(err_);
    if (!wrote_) WriteHeader(200);
    if (!BodyAllowed()) return Fail("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + len > declared_) return Fail(vostrel::Error(kContentLength.name, &kContentLength));
    if (!sent_ && sniff_.empty() && buf_.empty() && !h_.Has("Content-Type")) {
      std::string first(static_cast<size_t>(std::min<int64_t>(len, 512)), '\0');
      ssize_t n = ::pread(fd, first.data(), first.size(), offset);
      if (n > 0) sniff_.assign(first.data(), static_cast<size_t>(n));
    }
    c_.more_follows = true;
    Status heads = [&]() -> Status {
      if (!sent_) VOSTREL_TRY(Commit(false));
      VOSTREL_TRY(SendBody({}));
      if (chunked_) VOSTREL_TRY(Send({ChunkHead(static_cast<size_t>(len))}));
      return Ok();
    }();
    c_.more_follows = false;
    VOSTREL_TRY(heads);
    written_ += len;
    auto st = c_.SendFileRaw(fd, offset, len);
    if (!st) return Failed(st.error());
    if (chunked_) VOSTREL_TRY(Send({"\r\n"}));
    return Ok();
  }

  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    {
      std::lock_guard lk(c_.dl_mu);
      c_.write_deadline = t;
    }
    c_.RearmWriteTimer();
  }
  void SetReadDeadline(std::optional<Clock::time_point> t) override {
    std::lock_guard lk(c_.dl_mu);
    c_.read_deadline = t;
  }

  int StatusCode() const override { return code_; }
  bool HeaderWritten() const override { return wrote_; }
  int64_t BytesWritten() const override { return written_; }

  bool MoveToWorker() override {
    if (!c_.inline_run || sent_ || !c_.pending.empty()) return false;
    deferred_ = true;
    return true;
  }
  bool Deferred() const { return deferred_; }

  bool Sent() const { return sent_; }
  bool CloseAfter() const { return close_after_ || failed_; }
  // Lets a complete small answer be sent by the connection after the handler.
  void OffloadFinal() { offload_ = true; }
  void MarkClose() { close_after_ = true; }
  // Replaces an unsent answer (a handler fault).
  void Reset() {
    h_.Clear();
    wrote_ = false;
    code_ = 0;
    declared_ = -1;
    written_ = 0;
    buf_.clear();
    sniff_.clear();
  }

  // Completes the answer once the handler returned.
  Status Finish() {
    if (failed_) return Fail(err_);
    if (!wrote_) WriteHeader(200);
    if (!sent_) return Commit(true);
    VOSTREL_TRY(SendBody({}));
    if (chunked_) VOSTREL_TRY(Send({"0\r\n\r\n"}));
    if (declared_ >= 0 && written_ < declared_ && BodyAllowed() && !head_) close_after_ = true;
    return Ok();
  }

 private:
  bool BodyAllowed() const { return !(code_ == 204 || code_ == 304 || (code_ >= 100 && code_ < 200)); }

  // The framing fields that the server writes itself instead of the handler's.
  enum Own : unsigned { kOwnLength = 1, kOwnConnection = 2, kOwnEncoding = 4 };

  void AppendHeaders(std::string& s, unsigned own = 0) {
    for (const auto& [k, vals] : h_) {
      if (own) {
        if ((own & kOwnLength) && EqualFold(k, "Content-Length")) continue;
        if ((own & kOwnConnection) && EqualFold(k, "Connection")) continue;
        if ((own & kOwnEncoding) && EqualFold(k, "Transfer-Encoding")) continue;
      }
      if (!ValidHeaderName(k)) continue;
      for (const auto& v : vals) {
        s += k;
        s += ": "sv;
        AppendSanitized(s, v);
        s += "\r\n"sv;
      }
    }
  }

  static void AppendSanitized(std::string& s, std::string_view v) {
    size_t at = s.size();
    s += v;
    for (size_t i = at; i < s.size(); ++i)
      if (s[i] == '\r' || s[i] == '\n') s[i] = ' ';
  }

  static void AppendNumber(std::string& s, int64_t v) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, v);
    s.append(num, r.ptr);
  }

  static void AppendStatusLine(std::string& s, int code) {
    s += "HTTP/1.1 "sv;
    AppendNumber(s, code);
    s += ' ';
    s += StatusText(code);
    s += "\r\n"sv;
  }

  // Writes the head. The framing fields (length, encoding, connection) and
  // the date go straight into the head rather than through the header map:
  // this runs for every answer.
  Status Commit(bool final) {
    unsigned own = kOwnEncoding;
    int64_t length = -1;
    if (BodyAllowed()) {
      if (declared_ < 0) {
        if (final) {
          if (!head_ || written_ > 0) {
            declared_ = written_;
            length = written_;
            own |= kOwnLength;
          }
        } else if (!head_) {
          if (http10_) close_after_ = true;
          else chunked_ = true;
        }
      }
      if (!h_.Has("Content-Type")) {
        std::string_view sniff = sniff_;
        if (sniff.empty()) sniff = std::string_view(buf_).substr(0, 512);
        if (!sniff.empty()) h_.Set("Content-Type", DetectContentType(sniff));
      }
    } else {
      own |= kOwnLength;
    }
    if (!close_after_) {
      const auto& conn = h_.Values("Connection");
      if (!conn.empty() && EqualFold(conn.front(), "close")) close_after_ = true;
    }
    if (!keep_alive_ || c_.srv->shutting_down.load() || c_.broken.load()) close_after_ = true;
    if (close_after_ || http10_) own |= kOwnConnection;
    std::string s;
    s.reserve(192 + (final ? buf_.size() : 0));
    AppendStatusLine(s, code_);
    AppendHeaders(s, own);
    if (length >= 0) {
      s += "Content-Length: "sv;
      AppendNumber(s, length);
      s += "\r\n"sv;
    }
    if (!h_.Has("Date")) {
      s += "Date: "sv;
      AppendDate(s);
      s += "\r\n"sv;
    }
    if (close_after_) s += "Connection: close\r\n"sv;
    else if (http10_) s += "Connection: keep-alive\r\n"sv;
    if (chunked_) s += "Transfer-Encoding: chunked\r\n"sv;
    s += "\r\n"sv;
    sent_ = true;
    std::string body = std::move(buf_);
    buf_.clear();
    if (chunked_ && !body.empty()) {
      std::string pre = ChunkHead(body.size());
      return Send({s, pre, body, "\r\n"});
    }
    if (final) {
      // One buffer: the body of a final answer is small (it was buffered).
      s += body;
      if (offload_) {
        c_.SendFinal(std::move(s));
        return Ok();
      }
      return Send({s});
    }
    return Send({s, body});
  }

  static std::string ChunkHead(size_t n) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    return hex;
  }

  // Sends the buffered body bytes and `extra` (framed as one chunk when chunked).
  Status SendBody(std::string_view extra) {
    size_t total = buf_.size() + extra.size();
    if (total == 0) return Ok();
    std::string pending = std::move(buf_);
    buf_.clear();
    if (!chunked_) return Send({pending, extra});
    std::string pre = ChunkHead(total);
    return Send({pre, pending, extra, "\r\n"});
  }

  Status Send(std::initializer_list<std::string_view> parts) {
    if (failed_) return Fail(err_);
    asio::const_buffer bufs[4];
    size_t n = 0;
    for (auto p : parts)
      if (!p.empty() && n < std::size(bufs)) bufs[n++] = asio::const_buffer(p.data(), p.size());
    if (n == 0) return Ok();
    auto st = c_.WriteBuffers(Buffers(bufs, n));
    if (!st) return Failed(st.error());
    return Ok();
  }

  std::unexpected<vostrel::Error> Failed(const vostrel::Error& e) {
    failed_ = true;
    err_ = e;
    return Fail(e);
  }

  ConnBase& c_;
  Request& r_;
  http::Header h_;
  bool keep_alive_;
  bool head_ = false, http10_ = false;
  bool wrote_ = false, sent_ = false, chunked_ = false, close_after_ = false, failed_ = false, offload_ = false;
  bool deferred_ = false;
  int code_ = 0;
  int64_t declared_ = -1, written_ = 0;
  std::string buf_, sniff_;
  vostrel::Error err_;
};

}  // namespace

// ---------------------------------------------------------------------------

template <class Stream>
class Conn final : public ConnBase {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

  Conn(Server::Impl* s, Stream&& st, std::string remote) : stream_(std::move(st)), remote_(std::move(remote)) {
    srv = s;
  }

  asio::awaitable<void> Run();

  Result<size_t> ReadBody(char* buf, size_t n) override {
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

  Status WriteBuffers(Buffers bufs) override {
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

  Status SendFileRaw(int fd, int64_t off, int64_t len) override {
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

  // The worker waits for room in a full socket itself, as it waits for a
  // body's bytes (ReadBodyDirect): a hand-off to the I/O thread and back per
  // socket buffer leaves a single fast download's socket idle in between.
  // Only the worker writes while its handler runs, and an abort shuts the
  // socket down (it stays open), which ends the poll; the poll also wakes
  // every second to see whether the connection was given up.
  Status WaitWritable() {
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

  bool Plain() const override { return !kTls; }

  // A body of known length, once nothing of it is buffered, is read by the
  // worker straight from the socket into the handler's buffer: no hand-off
  // to the I/O thread and no copy per read. Only the worker touches the
  // parser and buffer while its handler runs (the I/O thread reads only once
  // the body is done), so this needs no lock. Nothing: go through the loop.
  std::optional<Result<size_t>> ReadBodyDirect(char* buf, size_t n) {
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
        return failed("i/o timeout");
      }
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

  void SendFinal(std::string s) override {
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
  Status Queue(Buffers bufs) {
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

  Status QueueFile(int fd, int64_t off, int64_t len) {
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
  Status TrySendDirect(Buffers bufs, size_t& sent) {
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

  void Abort() override {
    broken = true;
    auto self = shared_from_this();
    asio::post(Exec(), [this, self] { AbortOnStrand(); });
  }

  void OnShutdown() override {
    auto self = shared_from_this();
    asio::post(Exec(), [this, self] {
      if (idle_) AbortOnStrand();
    });
  }

  void RearmWriteTimer() override {
    auto self = shared_from_this();
    asio::post(Exec(), [this, self] { ArmWriteTimer(); });
  }

 private:
  auto Exec() { return beast::get_lowest_layer(stream_).get_executor(); }
  tcp::socket& Sock() { return beast::get_lowest_layer(stream_).socket(); }

  void AbortOnStrand() {
    broken = true;
    if (cancel_) cancel_();
    if (closed_) return;
    error_code ec;
    // Shut down rather than close while a handler may still use the descriptor.
    Sock().cancel(ec);
    Sock().shutdown(tcp::socket::shutdown_both, ec);
    shut_ = true;
  }

  static constexpr size_t kBodyReadBytes = 1 << 20;
  void StartBodyRead(Waiter* w, char* buf, size_t n) {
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
    bh::async_read_some(stream_, buf_, *parser_,
                        [this, self = shared_from_this(), w, buf, n](error_code ec, size_t) {
                          if (ec == bh::error::need_buffer) ec = {};
                          size_t got = parser_->out_got;
                          parser_->out = nullptr;
                          if (ec) return w->Finish(ec);
                          if (parser_->is_done()) StartWatch();
                          if (got == 0 && !parser_->is_done()) return StartBodyRead(w, buf, n);
                          w->Finish({}, got);
                        });
  }

  // Watches for the client going away while the handler runs (only once the
  // body is read, so that the reads do not interleave).
  void StartWatch() {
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

  void ArmWriteTimer() {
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
  void BoundRead(Clock::time_point deadline) {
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
  void Unbound() { bound_waiting_ = false; }

  asio::awaitable<bool> WaitFirstByte(std::chrono::milliseconds timeout);
  asio::awaitable<void> SendPending();
  void RunHandler(ResponseImpl& w, Request& rq);
  asio::awaitable<void> WriteSimple(int code, std::string_view body);
  asio::awaitable<void> CloseGracefully();
  asio::awaitable<bool> Serve(bool first);

  Stream stream_;
  std::string remote_;
  beast::flat_buffer buf_;
  std::optional<ReqParser> parser_;
  std::shared_ptr<TlsState> tls_;
  int sock_fd_ = -1;
  bool closed_ = false, shut_ = false, idle_ = true, in_handler_ = false;
  bool watching_ = false, peer_gone_ = false;
  bool expect_continue_ = false, continue_sent_ = false;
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
      // instead of a reset.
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
asio::awaitable<bool> Conn<Stream>::Serve(bool first) {
  const auto& o = srv->opts;
  (void)first;
  auto started = Clock::now();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // none compares wrongly in 1.74
  error_code ec;
  // A header block already read whole (the usual case) is parsed here,
  // without an asynchronous round through the event loop.
  if (buf_.size() > 0) {
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == bh::error::need_more) ec = {};
  }
  if (!ec && !parser_->is_header_done()) {
    if constexpr (!kTls) {
      BoundRead(started + o.read_header_timeout);
      co_await bh::async_read_header(Sock(), buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      Unbound();
      if (bound_expired_ && ec == asio::error::operation_aborted) ec = beast::error::timeout;
    } else {
      auto& low = beast::get_lowest_layer(stream_);
      low.expires_after(o.read_header_timeout);
      co_await bh::async_read_header(stream_, buf_, *parser_, asio::redirect_error(asio::use_awaitable, ec));
      low.expires_never();
    }
  }
  if (ec == bh::error::header_limit) {
    co_await WriteSimple(431, "431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec == beast::error::timeout || ec == asio::error::eof || ec == bh::error::end_of_stream ||
      ec == asio::error::connection_reset || ec == asio::error::operation_aborted || ec == ssl::error::stream_truncated) {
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
  in.method = std::move(msg.method);
  in.target = std::move(msg.target);
  in.major = 1;
  in.minor = static_cast<int>(version % 10);
  in.proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  int hosts = msg.hosts;
  in.header = std::move(msg.header);
  if ((version == 11 && hosts == 0) || hosts > 1) {
    co_await WriteSimple(400, hosts ? "400 Bad Request: too many Host headers" : "400 Bad Request: missing required Host header");
    co_return false;
  }
  in.remote_addr = remote_;
  in.tls = tls_;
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
  if (!expect.empty() && !expect.front().empty() && !expect_continue_) {
    co_await WriteSimple(417, "417 Expectation Failed");
    co_return false;
  }
  req->SetBodyLimit(o.max_body_bytes);
  {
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
  if (o.runs_inline && rq->ContentLength() == 0 && o.runs_inline(*rq)) {
    inline_run = true;
    {
      ResponseImpl w(*this, *rq, keep_alive);
      RunHandler(w, *rq);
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
    auto close_after = std::make_shared<bool>(false);
    srv->handoffs.fetch_add(1, std::memory_order_relaxed);
    in_handler_ = true;
    ArmWriteTimer();
    if (parser_->is_done()) StartWatch();
    done_.expires_at(Clock::time_point::max());
    auto self = std::static_pointer_cast<ConnBase>(shared_from_this());
    srv->pool.Submit([this, self, rq, keep_alive, close_after] {
      ResponseImpl w(*self, *rq, keep_alive);
      RunHandler(w, *rq);
      // An unread body: a small rest is drained after the answer so the
      // connection can be reused; a large or unannounced one closes it.
      bool drain = false;
      if (!broken && !rq->BodyDone()) {
        if (rq->BodyTooLarge() || (expect_continue_ && !continue_sent_)) {
          w.MarkClose();
        } else if (rq->ContentLength() >= 0 && rq->ContentLength() - rq->BodyBytesRead() > 256 * 1024) {
          w.MarkClose();
        } else {
          drain = true;
        }
      }
      if (!drain) w.OffloadFinal();
      auto st = w.Finish();
      if (!st) broken = true;
      if (drain && !broken && !w.CloseAfter()) {
        {
          std::lock_guard lk(dl_mu);
          auto limit = Clock::now() + std::chrono::seconds(5);
          if (!read_deadline || *read_deadline > limit) read_deadline = limit;
        }
        rq->SetBodyLimit(-1);
        int64_t budget = 256 * 1024;
        char tmp[8192];
        bool done = false;
        while (budget > 0) {
          auto n = rq->Read(tmp, sizeof tmp);
          if (!n) break;
          if (*n == 0) {
            done = true;
            break;
          }
          budget -= static_cast<int64_t>(*n);
        }
        if (!done) broken = true;
      }
      *close_after = w.CloseAfter();
      rq->Context().Cancel();
      asio::post(Exec(), [this, self] {
        done_.cancel();
      });
    });
    co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    in_handler_ = false;
    write_timer_.cancel();
    if (!final_out.empty()) {
      if (!broken && !shut_) {
        auto d = WriteDeadline();
        auto& low2 = beast::get_lowest_layer(stream_);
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
  if (cancel) cancel();
  cancel_ = nullptr;
  parser_.reset();
  if (buf_.size() == 0 && !watching_) buf_.shrink_to_fit();
  if (close || broken || peer_gone_ || !keep_alive || srv->shutting_down) co_return false;
  co_return true;
}

// Runs the handler chain; a fault answers 500 when nothing was sent yet,
// and otherwise ends the connection.
template <class Stream>
void Conn<Stream>::RunHandler(ResponseImpl& w, Request& rq) {
  const char* what = nullptr;
  std::string msg;
  try {
    srv->handler(w, rq);
    return;
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  srv->Log("panic serving " + remote_ + ": " + (what ? std::string(what) : msg));
  if (!w.Sent() && pending.empty()) {
    w.Reset();
    w.MarkClose();
    http::Error(w, "Internal Server Error", 500);
  } else {
    broken = true;
  }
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
    SSL* s = stream_.native_handle();
    auto st = std::make_shared<TlsState>();
    st->version = SSL_get_version(s);
    st->cipher = SSL_get_cipher_name(s);
    if (const char* sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st->server_name = sni;
    if (STACK_OF(X509)* chain = SSL_get0_verified_chain(s)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) st->peer_certificates.push_back(DescribeCert(sk_X509_value(chain, i)));
    }
    tls_ = std::move(st);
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

// ---------------------------------------------------------------------------

namespace {

Result<tcp::endpoint> Resolve(asio::io_context& ioc, std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("http: listen " + std::string(addr) + ": missing port in address");
  std::string host(addr.substr(0, colon));
  std::string port(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 0 || p > 65535) return Fail("http: listen " + std::string(addr) + ": invalid port");
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(p));
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, static_cast<unsigned short>(p));
  tcp::resolver res(ioc);
  auto r = res.resolve(host, port, ec);
  if (ec || r.empty()) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  return r.begin()->endpoint();
}

std::string Endpoint(const tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail("open " + path + ": " + std::strerror(errno));
  std::string s;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned i = 0; i < inlen;) {
    unsigned len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == 8 && std::memcmp(in + i + 1, "http/1.1", 8) == 0) {
      *out = in + i + 1;
      *outlen = 8;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

Result<std::shared_ptr<ssl::context>> MakeTls(const TlsConfig& t) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, t.min_tls13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
  std::string cert = t.cert_pem, key = t.key_pem;
  if (cert.empty() && !t.cert_file.empty()) {
    auto r = ReadFile(t.cert_file);
    if (!r) return Fail(r.error().wrap("http: tls certificate"));
    cert = *r;
  }
  if (key.empty() && !t.key_file.empty()) {
    auto r = ReadFile(t.key_file);
    if (!r) return Fail(r.error().wrap("http: tls key"));
    key = *r;
  }
  if (cert.empty() || key.empty()) return Fail("http: tls: certificate and key are required");
  error_code ec;
  ctx->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return Fail("http: tls certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(key), ssl::context::pem, ec);
  if (ec) return Fail("http: tls key: " + ec.message());
  if (!SSL_CTX_check_private_key(c)) return Fail("http: tls: private key does not match the certificate");
  if (t.require_client_cert) {
    std::string ca = t.client_ca_pem;
    if (ca.empty() && !t.client_ca_file.empty()) {
      auto r = ReadFile(t.client_ca_file);
      if (!r) return Fail(r.error().wrap("http: tls client CA"));
      ca = *r;
    }
    if (ca.empty()) return Fail("http: tls: client certificates required but no CA given");
    ctx->add_certificate_authority(asio::buffer(ca), ec);
    if (ec) return Fail("http: tls client CA: " + ec.message());
    // Tell clients which CA we accept.
    BIO* bio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(x)));
      X509_free(x);
    }
    ERR_clear_error();
    BIO_free(bio);
    SSL_CTX_set_client_CA_list(c, names);
    ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // The chain must allow client authentication (extended key usage).
    if (!SSL_CTX_set_purpose(c, X509_PURPOSE_SSL_CLIENT)) return Fail("http: tls: set purpose: " + SslErrors());
  }
  return ctx;
}

}  // namespace

// Accept errors after which the socket cannot accept again (shut down,
// closed or replaced under us), as opposed to running out of descriptors,
// memory or buffers, or a connection aborted before it was taken.
static bool ListenerGone(const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
      ec == asio::error::not_socket || ec == asio::error::invalid_argument ||
      ec == asio::error::operation_not_supported || ec == asio::error::fault)
    return true;
  return false;
}

void Server::Impl::StartAccept(const std::shared_ptr<Listener>& l) {
  if (l->started) return;
  l->started = true;
  ++accepting;
  asio::co_spawn(l->acceptor->get_executor(), AcceptLoop(l), asio::detached);
}

asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<Listener> l) {
  struct Count {
    Impl* s;
    ~Count() {
      std::lock_guard lk(s->mu);
      --s->accepting;
      s->cv.notify_all();
    }
  } count{this};
  for (;;) {
    error_code ec;
    auto& loop = NextIo();
    tcp::socket sock = co_await l->acceptor->async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (shutting_down) co_return;
      if (ListenerGone(ec) || !l->acceptor->is_open()) {
        // The socket no longer listens: nothing will ever be accepted here.
        ListenerFailed("http: accept: " + ec.message());
        co_return;
      }
      // Out of descriptors and the like: back off briefly.
      Log("accept: " + ec.message());
      asio::steady_timer t(ioc(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code ig;
    sock.set_option(tcp::no_delay(true), ig);
    // Inline answers write with sendmsg and sendfile from the I/O thread: they must never block.
    sock.non_blocking(true, ig);
    std::string remote;
    auto ep = sock.remote_endpoint(ig);
    remote = ig ? std::string("unknown:0") : Endpoint(ep);
    std::shared_ptr<ConnBase> c;
    if (l->tls) {
      auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
          this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *l->tls), remote);
      c = conn;
      {
        std::lock_guard lk(mu);
        conns.insert(c);
      }
      asio::co_spawn(loop, conn->Run(), asio::detached);
    } else {
      auto conn = std::make_shared<Conn<beast::tcp_stream>>(this, beast::tcp_stream(std::move(sock)), remote);
      c = conn;
      {
        std::lock_guard lk(mu);
        conns.insert(c);
      }
      asio::co_spawn(loop, conn->Run(), asio::detached);
    }
    if (shutting_down) c->OnShutdown();
  }
}

Server::Server(Handler h, ServerOptions o) : impl_(std::make_shared<Impl>(std::move(h), std::move(o))) {}

Server::~Server() {
  bool need;
  {
    std::lock_guard lk(impl_->mu);
    need = impl_->running && !impl_->stopped;
  }
  if (need) (void)Shutdown(std::chrono::milliseconds(0));
}

static Result<int> ListenOn(Server::Impl& s, std::string_view addr, std::shared_ptr<ssl::context> tls) {
  VOSTREL_ASSIGN(auto ep, Resolve(s.ioc(), addr));
  auto l = std::make_shared<Server::Impl::Listener>();
  l->tls = std::move(tls);
  l->acceptor = std::make_unique<tcp::acceptor>(s.ioc());
  error_code ec;
  l->acceptor->open(ep.protocol(), ec);
  if (ec && ep.address() == asio::ip::address(asio::ip::address_v6::any())) {
    // No IPv6 on this host: all interfaces means all IPv4 ones.
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    ec = {};
    l->acceptor->open(ep.protocol(), ec);
  }
  if (ec) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  l->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6()) l->acceptor->set_option(asio::ip::v6_only(false), ec);
  l->acceptor->bind(ep, ec);
  if (ec) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  l->acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  int port = l->acceptor->local_endpoint(ec).port();
  std::lock_guard lk(s.mu);
  if (s.stopped || s.shutting_down) return Fail("http: server closed");
  s.listeners.push_back(l);
  if (s.running) s.StartAccept(l);
  return port;
}

Result<int> Server::Listen(std::string_view addr) { return ListenOn(*impl_, addr, nullptr); }

Result<int> Server::ListenTLS(std::string_view addr, const TlsConfig& tls) {
  VOSTREL_ASSIGN(auto ctx, MakeTls(tls));
  return ListenOn(*impl_, addr, std::move(ctx));
}

Status Server::Start() {
  // Many open connections need many descriptors: raise the soft limit to the
  // hard one, as servers commonly do.
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::lock_guard lk(impl_->mu);
  if (impl_->running) return Fail("http: server already started");
  if (impl_->stopped) return Fail("http: server closed");
  impl_->running = true;
  for (auto& c : impl_->iocs) impl_->work.push_back(asio::make_work_guard(*c));
  for (auto& l : impl_->listeners) impl_->StartAccept(l);
  for (auto& c : impl_->iocs) {
    impl_->io_threads.emplace_back([s = impl_.get(), loop = c.get()] {
      for (;;) {
        try {
          loop->run();
          return;
        } catch (const std::exception& e) {
          s->Log(std::string("io: ") + e.what());
        }
      }
    });
  }
  return Ok();
}

void Server::Wait() {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->stopped || !impl_->running; });
}

Status Server::WaitFailure(const Context& ctx) {
  auto s = impl_;
  // Registered before taking the lock: it runs at once when ctx is already done.
  auto reg = ctx.OnDone([s] {
    std::lock_guard lk(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->failure.has_value() || ctx.Done(); });
  if (s->failure) return Fail(*s->failure);
  return Ok();
}

Status Server::Err() const {
  std::lock_guard lk(impl_->mu);
  if (impl_->failure) return Fail(*impl_->failure);
  return Ok();
}

Status Server::Shutdown(std::chrono::milliseconds grace) {
  auto& s = *impl_;
  std::vector<std::shared_ptr<ConnBase>> live;
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return Ok();
    s.shutting_down = true;
    for (auto& l : s.listeners) {
      asio::post(s.ioc(), [l] {
        error_code ig;
        l->acceptor->close(ig);
      });
    }
    live.assign(s.conns.begin(), s.conns.end());
  }
  for (auto& c : live) c->OnShutdown();
  live.clear();
  bool forced = false;
  size_t left = 0;
  {
    std::unique_lock lk(s.mu);
    auto deadline = Clock::now() + grace;
    if (!s.cv.wait_until(lk, deadline, [&] { return s.conns.empty(); })) {
      forced = true;
      left = s.conns.size();
      live.assign(s.conns.begin(), s.conns.end());
    }
  }
  for (auto& c : live) c->Abort();
  live.clear();
  {
    // Closed transports end every wait of the handlers; give them time to return.
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.conns.empty() && s.accepting == 0; });
  }
  s.work.clear();
  for (auto& c : s.iocs) c->stop();
  for (auto& t : s.io_threads)
    if (t.joinable()) t.join();
  s.io_threads.clear();
  {
    std::lock_guard lk(s.mu);
    s.listeners.clear();
    s.stopped = true;
    s.running = false;
    s.cv.notify_all();
  }
  if (forced)
    return Fail("http: shutdown: grace period expired with " + std::to_string(left) + " connections open",
                &kDeadlineExceeded);
  return Ok();
}

size_t Server::OpenConnections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

size_t Server::WorkerThreads() const { return impl_->pool.Threads(); }

Server::Counts Server::Served() const {
  return {impl_->requests.load(std::memory_order_relaxed), impl_->handoffs.load(std::memory_order_relaxed)};
}

}  // namespace vostrel::http
