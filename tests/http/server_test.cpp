#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http/fixture.h"
#include "http/mux.h"
#include "http/status.h"
#include "support/timing.h"

using namespace vostrel;
using namespace vostrel::http;
using namespace vostrel::http::testing;
using namespace std::chrono_literals;

namespace {

ServerOptions Fast() {
  ServerOptions o;
  o.read_header_timeout = 2s;
  o.idle_timeout = 2s;
  return o;
}

TEST(Server, KeepAliveReusesTheConnectionAndPipelines) {
  std::atomic<int> calls{0};
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        (void)w.Write(r.RemoteAddr() + " " + r.Path());
      },
      Fast());
  Client c = Client::Connect(ts.port);
  auto a = c.Do("GET", "/one");
  auto b = c.Do("GET", "/two");
  ASSERT_TRUE(a && b);
  std::string peer_a = a->body.substr(0, a->body.find(' '));
  EXPECT_EQ(b->body, peer_a + " /two");
  EXPECT_EQ(a->headers.Get("Content-Length"), std::to_string(a->body.size()));
  EXPECT_FALSE(a->headers.Get("Date").empty());
  // Two requests in one write come back in order.
  ASSERT_TRUE(c.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto p1 = c.Read();
  auto p2 = c.Read();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->body, peer_a + " /p1");
  EXPECT_EQ(p2->body, peer_a + " /p2");
  // "Connection: close" ends it after the answer.
  auto last = c.Do("GET", "/bye", "Connection: close\r\n");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(calls.load(), 5);
}

// A request that asks to close gets its whole answer before the end, inline
// or on a worker, whether or not the client sent more after it (that case
// drains before closing).
TEST(Server, ClosingRequestsGetTheirWholeAnswer) {
  const std::string big(2 << 20, 'x');
  ServerOptions o = Fast();
  o.runs_inline = [](const Request& r) { return r.Path() == "/inline"; };
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        w.Header().Set("X-Peer", r.RemoteAddr());
        (void)w.Write(big);
      },
      o);
  for (std::string path : {"/inline", "/worker"})
    for (std::string after : {"", "GET /more HTTP/1.1\r\nHost: x\r\n\r\n"}) {
      SCOPED_TRACE(path + (after.empty() ? "" : " with more after it"));
      Client c = Client::Connect(ts.port);
      ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + after));
      auto r = c.Read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body.size(), big.size());
      EXPECT_EQ(r->headers.Get("Connection"), "close");
      auto peer = r->headers.Get("X-Peer");
      EXPECT_EQ(peer.rfind("127.0.0.1:", 0), 0u) << peer;
      EXPECT_GT(std::atoi(peer.c_str() + 10), 0) << peer;
      EXPECT_TRUE(c.WaitClosed());
    }
}

TEST(Server, HeaderBlockLimitAnswers431BeforeAnyHandler) {
  std::atomic<int> calls{0};
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        (void)w.Write(std::to_string(r.Header().Get("X-Big").size()));
      },
      Fast());
  // Just under the limit passes...
  {
    Client c = Client::Connect(ts.port);
    auto r = c.Do("GET", "/", "X-Big: " + std::string((1 << 20) - 200, 'a') + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string((1 << 20) - 200));
  }
  // ...one header block over 1 MiB is refused.
  {
    Client c = Client::Connect(ts.port);
    auto r = c.Do("GET", "/", "X-Big: " + std::string(1 << 20, 'a') + "\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.WaitClosed());
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, SlowHeaderAndIdleConnectionsAreClosed) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  o.idle_timeout = 300ms;
  // Counted by path: a port handed out by the kernel may meet another test's
  // stray readiness probe, which is no call of ours.
  std::atomic<int> unfinished{0}, idle{0};
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/unfinished") ++unfinished;
        if (r.Path() == "/idle") ++idle;
        (void)w.Write("ok");
      },
      o);
  {
    Client c = Client::Connect(ts.port);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send("GET /unfinished HTTP/1.1\r\nHost: x\r\n"));  // never finished
    EXPECT_TRUE(c.WaitClosed(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    Client c = Client::Connect(ts.port);
    ASSERT_TRUE(c.Do("GET", "/idle"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.WaitClosed(3000));  // idle after its answer
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  }
  EXPECT_EQ(unfinished.load(), 0);
  EXPECT_EQ(idle.load(), 1);
}

// The idle and header bounds share one timer per connection that moves only
// when it fires: a connection in steady use outlives many bounds, and an
// unfinished header on it is still cut at the (shorter) header bound.
TEST(Server, BoundsFollowEachRequest) {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  o.idle_timeout = 2s;
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  Client c = Client::Connect(ts.port);
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < 2500ms) {
    auto r = c.Do("GET", "/");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    std::this_thread::sleep_for(100ms);
  }
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n"));  // never finished
  EXPECT_TRUE(c.WaitClosed(3000));
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 1500ms);
}

TEST(Server, MalformedRequestsGet400) {
  TestServer ts([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, Fast());
  const char* cases[] = {
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",         // bad escape in the path
      "GET / HTTP/1.1\r\n\r\n",                        // HTTP/1.1 without Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
      "BROKEN\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    Client c = Client::Connect(ts.port);
    ASSERT_TRUE(c.Send(raw));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
}

TEST(Server, BodyLimitRefusesLargeBodies) {
  ServerOptions o = Fast();
  o.max_body_bytes = 1000;
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/small") r.SetBodyLimit(10);
        auto body = r.ReadAll();
        if (!body) {
          EXPECT_TRUE(body.error().is(kBodyTooLarge));
          http::Error(w, body.error().message(), 413);
          return;
        }
        (void)w.Write("got " + std::to_string(body->size()));
      },
      o);
  struct Case {
    const char* path;
    size_t size;
    int status;
  };
  for (auto k : {Case{"/small", 10, 200}, Case{"/small", 11, 413}, Case{"/big", 1000, 200}, Case{"/big", 5000, 413}}) {
    Client c = Client::Connect(ts.port);
    auto r = c.Do("POST", k.path, {}, std::string(k.size, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status) << k.path << " " << k.size;
    if (k.status == 413) {
      EXPECT_EQ(r->body, "http: request body too large\n");
      EXPECT_EQ(r->headers.Get("Connection"), "close");
    }
  }
  // A chunked body over the limit is cut off the same way.
  Client c = Client::Connect(ts.port);
  std::string chunk(600, 'y');
  ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk +
                     "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// A body spliced into a file: the bytes that came with the head and those
// still on the socket land in order, the request after it on the same
// connection is read intact, the body limit holds, and a failed write to the
// file is told apart from a client that went away.
TEST(Server, BodySplicedIntoAFile) {
  char tmpl[] = "/tmp/vostrel-splice-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::atomic<int> n{0};
  std::mutex mu;
  std::vector<std::string> errors;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/limit") r.SetBodyLimit(10);
        std::string path = dir + "/" + std::to_string(n++);
        int fd = ::open(path.c_str(), r.Path() == "/readonly" ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT, 0644);
        int64_t off = 0;
        int spliced = 0;
        std::string why;
        for (;;) {
          auto k = r.SpliceTo(fd, off, 1 << 20);
          if (!k) break;
          if (!*k) {
            why = (*k).error().is(kConnectionClosed) ? "closed" : "write";
            break;
          }
          off += static_cast<int64_t>(**k);
          ++spliced;
        }
        ::close(fd);
        if (!why.empty()) {
          std::lock_guard lk(mu);
          errors.push_back(r.Path() + " " + why);
          return http::Error(w, why, 500);
        }
        auto rest = r.ReadAll();  // the end of the body, or the limit's refusal
        if (!rest) return http::Error(w, rest.error().message(), 413);
        std::ifstream f(path, std::ios::binary);
        std::string got((std::istreambuf_iterator<char>(f)), {});
        (void)w.Write(std::to_string(spliced > 0) + " " + got + *rest);
      },
      Fast());
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i * 7919 % 26);
  {
    Client c = Client::Connect(ts.port);
    // Head and body in one write (part of the body is read with the head),
    // then a request right behind it.
    ASSERT_TRUE(c.Send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                       big + "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = c.Read();
    auto b = c.Read();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->body == "1 " + big) << a->body.size();
    EXPECT_EQ(b->body, "0 ");
    // A small body sent after its head.
    ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
    usleep(50'000);
    ASSERT_TRUE(c.Send("hello"));
    auto cr = c.Read();
    ASSERT_TRUE(cr);
    EXPECT_EQ(cr->body, "1 hello");
  }
  {
    Client c = Client::Connect(ts.port);
    auto r = c.Do("POST", "/limit", {}, std::string(11, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "http: request body too large\n");
  }
  {
    Client c = Client::Connect(ts.port);
    auto r = c.Do("POST", "/readonly", {}, std::string(100000, 'x'));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
  }
  {
    Client c = Client::Connect(ts.port);
    ASSERT_TRUE(c.Send("POST /gone HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    usleep(50'000);
    ASSERT_TRUE(c.Send(std::string(1000, 'x')));
    usleep(50'000);
  }
  for (auto until = std::chrono::steady_clock::now() + testsupport::Scaled(5s);
       std::chrono::steady_clock::now() < until;) {
    {
      std::lock_guard lk(mu);
      if (errors.size() == 2) break;
    }
    usleep(10'000);
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{"/readonly write", "/gone closed"}));
  std::filesystem::remove_all(dir);
}

TEST(Server, StreamsBodyInAndAnswerOutInterleaved) {
  // The handler answers each line as soon as it has read it, so the client
  // only sends the next line after seeing the previous echo.
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        w.Header().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
        (void)w.Flush();
        std::string line;
        char ch;
        for (;;) {
          auto n = r.Read(&ch, 1);
          if (!n || *n == 0) break;
          if (ch == '\n') {
            (void)w.Write("echo:" + line + "\n");
            (void)w.Flush();
            line.clear();
          } else {
            line.push_back(ch);
          }
        }
        (void)w.Write("end\n");
      },
      Fast());
  Client c = Client::Connect(ts.port);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
  for (std::string word : {"alpha", "beta", "gamma"}) {
    std::string data = word + "\n";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
    ASSERT_TRUE(c.Send(hex + data + "\r\n"));
    std::string want = "echo:" + word + "\n";
    char h2[16];
    std::snprintf(h2, sizeof h2, "%zx\r\n", want.size());
    EXPECT_EQ(c.ReadSome(std::strlen(h2) + want.size() + 2), h2 + want + "\r\n");
  }
  ASSERT_TRUE(c.Send("0\r\n\r\n"));
  EXPECT_EQ(c.ReadSome(3 + 4 + 2 + 5), "4\r\nend\n\r\n0\r\n\r\n");
}

TEST(Server, LargeAnswerIsChunkedSmallOneHasLength) {
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        size_t n = std::stoul(r.Query("n"));
        for (size_t i = 0; i < n; i += 1000) (void)w.Write(std::string(std::min<size_t>(1000, n - i), 'z'));
      },
      Fast());
  Client c = Client::Connect(ts.port);
  auto small = c.Do("GET", "/?n=3000");
  auto big = c.Do("GET", "/?n=300000");
  auto head = c.Do("HEAD", "/?n=300000");
  ASSERT_TRUE(small && big && head);
  EXPECT_EQ(small->headers.Get("Content-Length"), "3000");
  EXPECT_EQ(small->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(big->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big->body, std::string(300000, 'z'));
  EXPECT_EQ(head->headers.Get("Content-Length"), "300000");
  EXPECT_TRUE(c.Do("GET", "/?n=1"));
}

TEST(Server, ExpectContinueAndUnreadBodies) {
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/read") {
          auto b = r.ReadAll();
          (void)w.Write(b ? *b : "error");
          return;
        }
        (void)w.Write("ignored");  // never reads the body
      },
      Fast());
  {
    Client c = Client::Connect(ts.port);
    ASSERT_TRUE(c.Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.ReadSome(25), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(c.Send("hello"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hello");
  }
  {
    // A small unread body is drained and the connection stays usable.
    Client c = Client::Connect(ts.port);
    auto r = c.Do("POST", "/ignore", {}, std::string(1000, 'q'));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->headers.Get("Connection").empty());
    auto again = c.Do("POST", "/read", {}, "xyz");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "xyz");
  }
  {
    // A large unread body closes the connection instead of reading it all.
    Client c = Client::Connect(ts.port);
    ASSERT_TRUE(c.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(Server, AnswerTimeBoundCutsStreamsUnlessLifted) {
  ServerOptions o = Fast();
  o.write_timeout = 400ms;
  std::promise<bool> ctx_canceled;
  std::atomic<bool> once{false};
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path() == "/lifted") w.SetWriteDeadline(std::nullopt);
        w.WriteHeader(200);
        auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < 1500ms) {
          if (!w.Write("tick\n") || !w.Flush()) break;
          std::this_thread::sleep_for(50ms);
        }
        if (r.Path() == "/bounded" && !once.exchange(true)) ctx_canceled.set_value(r.Context().Done());
      },
      o);
  {
    Client c = Client::Connect(ts.port);
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Do("GET", "/bounded");
    EXPECT_FALSE(r);  // cut off mid-stream: no complete chunked body
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms);
    auto f = ctx_canceled.get_future();
    ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  {
    Client c = Client::Connect(ts.port);
    auto r = c.Do("GET", "/lifted");
    ASSERT_TRUE(r);
    EXPECT_GT(r->body.size(), 20 * 5u);
  }
}

TEST(Server, SlowBodyIsCutOffAtTheReadBound) {
  ServerOptions o = Fast();
  o.read_timeout = 400ms;
  std::promise<std::pair<bool, std::chrono::steady_clock::duration>> outcome;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        auto t0 = std::chrono::steady_clock::now();
        auto body = r.ReadAll();
        outcome.set_value({body.has_value(), std::chrono::steady_clock::now() - t0});
        (void)w.Write("x");
      },
      o);
  Client c = Client::Connect(ts.port);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part"));
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  auto [ok, took] = f.get();
  EXPECT_FALSE(ok);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(c.WaitClosed());
}

TEST(Server, ContextEndsWhenTheClientGoesAway) {
  std::promise<std::chrono::steady_clock::duration> waited;
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        auto t0 = std::chrono::steady_clock::now();
        r.Context().Sleep(10s);
        waited.set_value(std::chrono::steady_clock::now() - t0);
        (void)w.Write("late");
      },
      Fast());
  {
    Client c = Client::Connect(ts.port);
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(200ms);
  }  // closes the socket
  auto f = waited.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(f.get(), 3s);
}

// Requests that arrive together each get a worker, also when idle workers
// exist that have not woken yet: every handler of a round waits for all the
// others, so one request queued behind another leaves the round unanswered.
// Each round is larger than all before it, so it always outnumbers the idle
// workers the earlier rounds left.
TEST(Server, RequestsArrivingTogetherEachGetAWorker) {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> arrived;  // by round
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        std::string round = r.Path().substr(1);
        int size = std::stoi(round.substr(round.find('-') + 1));
        std::unique_lock lk(mu);
        ++arrived[round];
        cv.notify_all();
        bool all = cv.wait_for(lk, 5s, [&] { return arrived[round] >= size; });
        lk.unlock();
        (void)w.Write(all ? "together" : "alone");
      },
      Fast());
  for (int round = 0, size = 1; round < 6; ++round, size *= 2) {
    std::string path = "/" + std::to_string(round) + "-" + std::to_string(size);
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < size; ++i)
      answers.push_back(std::async(std::launch::async, [&] {
        auto r = Get(ts.port, path);
        return r ? r->body : std::string("no answer");
      }));
    for (auto& a : answers) EXPECT_EQ(a.get(), "together") << "round of " << size;
  }
}

TEST(Server, HandlerExceptionAnswers500AndServerGoesOn) {
  TestServer ts(
      [](ResponseWriter& w, Request& r) {
        if (r.Path() == "/throw") throw std::runtime_error("boom");
        (void)w.Write("fine");
      },
      Fast());
  auto bad = Get(ts.port, "/throw");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  auto good = Get(ts.port, "/ok");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "fine");
}

TEST(Server, SendFileDeliversTheFileRange) {
  char path[] = "/tmp/vostrel-http-sendfile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  std::atomic<bool> zero_copy{false};
  TestServer ts(
      [&](ResponseWriter& w, Request& r) {
        zero_copy = w.CanSendFile();
        int64_t off = std::stoll(r.Query("off")), len = std::stoll(r.Query("len"));
        w.Header().Set("Content-Length", std::to_string(len));
        w.Header().Set("Content-Type", "application/octet-stream");
        auto st = w.SendFile(fd, off, len);
        EXPECT_TRUE(st) << (st ? "" : st.error().message());
      },
      Fast());
  Client c = Client::Connect(ts.port);
  auto r = c.Do("GET", "/?off=1000&len=250000");
  ASSERT_TRUE(r);
  EXPECT_TRUE(zero_copy.load());
  EXPECT_EQ(r->body, data.substr(1000, 250000));
  auto small = c.Do("GET", "/?off=5&len=10");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, data.substr(5, 10));
  close(fd);
  unlink(path);
}

TEST(Server, GracefulShutdownFinishesRequestsInFlight) {
  std::promise<void> entered;
  auto srv = std::make_unique<Server>(
      [&](ResponseWriter& w, Request&) {
        entered.set_value();
        std::this_thread::sleep_for(500ms);
        (void)w.Write("finished");
      },
      Fast());
  auto port = srv->Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(srv->Start());
  Client idle = Client::Connect(*port);  // connected, never sends
  Client busy = Client::Connect(*port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] { EXPECT_TRUE(srv->Shutdown(5s)); });
  EXPECT_TRUE(idle.WaitClosed(2000));
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "finished");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(Client::Connect(*port).ok());
}

// This process's listening socket on port, or -1.
int ListeningFd(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t ll = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || !listening) continue;
    int p = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    if (p == port) return fd;
  }
  return -1;
}

TEST(Server, ListenerDeathIsReportedToTheWaiter) {
  std::promise<void> entered;
  std::atomic<bool> release{false};
  TestServer ts(
      [&](ResponseWriter& w, Request&) {
        entered.set_value();
        while (!release) std::this_thread::sleep_for(10ms);
        (void)w.Write("done");
      },
      Fast());
  ASSERT_TRUE(ts.started);
  EXPECT_TRUE(ts.srv->Err());
  // A waiter whose context ends without a failure gets no error.
  auto [short_ctx, cancel_short] = Context::Background().WithTimeout(50ms);
  EXPECT_TRUE(ts.srv->WaitFailure(short_ctx));

  Client busy = Client::Connect(ts.port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  std::promise<Status> waited;
  std::thread waiter([&] { waited.set_value(ts.srv->WaitFailure(Context::Background())); });
  int fd = ListeningFd(ts.port);
  ASSERT_GE(fd, 0);
  // Shut down under the server: the socket stops listening for good.
  ASSERT_EQ(shutdown(fd, SHUT_RDWR), 0);
  auto f = waited.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto st = f.get();
  waiter.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("http: accept: ", 0), 0u) << st.error().message();
  EXPECT_FALSE(ts.srv->Err());
  // The request in flight still finishes during the shutdown that follows.
  std::thread stopper([&] { EXPECT_TRUE(ts.srv->Shutdown(5s)); });
  release = true;
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  stopper.join();
}

TEST(Server, ShutdownGraceExpiryCancelsHandlers) {
  std::promise<void> entered;
  std::atomic<bool> saw_cancel{false};
  auto srv = std::make_unique<Server>(
      [&](ResponseWriter& w, Request& r) {
        entered.set_value();
        r.Context().Sleep(30s);
        saw_cancel = r.Context().Done();
        (void)w.Write("x");
      },
      Fast());
  auto port = srv->Listen("127.0.0.1:0");
  ASSERT_TRUE(srv->Start());
  Client busy = Client::Connect(*port);
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  auto st = srv->Shutdown(300ms);
  EXPECT_FALSE(st);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(saw_cancel.load());
}

TEST(Server, ListenAddressForms) {
  Server s([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, Fast());
  auto any = s.Listen(":0");
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_GT(*any, 0);
  EXPECT_FALSE(s.Listen("127.0.0.1"));
  EXPECT_FALSE(s.Listen("127.0.0.1:99999"));
  ASSERT_TRUE(s.Start());
  auto r = Get(*any, "/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(s.Shutdown(1s));
}

// Inline routes: the mux says which requests run on the I/O thread.
struct InlineServer {
  Mux mux;
  std::unique_ptr<TestServer> ts;
  explicit InlineServer(ServerOptions o = Fast()) {
    o.runs_inline = [this](const Request& r) { return mux.RunsInline(r); };
    o.io_threads = 1;
    opts = std::move(o);
  }
  void Start() { ts = std::make_unique<TestServer>(mux.AsHandler(), opts); }
  ServerOptions opts;
};

TEST(ServerInline, InlineRoutesStayOnTheIOThreadAndOthersAreHandedOffOnce) {
  InlineServer s;
  std::mutex mu;
  std::map<std::string, std::thread::id> seen;
  auto record = [&](ResponseWriter& w, Request& r) {
    std::lock_guard lk(mu);
    seen[r.Method() + " " + r.Path()] = std::this_thread::get_id();
    (void)w.Write("ok");
  };
  ASSERT_TRUE(s.mux.Handle("/fast", record, Runs::kInline));
  ASSERT_TRUE(s.mux.Handle("GET /slow", record));
  ASSERT_TRUE(s.mux.Handle("GET /dir/{rest...}", record, Runs::kInline));
  s.Start();
  struct Case {
    std::string method, target, body;
    uint64_t handoff;  // requests that go to a worker
  } cases[] = {
      {"GET", "/fast", "", 0},     {"HEAD", "/fast", "", 0},
      {"POST", "/fast", "abc", 1},  // a body is read on a worker
      {"GET", "/slow", "", 1},     {"GET", "/dir/a/b", "", 0},
      {"GET", "//fast", "", 1},  // redirected by the mux, not inline
      {"GET", "/missing", "", 1},
  };
  Client c = Client::Connect(s.ts->port);
  for (const auto& k : cases) {
    auto before = s.ts->srv->Served();
    auto r = c.Do(k.method, k.target, {}, k.body);
    ASSERT_TRUE(r) << k.target;
    auto after = s.ts->srv->Served();
    EXPECT_EQ(after.requests - before.requests, 1u) << k.method << " " << k.target;
    EXPECT_EQ(after.handoffs - before.handoffs, k.handoff) << k.method << " " << k.target;
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen["GET /fast"], seen["GET /dir/a/b"]);
  EXPECT_NE(seen["GET /fast"], seen["GET /slow"]);
  EXPECT_NE(seen["GET /fast"], seen["POST /fast"]);
}

// Every loop accepts; a loop keeps what it accepts unless it holds more than
// its share. Short connections must give their place back when they close,
// or later long-lived ones would all land on one loop.
TEST(ServerInline, LongLivedConnectionsSpreadOverTheLoopsAfterShortOnes) {
  InlineServer s;
  s.opts.io_threads = 2;
  std::mutex mu;
  std::map<std::thread::id, int> served;
  ASSERT_TRUE(s.mux.Handle(
      "GET /who",
      [&](ResponseWriter& w, Request&) {
        std::lock_guard lk(mu);
        ++served[std::this_thread::get_id()];
        (void)w.Write("ok");
      },
      Runs::kInline));
  s.Start();
  for (int i = 0; i < 100; ++i) {
    auto r = Get(s.ts->port, "/who", "Connection: close\r\n");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(5s);
  while (s.ts->srv->OpenConnections() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.ts->srv->OpenConnections(), 0u);
  {
    std::lock_guard lk(mu);
    served.clear();
  }
  // One at a time, each answered before the next opens: every placement
  // sees the ones before it.
  std::vector<Client> kept;
  for (int i = 0; i < 8; ++i) {
    kept.push_back(Client::Connect(s.ts->port));
    auto r = kept.back().Do("GET", "/who");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(served.size(), 2u);
  for (auto& [thread, n] : served) {
    EXPECT_GE(n, 3);
    EXPECT_LE(n, 5);
  }
}

TEST(ServerInline, HandOffRunsTheRequestAgainOnAWorkerFromTheStart) {
  InlineServer s;
  std::atomic<int> calls{0};
  std::thread::id first, second;
  ASSERT_TRUE(s.mux.Handle(
      "GET /maybe",
      [&](ResponseWriter& w, Request& r) {
        ++calls;
        w.Header().Set("X-Run", std::to_string(calls.load()));
        if (r.Query("block") == "1") {
          if (HandOff(w)) {
            first = std::this_thread::get_id();
            return;
          }
          second = std::this_thread::get_id();
          EXPECT_FALSE(HandOff(w));  // already on a worker
        }
        (void)w.Write("done");
      },
      Runs::kInline));
  s.Start();
  auto r = Get(s.ts->port, "/maybe?block=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->headers.Values("X-Run").size(), 1u);  // the first run's header map is gone
  EXPECT_EQ(r->headers.Get("X-Run"), "2");
  EXPECT_NE(first, second);
  EXPECT_EQ(s.ts->srv->Served().handoffs, 1u);
  calls = 0;
  r = Get(s.ts->port, "/maybe");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("X-Run"), "1");
  EXPECT_EQ(s.ts->srv->Served().handoffs, 1u);
}

// Answers larger than the socket takes at once are queued in order, files
// included after the handler closed them, while the one I/O thread serves
// other connections; a fault still answers 500.
TEST(ServerInline, LargeAnswersAreQueuedWithoutStallingTheIOThread) {
  InlineServer s;
  char path[] = "/tmp/vostrel-inline-XXXXXX";
  int tmp = ::mkstemp(path);
  ASSERT_GE(tmp, 0);
  std::string file(3 << 20, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 23);
  ASSERT_EQ(::write(tmp, file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(tmp);
  std::string head(2 << 20, 'h');
  ASSERT_TRUE(s.mux.Handle(
      "GET /big",
      [&](ResponseWriter& w, Request&) {
        int fd = ::open(path, O_RDONLY);
        ASSERT_GE(fd, 0);
        w.Header().Set("Content-Length", std::to_string(head.size() + file.size() + 4));
        (void)w.Write(head);
        (void)w.SendFile(fd, 0, static_cast<int64_t>(file.size()));
        ::close(fd);
        (void)w.Write("tail");
      },
      Runs::kInline));
  ASSERT_TRUE(s.mux.Handle(
      "GET /small", [](ResponseWriter& w, Request&) { (void)w.Write("small"); }, Runs::kInline));
  ASSERT_TRUE(s.mux.Handle(
      "GET /fault", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); }, Runs::kInline));
  s.Start();
  Client big = Client::Connect(s.ts->port);
  ASSERT_TRUE(big.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The big answer is not read yet: another connection is still served.
  auto other = Get(s.ts->port, "/small");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->body, "small");
  auto fault = Get(s.ts->port, "/fault");
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->status, 500);
  auto r = big.Read();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->body.size(), head.size() + file.size() + 4);
  EXPECT_TRUE(r->body == head + file + "tail");
  auto next = big.Read();  // the pipelined request after it
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "small");
  ::unlink(path);
}

TEST(ServerInline, AQueuedAnswerTheClientDoesNotReadIsCutAtTheBound) {
  // Far more than the socket buffers hold, made before the request: on a busy
  // machine the copies of a huge answer alone outlast any bound.
  const std::string huge(24 << 20, 'x');
  ServerOptions o = Fast();
  o.write_timeout = 300ms;
  InlineServer s(o);
  ASSERT_TRUE(s.mux.Handle(
      "GET /huge", [&](ResponseWriter& w, Request&) { (void)w.Write(huge); }, Runs::kInline));
  s.Start();
  Client c = Client::Connect(s.ts->port);
  ASSERT_TRUE(c.Send("GET /huge HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading nothing until the server has cut the connection: a fixed wait
  // past the bound may end before a loaded server even starts writing.
  // Generous: on a loaded machine the I/O thread may take a while to reap it.
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(30s);
  while (s.ts->srv->OpenConnections() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  while (s.ts->srv->OpenConnections() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.ts->srv->OpenConnections(), 0u);
  // What the socket buffers held, then the end: far less than the answer.
  size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto part = c.ReadSome(8 << 20, 500);
    if (part.empty()) break;
    got += part.size();
  }
  EXPECT_LT(got, huge.size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testsupport::Scaled(10s));
}

}  // namespace
