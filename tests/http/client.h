#pragma once
// A small HTTP/1.1 client over a raw socket (or TLS) for the server tests, so
// that the wire bytes are exactly what a test writes.
#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>

#include "http/header.h"

namespace vostrel::http::testing {

struct Resp {
  int status = 0;
  Header headers;
  std::string body;
  std::string head;  // status line and header block as received
};

class Client {
 public:
  Client() = default;
  Client(Client&& o) noexcept;
  Client& operator=(Client&& o) noexcept;
  ~Client();

  static Client Connect(int port);
  // TLS with the CA that signed the server; an optional client certificate.
  static Client ConnectTls(int port, const std::string& ca_file, const std::string& cert_file = {},
                           const std::string& key_file = {});
  bool ok() const { return fd_ >= 0 && !tls_failed_; }
  const std::string& tls_error() const { return tls_error_; }

  bool Send(std::string_view data);
  // A timeout_ms below 0 is the default bound: 5 s stretched by the
  // harness's time scale (support/timing.h). A given one is kept as it is.
  // Reads one answer; nothing when the connection ended first or timed out.
  std::optional<Resp> Read(bool head_request = false, int timeout_ms = -1);
  // Reads a status line and header block only.
  std::optional<Resp> ReadHead(int timeout_ms = -1);
  // Up to n raw bytes (after what is buffered), waiting at most timeout.
  std::string ReadSome(size_t n, int timeout_ms = -1);
  // True when the server closed the connection within the timeout.
  bool WaitClosed(int timeout_ms = -1);
  // A request/answer pair on this connection.
  std::optional<Resp> Do(std::string_view method, std::string_view target, std::string_view extra_headers = {},
                         std::string_view body = {});
  int fd() const { return fd_; }

 private:
  // -1 error/timeout, 0 closed, else bytes appended to buf_.
  int Fill(int timeout_ms);
  bool ReadHeadInto(Resp& r, int timeout_ms);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_failed_ = false;
  std::string tls_error_;
  std::string buf_;
};

// A whole request on a fresh connection.
std::optional<Resp> Get(int port, std::string_view target, std::string_view extra_headers = {});

}  // namespace vostrel::http::testing
