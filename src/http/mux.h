#pragma once
// The request router: patterns "[METHOD ]/path" with {name} and {name...}
// wildcards, {$} for an exact trailing slash, and trailing-slash subtrees.
// The most specific pattern wins; overlapping patterns where neither is more
// specific are refused at registration.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/response.h"

namespace vostrel::http {

// Where a route's handler runs. kInline: on the I/O thread that read the
// request, for handlers that never block (answers from memory, local files,
// cached decisions); such a handler calls HandOff before anything that may
// block. kWorker: on a thread of the server's bounded worker pool.
enum class Runs { kWorker, kInline };

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers a handler. Fails on a malformed pattern, a host pattern, and a
  // pattern that conflicts with one registered before.
  Status Handle(std::string_view pattern, Handler h, Runs runs = Runs::kWorker);

  // True when the pattern that serves r was registered kInline (for
  // ServerOptions::runs_inline). Redirects, 404s and the fallback: false.
  bool RunsInline(const Request& r) const;

  void ServeHTTP(ResponseWriter& w, Request& r);
  // A handler that routes through this mux (the mux must outlive it).
  Handler AsHandler();

  // The registered patterns, in registration order, as written.
  std::vector<std::string> Patterns() const;

  // Requests that no pattern takes go to h instead of the 404/405 answers
  // (except under the prefixes given to JsonErrorsUnder).
  void SetFallback(Handler h);
  // Under this path prefix ("/v1/"), 404 and 405 are JSON objects
  // {"error":"not found"} / {"error":"method not allowed"}.
  void JsonErrorsUnder(std::string prefix);

  // What the mux would do with a request (for diagnostics and tests).
  struct Route {
    int status = 0;                                           // 0: a pattern serves it; else 301, 404 or 405
    std::string pattern;                                      // the pattern that serves it
    std::vector<std::pair<std::string, std::string>> values;  // wildcard values
    std::string location;                                     // for 301
    std::string allow;                                        // for 405
  };
  Route Find(std::string_view method, std::string_view raw_path, std::string_view raw_query = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::http
