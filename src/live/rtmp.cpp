#include "live/rtmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "live/amf0.h"
#include "live/chunk.h"
#include "live/peers.h"

namespace vostrel::live::rtmp {

namespace {

using Clock = std::chrono::steady_clock;

// Buffered reads from the socket, each bounded by the current deadline.
class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  void SetDeadline(Clock::time_point t) {
    deadline_ = t;
    idle_ = {};
  }
  void SetIdle(std::chrono::milliseconds d) { idle_ = d; }

  bool ReadFull(char* p, size_t n) override {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      size_t k = std::min(n, len_ - pos_);
      std::memcpy(p, buf_ + pos_, k);
      pos_ += k;
      p += k;
      n -= k;
    }
    return true;
  }
  std::string Error() const override { return err_; }

 private:
  bool fill() {
    for (;;) {
      int wait_ms;
      if (idle_.count() > 0) {
        wait_ms = int(idle_.count());
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) return fail("read deadline passed");
        wait_ms = int(left);
      }
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      if (r == 0) {
        if (idle_.count() > 0) return fail("read timeout");
        continue;  // the deadline check above ends it
      }
      ssize_t got = ::recv(fd_, buf_, sizeof buf_, 0);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(std::strerror(errno));
      }
      if (got == 0) return fail("EOF");
      pos_ = 0;
      len_ = size_t(got);
      return true;
    }
  }
  bool fail(std::string m) {
    err_ = std::move(m);
    return false;
  }

  int fd_;
  char buf_[64 * 1024];
  size_t pos_ = 0, len_ = 0;
  Clock::time_point deadline_ = Clock::now();
  std::chrono::milliseconds idle_{0};
  std::string err_;
};

Status SendAll(int fd, std::string_view data, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail("rtmp: write timeout");
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, int(left));
      continue;
    }
    return Fail(std::string("rtmp: write: ") + std::strerror(errno));
  }
  return Ok();
}

constexpr size_t kHandshakeSize = 1536;
constexpr uint32_t kWindow = 2500000;
constexpr uint32_t kOutChunkSize = 4096;
constexpr uint32_t kMaxStreams = 8;  // createStream calls honoured per connection

}  // namespace

// What the listener learns of a connection's progress, for choosing whom to
// let go when its places are full.
class ConnWatcher {
 public:
  virtual ~ConnWatcher() = default;
  virtual void Spoke() = 0;  // a valid C0 and C1 came
  // A publish is being authenticated; false when the connection was let go
  // meanwhile (the publish then fails without being looked at).
  virtual bool Authenticating() = 0;
  virtual void Published() = 0;
};

namespace {

class Conn {
 public:
  Conn(int fd, Handler& h, const Timeouts& t, ConnWatcher* w = nullptr)
      : fd_(fd), h_(h), t_(t), w_(w), src_(fd), reader_(src_) {}

  Status Run() {
    auto accepted = Clock::now();
    // A socket that never speaks RTMP is let go long before the publish deadline.
    src_.SetDeadline(accepted + std::min(t_.handshake, t_.publish));
    VOSTREL_TRY(handshake());
    src_.SetDeadline(accepted + t_.publish);
    Message m;
    for (;;) {
      if (!reader_.Next(m)) return Fail(reader_.Error());
      VOSTREL_TRY(acknowledge());
      VOSTREL_TRY(dispatch(m));
      if (closing_) return Ok();
    }
  }

 private:
  Status handshake() {
    char c0c1[1 + kHandshakeSize];
    if (!src_.ReadFull(c0c1, sizeof c0c1)) return Fail("rtmp: handshake: " + src_.Error());
    if (c0c1[0] != 3) return Fail("rtmp: handshake: unsupported version " + std::to_string(uint8_t(c0c1[0])));
    if (w_) w_->Spoke();
    std::string out;
    out.reserve(1 + 2 * kHandshakeSize);
    out.push_back(3);
    // S1: our time and zeros (the plain handshake), then random bytes.
    out.append(8, '\0');
    std::mt19937 rng(std::random_device{}());
    for (size_t i = 8; i < kHandshakeSize; ++i) out.push_back(char(rng()));
    // S2 echoes C1.
    out.append(c0c1 + 1, kHandshakeSize);
    VOSTREL_TRY(SendAll(fd_, out, t_.write));
    char c2[kHandshakeSize];
    if (!src_.ReadFull(c2, sizeof c2)) return Fail("rtmp: handshake: " + src_.Error());
    return Ok();
  }

  // An acknowledgement each time the peer's window of bytes has arrived.
  Status acknowledge() {
    if (peer_window_ == 0) return Ok();
    uint64_t n = reader_.BytesRead();
    if (n - acked_ < peer_window_) return Ok();
    acked_ = n;
    std::string p;
    Put32(p, uint32_t(n));
    return SendMsg(2, kAck, 0, p);
  }

  Status SendMsg(uint32_t csid, uint8_t type, uint32_t msid, std::string_view payload) {
    std::string out;
    writer_.Write(out, csid, type, msid, 0, payload);
    return SendAll(fd_, out, t_.write);
  }

  Status SendCommand(uint32_t csid, uint32_t msid, const std::vector<amf0::Value>& vs) {
    return SendMsg(csid, kCommandAMF0, msid, amf0::EncodeAll(vs));
  }

  Status SendStatus(uint32_t msid, const char* level, const char* code, const char* desc) {
    using amf0::Value;
    return SendCommand(
        5, msid,
        {Value::Str("onStatus"), Value::Num(0), Value::Nil(),
         Value::Obj({{"level", Value::Str(level)}, {"code", Value::Str(code)}, {"description", Value::Str(desc)}})});
  }

  Status dispatch(const Message& m) {
    switch (m.type) {
      case kWindowAckSize:
        if (m.payload.size() >= 4) {
          const auto* p = reinterpret_cast<const uint8_t*>(m.payload.data());
          peer_window_ = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        }
        return Ok();
      case kUserControl:
        // A ping request (event 6) is answered with its timestamp (event 7).
        if (m.payload.size() >= 6 && m.payload[0] == 0 && m.payload[1] == 6) {
          std::string p("\x00\x07", 2);
          p.append(m.payload.substr(2, 4));
          return SendMsg(2, kUserControl, 0, p);
        }
        return Ok();
      case kCommandAMF3:
        if (m.payload.empty()) return Ok();
        return command(std::string_view(m.payload).substr(1), m);
      case kCommandAMF0:
        return command(m.payload, m);
      case kDataAMF3:
        if (m.payload.empty()) return Ok();
        return data(std::string_view(m.payload).substr(1), m);
      case kDataAMF0:
        return data(m.payload, m);
      case kAudio:
        if (!publishing_ || m.stream_id != publish_stream_) return Ok();
        return h_.OnAudio(m.timestamp, m.payload);
      case kVideo:
        if (!publishing_ || m.stream_id != publish_stream_) return Ok();
        return h_.OnVideo(m.timestamp, m.payload);
      default:
        // Set chunk size and abort were applied by the reader; the peer's
        // acknowledgements, its bandwidth limit (we send almost nothing) and
        // aggregate messages need nothing from us.
        return Ok();
    }
  }

  Status data(std::string_view payload, const Message& m) {
    if (!publishing_ || m.stream_id != publish_stream_) return Ok();
    amf0::Decoder d(payload);
    auto name = d.Next();
    if (!name || !name->IsString() || name->text != "@setDataFrame") return Ok();
    return h_.OnSetDataFrame(m.timestamp, d.Rest());
  }

  Status command(std::string_view payload, const Message& m) {
    amf0::Decoder d(payload);
    auto name = d.Next();
    if (!name || !name->IsString()) return Fail("rtmp: command without a name");
    auto txn = d.Next();
    double tid = txn && txn->type == amf0::Type::kNumber ? txn->number : 0;
    std::vector<amf0::Value> args;
    while (!d.Done()) {
      auto v = d.Next();
      if (!v) return Fail("rtmp: command " + name->text + ": " + d.Error());
      args.push_back(std::move(*v));
    }
    using amf0::Value;
    const std::string& cmd = name->text;
    if (cmd == "connect") {
      if (connected_) return Ok();
      std::string app;
      if (!args.empty())
        if (const Value* a = args[0].Get("app"); a && a->IsString()) app = a->text;
      VOSTREL_TRY(h_.OnConnect(app));
      connected_ = true;
      std::string p;
      Put32(p, kWindow);
      VOSTREL_TRY(SendMsg(2, kWindowAckSize, 0, p));
      p.clear();
      Put32(p, kWindow);
      p.push_back(2);  // dynamic
      VOSTREL_TRY(SendMsg(2, kSetPeerBandwidth, 0, p));
      p.clear();
      Put32(p, kOutChunkSize);
      VOSTREL_TRY(SendMsg(2, kSetChunkSize, 0, p));
      writer_.SetChunkSize(kOutChunkSize);
      return SendCommand(3, 0,
                         {Value::Str("_result"), Value::Num(tid),
                          Value::Obj({{"fmsVer", Value::Str("FMS/3,0,1,123")}, {"capabilities", Value::Num(31)}}),
                          Value::Obj({{"level", Value::Str("status")},
                                      {"code", Value::Str("NetConnection.Connect.Success")},
                                      {"description", Value::Str("Connection succeeded.")},
                                      {"objectEncoding", Value::Num(0)}})});
    }
    if (!connected_) return Fail("rtmp: " + cmd + " before connect");
    if (cmd == "createStream") {
      if (streams_ >= kMaxStreams) return Fail("rtmp: too many streams");
      ++streams_;
      return SendCommand(3, 0, {Value::Str("_result"), Value::Num(tid), Value::Nil(), Value::Num(streams_)});
    }
    if (cmd == "publish") {
      PublishCommand pc;
      if (args.size() >= 2 && args[1].IsString()) pc.publishing_name = args[1].text;
      if (args.size() >= 3 && args[2].IsString()) pc.publishing_type = args[2].text;
      uint32_t msid = m.stream_id;
      // One publish per connection: the session belongs to this socket.
      Status st = publishing_                    ? Fail("rtmp: already publishing on this connection")
                  : msid == 0 || msid > streams_ ? Fail("rtmp: publish on a stream never created")
                  : w_ && !w_->Authenticating()  ? Fail("rtmp: connection let go for a newer one")
                                                 : h_.OnPublish(m.timestamp, pc);
      if (!st) {
        // The connection ends either way; a status the peer cannot take changes nothing.
        if (st.error().is(kBadName))
          (void)SendStatus(msid, "error", "NetStream.Publish.BadName", "Stream already publishing.");
        else (void)SendStatus(msid, "error", "NetStream.Publish.Failed", "Publish failed.");
        closing_ = true;
        return st;
      }
      std::string p("\x00\x00", 2);  // stream begin
      Put32(p, msid);
      VOSTREL_TRY(SendMsg(2, kUserControl, 0, p));
      VOSTREL_TRY(SendStatus(msid, "status", "NetStream.Publish.Start", "Publish succeeded."));
      publishing_ = true;
      publish_stream_ = msid;
      if (w_) w_->Published();
      src_.SetIdle(t_.idle);
      return Ok();
    }
    if (publishing_ && (cmd == "FCUnpublish" || cmd == "deleteStream" || cmd == "closeStream")) h_.OnUnpublish();
    if (cmd == "releaseStream" || cmd == "FCPublish" || cmd == "FCUnpublish") {
      if (tid == 0) return Ok();
      return SendCommand(3, 0, {Value::Str("_result"), Value::Num(tid), Value::Nil(), Value::Undef()});
    }
    // deleteStream, closeStream, play and anything else: nothing to answer.
    // The session ends when the publisher closes its connection.
    return Ok();
  }

  int fd_;
  Handler& h_;
  Timeouts t_;
  ConnWatcher* w_;
  SocketSource src_;
  ChunkReader reader_;
  ChunkWriter writer_;
  bool connected_ = false;
  bool publishing_ = false;
  bool closing_ = false;
  uint32_t publish_stream_ = 0;
  uint32_t streams_ = 0;
  uint32_t peer_window_ = 0;
  uint64_t acked_ = 0;
};

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(host, std::string(addr.substr(colon + 1)));
}

}  // namespace

Status ServeConn(int fd, Handler& h, const Timeouts& t) {
  Conn c(fd, h, t);
  return c.Run();
}

Result<int> ListenTCP(std::string_view addr) {
  VOSTREL_ASSIGN(auto hp, SplitHostPort(addr));
  addrinfo hints{};
  hints.ai_family = hp.first.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.first.empty() ? nullptr : hp.first.c_str(), hp.second.c_str(), &hints, &res);
  if (rc != 0) return Fail(gai_strerror(rc));
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::freeaddrinfo(res);
    return Fail(std::strerror(errno));
  }
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return Fail(std::strerror(e));
  }
  ::freeaddrinfo(res);
  return fd;
}

// A connection holds a place from its accept until its thread ends. Until
// its publish has been accepted it is a stranger, and when a newcomer finds
// every place taken a stranger makes way: the oldest of those that never
// spoke, else the oldest of the others. One whose publish is being
// authenticated, and a publisher, keep their places; with no stranger to let
// go the newcomer is closed at accept, as is one whose address holds its
// share already (a flood from one address costs no thread).
struct Server::Impl {
  explicit Impl(Limits l) : limits(l), per_peer(l.per_address) {}
  enum class Stage { kSilent, kSpoken, kAuthenticating, kPublishing };
  struct Place {
    std::string bucket;
    uint64_t seq = 0;  // accept order
    Stage stage = Stage::kSilent;
    bool held = true;  // false once let go: its thread is ending
  };
  Hook hook;
  Timeouts timeouts;
  Limits limits;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> closed{false};
  mutable std::mutex mu;  // guards conns, held, seq and per_peer
  std::condition_variable cv;
  std::unordered_map<int, Place> conns;  // every connection whose thread runs
  size_t held = 0;                       // the places those not let go hold
  uint64_t seq = 0;
  PeerCount per_peer;

  // The stranger to let go; -1 when there is none.
  int StrangerToLetGo() const {
    int fd = -1;
    const Place* best = nullptr;
    for (const auto& [f, p] : conns) {
      if (!p.held || p.stage > Stage::kSpoken) continue;
      if (!best || std::pair(p.stage, p.seq) < std::pair(best->stage, best->seq)) {
        fd = f;
        best = &p;
      }
    }
    return fd;
  }
  void LetGo(int fd) {
    Place& p = conns.at(fd);
    p.held = false;
    --held;
    per_peer.Remove(p.bucket);
    ::shutdown(fd, SHUT_RDWR);  // its thread sees the end and closes it
  }
  // Takes a place for a new connection, letting a stranger go if need be.
  bool admit(int fd, const std::string& bucket) {
    if (per_peer.Of(bucket) >= limits.per_address) return false;
    if (held >= limits.max_conns) {
      int other = StrangerToLetGo();
      if (other < 0) return false;
      LetGo(other);
    }
    per_peer.Add(bucket);
    conns[fd] = Place{bucket, seq++};
    ++held;
    return true;
  }
  // Reports one connection's progress.
  struct Watcher : ConnWatcher {
    Watcher(Impl& impl, int fd) : impl(impl), fd(fd) {}
    void Spoke() override { set(Stage::kSpoken); }
    bool Authenticating() override { return set(Stage::kAuthenticating); }
    void Published() override { set(Stage::kPublishing); }
    bool set(Stage st) {
      std::lock_guard lk(impl.mu);
      Place& p = impl.conns.at(fd);
      if (!p.held) return false;
      p.stage = st;
      return true;
    }
    Impl& impl;
    int fd;
  };
  // The connection's thread ends: its place, if it still has one, is free.
  void release(int fd) {
    auto it = conns.find(fd);
    if (it->second.held) {
      --held;
      per_peer.Remove(it->second.bucket);
    }
    conns.erase(it);
  }
};

Server::Server(Hook hook, Timeouts t, Limits l) : impl_(std::make_shared<Impl>(l)) {
  impl_->hook = std::move(hook);
  impl_->timeouts = t;
}

Server::~Server() {
  Close();
  Drain(std::chrono::seconds(10));
}

Status Server::Listen(std::string_view addr) {
  auto fd = ListenTCP(addr);
  if (!fd) return Fail("live: listen " + std::string(addr) + ": " + fd.error().message());
  impl_->listen_fd = *fd;
  if (impl_->closed) Close();
  return Ok();
}

int Server::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Status Server::Serve(std::string_view addr) {
  VOSTREL_TRY(Listen(addr));
  return ServeListening();
}

Status Server::ServeListening() {
  auto impl = impl_;
  int lfd = impl->listen_fd;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (impl->closed) return Ok();
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE || errno == ENOBUFS ||
          errno == ENOMEM) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return Fail(std::string("live: accept: ") + std::strerror(errno));
    }
    std::string bucket = PeerBucket(reinterpret_cast<sockaddr*>(&peer));
    {
      std::lock_guard lk(impl->mu);
      if (!impl->admit(fd, bucket)) {
        ::close(fd);
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([impl, fd] {
      std::unique_ptr<Handler> h = impl->hook();
      Impl::Watcher w(*impl, fd);
      Conn c(fd, *h, impl->timeouts, &w);
      (void)c.Run();  // every ending closes the connection the same way
      h->OnClose();
      h.reset();
      std::lock_guard lk(impl->mu);
      impl->release(fd);
      ::close(fd);
      impl->cv.notify_all();
    }).detach();
  }
}

void Server::Close() {
  impl_->closed = true;
  int fd = impl_->listen_fd.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);  // wakes accept
    ::close(fd);
  }
}

void Server::Drain(std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  for (const auto& [fd, place] : impl_->conns) ::shutdown(fd, SHUT_RDWR);
  impl_->cv.wait_for(lk, limit, [&] { return impl_->conns.empty(); });
}

size_t Server::Active() const {
  std::lock_guard lk(impl_->mu);
  return impl_->held;
}

}  // namespace vostrel::live::rtmp
