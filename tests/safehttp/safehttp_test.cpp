/*
 * Checks the guarded HTTP client from its address rule up to real requests. Tables pin down which
 * addresses are blocked and which URLs are accepted; requests to a loopback server then show that
 * the rule is applied on connecting and that redirects are bounded and checked. Loopback is itself
 * blocked, so tests that need the server to answer pass only_private_blocked to NewClientWith.
 * Host names come from host:port:addresses entries given to the client, so no name lookup is
 * needed.
 */
#include "safehttp/safehttp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testproc/tinyserver.h"

using namespace vostrel;
using vostrel::testproc::TinyServer;

namespace {
// A complete raw response with an empty body. loc is used as given, so it may be a path on the
// same server or a full URL.
std::string redirect_to(const std::string& loc) {
  return "HTTP/1.1 302 Found\r\nLocation: " + loc + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}
// The length is counted from the body, so the client knows where the answer ends without waiting
// for the connection to close.
std::string ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}
httpc::Request get(std::string url) {
  httpc::Request r;
  r.url = std::move(url);
  return r;
}
bool only_private_blocked(std::string_view ip) { return ip != "127.0.0.1" && safehttp::IsBlockedIP(ip); }
}  // namespace

TEST(SafeHTTP, BlockedAddresses) {
  struct Case {
    const char* ip;
    bool blocked;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"::ffff:10.0.0.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"224.0.0.1", true},
      {"10.1.2.3", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"0.0.0.0", true},
      {"::", true},
      {"0.1.2.3", true},
      {"198.18.0.1", true},
      {"198.19.255.255", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"64:ff9b::a00:1", true},
      {"2002:a00:1::", true},
      {"", true},
      {"garbage", true},
      {"100.128.0.1", false},
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"198.20.0.1", false},
      {"2606:4700::1111", false},
      {"::ffff:8.8.8.8", false},
      // IPv6 forms that embed an IPv4 address are judged by it.
      {"::127.0.0.1", true},
      {"::7f00:1", true},
      {"::ffff:0:7f00:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0:10.0.0.1", true},
      {"::a9fe:a9fe", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::169.254.169.254", true},
      {"0:0:0:0:0:ffff:7f00:1", true},
      {"64:ff9b:1::808:808", true},
      {"::8.8.8.8", false},
      {"::ffff:0:808:808", false},
      {"64:ff9b::808:808", false},
  };
  for (auto& c : cases) EXPECT_EQ(safehttp::IsBlockedIP(c.ip), c.blocked) << c.ip;
}

TEST(SafeHTTP, ValidateURL) {
  struct Case {
    const char* url;
    const char* err;  // nullptr: valid
  } cases[] = {
      {"http://127.0.0.1/x", nullptr},
      {"https://example.com:8443/a?b=c", nullptr},
      {"HTTPS://Example.com/", nullptr},
      {"file:///etc/passwd", "safehttp: only http and https URLs are permitted"},
      {"ftp://example.com/x", "safehttp: only http and https URLs are permitted"},
      {"https://:443/", "safehttp: url has no host"},
      {"http:///path", "safehttp: url has no host"},
      {"://nothing", "safehttp: parse url: "},
      {"http://exa\nmple.com/", "safehttp: parse url: "},
  };
  for (auto& c : cases) {
    auto r = safehttp::ValidateURL(c.url);
    if (!c.err) {
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      // A prefix test, because the parser's own words follow "parse url: ".
      EXPECT_EQ(r.error().message().rfind(c.err, 0), 0u) << c.url << ": " << r.error().message();
    }
  }
}

TEST(SafeHTTP, RefusesBlockedDestinationsWhenDialling) {
  TinyServer srv([](const std::string&, const std::string&) { return ok("hi"); });
  auto ctx = Context::Background();
  auto client = safehttp::NewClient(std::chrono::seconds(5));
  auto r = client->Do(ctx, get(srv.base() + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "safehttp: destination address is not permitted: 127.0.0.1");
  // Callers can recognise a refusal by its kind, without comparing the text.
  EXPECT_TRUE(r.error().is(safehttp::kBlocked));

  // A name that resolves only to a private address names both.
  auto named = safehttp::NewClientWith(std::chrono::seconds(5), safehttp::IsBlockedIP, {"internal.test:80:10.0.0.5"});
  // The URL names no port, so http's default of 80 applies and matches the port in the entry
  // above.
  auto r2 = named->Do(ctx, get("http://internal.test/"));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().message(), "safehttp: destination address is not permitted: internal.test -> 10.0.0.5");

  // With a blocked and an allowed address, the allowed one is used.
  std::string mixed = "mixed.test:" + std::to_string(srv.port()) + ":10.0.0.5,127.0.0.1";
  // The blocked address comes first in the list, so the client has to pass over it rather than
  // give up.
  auto both = safehttp::NewClientWith(std::chrono::seconds(5), only_private_blocked, {mixed});
  auto r3 = both->Do(ctx, get("http://mixed.test:" + std::to_string(srv.port()) + "/"));
  ASSERT_TRUE(r3.has_value()) << r3.error().message();
  EXPECT_EQ(r3->body, "hi");
}

TEST(SafeHTTP, RedirectChainIsBounded) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  TinyServer srv([](const std::string& t, const std::string&) {
    if (t.rfind("/r/", 0) == 0) {
      // The number starts after the three characters of "/r/": "/r/4" gives 4, and the answer
      // points to "/r/3".
      int n = std::stoi(t.substr(3));
      if (n == 0) return ok("done");
      return redirect_to("/r/" + std::to_string(n - 1));
    }
    if (t == "/ftp") return redirect_to("ftp://example.com/file");
    return ok("?");
  });
  auto client = safehttp::NewClientWith(std::chrono::seconds(5), only_private_blocked);
  auto ctx = Context::Background();
  // /r/4 needs four redirects and then gets its answer. /r/5 would need a fifth one, and that is
  // where the client stops.
  auto four = client->Do(ctx, get(srv.base() + "/r/4"));
  ASSERT_TRUE(four.has_value()) << four.error().message();
  EXPECT_EQ(four->body, "done");
  auto five = client->Do(ctx, get(srv.base() + "/r/5"));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().message(), "safehttp: stopped after 5 redirects");
  // The target of a redirect goes through the same scheme rule as a URL given directly, with the
  // same message.
  auto ftp = client->Do(ctx, get(srv.base() + "/ftp"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().message(), "safehttp: only http and https URLs are permitted");
}

TEST(HTTPClient, ContextCancelEndsRequest) {
  // The times are chosen to tell the causes apart: the context ends at 200 ms, the server answers
  // after 1500 ms and the client's own limit is 30 s. Returning within 1400 ms can therefore be
  // due to the context alone.
  TinyServer srv([](const std::string&, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return ok("late");
  });
  auto client = safehttp::NewClientWith(std::chrono::seconds(30), only_private_blocked);
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  auto r = client->Do(ctx, get(srv.base() + "/slow"));
  EXPECT_FALSE(r.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
}
