#pragma once
// A pull-style HTTP client on libcurl for the remote backends: Open returns
// once the response headers are in, and the body is read on demand, so
// neither uploads nor downloads are held in memory. Connections are kept in a
// small pool of multi handles and reused.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "storage/backend.h"

namespace vostrel::storage {

struct CurlOptions {
  bool use_ca = false;  // trust only ca_pem (else the system store)
  std::string ca_pem;
  std::string cert_pem, key_pem;  // client certificate, sent when both are set
  bool tls13 = false;
  std::chrono::milliseconds header_timeout{30000};  // after the request body was sent
  size_t max_idle = 16;
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Reader* body = nullptr;  // streamed request body
  int64_t body_size = -1;  // with body: its length, -1 for chunked
};

class CurlResponse : public Reader {
 public:
  ~CurlResponse() override;
  int status = 0;
  // First value of a header (name compared without case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  Result<size_t> Read(char* buf, size_t n) override;
  Status Close() override;

  struct State;
  std::unique_ptr<State> st;
};

class CurlClient {
 public:
  explicit CurlClient(CurlOptions o);
  ~CurlClient();
  // Sends the request and waits for the response headers. Transport failures
  // come back as errors with curl's text; any HTTP status is a response.
  Result<std::unique_ptr<CurlResponse>> Open(const Context& ctx, const CurlRequest& req);
  const CurlOptions& options() const { return opts_; }

  struct Pool;

 private:
  CurlOptions opts_;
  std::shared_ptr<Pool> pool_;
};

// Percent-escapes one URL path segment (unreserved characters kept).
std::string EscapeSegment(std::string_view s);

}  // namespace vostrel::storage
