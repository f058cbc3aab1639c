// vostrel-store: objects under one directory, served over mutual TLS, plus an
// optional public listener for token reads and scoped access.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "http/server.h"
#include "logging/logging.h"
#include "mtls/mtls.h"
#include "storage/backend.h"
#include "storenode/storenode.h"
#include "version/cmdline.h"
#include "version/version.h"

using namespace vostrel;

namespace {

// An unset variable and one set to nothing both come back as an empty string, so main treats them
// alike: either one takes the default or fails the required check.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads the whole file in binary mode, so PEM text arrives byte for byte. Failure comes back as an
// error carrying the path, and the caller decides whether to exit.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(storage::ErrnoError(errno).wrap("open " + path));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

constexpr const char* kUsage = R"(usage: vostrel-store [version | --help]
A storage node: the object API over mutual TLS and public reads; settings come
from VOSTREL_* environment variables.
)";

// Status 2 means the logger settings were refused, 1 that setup or a running listener failed, and
// 0 that a stop signal ended the run. A command line that HandleCommandLine deals with returns its
// own status before any setting is read.
int main(int argc, char** argv) {
  if (auto rc = version::HandleCommandLine(argc, argv, "vostrel-store", kUsage)) return *rc;
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked before this function starts a thread, because new threads inherit the mask. The
  // signals then stay pending until the sigwait thread below takes one, instead of killing the
  // process during setup.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Without this, writing to a connection the peer has closed could end the whole process;
  // ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);

  auto lg = logging::New(Env("VOSTREL_LOG_LEVEL").empty() ? "info" : Env("VOSTREL_LOG_LEVEL"),
                         Env("VOSTREL_LOG_FORMAT").empty() ? "json" : Env("VOSTREL_LOG_FORMAT"));
  if (!lg) {
    std::fprintf(stderr, "%s\n", lg.error().message().c_str());
    return 2;
  }
  logging::Logger log = *lg;
  logging::SetDefault(log);
  log.Info("starting vostrel-store", {{"version", version::Version()}});

  std::string addr = Env("VOSTREL_STORE_ADDR");
  if (addr.empty()) addr = ":9443";
  std::string root = Env("VOSTREL_STORE_ROOT");
  if (root.empty()) {
    log.Error("VOSTREL_STORE_ROOT is required");
    return 1;
  }
  std::string cert_path = Env("VOSTREL_STORE_CERT"), key_path = Env("VOSTREL_STORE_KEY"),
              ca_path = Env("VOSTREL_STORE_CA");
  if (cert_path.empty() || key_path.empty() || ca_path.empty()) {
    log.Error("VOSTREL_STORE_CERT, _KEY, and _CA are required (mTLS)");
    return 1;
  }
  // Writes are on unless the value is exactly "false"; unset, "0" or "FALSE" all leave them on.
  bool accept_writes = Env("VOSTREL_STORE_ACCEPT_WRITES") != "false";
  std::string public_addr = Env("VOSTREL_STORE_PUBLIC_ADDR");
  std::string read_pub_path = Env("VOSTREL_STORE_READ_PUB");

  auto backend = storage::NewLocal(root);
  if (!backend) {
    log.Error("storage init", {{"err", backend.error()}});
    return 1;
  }
  auto cert = ReadFile(cert_path);
  if (!cert) {
    log.Error("read server cert", {{"err", cert.error()}});
    return 1;
  }
  auto key = ReadFile(key_path);
  if (!key) {
    log.Error("read server key", {{"err", key.error()}});
    return 1;
  }
  auto ca = ReadFile(ca_path);
  if (!ca) {
    log.Error("read CA cert", {{"err", ca.error()}});
    return 1;
  }

  // Checked before a port is opened, so a certificate paired with the wrong key ends the start
  // with its own message.
  if (auto st = mtls::CheckKeyPair(*cert, *key); !st) {
    log.Error("load server keypair", {{"err", st.error()}});
    return 1;
  }
  // A CA file without certificates still starts the node; no client can then
  // verify, so stand in an authority whose key is thrown away.
  std::string client_ca = *ca;
  if (mtls::CountCertificates(client_ca) == 0) {
    auto nobody = mtls::GenerateCA();
    if (nobody) client_ca = nobody->cert;
  }

  http::TlsConfig tls;
  tls.cert_pem = *cert;
  tls.key_pem = *key;
  tls.min_tls13 = true;
  tls.require_client_cert = true;
  tls.client_ca_pem = client_ca;

  http::ServerOptions so;
  so.read_header_timeout = std::chrono::seconds(15);
  so.idle_timeout = std::chrono::seconds(120);
  so.io_threads = 2;
  http::Server server(storenode::Handler(*backend, storenode::Options{root, accept_writes}), so);
  // Listening and serving are separate steps: a failure to listen is reported here, before the
  // "listening" line is logged and before Start runs.
  auto port = server.ListenTLS(addr, tls);
  if (!port) {
    log.Error("store server error", {{"err", port.error()}});
    return 1;
  }
  log.Info("vostrel-store listening", {{"addr", addr}, {"root", root}, {"accept_writes", accept_writes}});
  if (auto st = server.Start(); !st) {
    log.Error("store server error", {{"err", st.error()}});
    return 1;
  }

  // Stays null when no public address is set or when that listener fails to start; the wait loop
  // and the shutdown both test for it.
  std::unique_ptr<http::Server> pub;
  if (!public_addr.empty()) {
    // A public address without the read key is a configuration error and ends the program, unlike
    // a public listener that fails to start further down.
    if (read_pub_path.empty()) {
      log.Error("VOSTREL_STORE_PUBLIC_ADDR set but VOSTREL_STORE_READ_PUB missing");
      return 1;
    }
    auto pk = ReadFile(read_pub_path);
    if (!pk) {
      log.Error("read read-token pub", {{"err", pk.error()}});
      return 1;
    }
    http::ServerOptions po;
    po.read_header_timeout = std::chrono::seconds(10);
    po.idle_timeout = std::chrono::seconds(120);
    po.io_threads = 2;
    // Trimming keeps a trailing newline in the key file from becoming part of the key.
    pub = std::make_unique<http::Server>(storenode::PublicRouter(*backend, std::string(TrimSpace(*pk))), po);
    // Same certificate and key as the main listener, but no client certificate is asked for, since
    // these callers are not part of the mutual TLS setup.
    http::TlsConfig ptls;
    ptls.cert_pem = *cert;
    ptls.key_pem = *key;
    ptls.min_tls13 = true;
    log.Info("store public listener (read + scoped worker writes)", {{"addr", public_addr}});
    auto pp = pub->ListenTLS(public_addr, ptls);
    // Start runs only if listening worked; otherwise the listen error is carried over, so one
    // check below covers both steps.
    Status st = pp ? pub->Start() : Status(std::unexpected(pp.error()));
    if (!st) {
      log.Error("store public server error", {{"err", st.error()}});
      // The node carries on with the mutual TLS listener alone. Resetting the pointer also keeps
      // the wait loop from reading this server's error and stopping the program.
      pub.reset();
    }
  }

  // Runs until a stop signal, or until a listener dies under its server:
  // then the program exits with status 1 so its service manager restarts it.
  auto [run, stop_run] = Context::Background().WithCancel();
  // The thread is detached, so it holds its own copies of the signal set and the cancel function.
  // It waits once: a second signal stays blocked and does not cut the shutdown short.
  std::thread([sigs, cancel = stop_run] {
    int sig = 0;
    sigwait(&sigs, &sig);
    cancel();
  }).detach();
  Status failed = Ok();
  // Sleep returns false once the context is cancelled, which ends the loop with failed still Ok.
  // Otherwise both servers are polled about every 200 ms.
  while (run.Sleep(std::chrono::milliseconds(200))) {
    if (auto st = server.Err(); !st) failed = st;
    else if (pub) failed = pub->Err();
    if (!failed) break;
  }
  if (!failed) log.Error("store server stopped", {{"err", failed.error()}});
  log.Info("vostrel-store shutting down");
  // Both shutdowns share one ten-second budget. If the first takes 4 s, the public server gets
  // about 6 s; if it uses up all ten, the remainder is clamped to zero rather than going negative.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  (void)server.Shutdown(std::chrono::seconds(10));  // exiting: what was left is closed
  if (pub) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    (void)pub->Shutdown(std::max(left, std::chrono::milliseconds(0)));  // likewise
  }
  // A Status is true when it holds no error, so a stop by signal returns 0 and a dead listener
  // returns 1.
  return failed ? 0 : 1;
}
