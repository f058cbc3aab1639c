/*
 * Replaces the two ways the move code reaches the outside world, so a test can script the replies
 * and then inspect what was asked. HTTP requests go to a loopback server whose thread parses one
 * request per connection, records it and sends back what the test's callback returns. Host
 * commands go through the process-wide runner, which is swapped while the fake object lives and
 * put back when it dies. Requests are recorded under a mutex because server and test run on
 * different threads, while commands are recorded without a lock.
 */
#pragma once
// Stand-ins for the move tests: a loopback HTTP server answering from a
// table, and a command runner that answers like a source and a target would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cli/executor.h"
#include "version/version.h"

namespace vostrel::cli::hostmove {

// A one-thread HTTP/1.1 server on a loopback port answering from a table,
// recording each request's method, target and body.
class Stand {
 public:
  struct Seen {
    std::string method, target, body;
  };
  using Answer = std::function<std::pair<int, std::string>(const Seen&)>;
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  explicit Stand(Answer a) : answer_(std::move(a)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 16);
    th_ = std::thread([this] { loop(); });
  }
  // On Linux the shutdown makes a blocked accept return an error, which ends loop() and lets the
  // join finish.
  ~Stand() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, because the server thread may still be appending.
  std::vector<Seen> seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      size_t head_end = std::string::npos, want = 0;
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        // Searches the whole buffer each time, since the blank line may be split across two reads.
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          if (cl == std::string::npos) cl = in.find("content-length: ");
          // 16 is the length of "Content-Length: ". A match at or beyond head_end lies in the body
          // and is ignored.
          want = cl != std::string::npos && cl < head_end ? std::stoul(in.substr(cl + 16)) : 0;
        }
        // With head_end at 100 and a 20-byte body, the request is complete at 124 bytes.
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      }
      Seen s;
      auto sp = in.find(' ');
      s.method = in.substr(0, sp);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so 6 - 3 - 1 = 2 characters are taken:
      // "/a".
      s.target = in.substr(sp + 1, in.find(' ', sp + 1) - sp - 1);
      if (head_end != std::string::npos) s.body = in.substr(head_end + 4);
      {
        std::lock_guard l(mu_);
        seen_.push_back(s);
      }
      // Runs on the server thread after the lock is released, so the callback may call seen()
      // without deadlock.
      auto [code, body] = answer_(s);
      std::string out = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Answer answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The encoded length includes the terminating zero, which the resize drops: 32 bytes need 45
// characters and yield 44.
inline std::string b64(const unsigned char* p, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Answers the executor's host commands like a source and a target would, and records them.
struct FakeHosts {
  struct Call {
    std::vector<std::string> argv;
    std::string stdin_data;
  };
  std::vector<Call> calls;
  std::string smoke = "200 200";
  std::set<std::string> real;  // programs run for real (psql against a test database)
  CommandRunner saved;

  FakeHosts() {
    saved = HostRunner();
    // The lambda holds this, so the object must stay at its address while installed.
    HostRunner() = [this](const Command& c) -> Result<CommandResult> {
      calls.push_back({c.argv, c.stdin_data});
      return answer(c);
    };
  }
  ~FakeHosts() { HostRunner() = saved; }

  CommandResult answer(const Command& c) {
    const auto& a = c.argv;
    // Reads a[0] unchecked, so argv must not be empty.
    if (real.count(a[0])) {
      auto r = saved(c);
      return r ? *r : CommandResult{127, "", r.error().message()};
    }
    if (a[0] == "ssh") {
      const std::string& cmd = a.back();
      if (cmd.find("df -PB1") != std::string::npos) return {0, "/dev/x 999999999 1 99999999999 1% /var/lib\n", ""};
      if (cmd.find("version; fi") != std::string::npos) return {0, "vostrel-cli " + version::Version() + "\n", ""};
      if (cmd.find("curl ") != std::string::npos) return {0, smoke, ""};
      return {0, "", ""};
    }
    if (a[0] == "psql") {
      if (c.stdin_data.find("SELECT dirty") != std::string::npos) return {0, "f\n", ""};
      if (c.stdin_data.find("pg_database_size") != std::string::npos) return {0, "5000\n", ""};
      if (c.stdin_data.find("FROM jobs") != std::string::npos) return {0, "0\n", ""};
      return {0, "", ""};
    }
    if (a[0] == "runuser" && c.stdin_data.find("FROM pg_replication_slots WHERE slot_name") != std::string::npos)
      return {0, "0\n", ""};
    // getent exits with 2 when a key is not found, so every lookup reports a missing entry.
    if (a[0] == "getent") return {2, "", ""};
    if (a[0] == "du") return {0, "100\t.\n", ""};
    return {0, "", ""};
  }
  // Calls whose joined text holds every needle.
  std::vector<Call> with(std::initializer_list<std::string> needles) const {
    std::vector<Call> out;
    for (const auto& c : calls) {
      std::string j;
      // Arguments are joined with spaces, so one needle can span several of them.
      for (const auto& a : c.argv) j += a + " ";
      j += c.stdin_data;
      bool all = true;
      for (const auto& n : needles) all = all && j.find(n) != std::string::npos;
      if (all) out.push_back(c);
    }
    return out;
  }
};

}  // namespace vostrel::cli::hostmove
