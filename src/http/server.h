#pragma once
// The HTTP/1.1 server: asynchronous accept, TLS handshakes, keep-alive waits
// and header reads on a small I/O pool. A request that runs_inline accepts
// (and that has no body) is answered on the I/O thread that read it: its
// writes never wait, what the socket does not take at once is queued and
// sent after the handler returns. Every other request is handed off once to
// a worker thread of a bounded pool, with blocking body reads and writes;
// the worker writes the answer itself and only the next read goes back to
// the I/O thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/response.h"

namespace vostrel::http {

struct TlsConfig {
  // Certificate chain and key, as PEM text or as files (text wins).
  std::string cert_pem, key_pem;
  std::string cert_file, key_file;
  // Mutual TLS: every client must present a certificate that verifies
  // against this CA and allows client authentication (extended key usage).
  bool require_client_cert = false;
  std::string client_ca_pem, client_ca_file;
  bool min_tls13 = false;  // refuse TLS 1.2
};

struct ServerOptions {
  using Millis = std::chrono::milliseconds;
  Millis read_header_timeout = Millis(10'000);  // the header block, from its first byte
  Millis idle_timeout = Millis(120'000);        // waiting for the next request on a kept-alive connection
  Millis read_timeout = Millis(0);              // the whole request, body included; 0: none
  Millis write_timeout = Millis(0);             // each answer, from the end of its request header; 0: none
  size_t max_header_bytes = 1 << 20;
  int64_t max_body_bytes = -1;  // the default body limit of each request; -1: none
  int io_threads = 2;
  int max_workers = 1024;  // handlers that may run at once
  size_t worker_stack_bytes = 256 * 1024;
  Context base_context = Context::Background();
  // Which requests run on the I/O thread (Mux::RunsInline); none when unset.
  std::function<bool(const Request&)> runs_inline;
  // The server's own error lines (handler faults, accept errors); default stderr.
  std::function<void(std::string_view)> log;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a listener on "host:port", ":port" (all interfaces) or "127.0.0.1:0";
  // returns the bound port. Call before or after Start.
  Result<int> Listen(std::string_view addr);
  Result<int> ListenTLS(std::string_view addr, const TlsConfig& tls);
  // Starts the I/O threads and accepting on every listener.
  Status Start();
  // Blocks until Shutdown has finished.
  void Wait();
  // Blocks until ctx ends (Ok) or a listener stops accepting for good, as
  // when its socket is shut down or closed under the server (that error).
  Status WaitFailure(const Context& ctx);
  // The listener failure, if one happened.
  Status Err() const;
  // Stops accepting, closes idle connections, lets requests in flight finish
  // within the grace period, then closes what is left. Fails when the grace
  // period ran out.
  Status Shutdown(std::chrono::milliseconds grace);

  size_t OpenConnections() const;
  size_t WorkerThreads() const;
  // Requests served so far, and how many of them went to a worker thread.
  struct Counts {
    uint64_t requests = 0;
    uint64_t handoffs = 0;
  };
  Counts Served() const;

  struct Impl;  // internal

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vostrel::http
