#pragma once
// An incoming request as handlers see it.
#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/cookie.h"
#include "http/header.h"
#include "http/url.h"

namespace vostrel::http {

// "http: request body too large": a body read past the limit (status 413).
inline constexpr ErrorKind kBodyTooLarge{"http: request body too large"};

// The transport behind a request body.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Up to n bytes written straight into the file fd at off, without passing
  // through the caller's memory (splice); nothing when this transport cannot
  // now (read them instead). A failure of the file's side is no
  // kConnectionClosed error.
  virtual std::optional<Result<size_t>> SpliceTo(int fd, int64_t off, size_t n) {
    (void)fd, (void)off, (void)n;
    return std::nullopt;
  }
};

struct PeerCertificate {
  std::string der;      // the certificate, DER bytes
  std::string subject;  // one-line form, "CN=node-1,O=Vostrel"
  std::string common_name;
  std::string issuer;
  std::string serial_hex;  // upper-case hexadecimal
  std::vector<std::string> dns_names;
  std::string sha256_hex;  // lower-case hexadecimal of the DER bytes
};

struct TlsState {
  std::string version;  // "TLSv1.3"
  std::string cipher;
  std::string server_name;  // SNI sent by the client
  // The client's chain as verified, leaf first (empty without a client certificate).
  std::vector<PeerCertificate> peer_certificates;
};

class Request {
 public:
  Request() = default;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  // A request for tests and in-process calls: target in origin- or absolute-form.
  static Result<Request> New(std::string_view method, std::string_view target, std::string body = {});

  const std::string& Method() const { return method_; }
  // The request-target exactly as received.
  const std::string& Target() const { return target_; }
  // The decoded path, and the path as received (still escaped).
  const std::string& Path() const { return target_parts_.path; }
  const std::string& RawPath() const { return target_parts_.raw_path; }
  const std::string& RawQuery() const { return target_parts_.raw_query; }
  const QueryValues& QueryParams() const;
  // The first value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  const std::string& Proto() const { return proto_; }  // "HTTP/1.1"
  int ProtoMajor() const { return major_; }
  int ProtoMinor() const { return minor_; }
  // The Host header (or the authority of an absolute-form target).
  const std::string& Host() const { return host_; }
  http::Header& Header() { return header_; }
  const http::Header& Header() const { return header_; }
  // The peer as "ip:port" ("[::1]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // Set for requests that arrived over TLS.
  const TlsState* Tls() const { return tls_.get(); }
  // The declared body length, -1 when unknown (chunked).
  int64_t ContentLength() const { return content_length_; }

  // Body reading: Read returns 0 at the end. A read past the body limit
  // fails with kBodyTooLarge.
  Result<size_t> Read(char* buf, size_t n);
  // As Read, but the bytes go straight into the file fd at off (see
  // BodySource::SpliceTo); nothing when they cannot, or at the end of the
  // body: Read then tells.
  std::optional<Result<size_t>> SpliceTo(int fd, int64_t off, size_t n);
  // The whole (remaining) body, within the body limit.
  Result<std::string> ReadAll();
  // Caps the bytes the body may hold (like a max-bytes reader); -1 for none.
  void SetBodyLimit(int64_t max_bytes) { body_limit_ = max_bytes; }
  int64_t BodyLimit() const { return body_limit_; }
  bool BodyTooLarge() const { return body_too_large_; }
  bool BodyDone() const { return body_done_; }
  int64_t BodyBytesRead() const { return body_read_; }

  // Canceled when the client goes away, when the answer's time bound passes
  // and when the server shuts down.
  const ::vostrel::Context& Context() const { return ctx_; }
  void SetContext(::vostrel::Context c) { ctx_ = std::move(c); }

  // Per-request values (kept in the request's context).
  template <class Key, class V>
  void SetValue(V v) {
    ctx_ = ctx_.WithValue<Key>(std::move(v));
  }
  template <class Key, class V>
  const V* Value() const {
    return ctx_.Value<Key, V>();
  }

  // Values of the router's wildcards ("" when there is none of that name).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The pattern that the router matched ("GET /v1/assets/{id}").
  const std::string& Pattern() const { return pattern_; }
  void SetPattern(std::string p) { pattern_ = std::move(p); }

  // What Mux::RunsInline matched, kept for the Mux::ServeHTTP that follows
  // so that an inline request is routed once.
  struct RouteMemo {
    const void* mux = nullptr;
    const void* pattern = nullptr;
    std::vector<std::string> caps;
  };
  RouteMemo& Memo() const { return memo_; }

  std::optional<http::Cookie> Cookie(std::string_view name) const;
  std::vector<http::Cookie> Cookies() const;

  // Used by the server and by Request::New.
  struct Init {
    std::string method, target, proto = "HTTP/1.1";
    int major = 1, minor = 1;
    http::Header header;
    std::string remote_addr;
    std::shared_ptr<const TlsState> tls;
    int64_t content_length = 0;
    std::shared_ptr<BodySource> body;
    ::vostrel::Context ctx = ::vostrel::Context::Background();
  };
  static Result<Request> FromInit(Init in);

 private:
  std::string method_, target_, proto_ = "HTTP/1.1";
  int major_ = 1, minor_ = 1;
  http::Target target_parts_;
  mutable std::optional<QueryValues> query_;
  std::string host_;
  http::Header header_;
  std::string remote_addr_;
  std::shared_ptr<const TlsState> tls_;
  int64_t content_length_ = 0;
  std::shared_ptr<BodySource> body_;
  int64_t body_limit_ = -1;
  int64_t body_read_ = 0;
  bool body_too_large_ = false;
  bool body_done_ = false;
  ::vostrel::Context ctx_ = ::vostrel::Context::Background();
  std::vector<std::pair<std::string, std::string>> path_values_;
  std::string pattern_;
  mutable RouteMemo memo_;
};

}  // namespace vostrel::http
