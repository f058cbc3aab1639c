// Whole-file downloads over plain HTTP/1.1 on loopback, timed:
//   bench_files_fetch URL CONCURRENT PER_CONNECTION SIZE
// CONCURRENT threads each download the URL PER_CONNECTION times, one
// connection per download, reading into a 1 MiB buffer and dropping the
// bytes. Every answer must be 200 with Content-Length SIZE and SIZE body
// bytes. Prints "<bytes> <seconds> <MiB/s>" for the whole run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Target {
  std::string host, path;
  int port = 0;
};

bool ParseURL(const std::string& url, Target* t) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  auto rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  auto hostport = rest.substr(0, slash);
  t->path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  t->host = hostport.substr(0, colon);
  // atoi gives 0 for text that is not a number, which the test below turns into a refusal.
  t->port = std::atoi(hostport.c_str() + colon + 1);
  return t->port > 0;
}

// One download; the error text, or "" when the whole file arrived.
std::string Fetch(const Target& t, int64_t size, std::vector<char>& buf, int64_t* got) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(t.port));
  if (::inet_pton(AF_INET, t.host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    return "not an IPv4 address: " + t.host;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return e;
  }
  // With "Connection: close" the server ends the stream after the body, so the loop below can read
  // until recv returns 0 and needs no length to stop.
  std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                    "\r\nUser-Agent: bench_files_fetch\r\nConnection: close\r\n\r\n";
  // A short send counts as a failure, as nothing resends the rest. MSG_NOSIGNAL makes a closed
  // peer an error here instead of a SIGPIPE that would end the whole process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "send failed";
  }
  // Bytes collect in head until the blank line arrives, which may take several reads. From then on
  // they are only counted, and buf is overwritten by each read.
  std::string head;
  int64_t body = 0;
  bool in_body = false;
  std::string err;
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::string("recv: ") + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    if (in_body) {
      body += n;
      continue;
    }
    head.append(buf.data(), static_cast<size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (head.size() > 65536) {
        err = "header too long";
        break;
      }
      continue;
    }
    // The read that completes the header may already hold body bytes. With 300 bytes gathered and
    // the blank line found at 196, 300 - 196 - 4 = 100 of them are body.
    body = static_cast<int64_t>(head.size() - end - 4);
    // Keeps the line break of the last header, so the Content-Length search below also matches
    // when that header comes last.
    head.resize(end + 2);
    in_body = true;
    if (head.rfind("HTTP/1.1 200 ", 0) != 0) {
      err = "status: " + head.substr(0, head.find('\r'));
      break;
    }
    std::string lower;
    // Header names may come in any case, so the search runs on a lowered copy. The line breaks
    // around the pattern tie it to a whole line: a SIZE of 100 doesn't match 1000.
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower.find("\r\ncontent-length: " + std::to_string(size) + "\r\n") == std::string::npos) {
      err = "no Content-Length " + std::to_string(size) + " in: " + head;
      break;
    }
  }
  ::close(fd);
  *got = body;
  // Catches a connection that ended early or sent too much. An earlier error is kept, since it
  // says more than the byte count.
  if (err.empty() && body != size) err = "body of " + std::to_string(body) + " bytes, not " + std::to_string(size);
  return err;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_files_fetch URL CONCURRENT PER_CONNECTION SIZE\n");
    return 2;
  }
  Target t;
  if (!ParseURL(argv[1], &t)) {
    std::fprintf(stderr, "bench_files_fetch: want http://IPv4:port/path, got %s\n", argv[1]);
    return 2;
  }
  int conc = std::atoi(argv[2]), each = std::atoi(argv[3]);
  int64_t size = std::atoll(argv[4]);
  if (conc < 1 || each < 1 || size < 1) {
    std::fprintf(stderr, "bench_files_fetch: CONCURRENT, PER_CONNECTION and SIZE must be positive\n");
    return 2;
  }
  // Shared by all threads: total also counts the bytes of failed downloads, and failed tells the
  // others to stop.
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conc; ++i) {
    threads.emplace_back([&] {
      // One buffer per thread, reused for its downloads, so allocation is not repeated for each
      // file.
      std::vector<char> buf(1 << 20);
      // The flag is looked at between downloads only; one already running goes on to its own end.
      for (int k = 0; k < each && !failed; ++k) {
        int64_t got = 0;
        std::string err = Fetch(t, size, buf, &got);
        total += got;
        if (!err.empty()) {
          // exchange returns the old value, so only the first thread to fail prints its error.
          if (!failed.exchange(true)) std::fprintf(stderr, "bench_files_fetch: %s\n", err.c_str());
          return;
        }
      }
    });
  }
  // The threads hold references to locals of main, so they must be joined before it returns. The
  // time therefore covers thread start, connecting and the slowest thread.
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) return 1;
  // secs is a double, so the division keeps its fraction: 2147483648 bytes in 2 s print as 1024.0
  // MiB/s.
  std::printf("%lld %.4f %.1f\n", static_cast<long long>(total.load()), secs, total.load() / secs / (1 << 20));
  return 0;
}
