// Listening and accepting: addresses resolved, sockets bound, and each I/O
// loop's accept loop, which starts a connection on its own loop or on the
// one holding the fewest.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "http/conn.h"
#include "http/tls.h"

namespace vostrel::http {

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

// "a.b.c.d:port" without the formatting functions the generic path uses:
// every connection makes one.
std::string EndpointV4(asio::ip::address_v4::bytes_type b, unsigned short port) {
  char out[24];
  char* p = out;
  auto put = [&p](unsigned v) {
    char tmp[5];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) *p++ = tmp[--n];
  };
  for (size_t i = 0; i < 4; ++i) {
    put(b[i]);
    *p++ = i < 3 ? '.' : ':';
  }
  put(port);
  return std::string(out, p);
}

std::string Endpoint(const tcp::endpoint& e) {
  auto a = e.address();
  if (a.is_v4()) return EndpointV4(a.to_v4().to_bytes(), e.port());
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

// Accept errors after which the socket cannot accept again (shut down,
// closed or replaced under us), as opposed to running out of descriptors,
// memory or buffers, or a connection aborted before it was taken.
bool ListenerGone(const error_code& ec) {
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::not_socket ||
      ec == asio::error::invalid_argument || ec == asio::error::operation_not_supported || ec == asio::error::fault)
    return true;
  return false;
}

Result<int> ListenOn(Server::Impl& s, std::string_view addr, std::shared_ptr<ssl::context> tls) {
  VOSTREL_ASSIGN(auto ep, Resolve(s.ioc(), addr));
  auto l = std::make_shared<Server::Impl::Listener>();
  l->tls = std::move(tls);
  auto acceptor = std::make_unique<tcp::acceptor>(s.ioc());
  error_code ec;
  acceptor->open(ep.protocol(), ec);
  if (ec && ep.address() == asio::ip::address(asio::ip::address_v6::any())) {
    // No IPv6 on this host: all interfaces means all IPv4 ones.
    ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
    ec = {};
    acceptor->open(ep.protocol(), ec);
  }
  if (ec) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), ec);
  acceptor->bind(ep, ec);
  if (ec) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("http: listen " + std::string(addr) + ": " + ec.message());
  int port = acceptor->local_endpoint(ec).port();
  const int fd = acceptor->native_handle();
  l->acceptors.push_back(std::move(acceptor));
  // The other loops accept on descriptors of the same socket: the kernel
  // gives each connection to one of them, and a loop that is busy serving
  // leaves the accepting to the idle ones.
  for (size_t i = 1; i < s.iocs.size(); ++i) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) break;
    auto more = std::make_unique<tcp::acceptor>(*s.iocs[i]);
    more->assign(ep.protocol(), dup, ec);
    if (ec) {
      ::close(dup);
      break;
    }
    l->acceptors.push_back(std::move(more));
  }
  std::lock_guard lk(s.mu);
  if (s.stopped || s.shutting_down) return Fail("http: server closed");
  s.listeners.push_back(l);
  if (s.running) s.StartAccept(l);
  return port;
}

}  // namespace

void Server::Impl::StartAccept(const std::shared_ptr<Listener>& l) {
  if (l->started) return;
  l->started = true;
  for (size_t i = 0; i < l->acceptors.size(); ++i) {
    ++accepting;
    asio::co_spawn(l->acceptors[i]->get_executor(), AcceptLoop(l, i), asio::detached);
  }
}

void Server::Impl::Track(const std::shared_ptr<ConnBase>& c, size_t loop) {
  c->loop = loop;
  loads[loop].conns.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(mu);
  conns.insert(c);
}

void Server::Impl::Remove(const std::shared_ptr<ConnBase>& c) {
  loads[c->loop].conns.fetch_sub(1, std::memory_order_relaxed);
  std::lock_guard lk(mu);
  conns.erase(c);
  // Only a shutdown waits for connections to end: waking the other waiters
  // (the program's main thread among them) on every close costs a futex each.
  if (shutting_down) cv.notify_all();
}

asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<Listener> l, size_t own) {
  struct Count {
    Impl* s;
    ~Count() {
      std::lock_guard lk(s->mu);
      --s->accepting;
      s->cv.notify_all();
    }
  } count{this};
  auto& acceptor = *l->acceptors[own];
  for (;;) {
    error_code ec;
    const size_t at = PickLoop(own);
    auto& loop = *iocs[at];
    // The peer's address comes with the accepted socket: no getpeername call.
    tcp::endpoint peer;
    tcp::socket sock = co_await acceptor.async_accept(loop, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (shutting_down) co_return;
      if (ListenerGone(ec) || !acceptor.is_open()) {
        // The socket no longer listens: nothing will ever be accepted here.
        ListenerFailed("http: accept: " + ec.message());
        co_return;
      }
      // Out of descriptors and the like: back off briefly.
      Log("accept: " + ec.message());
      asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    error_code ig;
    sock.set_option(tcp::no_delay(true), ig);
    // Inline answers write with sendmsg and sendfile from the I/O thread: they must never block.
    sock.non_blocking(true, ig);
    std::string remote = Endpoint(peer);
    std::shared_ptr<ConnBase> c;
    if (l->tls) {
      auto conn =
          std::make_shared<Conn<TlsStream>>(this, TlsStream(beast::tcp_stream(std::move(sock)), *l->tls), remote);
      c = conn;
      Track(c, at);
      asio::co_spawn(loop, conn->Run(), asio::detached);
    } else {
      auto conn = std::make_shared<Conn<PlainStream>>(this, PlainStream(std::move(sock)), remote);
      c = conn;
      Track(c, at);
      asio::co_spawn(loop, conn->Run(), asio::detached);
    }
    if (shutting_down) c->OnShutdown();
  }
}

Result<int> Server::Listen(std::string_view addr) { return ListenOn(*impl_, addr, nullptr); }

Result<int> Server::ListenTLS(std::string_view addr, const TlsConfig& tls) {
  VOSTREL_ASSIGN(auto ctx, MakeTls(tls));
  return ListenOn(*impl_, addr, std::move(ctx));
}

}  // namespace vostrel::http
