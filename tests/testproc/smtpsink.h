/*
 * Listens on a loopback port and plays the server side of an SMTP dialogue on a thread of its own,
 * one connection at a time. serve() fills one Mail from the commands it reads and, when DATA ends,
 * appends it to a list under a mutex and wakes WaitFor(). Tests read that list as a copy through
 * Mails(), while the command counters are atomics read without the lock. The destructor stops the
 * accept loop and joins the thread before the members go away.
 */
#pragma once
// A tiny SMTP server for tests: accepts any mail and keeps it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/timing.h"

namespace vostrel::testproc {

class SmtpSink {
 public:
  struct Mail {
    std::string from, data, auth;
    std::vector<std::string> rcpt;
  };
  // offer_starttls: the greeting offers STARTTLS; a STARTTLS command is
  // accepted and the connection then dropped (the sink speaks no TLS).
  explicit SmtpSink(bool offer_auth = true, bool offer_starttls = false)
      : offer_auth_(offer_auth), offer_starttls_(offer_starttls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    // The port was left at 0, so bind() let the kernel choose one; only getsockname() tells which.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: run() needs the listening socket, and the mutex and list declared after th_
    // are already built once the constructor body runs.
    th_ = std::thread([this] { run(); });
  }
  ~SmtpSink() {
    stop_ = true;
    // Wakes the thread blocked in accept(), which then fails and ends run(); a connection being
    // served has to finish before the join returns.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    th_.join();
  }
  int port() const { return port_; }
  std::vector<Mail> Mails() {
    std::lock_guard lk(mu_);
    return mails_;
  }
  // Commands seen on every connection, mails delivered or not.
  int AuthCommands() const { return auth_cmds_; }
  int StartTLSCommands() const { return starttls_cmds_; }
  // Waits until n mails have arrived (or the timeout passes).
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::Scaled(timeout), [&] { return mails_.size() >= n; });
  }

 private:
  // Bytes read past the line end stay in buf for the next call, so a client that sends several
  // commands in one packet loses none. False means the connection ended or failed.
  static bool readline(int c, std::string& buf, std::string& line) {
    for (;;) {
      auto p = buf.find("\r\n");
      if (p != std::string::npos) {
        line = buf.substr(0, p);
        buf.erase(0, p + 2);
        return true;
      }
      char tmp[4096];
      ssize_t n = read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
  }
  static void say(int c, const std::string& s) { (void)!write(c, s.data(), s.size()); }
  void run() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    }
  }
  void serve(int c) {
    std::string buf, line;
    Mail m;
    say(c, "220 sink ESMTP\r\n");
    while (readline(c, buf, line)) {
      // Four letters tell the commands apart, in either case: STARTTLS arrives here as "STAR".
      std::string up = line.substr(0, 4);
      for (auto& ch : up) ch = static_cast<char>(toupper(ch));
      if (up == "EHLO" || up == "HELO") {
        std::string caps = "250-sink\r\n";
        if (offer_starttls_) caps += "250-STARTTLS\r\n";
        if (offer_auth_) caps += "250-AUTH PLAIN\r\n";
        // A space after 250 ends the reply and a dash continues it, so this line has to come last.
        caps += "250 8BITMIME\r\n";
        say(c, caps);
      } else if (up == "STAR") {
        ++starttls_cmds_;
        say(c, "220 ready\r\n");
        return;
      } else if (up == "AUTH") {
        ++auth_cmds_;
        m.auth = line.substr(5);
        say(c, "235 ok\r\n");
      } else if (up == "MAIL") {
        // "MAIL FROM:" is 10 characters, so "MAIL FROM:<x>" leaves "<x>"; "RCPT TO:" below is 8.
        m.from = line.substr(10);
        say(c, "250 ok\r\n");
      } else if (up == "RCPT") {
        m.rcpt.push_back(line.substr(8));
        say(c, "250 ok\r\n");
      } else if (up == "DATA") {
        say(c, "354 go\r\n");
        std::string data;
        while (readline(c, buf, line) && line != ".") data += line + "\r\n";
        m.data = data;
        {
          // Stored before the 250 reply, so a client that has its answer finds the mail in
          // Mails().
          std::lock_guard lk(mu_);
          mails_.push_back(m);
        }
        cv_.notify_all();
        // The next mail on this connection starts blank, its auth included.
        m = Mail{};
        say(c, "250 queued\r\n");
      } else if (up == "QUIT") {
        say(c, "221 bye\r\n");
        return;
      } else {
        say(c, "250 ok\r\n");
      }
    }
  }
  bool offer_auth_, offer_starttls_;
  std::atomic<int> auth_cmds_{0}, starttls_cmds_{0};
  int fd_, port_;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Mail> mails_;
};

}  // namespace vostrel::testproc
