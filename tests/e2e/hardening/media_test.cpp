// Media routes under attack: uploads aimed at another tenant's asset, and
// guessing of public watch slugs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_hardening_media_test {

using namespace accounts_test;
using namespace vostrel;

namespace {

Uuid newAsset(Api* a, const Tenant& t) {
  Uuid id;
  auto st = a->st.WithTenantTx(Context::Background(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.CreateAsset(Context::Background(), {t.id, "Clip"}));
    id = row.id;
    return q.CreateStreamVideo(Context::Background(), {id, t.id, "ready", "t/x/source.mp4"});
  });
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return id;
}

// Sends the request head and the first bytes of a body announced as much
// larger, then waits (bounded) for the answer's status line: a server that
// buffered the body first would not answer before the rest came.
std::string answerBeforeBody(const std::string& head, const std::string& first_bytes, std::chrono::milliseconds wait) {
  int port = std::stoi(api()->base.substr(api()->base.rfind(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  std::string out = head + first_bytes;
  (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string got;
  auto until = std::chrono::steady_clock::now() + wait;
  while (got.find("\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

}  // namespace

TEST(AudioUploads, AnotherTenantsAssetIsRefusedBeforeTheBodyIsRead) {
  ACCOUNTS_API(a);
  auto mine = newTenant(), theirs = newTenant();
  Uuid foreign = newAsset(a, theirs);
  auto head = [&](const Uuid& asset, int64_t length) {
    return "POST /v1/assets/" + asset.String() +
           "/audio-tracks?lang=fr&filename=a.m4a HTTP/1.1\r\n"
           "Host: 127.0.0.1\r\nAuthorization: Bearer " +
           mine.owner.token +
           "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  };
  // 200 MiB announced, 4 KiB sent: the answer comes at once.
  EXPECT_EQ(answerBeforeBody(head(foreign, 200 << 20), std::string(4096, 'a'), std::chrono::seconds(5)),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answerBeforeBody(head(Uuid::New(), 200 << 20), std::string(4096, 'a'), std::chrono::seconds(5)),
            "HTTP/1.1 404 Not Found");
  // Over the cap: refused from the announced length alone.
  EXPECT_EQ(answerBeforeBody(head(newAsset(a, mine), int64_t{300} << 20), "", std::chrono::seconds(5)),
            "HTTP/1.1 413 Request Entity Too Large");

  // The owner's own upload still goes to storage and is queued.
  auto own = call({"POST",
                   "/v1/assets/" + newAsset(a, mine).String() + "/audio-tracks?lang=fr&filename=a.m4a",
                   mine.owner.token,
                   std::string(100000, 'x'),
                   {{"Content-Type", "application/octet-stream"}}});
  EXPECT_EQ(own.status, 202) << own.body;
  EXPECT_EQ(own.str("status"), "pending");
}

TEST(PublicWatch, GuessedSlugsAreLimitedPerAddress) {
  ACCOUNTS_API(a);
  auto guess = [&](const std::string& ip, int i) {
    return call({"POST",
                 "/v1/public/watch/zz" + std::to_string(100000 + i) + "/playback",
                 "",
                 "{}",
                 {{"X-Forwarded-For", ip}}});
  };
  int misses = 0;
  Resp last;
  for (int i = 0; i < 40; ++i) {
    last = guess("10.67.0.1", i);
    if (last.status == 404) ++misses;
    if (last.status == 429) break;
  }
  EXPECT_EQ(last.status, 429);
  EXPECT_EQ(last.str("error"), "too many unknown watch links, try again later");
  EXPECT_LE(misses, 21);
  EXPECT_EQ(guess("10.67.0.2", 0).status, 404);  // another address is not held back
}

}  // namespace e2e_hardening_media_test
