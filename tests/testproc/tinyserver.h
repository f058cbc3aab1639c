/*
 * Serves loopback connections one after another on its own thread: it reads a request, passes the
 * target and raw text to the answer function, writes back the string it returns and closes. That
 * string has to be a complete response, which HttpAnswer() can build. The function runs on the
 * server thread, so state it shares with the test needs its own synchronisation.
 */
#pragma once
// A loopback HTTP/1.1 server for tests: one request per connection, answered
// by a function of the request target and the whole raw request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace vostrel::testproc {
class TinyServer {
 public:
  explicit TinyServer(std::function<std::string(const std::string& target, const std::string& raw)> answer)
      : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    // Port 0 was bound, so the number the kernel chose is read back here.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { run(); });
  }
  ~TinyServer() {
    stop_ = true;
    // Releases the thread from accept(), so the join can return.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      // Read a declared body too.
      auto he = req.find("\r\n\r\n");
      auto cl = req.find("Content-Length: ");
      // The header counts only in this exact spelling and ahead of the blank line, so the same
      // text inside a body is ignored.
      if (he != std::string::npos && cl != std::string::npos && cl < he) {
        size_t want = std::stoul(req.substr(cl + 16));
        // With the blank line at offset 60 and a length of 5, reading goes on until 69 bytes are
        // there.
        while (req.size() < he + 4 + want) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
        }
      }
      auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
      // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, which gives the four characters "/a?b".
      std::string target = sp1 == std::string::npos ? "/" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string out = answer_(target, req);
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }
  std::function<std::string(const std::string&, const std::string&)> answer_;
  int fd_, port_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Each extra header must bring its own "\r\n", because the blank line that ends the headers
// follows directly.
inline std::string HttpAnswer(int status, const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}
}  // namespace vostrel::testproc
