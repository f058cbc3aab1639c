// Opens N keep-alive connections to a server, makes one request on each and
// leaves them idle; prints the server's thread count and resident memory
// before and after.
//   bench_http_idle PORT SERVER_PID [N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Returns the number after the first line that starts with name, or -1 when the file or line can't
// be read. atol skips the blanks before the number and stops at the unit, so VmRSS comes back in
// kB.
long Field(int pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
  return -1;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_http_idle PORT SERVER_PID [N]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  int pid = std::atoi(argv[2]);
  int n = argc > 3 ? std::atoi(argv[3]) : 10000;
  // Each connection holds a descriptor, so the soft limit is raised to the hard one. If that is
  // still too low for n, Dial fails and the loop below stops early.
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  long threads0 = Field(pid, "Threads:"), rss0 = Field(pid, "VmRSS:");
  std::vector<int> fds;
  fds.reserve(n);
  const char req[] = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(port);
    if (fd < 0) break;
    fds.push_back(fd);
    // sizeof counts the closing NUL of the literal, which must not be sent. After a failed send
    // the connection stays in fds but is not counted as answered.
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) continue;
    char buf[512];
    // Waits for the answer before the next dial, so the server sees one request at a time.
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got > 12 && std::memcmp(buf, "HTTP/1.1 200", 12) == 0) ++ok;
  }
  // Gives the server two seconds without requests before the second reading.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long threads1 = Field(pid, "Threads:"), rss1 = Field(pid, "VmRSS:");
  // Still alive and kept open: one more request on the first connection.
  bool alive = false;
  if (!fds.empty() && ::send(fds[0], req, sizeof req - 1, MSG_NOSIGNAL) > 0) {
    char buf[512];
    alive = ::recv(fds[0], buf, sizeof buf, 0) > 12;
  }
  std::printf("idle: %zu connections open (%d answered, reuse %s)\n", fds.size(), ok, alive ? "ok" : "FAILED");
  std::printf("idle: server threads %ld before, %ld with the connections idle\n", threads0, threads1);
  // The values are in kB: growth from 20480 to 61440 over 10000 connections prints 20.0 MiB, 60.0
  // MiB and 4.1 KiB each.
  std::printf("idle: server RSS %.1f MiB before, %.1f MiB with the connections idle (%.1f KiB per connection)\n",
              rss0 / 1024.0, rss1 / 1024.0, fds.empty() ? 0.0 : (rss1 - rss0) / static_cast<double>(fds.size()));
  cpu_set_t cpus;
  // Counts the CPUs the server process may run on, so pinning it lowers the thread limit: four
  // CPUs allow 8 threads. If the call fails, 1 is assumed.
  int cores = sched_getaffinity(pid, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  bool rss_ok = rss1 <= 64 * 1024, threads_ok = threads1 <= 2 * cores;
  std::printf("idle: RSS %s 64 MiB (%s), threads %ld %s 2 x %d cores (%s)\n", rss_ok ? "<=" : ">",
              rss_ok ? "ok" : "FAILED", threads1, threads_ok ? "<=" : ">", cores, threads_ok ? "ok" : "FAILED");
  for (int fd : fds) ::close(fd);
  // Success needs all n connections open, a working reuse and both limits met.
  return fds.size() == static_cast<size_t>(n) && alive && rss_ok && threads_ok ? 0 : 1;
}
