// A 1 GiB tus upload through the whole API program (authentication, role
// check, the upload store syncing every PATCH) in 64 MiB PATCHes, beside dd
// writing the same size to the same disk in the same run; then the time the
// completion takes to hand the upload to ingest (storage copy, probe copy).
//
// Needs a PostgreSQL + Redis as scripts/services starts them: VOSTREL_DATABASE_URL,
// VOSTREL_ADMIN_DATABASE_URL and VOSTREL_REDIS_URL in the environment.
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON
//   ninja -C build-rel vostrel-api bench_medialib && build-rel/bench/bench_medialib [DIR]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "auth/auth.h"
#include "base/uuid.h"
#include "db/db.h"
#include "httpc/httpc.h"
#include "wire/json.h"

using namespace vostrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const char* kJWT = "bench-0123456789abcdef0123456789abcdef";
// A fixed Ed25519 key for the playback signer (unpadded base64url of 64 bytes); the bench signs nothing.
const char* kPlayKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0-Pw";

// Binding to port 0 makes the kernel choose an unused loopback port, and getsockname reads the
// choice back. The socket is closed before the return so that the server can bind the same number;
// nothing reserves it after that, so the port should be used at once.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int p = ntohs(a.sin_port);
  ::close(fd);
  return p;
}

// Returns a connected loopback socket that the caller owns, or -1. A refused attempt closes its
// socket first, so main can call this in a loop while the server starts without piling up
// descriptors.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may accept only part of a 64 MiB body, so the loop moves p forward until n reaches zero.
// MSG_NOSIGNAL turns a connection closed by the peer into an error return here instead of a
// SIGPIPE that would end the bench without a message.
void sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) {
      std::perror("send");
      std::exit(1);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// One answer head (the answers here carry no body); its status and one header.
int readHead(int fd, const char* name, std::string* value) {
  std::string buf;
  char tmp[4096];
  // The head may arrive in several pieces, so reading goes on until the blank line that ends it.
  // Bytes received past that line are dropped with buf, so callers must send one request and read
  // its answer before sending the next.
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    // A closed or failed connection gives status 0, which matches neither the 201 nor the 204 that
    // the callers expect.
    if (k <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(k));
  }
  // "HTTP/1.1 " is 9 characters long, so the status digits start at offset 9: "HTTP/1.1 204 No
  // Content" gives 204.
  int status = std::atoi(buf.c_str() + 9);
  // The leading line break ties the match to the start of a header line, so a name can't match the
  // tail of a longer one. The comparison is case-sensitive, and value keeps its old content when
  // the header is absent.
  std::string key = std::string("\r\n") + name + ": ";
  auto p = buf.find(key);
  if (p != std::string::npos && value)
    *value = buf.substr(p + key.size(), buf.find("\r\n", p + key.size()) - p - key.size());
  return status;
}

// An unset variable and an empty one look the same to the caller, so main's check refuses both.
std::string env(const char* k) {
  const char* v = std::getenv(k);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  // total must stay a multiple of chunk, because the upload loop sends a full chunk each time: 1
  // GiB / 64 MiB = 16 PATCHes, the count that the report and the dd command also spell out.
  const int64_t chunk = 64ll << 20, total = 1ll << 30;
  if (env("VOSTREL_DATABASE_URL").empty() || env("VOSTREL_ADMIN_DATABASE_URL").empty() ||
      env("VOSTREL_REDIS_URL").empty()) {
    std::fprintf(stderr,
                 "set VOSTREL_DATABASE_URL, VOSTREL_ADMIN_DATABASE_URL and VOSTREL_REDIS_URL "
                 "(scripts/services start DIR; . DIR/env)\n");
    return 2;
  }
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::current_path() / "bench-medialib-tmp";
  // The directory named on the command line is deleted with all its content, here and again after
  // a successful run, so it must be one that holds nothing to keep.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Found relative to how the bench was called: build-rel/bench/bench_medialib leads to
  // build-rel/bin/vostrel-api.
  fs::path api = fs::path(argv[0]).parent_path().parent_path() / "bin" / "vostrel-api";

  int port = freePort();
  pid_t pid = ::fork();
  // The variables are set in the child, so they reach the server alone; the database and Redis
  // URLs are inherited from the caller's environment.
  if (pid == 0) {
    ::setenv("VOSTREL_HTTP_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
    ::setenv("VOSTREL_JWT_SECRET", kJWT, 1);
    ::setenv("VOSTREL_PLAYBACK_KEY", kPlayKey, 1);
    ::setenv("VOSTREL_STORAGE_LOCAL_ROOT", (dir / "storage").c_str(), 1);
    ::setenv("VOSTREL_UPLOAD_TMP_DIR", (dir / "uploads").c_str(), 1);
    ::setenv("VOSTREL_LOG_LEVEL", "warn", 1);
    ::setenv("TMPDIR", dir.c_str(), 1);  // the probe copy lands on the same disk
    std::string log = (dir / "api.log").string();
    std::FILE* f = std::freopen(log.c_str(), "w", stdout);
    (void)f;
    ::dup2(1, 2);
    ::execl(api.c_str(), api.c_str(), nullptr);
    // Reached only when execl fails. _Exit skips the exit handlers and stdio buffers copied from
    // the parent, which a plain exit would run and flush a second time.
    std::_Exit(127);
  }
  // Waiting after the signal reaps the child, so the server no longer writes under dir when dd
  // runs or the tree is removed.
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
  };
  int fd = -1;
  // Up to 600 tries with 100 ms between them give the server about a minute to listen. The
  // connection that succeeds is kept and carries the whole upload.
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = dial(port);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (fd < 0) {
    std::fprintf(stderr, "vostrel-api did not start (see %s)\n", (dir / "api.log").c_str());
    stop();
    return 1;
  }

  // A tenant that may hold stream assets, and a member's token.
  Uuid tenant = Uuid::New();
  {
    auto pool = db::Connect(Context::Background(), env("VOSTREL_ADMIN_DATABASE_URL"));
    if (!pool) {
      std::fprintf(stderr, "%s\n", pool.error().message().c_str());
      stop();
      return 1;
    }
    // The slug contains the new tenant's id, so repeated runs against the same database don't
    // produce the same slug twice.
    auto r = (*pool)->Exec(Context::Background(), "INSERT INTO tenants (id, name, slug, capabilities) VALUES ('" +
                                                      tenant.String() + "', 'bench', 'bench-" + tenant.String() +
                                                      "', '{\"stream\":true}')");
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      stop();
      return 1;
    }
    (*pool)->Close();
  }
  // This must be the secret handed to the child as VOSTREL_JWT_SECRET, or the server would refuse
  // the token.
  auth::JWTIssuer jwt(kJWT, std::chrono::hours(1));
  std::string token = jwt.Issue(Uuid::New(), tenant, "member").value();

  // One random chunk is made before the clock starts and sent 16 times, so generating data costs
  // the upload figure nothing. The fixed seed gives the same bytes in each run, and 64 MiB divides
  // evenly by 8, so no tail is left as zeros.
  std::string data(static_cast<size_t>(chunk), '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }

  auto t0 = Clock::now();
  std::string req = "POST /v1/uploads/ HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nTus-Resumable: 1.0.0\r\nUpload-Length: " + std::to_string(total) +
                    "\r\nUpload-Metadata: filename YmVuY2guYmlu\r\nContent-Length: 0\r\n\r\n";
  sendAll(fd, req.data(), req.size());
  std::string loc;
  if (readHead(fd, "Location", &loc) != 201) {
    std::fprintf(stderr, "creation failed\n");
    stop();
    return 1;
  }
  if (auto p = loc.find("/v1/uploads/"); p != std::string::npos) loc = loc.substr(p);
  for (int64_t off = 0; off < total; off += chunk) {
    std::string head = "PATCH " + loc + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                       "\r\nTus-Resumable: 1.0.0\r\nContent-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                       std::to_string(off) + "\r\nContent-Length: " + std::to_string(chunk) + "\r\n\r\n";
    sendAll(fd, head.data(), head.size());
    sendAll(fd, data.data(), data.size());
    std::string got;
    int st = readHead(fd, "Upload-Offset", &got);
    // The server must confirm the new offset, 67108864 after the first PATCH. A missing header
    // leaves got empty, which atoll reads as 0, so that fails too.
    if (st != 204 || std::atoll(got.c_str()) != off + chunk) {
      std::fprintf(stderr, "PATCH at %lld failed: status %d, offset %s\n", static_cast<long long>(off), st,
                   got.c_str());
      stop();
      return 1;
    }
  }
  double upload = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);

  // The completion stores the upload and probes it (random bytes: the probe
  // fails and the asset ends "failed"; the copies are what is timed).
  auto t2 = Clock::now();
  httpc::Client c;
  std::string status;
  // Polls for at most 600 s. A failed request or an unreadable answer is simply tried again, and
  // the 50 ms sleep limits how finely the ingest time is resolved.
  while (std::chrono::duration<double>(Clock::now() - t2).count() < 600) {
    httpc::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/library?active=0";
    r.headers.Set("Authorization", "Bearer " + token);
    auto a = c.Do(Context::Background(), r);
    if (a) {
      auto j = wire::Parse(a->body);
      if (j && j->get("items") && !j->get("items")->items().empty()) {
        // The first item is enough, since the tenant was created for this run and received one
        // upload.
        const auto* s = j->get("items")->items()[0].get("summary")->get("status");
        status = s ? s->as_string() : "";
        if (status == "ready" || status == "failed") break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double ingest = std::chrono::duration<double>(Clock::now() - t2).count();
  stop();

  // conv=fdatasync makes dd flush its data to disk before it exits, so the time covers the disk
  // and not just the page cache. The server has been stopped by now and doesn't compete for it.
  std::string dd = "dd if=/dev/zero of='" + (dir / "dd.bin").string() + "' bs=64M count=16 conv=fdatasync status=none";
  auto t1 = Clock::now();
  if (std::system(dd.c_str()) != 0) {
    std::fprintf(stderr, "dd failed\n");
    return 1;
  }
  double ddt = std::chrono::duration<double>(Clock::now() - t1).count();
  double mib = static_cast<double>(total) / (1 << 20);
  std::printf("tus upload through vostrel-api: 1 GiB in %.2f s, %.0f MiB/s (16 PATCH of 64 MiB)\n", upload,
              mib / upload);
  std::printf("completion to ingest end (%s): %.2f s (storage copy + probe copy of 1 GiB)\n", status.c_str(), ingest);
  std::printf("dd: 1 GiB in %.2f s, %.0f MiB/s (bs=64M count=16 conv=fdatasync)\n", ddt, mib / ddt);
  // Both sides move 1024 MiB, so this equals dd's time over the upload's: an upload of 4 s (256
  // MiB/s) beside a dd of 2 s (512 MiB/s) prints 0.50.
  std::printf("ratio: %.2f (goal 0.5)\n", (mib / upload) / (mib / ddt));
  fs::remove_all(dir);
  return 0;
}
