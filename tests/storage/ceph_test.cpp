// The S3 backend against Ceph's S3 gateway (radosgw), a store that checks
// every signature, header and presigned: object operations with keys that
// need escaping, multipart uploads, presigned reads and refused credentials.
#include "testproc/ceph.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "storage/curlio.h"
#include "storage/s3.h"
#include "storage/sigv4.h"
#include "support/timing.h"

// Own namespace: the file shares a unity batch with other suites.
namespace vostrel::storage::ceph_test {
namespace {

std::string Random(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// A reader that hides its length (uploads of unknown size).
class Unsized : public Reader {
 public:
  explicit Unsized(std::string d) : r_(std::move(d)) {}
  Result<size_t> Read(char* b, size_t n) override { return r_.Read(b, std::min<size_t>(n, 70000)); }

 private:
  StringReader r_;
};

struct Raw {
  int status = 0;
  std::string body;
};

Raw Fetch(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  CurlClient c(CurlOptions{});
  CurlRequest req;
  req.url = url;
  req.headers = std::move(headers);
  auto r = c.Open(Context::Background(), req);
  if (!r) return {0, r.error().message()};
  return {(*r)->status, ReadAll(**r).value_or("")};
}

class CephS3 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ceph_ = new testproc::CephCluster();
    outcome_ = ceph_->Start();
  }
  static void TearDownTestSuite() {
    delete ceph_;
    ceph_ = nullptr;
  }
  void SetUp() override {
    if (outcome_ == testproc::CephCluster::Outcome::kAbsent) GTEST_SKIP() << ceph_->why();
    ASSERT_EQ(outcome_, testproc::CephCluster::Outcome::kStarted) << ceph_->why();
  }
  void TearDown() override {
    if (HasFailure() && ceph_) std::cerr << "gateway log:\n" << ceph_->GatewayLog() << "\n";
  }

  S3Config Config(const std::string& bucket) const {
    return S3Config{ceph_->endpoint(), bucket, ceph_->access_key(), ceph_->secret_key(), ceph_->region(), false};
  }

  // One request signed with the cluster's user (bucket set-up).
  static int Signed(const std::string& method, const std::string& path) {
    CurlClient c(CurlOptions{});
    std::string hash = sigv4::Sha256Hex("");
    sigv4::Request sr{method, path, {}, {}, hash};
    time_t now = time(nullptr);
    char date[32];
    strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", gmtime(&now));
    sr.headers = {{"host", ceph_->endpoint()}, {"x-amz-date", date}, {"x-amz-content-sha256", hash}};
    CurlRequest req;
    req.method = method;
    req.url = "http://" + ceph_->endpoint() + path;
    for (auto& h : sr.headers)
      if (h.first != "host") req.headers.push_back(h);
    req.headers.emplace_back(
        "Authorization",
        sigv4::Authorization(sr, {ceph_->access_key(), ceph_->secret_key(), ceph_->region(), "s3"}, date));
    StringReader none("");
    if (method == "PUT") {
      req.body = &none;
      req.body_size = 0;
    }
    auto r = c.Open(Context::Background(), req);
    if (!r) return 0;
    (void)ReadAll(**r);
    return (*r)->status;
  }

  static std::string GetAll(Backend& b, const std::string& key, int64_t off = 0, int64_t len = -1) {
    auto r = b.GetRange(Context::Background(), key, off, len);
    if (!r) return "<" + r.error().message() + ">";
    return ReadAll(**r).value_or("<read failed>");
  }

  static testproc::CephCluster* ceph_;
  static testproc::CephCluster::Outcome outcome_;
};
testproc::CephCluster* CephS3::ceph_ = nullptr;
testproc::CephCluster::Outcome CephS3::outcome_ = testproc::CephCluster::Outcome::kFailed;

TEST_F(CephS3, ObjectOperationsWithKeysThatNeedEscaping) {
  ASSERT_EQ(Signed("PUT", "/objects"), 200);
  auto ctx = Context::Background();
  S3Tuning tune;
  tune.list_page = 3;
  S3Config cfg = Config("objects");
  cfg.region = "";  // found out from the gateway
  auto b = *NewS3Tuned(cfg, tune);

  std::string body = "0123456789abcdefghij";
  StringReader sr(body);
  auto put = b->Put(ctx, "t/1/assets/a/source.mp4", sr, static_cast<int64_t>(body.size()), "video/mp4");
  ASSERT_TRUE(put) << put.error().message();
  struct Range {
    int64_t off, len;
    std::string want;
  } ranges[] = {{0, -1, body}, {10, -1, body.substr(10)}, {10, 5, body.substr(10, 5)}, {15, 50, body.substr(15)}};
  for (auto& r : ranges) EXPECT_EQ(GetAll(*b, "t/1/assets/a/source.mp4", r.off, r.len), r.want) << r.off;
  auto info = b->Stat(ctx, "t/1/assets/a/source.mp4");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->key, "t/1/assets/a/source.mp4");
  EXPECT_EQ(info->size, 20);
  EXPECT_EQ(info->content_type, "video/mp4");
  EXPECT_EQ(info->e_tag.size(), 32u) << info->e_tag;  // the content's MD5, unquoted
  EXPECT_GT(info->last_modified.time_since_epoch().count(), 0);

  // An empty object, of known and of unknown size.
  StringReader e1("");
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/empty", e1, 0, ""));
  Unsized e2("");
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/empty2", e2, -1, ""));
  EXPECT_EQ(GetAll(*b, "t/1/assets/a/empty"), "");
  EXPECT_EQ(b->Stat(ctx, "t/1/assets/a/empty2")->size, 0);

  // Missing objects are the shared not-found error, before any reader.
  auto g = b->Get(ctx, "t/1/none");
  ASSERT_FALSE(g);
  EXPECT_TRUE(IsNotFound(g.error())) << g.error().message();
  auto gr = b->GetRange(ctx, "t/1/none", 3, 4);
  ASSERT_FALSE(gr);
  EXPECT_TRUE(IsNotFound(gr.error())) << gr.error().message();
  auto ms = b->Stat(ctx, "t/1/none");
  ASSERT_FALSE(ms);
  EXPECT_TRUE(IsNotFound(ms.error())) << ms.error().message();
  EXPECT_TRUE(b->Delete(ctx, "t/1/none"));

  // Keys whose bytes the canonical request escapes: each is signed, stored,
  // read, listed and deleted under exactly its own name.
  std::vector<std::string> odd = {
      "t/2/with space.mp4", "t/2/plus+sign",  "t/2/tilde~x",     "t/2/pct%41",   "t/2/eq=a&b",
      "t/2/semi;colon",     "t/2/at@dollar$", "t/2/paren(1)*",   "t/2/comma,',", "t/2/colon:x",
      "t/2/br[a]{b}",       "t/2/hash#q?",    "t/2/ümlaut-ß.ts", "t/2//double",  "t/2/a/./dot",
  };
  for (const auto& k : odd) {
    StringReader r(k);
    auto p = b->Put(ctx, k, r, static_cast<int64_t>(k.size()), "text/plain");
    ASSERT_TRUE(p) << k << ": " << p.error().message();
    EXPECT_EQ(GetAll(*b, k), k);
    EXPECT_EQ(GetAll(*b, k, 2, 3), k.substr(2, 3)) << k;
    auto s = b->Stat(ctx, k);
    ASSERT_TRUE(s) << k << ": " << s.error().message();
    EXPECT_EQ(s->size, static_cast<int64_t>(k.size())) << k;
  }
  auto listed = b->List(ctx, "t/2/");
  ASSERT_TRUE(listed) << listed.error().message();
  auto want = odd;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*listed, want);
  // Prefixes that need escaping in the listing's query.
  struct Prefix {
    std::string prefix;
    std::vector<std::string> keys;
  } prefixes[] = {{"t/2/with ", {"t/2/with space.mp4"}},
                  {"t/2/plus+", {"t/2/plus+sign"}},
                  {"t/2/ü", {"t/2/ümlaut-ß.ts"}},
                  {"t/2/eq=a&", {"t/2/eq=a&b"}},
                  {"t/2/pct%", {"t/2/pct%41"}},
                  {"t/1/assets/a/", {"t/1/assets/a/empty", "t/1/assets/a/empty2", "t/1/assets/a/source.mp4"}},
                  {"none/", {}}};
  for (const auto& p : prefixes) {
    auto l = b->List(ctx, p.prefix);
    ASSERT_TRUE(l) << p.prefix << ": " << l.error().message();
    EXPECT_EQ(*l, p.keys) << p.prefix;
  }
  for (const auto& k : odd) {
    ASSERT_TRUE(b->Delete(ctx, k)) << k;
    EXPECT_TRUE(IsNotFound(b->Stat(ctx, k).error())) << k;
  }
  EXPECT_TRUE(b->List(ctx, "t/2/")->empty());

  // One backend shared by several threads (the connection pool reused).
  std::vector<std::thread> th;
  std::atomic<int> bad{0};
  for (int i = 0; i < 4; ++i) {
    th.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string k = "t/3/" + std::to_string(i) + "/" + std::to_string(j), v = Random(1000 + j, i * 10 + j);
        StringReader r(v);
        if (!b->Put(ctx, k, r, static_cast<int64_t>(v.size()), "") || GetAll(*b, k) != v) ++bad;
      }
    });
  }
  for (auto& t : th) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(b->List(ctx, "t/3/")->size(), 20u);

  // A bucket that does not exist is an error, never an empty listing.
  auto nb = *NewS3(Config("missing-bucket"));
  auto nl = nb->List(ctx, "");
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error().message().rfind("storage: s3 list: ", 0), 0u) << nl.error().message();
  StringReader x("x");
  auto np = nb->Put(ctx, "k", x, 1, "");
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().message().rfind("storage: s3 put: ", 0), 0u) << np.error().message();
}

TEST_F(CephS3, MultipartUploadsOfLargeSources) {
  ASSERT_EQ(Signed("PUT", "/multi"), 200);
  auto ctx = Context::Background();
  // The production sizes: a source above the single-request limit goes up in
  // parts of the default size, with its content type.
  auto b = *NewS3(Config("multi"));
  std::string big = Random((80 << 20) + 12345, 1);
  StringReader br(big);
  auto up = b->Put(ctx, "t/1/assets/a/source.mp4", br, static_cast<int64_t>(big.size()), "video/mp4");
  ASSERT_TRUE(up) << up.error().message();
  auto info = b->Stat(ctx, "t/1/assets/a/source.mp4");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, static_cast<int64_t>(big.size()));
  EXPECT_EQ(info->content_type, "video/mp4");
  EXPECT_EQ(info->e_tag.substr(info->e_tag.find('-') + 1), "6") << info->e_tag;  // six parts of 16 MiB and less
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/source.mp4") == big);
  // Ranges across a part boundary and at the end.
  int64_t edge = 16ll << 20;
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/source.mp4", edge - 7, 14) == big.substr(edge - 7, 14));
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/source.mp4", static_cast<int64_t>(big.size()) - 5, -1) ==
              big.substr(big.size() - 5));

  // Small parts: an unknown length, one exactly a whole number of parts, and
  // one that fits in the first part after all.
  S3Tuning tune;
  tune.part_size = 5 << 20;
  tune.single_put_max = 6 << 20;
  auto s = *NewS3Tuned(Config("multi"), tune);
  struct Case {
    std::string key;
    size_t size;
    bool sized;
  } cases[] = {{"t/1/unknown", (11 << 20) + 3, false},
               {"t/1/whole", 10 << 20, false},
               {"t/1/known", (7 << 20) + 1, true},
               {"t/1/small", (3 << 20), false}};
  unsigned seed = 10;
  for (const auto& c : cases) {
    std::string data = Random(c.size, ++seed);
    Status st;
    if (c.sized) {
      StringReader r(data);
      st = s->Put(ctx, c.key, r, static_cast<int64_t>(data.size()), "");
    } else {
      Unsized r(data);
      st = s->Put(ctx, c.key, r, -1, "");
    }
    ASSERT_TRUE(st) << c.key << ": " << st.error().message();
    EXPECT_TRUE(GetAll(*s, c.key) == data) << c.key;
    EXPECT_EQ(s->Stat(ctx, c.key)->size, static_cast<int64_t>(c.size)) << c.key;
  }
}

TEST_F(CephS3, PresignedReadsAndRefusedCredentials) {
  ASSERT_EQ(Signed("PUT", "/signed"), 200);
  auto ctx = Context::Background();
  auto b = *NewS3(Config("signed"));
  std::string body = "presigned body";
  for (const std::string k : {"t/1/assets/a/hls/master.m3u8", "t/1/assets/a/with space+plus.ts"}) {
    StringReader r(body);
    ASSERT_TRUE(b->Put(ctx, k, r, static_cast<int64_t>(body.size()), "text/plain")) << k;
    auto url = b->PresignGet(ctx, k, std::chrono::seconds(180));
    ASSERT_TRUE(url) << url.error().message();
    auto got = Fetch(*url);
    EXPECT_EQ(got.status, 200) << k << " " << got.body;
    EXPECT_EQ(got.body, body);
    // A player asks for byte ranges of the same URL.
    auto part = Fetch(*url, {{"Range", "bytes=2-5"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, body.substr(2, 4));
    // Another key, or a changed signature, under the same query is refused.
    std::string other = *url;
    other.replace(other.find("/t/1/"), 5, "/t/2/");
    EXPECT_EQ(Fetch(other).status, 403);
    std::string forged = *url;
    char& last = forged.back();
    last = last == '0' ? '1' : '0';
    EXPECT_EQ(Fetch(forged).status, 403);
  }
  // A URL is good for its lifetime only.
  auto brief = b->PresignGet(ctx, "t/1/assets/a/hls/master.m3u8", std::chrono::seconds(1));
  ASSERT_TRUE(brief);
  auto until = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(10));
  int st = 0;
  while (std::chrono::steady_clock::now() < until && (st = Fetch(*brief).status) == 200)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(st, 403);

  // A wrong secret is refused by the gateway, and never taken for a missing object.
  S3Config bad = Config("signed");
  bad.secret_key = "not-the-secret";
  S3Config stranger = Config("signed");
  stranger.access_key = "VKNOSUCHUSER0000";
  for (const auto& cfg : {bad, stranger}) {
    auto w = *NewS3(cfg);
    auto g = w->Get(ctx, "t/1/assets/a/hls/master.m3u8");
    ASSERT_FALSE(g);
    EXPECT_FALSE(IsNotFound(g.error()));
    EXPECT_EQ(g.error().status(), 403);
    EXPECT_EQ(g.error().message().rfind("storage: s3 get stat: ", 0), 0u) << g.error().message();
    auto missing = w->Get(ctx, "t/1/none");  // refused before the store looks
    ASSERT_FALSE(missing);
    EXPECT_FALSE(IsNotFound(missing.error())) << missing.error().message();
    auto s = w->Stat(ctx, "t/1/assets/a/hls/master.m3u8");
    ASSERT_FALSE(s);
    EXPECT_FALSE(IsNotFound(s.error()));
    EXPECT_EQ(s.error().status(), 403);
    StringReader r("x");
    auto p = w->Put(ctx, "t/1/x", r, 1, "");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().status(), 403) << p.error().message();
    Unsized big(Random(7 << 20, 3));
    EXPECT_FALSE(w->Put(ctx, "t/1/big", big, -1, ""));
    auto l = w->List(ctx, "t/");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().status(), 403);
    EXPECT_FALSE(w->Delete(ctx, "t/1/assets/a/hls/master.m3u8"));
    auto url = w->PresignGet(ctx, "t/1/assets/a/hls/master.m3u8", std::chrono::seconds(60));
    ASSERT_TRUE(url);
    EXPECT_EQ(Fetch(*url).status, 403);
  }
  // Nothing the refused calls sent was stored or removed.
  EXPECT_EQ(*b->List(ctx, "t/1/"),
            (std::vector<std::string>{"t/1/assets/a/hls/master.m3u8", "t/1/assets/a/with space+plus.ts"}));
}

}  // namespace
}  // namespace vostrel::storage::ceph_test
