/*
 * Binds an HTTP server to loopback for the lifetime of one object, leaving its port and start
 * result in plain fields for the test to check.
 */
#pragma once
// Starts a server on 127.0.0.1:0 for one test and shuts it down afterwards.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "http/client.h"
#include "http/server.h"

namespace vostrel::http::testing {

struct TestServer {
  explicit TestServer(Handler h, ServerOptions o = {}) {
    if (!o.log)
      o.log = [](std::string_view s) {
        if (getenv("VOSTREL_HTTP_DEBUG")) fprintf(stderr, "server: %.*s\n", (int)s.size(), s.data());
      };
    srv = std::make_unique<Server>(std::move(h), std::move(o));
    auto p = srv->Listen("127.0.0.1:0");
    // Port 0 lets the system choose; -1 marks a failed listen.
    port = p ? *p : -1;
    started = srv->Start().has_value();
  }
  ~TestServer() {
    if (srv) (void)srv->Shutdown(std::chrono::seconds(5));
  }
  std::unique_ptr<Server> srv;
  int port = -1;
  bool started = false;
};

}  // namespace vostrel::http::testing
