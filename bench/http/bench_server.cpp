// A tiny server answering GET /healthz with {"status":"ok"}.
//   bench_http_server PORT [IO_THREADS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/mux.h"
#include "http/server.h"

using namespace vostrel::http;

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  int io = argc > 2 ? std::atoi(argv[2]) : 2;
  Mux mux;
  (void)mux.Handle(
      "GET /healthz",
      [](ResponseWriter& w, Request&) {
        w.Header().Set("Content-Type", "application/json");
        (void)w.Write("{\"status\":\"ok\"}\n");
      },
      Runs::kInline);
  // The handler below needs the server, which is built only after the routes. It captures this
  // pointer by reference, and the pointer is set before Start.
  Server* served = nullptr;
  // How many requests went through a worker thread, for the run script.
  (void)mux.Handle(
      "GET /counts",
      [&served](ResponseWriter& w, Request&) {
        auto c = served->Served();
        (void)w.Write(std::to_string(c.requests) + " " + std::to_string(c.handoffs) + "\n");
      },
      Runs::kInline);
  ServerOptions o;
  o.io_threads = io;
  // Setting the variable to any value, even an empty one, leaves the hook out. The lambda refers
  // to mux, which is declared before srv and so outlives it.
  if (!std::getenv("BENCH_NO_INLINE")) o.runs_inline = [&mux](const Request& r) { return mux.RunsInline(r); };
  Server srv(mux.AsHandler(), o);
  served = &srv;
  auto p = srv.Listen("127.0.0.1:" + std::to_string(port));
  if (!p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before Start so that threads created there inherit the mask, and the signal waits for
  // sigwait instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (!srv.Start()) return 1;
  std::printf("listening on %d\n", *p);
  // Output to a pipe or file is buffered, so a waiting script would not see the line without this.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  auto st = srv.Shutdown(std::chrono::seconds(5));
  return st ? 0 : 1;
}
