// Upload throughput against dd on the same disk; both end with the data
// synced (the server at completion and every 1 GiB, dd with conv=fdatasync).
// A warm-up of each, then five rounds, the first side alternating; medians.
// Usage: bench_tus [DIR] (default ./bench-tus-tmp, on the disk to measure).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "http/server.h"
#include "tus/tus.h"

using namespace vostrel;
using Clock = std::chrono::steady_clock;

namespace {

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void send_all(int fd, const char* p, size_t n) {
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

// Reads one answer head; returns the status and the named header's value.
int read_answer(int fd, const char* name, std::string* value) {
  std::string buf;
  char tmp[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
    if (k <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(k));
  }
  int status = std::atoi(buf.c_str() + 9);
  std::string key = std::string("\r\n") + name + ": ";
  auto p = buf.find(key);
  if (p != std::string::npos && value) {
    auto e = buf.find("\r\n", p + key.size());
    *value = buf.substr(p + key.size(), e - p - key.size());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t chunk = 64ll << 20, total = 1ll << 30;
  std::filesystem::path dir = argc > 1 ? argv[1] : std::filesystem::current_path() / "bench-tus-tmp";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);

  tus::Config c;
  c.dir = (dir / "uploads").string();
  auto h = tus::Handler::New(c);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().message().c_str());
    return 1;
  }
  http::Server srv((*h)->AsHandler());
  int port = srv.Listen("127.0.0.1:0").value();
  (void)srv.Start();
  // The server's threads keep the cores this started on; the uploading
  // client (this thread, and dd after it) moves to 2-3 when it started on 0-1
  // (bench/hot.sh), so that it does not take the server's cores.
  {
    cpu_set_t now, client;
    CPU_ZERO(&client);
    CPU_SET(2, &client);
    CPU_SET(3, &client);
    if (sched_getaffinity(0, sizeof now, &now) == 0 && !CPU_ISSET(2, &now) && !CPU_ISSET(3, &now))
      (void)sched_setaffinity(0, sizeof client, &client);
  }

  std::string data(static_cast<size_t>(chunk), '\0');
  std::mt19937_64 rng(1);
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }

  // One whole upload; its seconds, or a negative value on failure.
  auto upload = [&]() -> double {
    int fd = dial(port);
    auto t0 = Clock::now();
    std::string req =
        "POST /v1/uploads/ HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\nUpload-Length: " + std::to_string(total) +
        "\r\nContent-Length: 0\r\n\r\n";
    send_all(fd, req.data(), req.size());
    std::string loc;
    if (read_answer(fd, "Location", &loc) != 201) {
      std::fprintf(stderr, "creation failed\n");
      return -1;
    }
    for (int64_t off = 0; off < total; off += chunk) {
      std::string head = "PATCH " + loc +
                         " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
                         "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " +
                         std::to_string(off) + "\r\nContent-Length: " + std::to_string(chunk) + "\r\n\r\n";
      send_all(fd, head.data(), head.size());
      send_all(fd, data.data(), data.size());
      std::string got;
      int st = read_answer(fd, "Upload-Offset", &got);
      if (st != 204 || std::atoll(got.c_str()) != off + chunk) {
        std::fprintf(stderr, "PATCH at %lld failed: status %d, offset %s\n", static_cast<long long>(off), st,
                     got.c_str());
        return -1;
      }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    std::filesystem::remove_all(dir / "uploads");
    std::filesystem::create_directories(dir / "uploads");
    return secs;
  };
  auto dd = [&]() -> double {
    std::string cmd =
        "dd if=/dev/zero of='" + (dir / "dd.bin").string() + "' bs=64M count=16 conv=fdatasync status=none";
    auto t1 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    double secs = std::chrono::duration<double>(Clock::now() - t1).count();
    std::filesystem::remove(dir / "dd.bin");
    return secs;
  };
  double mib = static_cast<double>(total) / (1 << 20);
  // One untimed run of each first: on a VM whose host takes freed memory
  // back, the first writer in a run pays for fresh page-cache pages. Then
  // the side that goes first alternates, so neither always inherits the
  // pages the other just freed.
  if (upload() <= 0 || dd() <= 0) return 1;
  const int rounds = 5;
  std::vector<double> ours, dds;
  for (int round = 0; round < rounds; ++round) {
    double o, d;
    if (round % 2 == 0) {
      o = upload();
      d = dd();
    } else {
      d = dd();
      o = upload();
    }
    if (o <= 0 || d <= 0) return 1;
    ours.push_back(mib / o);
    dds.push_back(mib / d);
  }
  (void)srv.Shutdown(std::chrono::seconds(5));
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto list = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += std::to_string(static_cast<long>(x + 0.5)) + " ";
    return s;
  };
  std::printf("tus upload 1 GiB (16 PATCH of 64 MiB, synced at completion): %sMiB/s, median %.0f\n", list(ours).c_str(),
              median(ours));
  std::printf("dd 1 GiB (bs=64M count=16 conv=fdatasync): %sMiB/s, median %.0f\n", list(dds).c_str(), median(dds));
  auto st = srv.Served();
  std::printf("hand-offs per request: %.3f\n", static_cast<double>(st.handoffs) / std::max<uint64_t>(1, st.requests));
  std::printf("1 GiB upload against dd: ratio: %.2f (goal 0.8)\n", median(ours) / median(dds));
  std::printf("load average: ");
  std::fflush(stdout);
  (void)std::system("cut -d' ' -f1-3 /proc/loadavg");
  std::filesystem::remove_all(dir);
  return 0;
}
