// Whole and ranged GETs of a 256 MiB object from vostrel-store over mutual
// TLS 1.3, beside nginx serving the same file over TLS 1.3 on loopback, in
// the same run and through the same client. Prints "ratio: X (goal 0.7)".
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "mtls/mtls.h"
#include "storage/agent.h"
#include "storage/curlio.h"
#include "testproc/testproc.h"

using namespace vostrel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The temporary stream is closed at the end of the statement, so the content is handed to the
// system before a server opens the file.
void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// VOSTREL_TEST_BIN wins when set. Otherwise the path starts from the running binary, not the
// working directory: BUILD/bench/bench_storenode leads to BUILD/bin/NAME.
std::string Exe(const std::string& name) {
  if (const char* b = std::getenv("VOSTREL_TEST_BIN")) return std::string(b) + "/" + name;
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin" / name).string();
}

// Reads a response to its end, discarding it; returns the byte count.
int64_t Drain(storage::Reader& r) {
  // Kept between calls so that allocating 1 MiB isn't part of each timed GET. The buffer is
  // shared, so Drain must not run on two threads at once.
  static std::vector<char> buf(1 << 20);
  int64_t n = 0;
  for (;;) {
    auto k = r.Read(buf.data(), buf.size());
    // A read of 0 bytes is the normal end and returns the count; an error returns -1 even if part
    // of the body had arrived.
    if (!k || *k == 0) return k ? n : -1;
    n += static_cast<int64_t>(*k);
  }
}

// The zeros stand for a measurement that didn't finish. Measure returns early with them, and main
// then prints a ratio of 0 instead of dividing by zero.
struct Result2 {
  double whole_mbps = 0, range_per_sec = 0;
};

// The same measurements against one server: best of 3 whole GETs, then
// ranged GETs of 1 MiB at random offsets for a fixed count.
Result2 Measure(storage::CurlClient& c, const std::string& url, int64_t size, int ranges) {
  Result2 out;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    storage::CurlRequest rq;
    rq.url = url;
    auto r = c.Open(Context::Background(), rq);
    if (!r || (*r)->status != 200) {
      std::fprintf(stderr, "GET %s failed: %s\n", url.c_str(),
                   r ? std::to_string((*r)->status).c_str() : r.error().message().c_str());
      return out;
    }
    int64_t got = Drain(**r);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (got != size) std::fprintf(stderr, "short body from %s: %lld\n", url.c_str(), static_cast<long long>(got));
    // 256 MiB in 0.25 s counts as 1024 MiB/s, and the fastest of the three is kept. A broken body
    // makes got -1 and the rate negative, which max discards.
    out.whole_mbps = std::max(out.whole_mbps, static_cast<double>(got) / (1 << 20) / s);
  }
  // The fixed seed gives both servers the same list of offsets in each call.
  std::mt19937_64 g(42);
  auto t0 = Clock::now();
  for (int i = 0; i < ranges; ++i) {
    // Keeps the whole range inside the object: the largest offset is size - 1 MiB - 1. The end of
    // a Range header is inclusive, hence the -1 below: offset 0 asks for bytes=0-1048575.
    int64_t off = static_cast<int64_t>(g() % static_cast<uint64_t>(size - (1 << 20)));
    storage::CurlRequest rq;
    rq.url = url;
    rq.headers.emplace_back("Range", "bytes=" + std::to_string(off) + "-" + std::to_string(off + (1 << 20) - 1));
    auto r = c.Open(Context::Background(), rq);
    // A 200 would mean that the range was ignored and the whole object sent, so only 206 counts.
    if (!r || (*r)->status != 206) {
      std::fprintf(stderr, "range GET failed\n");
      return out;
    }
    Drain(**r);
  }
  out.range_per_sec = ranges / std::chrono::duration<double>(Clock::now() - t0).count();
  return out;
}

}  // namespace

int main() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char t[] = "/tmp/vostrel-bench-store-XXXXXX";
  std::string dir = mkdtemp(t);
  chmod(dir.c_str(), 0755);  // nginx workers run as nobody
  auto ca = *mtls::GenerateCA();
  auto srv = *mtls::IssueServerCert(ca.cert, ca.key, {"127.0.0.1"});
  auto cli = *mtls::IssueClientCert(ca.cert, ca.key, "bench");
  WriteFile(dir + "/ca.pem", ca.cert);
  WriteFile(dir + "/server.pem", srv.cert);
  WriteFile(dir + "/server.key", srv.key);
  chmod((dir + "/server.key").c_str(), 0644);
  const int64_t size = 256ll << 20;
  std::string key = "t/bench/assets/x/file.bin";
  fs::create_directories(dir + "/data/t/bench/assets/x");
  // Each level is opened separately because create_directories applies the umask, and nginx's
  // worker must be able to pass through all of them to reach the file.
  for (auto p : {"/data", "/data/t", "/data/t/bench", "/data/t/bench/assets", "/data/t/bench/assets/x"}) {
    chmod((dir + p).c_str(), 0755);
  }
  {
    std::ofstream f(dir + "/data/" + key, std::ios::binary);
    std::mt19937_64 g(1);
    // 131072 values of 8 bytes make a 1 MiB block, refilled and written 256 times. The enclosing
    // scope closes the file before the servers start.
    std::vector<uint64_t> block(1 << 17);
    for (int64_t done = 0; done < size; done += 1 << 20) {
      for (auto& x : block) x = g();
      f.write(reinterpret_cast<char*>(block.data()), 1 << 20);
    }
  }
  chmod((dir + "/data/" + key).c_str(), 0644);

  int sport = testproc::FreePort(), nport = testproc::FreePort();
  auto store = testproc::Process::Start({Exe("vostrel-store")},
                                        {{"VOSTREL_STORE_ADDR", "127.0.0.1:" + std::to_string(sport)},
                                         {"VOSTREL_STORE_ROOT", dir + "/data"},
                                         {"VOSTREL_STORE_CERT", dir + "/server.pem"},
                                         {"VOSTREL_STORE_KEY", dir + "/server.key"},
                                         {"VOSTREL_STORE_CA", dir + "/ca.pem"},
                                         {"VOSTREL_LOG_LEVEL", "warn"}},
                                        dir + "/store.log");
  fs::create_directories(dir + "/nginx");
  // "daemon off" keeps nginx in the foreground as the started child, so that Stop reaches it. The
  // temp paths lie under dir, so nginx needs no system directories for them. The alias maps /obj/
  // to the data directory, which lets both servers be asked for the same path.
  WriteFile(dir + "/nginx/nginx.conf",
            "daemon off;\nworker_processes 1;\npid " + dir + "/nginx/nginx.pid;\nerror_log " + dir +
                "/nginx/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                "  client_body_temp_path " +
                dir + "/nginx/tmp;\n  proxy_temp_path " + dir +
                "/nginx/tmp;\n"
                "  fastcgi_temp_path " +
                dir + "/nginx/tmp;\n  uwsgi_temp_path " + dir +
                "/nginx/tmp;\n"
                "  scgi_temp_path " +
                dir +
                "/nginx/tmp;\n  sendfile on;\n"
                "  server {\n    listen 127.0.0.1:" +
                std::to_string(nport) +
                " ssl;\n    ssl_protocols TLSv1.3;\n"
                "    ssl_certificate " +
                dir + "/server.pem;\n    ssl_certificate_key " + dir +
                "/server.key;\n"
                "    location /obj/ { alias " +
                dir + "/data/; }\n  }\n}\n");
  auto nginx = testproc::Process::Start(
      {"/usr/sbin/nginx", "-p", dir + "/nginx", "-e", dir + "/nginx/error.log", "-c", dir + "/nginx/nginx.conf"}, {},
      dir + "/nginx.log");
  if (!store.WaitPort(sport) || !nginx.WaitPort(nport)) {
    std::fprintf(stderr, "servers did not start\nstore: %s\nnginx: %s\n", store.Log().c_str(), nginx.Log().c_str());
    return 1;
  }
  storage::CurlOptions mo;
  mo.use_ca = true;
  mo.ca_pem = ca.cert;
  mo.tls13 = true;
  mo.cert_pem = cli.cert;
  mo.key_pem = cli.key;
  storage::CurlClient mc(mo);
  // The nginx client shares the CA and the TLS 1.3 setting and drops only the client certificate,
  // which this nginx configuration doesn't request.
  storage::CurlOptions no = mo;
  no.cert_pem.clear();
  no.key_pem.clear();
  storage::CurlClient nc(no);
  const int ranges = 200;
  // Alternate runs so both servers see the same machine state.
  auto n1 = Measure(nc, "https://127.0.0.1:" + std::to_string(nport) + "/obj/" + key, size, ranges);
  auto s1 = Measure(mc, "https://127.0.0.1:" + std::to_string(sport) + "/obj/" + key, size, ranges);
  auto n2 = Measure(nc, "https://127.0.0.1:" + std::to_string(nport) + "/obj/" + key, size, ranges);
  auto s2 = Measure(mc, "https://127.0.0.1:" + std::to_string(sport) + "/obj/" + key, size, ranges);
  // Each server was measured twice, and the better result counts for each figure separately, so
  // the two figures may come from different passes.
  double sw = std::max(s1.whole_mbps, s2.whole_mbps), nw = std::max(n1.whole_mbps, n2.whole_mbps);
  double sr = std::max(s1.range_per_sec, s2.range_per_sec), nr = std::max(n1.range_per_sec, n2.range_per_sec);
  std::printf("whole GET 256 MiB: vostrel-store %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f\n", sw, nw,
              nw > 0 ? sw / nw : 0);
  std::printf("ranged GET 1 MiB x %d: vostrel-store %.0f/s, nginx %.0f/s, ratio %.2f\n", ranges, sr, nr,
              nr > 0 ? sr / nr : 0);
  // The weaker of the two comparisons decides: 0.90 for whole GETs and 0.72 for ranges prints
  // 0.72. A failed measurement on either side gives 0, so it can't pass as a good result.
  double ratio = std::min(nw > 0 ? sw / nw : 0, nr > 0 ? sr / nr : 0);
  std::printf("ratio: %.2f (goal 0.7)\n", ratio);
  // Both servers are stopped before the tree that holds their data, logs and configuration is
  // removed.
  store.Stop(std::chrono::seconds(5));
  nginx.Stop(std::chrono::seconds(5));
  fs::remove_all(dir);
  return 0;
}
