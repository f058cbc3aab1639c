/*
 * Speaks HTTP/1.1 to a server on the loopback address, over plain TCP or TLS, for use in tests.
 * After Connect or ConnectTls, Send writes raw bytes, and the reading methods pull answers through
 * Fill into buf_ and take what they need from its front. Bytes beyond one response stay there for
 * the next read, so several responses on one connection can be read in turn. Fill returns a
 * positive byte count, 0 when the connection has ended or failed, and -1 when nothing came in
 * time; its callers rely on that difference.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/timing.h"

namespace vostrel::http::testing {

namespace {
// A negative timeout picks the default, scaled for the test environment; zero and above are taken
// as given.
int bound(int timeout_ms) {
  return timeout_ms >= 0 ? timeout_ms : static_cast<int>(testsupport::Scaled(std::chrono::seconds(5)).count());
}
}  // namespace

Client::Client(Client&& o) noexcept { *this = std::move(o); }
// Swapping leaves every handle with exactly one owner, so each is freed once, by whichever of the
// two objects ends up holding it.
Client& Client::operator=(Client&& o) noexcept {
  std::swap(fd_, o.fd_);
  std::swap(ctx_, o.ctx_);
  std::swap(ssl_, o.ssl_);
  std::swap(tls_failed_, o.tls_failed_);
  std::swap(tls_error_, o.tls_error_);
  std::swap(buf_, o.buf_);
  return *this;
}
// Closing the descriptor is a step of its own because SSL_set_fd does not hand it over to OpenSSL.
// No TLS shutdown message is sent first.
Client::~Client() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

Client Client::Connect(int port) {
  Client c;
  c.fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(c.fd_);
    // Marks the client as unconnected and keeps the destructor from closing the same descriptor a
    // second time.
    c.fd_ = -1;
  }
  int one = 1;
  // Sends small writes at once, so a test that splits a request into pieces isn't held up by the
  // kernel joining them.
  if (c.fd_ >= 0) setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

// Empties the thread's OpenSSL error queue, so a later failure doesn't report entries from this
// one.
static std::string SslErr() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char b[256];
    ERR_error_string_n(e, b, sizeof b);
    s += b;
    s += ";";
  }
  return s;
}

Client Client::ConnectTls(int port, const std::string& ca_file, const std::string& cert_file,
                          const std::string& key_file) {
  Client c = Connect(port);
  if (c.fd_ < 0) return c;
  c.ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(c.ctx_, ca_file.c_str(), nullptr);
  SSL_CTX_set_verify(c.ctx_, SSL_VERIFY_PEER, nullptr);
  // The client certificate is optional; with an empty path none is loaded.
  if (!cert_file.empty()) {
    SSL_CTX_use_certificate_chain_file(c.ctx_, cert_file.c_str());
    SSL_CTX_use_PrivateKey_file(c.ctx_, key_file.c_str(), SSL_FILETYPE_PEM);
  }
  c.ssl_ = SSL_new(c.ctx_);
  SSL_set_fd(c.ssl_, c.fd_);
  SSL_set_tlsext_host_name(c.ssl_, "localhost");
  // The connection goes to an address, so the name the certificate is checked against has to be
  // given here, before the handshake.
  SSL_set1_host(c.ssl_, "localhost");
  // A failed handshake still returns the client, with the reason stored, so a test can look at why
  // it was refused.
  if (SSL_connect(c.ssl_) != 1) {
    c.tls_failed_ = true;
    c.tls_error_ = SslErr();
  }
  return c;
}

// Loops because one call may take only part of the data; what was accepted is cut from the front
// until nothing is left.
bool Client::Send(std::string_view d) {
  while (!d.empty()) {
    ssize_t n;
    if (ssl_) {
      n = SSL_write(ssl_, d.data(), static_cast<int>(d.size()));
      if (n <= 0) return false;
    } else {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test program.
      n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
    }
    d.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int Client::Fill(int timeout_ms) {
  char tmp[65536];
  // OpenSSL may hold decrypted bytes that have already left the socket. poll can't see those and
  // would wait for data that is already here.
  if (ssl_ && SSL_pending(ssl_) > 0) {
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return n;
    }
  }
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return -1;
  if (ssl_) {
    int n = SSL_read(ssl_, tmp, sizeof tmp);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return n;
    }
    int e = SSL_get_error(ssl_, n);
    // The socket was readable but gave no application data yet, as with an incomplete record, so
    // wait again.
    if (e == SSL_ERROR_WANT_READ) return Fill(timeout_ms);
    // An orderly TLS close is no error. Other failures keep their text, such as a client
    // certificate refused after SSL_connect had already succeeded, which TLS 1.3 allows.
    if (e != SSL_ERROR_ZERO_RETURN) tls_error_ = SslErr();
    return 0;
  }
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  // A failed receive, such as a reset, is reported like an ordinary close, so WaitClosed accepts
  // both.
  if (n < 0) return 0;
  if (n > 0) buf_.append(tmp, static_cast<size_t>(n));
  return static_cast<int>(n);
}

// The deadline covers the whole head, however many reads it takes to arrive.
bool Client::ReadHeadInto(Resp& r, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t e = buf_.find("\r\n\r\n");
    if (e != std::string::npos) {
      r.head = buf_.substr(0, e + 4);
      buf_.erase(0, e + 4);
      break;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || Fill(left) <= 0) return false;
  }
  // "HTTP/1.1 200 OK"
  if (r.head.size() < 12) return false;
  // "HTTP/1.1 " is nine characters, so the three digits of "HTTP/1.1 200 OK" start at offset 9;
  // the length check above makes sure they are there.
  r.status = std::atoi(r.head.substr(9, 3).c_str());
  size_t pos = r.head.find("\r\n") + 2;
  while (pos < r.head.size()) {
    size_t eol = r.head.find("\r\n", pos);
    // An empty line, where the next line end is at pos itself, closes the header block.
    if (eol == pos || eol == std::string::npos) break;
    std::string line = r.head.substr(pos, eol - pos);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.Add(line.substr(0, c), v);
    }
    pos = eol + 2;
  }
  return true;
}

std::optional<Resp> Client::ReadHead(int timeout_ms) {
  timeout_ms = bound(timeout_ms);
  Resp r;
  if (!ReadHeadInto(r, timeout_ms)) return std::nullopt;
  return r;
}

std::optional<Resp> Client::Read(bool head_request, int timeout_ms) {
  timeout_ms = bound(timeout_ms);
  Resp r;
  if (!ReadHeadInto(r, timeout_ms)) return std::nullopt;
  // Interim answers such as 100 Continue are passed over until the final one. ReadHead doesn't do
  // this and returns a 1xx head as it comes.
  while (r.status >= 100 && r.status < 200) {
    r = Resp{};
    if (!ReadHeadInto(r, timeout_ms)) return std::nullopt;
  }
  // These responses have no body even if they state a Content-Length, so waiting for one would run
  // into the timeout.
  if (head_request || r.status == 204 || r.status == 304) return r;
  // Reads until buf_ holds n bytes. The timeout applies to each Fill, not to the body as a whole.
  auto need = [&](size_t n) {
    while (buf_.size() < n)
      if (Fill(timeout_ms) <= 0) return false;
    return true;
  };
  if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos)
        if (Fill(timeout_ms) <= 0) return std::nullopt;
      // The size is hexadecimal, so "1a" means 26 bytes; parsing stops at a semicolon, which skips
      // chunk extensions.
      size_t n = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      buf_.erase(0, e + 2);
      // The two extra bytes are the line end after the chunk's data. For the last chunk, of size
      // 0, they are the blank line that ends the body.
      if (!need(n + 2)) return std::nullopt;
      r.body.append(buf_, 0, n);
      buf_.erase(0, n + 2);
      if (n == 0) break;
    }
    return r;
  }
  if (r.headers.Has("Content-Length")) {
    size_t n = std::strtoul(r.headers.Get("Content-Length").c_str(), nullptr, 10);
    if (!need(n)) return std::nullopt;
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // With neither framing header the body runs until the server closes. A timeout ends the loop
  // too, and the bytes received so far are returned.
  while (Fill(timeout_ms) > 0) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  return r;
}

// Returns at most n bytes, and fewer if the time runs out or the connection ends first; anything
// beyond n stays in buf_.
std::string Client::ReadSome(size_t n, int timeout_ms) {
  timeout_ms = bound(timeout_ms);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buf_.size() < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || Fill(left) <= 0) break;
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool Client::WaitClosed(int timeout_ms) {
  timeout_ms = bound(timeout_ms);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return false;
    // Data that arrives while waiting is kept in buf_ and doesn't count as a close, so the loop
    // goes on within the same deadline.
    int n = Fill(left);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

std::optional<Resp> Client::Do(std::string_view method, std::string_view target, std::string_view extra_headers,
                               std::string_view body) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n";
  // Joined as it stands, so each extra header line has to bring its own line end.
  req += extra_headers;
  // An empty POST or PUT still states a length of 0, so the server knows that no body follows.
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  if (!Send(req)) return std::nullopt;
  return Read(method == "HEAD");
}

// Opens a new connection for one request; it is closed when c goes out of scope.
std::optional<Resp> Get(int port, std::string_view target, std::string_view extra_headers) {
  Client c = Client::Connect(port);
  if (!c.ok()) return std::nullopt;
  return c.Do("GET", target, extra_headers);
}

}  // namespace vostrel::http::testing
