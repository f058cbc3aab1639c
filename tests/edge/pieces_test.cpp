/*
 * Tests small edge helpers directly, with no server, database or network behind them. Most tests
 * pass fixed inputs to a function and compare its return value, often from a table whose case name
 * or input is printed on failure. Two tests depend on call order: the cache test moves a clock by
 * hand, while the egress test waits on a real background thread. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/strings.h"
#include "edge/egress.h"
#include "edge/handler.h"
#include "edge/ident.h"
#include "edge/keys.h"

using namespace vostrel;
using namespace vostrel::edge;

TEST(ClientAddress, ViewerCannotChooseIt) {
  struct Case {
    const char* name;
    std::string peer, xff;
    bool trust, cdn;
    std::string want;
  } cases[] = {
      {"no header", "203.0.113.9:5000", "", true, false, "203.0.113.9"},
      {"direct viewer sends a header", "203.0.113.9:5000", "1.2.3.4", true, false, "203.0.113.9"},
      {"local proxy appends the viewer", "127.0.0.1:40000", "1.2.3.4, 198.51.100.7", true, false, "198.51.100.7"},
      {"two local hops", "127.0.0.1:40000", "198.51.100.7, 127.0.0.1", true, false, "198.51.100.7"},
      {"proxy not trusted", "127.0.0.1:40000", "198.51.100.7", false, false, "127.0.0.1"},
      {"empty entries", "127.0.0.1:1", " , ", true, false, "127.0.0.1"},
      {"trailing empty entry", "127.0.0.1:1", "198.51.100.7,", true, false, "198.51.100.7"},
      {"cdn proved itself", "192.0.2.50:443", "9.9.9.9, 198.51.100.7", false, true, "198.51.100.7"},
      {"ipv6 peer", "[2001:db8::1]:8081", "", true, false, "2001:db8::1"},
      {"ipv6 loopback proxy", "[::1]:8081", "2001:db8::2", true, false, "2001:db8::2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.peer, c.xff, c.trust, c.cdn), c.want) << c.name;
}

TEST(Secret, ConstantTimeCompare) {
  EXPECT_TRUE(SecretEqual("abc", "abc"));
  EXPECT_FALSE(SecretEqual("abc", "abd"));
  EXPECT_FALSE(SecretEqual("abc", "abcd"));
  EXPECT_FALSE(SecretEqual("", "x"));
}

TEST(Keys, DecodeAndClearKey) {
  // Either letter case is accepted, but exactly 32 digits are needed: 30 and 34 are whole bytes
  // too, 15 and 17, and still fail.
  EXPECT_TRUE(DecodeKeyHex("00112233445566778899AABBCCDDEEFF"));
  EXPECT_FALSE(DecodeKeyHex(std::string(30, 'a')));
  EXPECT_FALSE(DecodeKeyHex(std::string(34, 'a')));
  EXPECT_FALSE(DecodeKeyHex("0011223344556677889900aabbccddeg"));

  // The worker's derivation of the packager key id (same rule, same input).
  std::string hex = "00112233445566778899aabbccddeeff";
  std::string kid = DeriveKeyID(hex);
  ASSERT_EQ(kid.size(), 16u);
  EXPECT_EQ(HexLower(kid).size(), 32u);
  EXPECT_NE(kid, DeriveKeyID("ffeeddccbbaa99887766554433221100"));
  std::string key = *DecodeKeyHex(hex);
  // The JSON is compared as text, so member order matters. Ids and keys are unpadded base64url: 16
  // bytes give 22 characters, and the key's last byte, ff, becomes "_w".
  EXPECT_EQ(ClearKeyJwkSet(std::string(16, '\0'), key),
            "{\"keys\":[{\"kty\":\"oct\",\"kid\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"k\":\"ABEiM0RVZneImaq7zN3u_w\"}],"
            "\"type\":\"temporary\"}");
}

// One bad id fails the request as a whole. Padding is tolerated, but "/" in place of "_" is not,
// and "AAAA" is only 3 bytes where 16 are needed.
TEST(Keys, ClearKeyLicenceRequest) {
  const std::string a(16, '\0'), b = *DecodeKeyHex("00112233445566778899aabbccddeeff");
  struct {
    const char* name;
    std::string body;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"one id", R"({"kids":["AAAAAAAAAAAAAAAAAAAAAA"],"type":"temporary"})", std::vector{a}},
      {"two ids, no type", R"({"kids":["AAAAAAAAAAAAAAAAAAAAAA","ABEiM0RVZneImaq7zN3u_w"]})", std::vector{a, b}},
      {"padded", R"({"kids":["AAAAAAAAAAAAAAAAAAAAAA=="]})", std::vector{a}},
      {"no ids", R"({"kids":[],"type":"temporary"})", std::nullopt},
      {"short id", R"({"kids":["AAAA"]})", std::nullopt},
      {"standard alphabet", R"({"kids":["ABEiM0RVZneImaq7zN3u/w"]})", std::nullopt},
      {"not a string", R"({"kids":[1]})", std::nullopt},
      {"not an array", R"({"kids":"AAAAAAAAAAAAAAAAAAAAAA"})", std::nullopt},
      {"not JSON", "kids=AAAAAAAAAAAAAAAAAAAAAA", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseClearKeyRequest(c.body), c.want) << c.name;
}

TEST(UnboundCache, LruAndExpiry) {
  auto t = std::chrono::steady_clock::time_point{};
  // The clock reads t by reference, so adding to t below ages the entries without sleeping.
  UnboundCache c(3, std::chrono::seconds(30), [&] { return t; });
  UnboundInfo pos;
  pos.unbound = true;
  c.put("a", pos);
  c.put("b", {});
  c.put("c", {});
  ASSERT_TRUE(c.get("a"));  // a becomes most recent
  c.put("d", {});
  EXPECT_FALSE(c.get("b"));  // least recently used went
  EXPECT_TRUE(c.get("a")->unbound);
  t += std::chrono::seconds(31);
  EXPECT_FALSE(c.get("a"));
  // Of a, c and d, the expired lookup removed only a. The other two are just as old but still
  // count until something removes them.
  EXPECT_EQ(c.size(), 2u);
}

TEST(Delivery, RedirectUrls) {
  // An empty function throws when called, so the cases given it also show that they never ask for
  // a presigned URL.
  auto none = std::function<Result<std::string>()>();
  Time now = Time{} + std::chrono::seconds(1000);
  EXPECT_EQ(*ResolveDelivery({"cdn", "", "https://cdn.example//", ""}, "t/a/x.m4s", none, now),
            "https://cdn.example/t/a/x.m4s");
  EXPECT_FALSE(ResolveDelivery({"cdn", "", "", ""}, "k", none, now));
  EXPECT_FALSE(ResolveDelivery({"CDN", "", "https://c", ""}, "k", none, now));
  EXPECT_FALSE(ResolveDelivery({"token", "https://n", "", ""}, "k", none, now));
  EXPECT_FALSE(ResolveDelivery({"token", "https://n", "", "c2hvcnQ"}, "k", none, now));
  EXPECT_FALSE(ResolveDelivery(
      {"presigned", "", "", ""}, "k", [] { return Result<std::string>(Fail("no")); }, now));
  EXPECT_EQ(*ResolveDelivery(
                {"presigned", "", "", ""}, "k", [] { return Result<std::string>("https://s3/k?sig"); }, now),
            "https://s3/k?sig");
}

TEST(SubtitlePlaylist, Durations) {
  struct Case {
    double d;
    const char* target;
    const char* inf;
  } cases[] = {{10.4, "10", "10.400"}, {10.5, "11", "10.500"}, {0.2, "1", "0.200"}, {0, "3600", "3600.000"}};
  // The target is the duration rounded to whole seconds, at least 1: 10.4 gives 10, 10.5 gives 11
  // and 0.2 gives 1. A duration of 0 is replaced by 3600 in both tags.
  for (const auto& c : cases) {
    std::string p = SubtitlePlaylist(c.d, "x.vtt", "T");
    EXPECT_EQ(p, std::string("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:") + c.target +
                     "\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:" + c.inf +
                     ",\nx.vtt?token=T\n#EXT-X-ENDLIST\n")
        << c.d;
  }
  EXPECT_NE(SubtitlePlaylist(1, "x.vtt", "").find("\nx.vtt\n"), std::string::npos);
}

// Direct mode's egress: bytes per (tenant, asset) are summed and written by
// the batcher's thread; nothing is lost at Close, and nothing is written twice.
TEST(EgressBatcher, SumsPerAssetAndWritesEachByteOnce) {
  // Guards got and writes, which the callback changes on the batcher's thread as well as on this
  // one.
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, int64_t> got;
  int writes = 0;
  auto write = [&](const Uuid& t, const std::string& a, int64_t n) {
    std::lock_guard lk(mu);
    got[{t.String(), a}] += n;
    ++writes;
  };
  Uuid t1 = Uuid::New(), t2 = Uuid::New();
  {
    EgressBatcher b(write, std::chrono::milliseconds(20));
    b.Add(t1, "a", 100);
    b.Add(t1, "a", 50);
    b.Add(t1, "b", 7);
    b.Add(t2, "a", 1);
    // Zero and negative counts are ignored; if -5 were summed, this pair would end at -4 instead
    // of 1.
    b.Add(t2, "a", 0);
    b.Add(t2, "a", -5);
    // The periodic flush writes the sums once.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lk(mu);
        if (got.size() == 3) break;
      }
      // Sleeps with the mutex released, or the callback could not record its sums. The wait ends
      // after about 2 seconds at most.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
      std::lock_guard lk(mu);
      EXPECT_EQ(writes, 3);
    }
    b.Add(t1, "a", 10);
    b.Close();
    b.Add(t2, "c", 3);  // after Close: written at once
    // Declared after b, so it unlocks before b is destroyed.
    std::lock_guard lk(mu);
    EXPECT_EQ((got[{t2.String(), "c"}]), 3);
  }
  // The 160 is 100 + 50 from the periodic flush plus the 10 that Close wrote; since the callback
  // adds, a repeated write would show as a larger sum.
  std::map<std::pair<std::string, std::string>, int64_t> want = {
      {{t1.String(), "a"}, 160}, {{t1.String(), "b"}, 7}, {{t2.String(), "a"}, 1}, {{t2.String(), "c"}, 3}};
  EXPECT_EQ(got, want);
}
