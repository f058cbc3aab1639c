#pragma once
// Outgoing HTTP on libcurl: one request at a time per call, bounded by the
// caller's Context and the client's timeouts. Redirects are followed here, not
// by curl, so callers can apply a policy to each hop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vostrel::httpc {

// Header names compared without case; values kept in arrival order.
class Headers {
 public:
  void Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  void Set(std::string name, std::string value);
  std::string Get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> Values(std::string_view name) const;
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Streams the body instead of `body` when set: fills up to n bytes, returns
  // the count (0 at the end) or -1 on failure.
  std::function<long(char* buf, size_t n)> body_reader;
  long long body_size = -1;  // with body_reader: the length when known
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;  // empty when a sink consumed it
  std::string url;   // the final URL after redirects
};

// Called before each redirect with the number of requests made so far in the
// chain and the target URL; an error stops the chain with that error.
using RedirectPolicy = std::function<Status(int requests_so_far, const std::string& target)>;
// Decides whether an address may be connected to: host as in the URL, ip as
// "1.2.3.4" or "::1". An error refuses that address; when every address of a
// host is refused, the first such error is the request's error.
using AddressGuard = std::function<Status(const std::string& host, const std::string& ip)>;

struct Options {
  std::chrono::milliseconds timeout{0};  // whole request incl. body; 0 = none
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds header_timeout{0};  // time to the response headers; 0 = none
  bool no_proxy = true;
  RedirectPolicy redirect;      // empty: redirects are not followed
  AddressGuard guard;           // empty: every address is allowed
  size_t max_body = 64u << 20;  // cap of a buffered response body
  // Static name resolutions ("host:port:addr[,addr]"), as for tests.
  std::vector<std::string> resolve;
  // TLS client certificate and trust (file paths or PEM texts).
  std::string ca_file, cert_file, key_file;
  std::string ca_pem, cert_pem, key_pem;
  bool tls13_only = false;
  bool insecure_skip_verify = false;
};

class Client {
 public:
  explicit Client(Options o = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Buffers the response body (up to max_body).
  Result<Response> Do(const Context& ctx, const Request& req) const;
  // Streams the body to sink (return false to stop); headers arrive first.
  Result<Response> Stream(const Context& ctx, const Request& req,
                          const std::function<bool(std::string_view chunk)>& sink) const;
  // As Stream, and head sees the final answer's status and headers before its
  // first body byte (return false to stop). Bodies of redirects that are
  // followed never reach head or sink.
  Result<Response> Stream(const Context& ctx, const Request& req, const std::function<bool(const Response& head)>& head,
                          const std::function<bool(std::string_view chunk)>& sink) const;

  const Options& options() const { return opts_; }

 private:
  Result<Response> once(const Context& ctx, const Request& req, const std::function<bool(std::string_view)>* sink,
                        const std::function<bool(const Response&)>* head) const;
  Options opts_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Resolves a Location value against the URL it came from.
std::string ResolveReference(const std::string& base, const std::string& ref);

}  // namespace vostrel::httpc
