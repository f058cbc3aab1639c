// The S3 backend against moto_server: the plain server for the object
// operations and presigned URLs, and the enforcing server (SigV4 checked
// after four set-up calls) for header signing.
#include "storage/s3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "storage/curlio.h"
#include "storage/sigv4.h"
#include "testproc/moto.h"
#include "testproc/testproc.h"

namespace vostrel::storage {
namespace {

using testproc::Moto;
using testproc::Which;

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

using Raw = testproc::MotoAnswer;
// One request signed for a service, read whole (set-up calls and raw checks).
Raw Call(const std::string& endpoint, const std::string& method, const std::string& path,
         std::vector<std::pair<std::string, std::string>> query, const std::string& body, const std::string& service,
         const std::string& ak = "AKIAFAKE", const std::string& sk = "fake") {
  return testproc::MotoCall(endpoint, method, path, std::move(query), body, service, ak, sk);
}

std::string Fetch(const std::string& url, int* status) {
  CurlClient c(CurlOptions{});
  CurlRequest req;
  req.url = url;
  auto r = c.Open(Context::Background(), req);
  if (!r) {
    *status = 0;
    return r.error().message();
  }
  *status = (*r)->status;
  return ReadAll(**r).value_or("");
}

std::string GetAll(Backend& b, const std::string& key, int64_t off = 0, int64_t len = -1) {
  auto r = b.GetRange(Context::Background(), key, off, len);
  if (!r) return "<" + r.error().message() + ">";
  return ReadAll(**r).value_or("<read failed>");
}

TEST(S3Backend, ObjectOperationsAndPresign) {
  Moto moto;
  if (!moto.Start(false)) GTEST_SKIP() << "moto_server not available";
  auto ctx = Context::Background();
  ASSERT_EQ(Call(moto.endpoint(), "PUT", "/media", {}, "", "s3").status, 200);
  S3Config cfg{moto.endpoint(), "media", "AKIAFAKE", "fake", "", false};  // region discovered
  S3Tuning tune;
  tune.part_size = 5 << 20;
  tune.single_put_max = 6 << 20;
  tune.list_page = 2;
  auto b = *NewS3Tuned(cfg, tune);

  std::string small = "0123456789abcdefghij";
  StringReader sr(small);
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/source.mp4", sr, static_cast<int64_t>(small.size()), "video/mp4"));
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {{0, -1, small}, {10, -1, small.substr(10)}, {10, 5, small.substr(10, 5)}, {15, 50, small.substr(15)}};
  for (auto& c : cases) EXPECT_EQ(GetAll(*b, "t/1/assets/a/source.mp4", c.off, c.len), c.want) << c.off;
  auto info = b->Stat(ctx, "t/1/assets/a/source.mp4");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->key, "t/1/assets/a/source.mp4");
  EXPECT_EQ(info->size, 20);
  EXPECT_EQ(info->content_type, "video/mp4");
  EXPECT_FALSE(info->e_tag.empty());
  EXPECT_GT(info->last_modified.time_since_epoch().count(), 0);

  // Missing objects are the shared not-found error, before any reader.
  auto g1 = b->Get(ctx, "nope");
  ASSERT_FALSE(g1);
  EXPECT_TRUE(IsNotFound(g1.error())) << g1.error().message();
  auto g2 = b->GetRange(ctx, "nope", 3, 4);
  ASSERT_FALSE(g2);
  EXPECT_TRUE(IsNotFound(g2.error())) << g2.error().message();
  auto ms = b->Stat(ctx, "nope");
  ASSERT_FALSE(ms);
  EXPECT_TRUE(IsNotFound(ms.error()));
  EXPECT_TRUE(b->Delete(ctx, "nope"));

  // Multipart: a known large size, and an unknown size in several parts.
  std::string big = Random(12 << 20, 1), mid = Random(11 << 20, 2), little = Random(3 << 20, 3);
  StringReader br(big);
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/big", br, static_cast<int64_t>(big.size()), ""));
  Unsized ur(mid);
  auto up = b->Put(ctx, "t/1/assets/a/mid", ur, -1, "");
  ASSERT_TRUE(up) << up.error().message();
  Unsized lr(little);
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/little", lr, -1, ""));
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/big") == big);
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/mid") == mid);
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/little") == little);
  EXPECT_TRUE(GetAll(*b, "t/1/assets/a/big", (5 << 20) - 3, 6) == big.substr((5 << 20) - 3, 6));
  EXPECT_EQ(b->Stat(ctx, "t/1/assets/a/big")->size, 12 << 20);

  // Listing pages through everything (two keys a page), in key order.
  StringReader o1("x"), o2("y");
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/ab/x", o1, 1, ""));
  ASSERT_TRUE(b->Put(ctx, "t/2/other", o2, 1, ""));
  auto keys = b->List(ctx, "t/1/assets/a");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"t/1/assets/a/big", "t/1/assets/a/little", "t/1/assets/a/mid",
                                             "t/1/assets/a/source.mp4", "t/1/assets/ab/x"}));
  EXPECT_TRUE(b->List(ctx, "none/")->empty());
  // The listing's sizes, without a request per key.
  auto objects = b->ListObjects(ctx, "t/1/assets/a/");
  ASSERT_TRUE(objects) << objects.error().message();
  int64_t total = 0;
  for (auto& o : *objects) total += o.size;
  EXPECT_EQ(objects->size(), 4u);
  EXPECT_EQ(total, int64_t(big.size() + mid.size() + little.size()) + b->Stat(ctx, "t/1/assets/a/source.mp4")->size);

  // A presigned URL fetches without credentials.
  auto url = b->PresignGet(ctx, "t/1/assets/a/source.mp4", std::chrono::seconds(180));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_NE(url->find("X-Amz-Expires=180"), std::string::npos);
  int st = 0;
  EXPECT_EQ(Fetch(*url, &st), small);
  EXPECT_EQ(st, 200);
  EXPECT_FALSE(b->PresignGet(ctx, "k", std::chrono::seconds(0)));
  EXPECT_FALSE(b->PresignGet(ctx, "k", std::chrono::seconds(604801)));

  ASSERT_TRUE(b->Delete(ctx, "t/1/assets/a/big"));
  EXPECT_TRUE(IsNotFound(b->Stat(ctx, "t/1/assets/a/big").error()));

  // A bucket that does not exist is an error, not "not found".
  S3Config nob = cfg;
  nob.bucket = "missing-bucket";
  nob.region = "us-east-1";
  auto nb = *NewS3(nob);
  auto nl = nb->List(ctx, "");
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error().message().rfind("storage: s3 list: ", 0), 0u) << nl.error().message();
  StringReader e("e");
  auto np = nb->Put(ctx, "k", e, 1, "");
  ASSERT_FALSE(np);
  EXPECT_EQ(np.error().message().rfind("storage: s3 put: ", 0), 0u);
}

TEST(S3Backend, HeaderSignaturesAreChecked) {
  Moto moto;
  if (!moto.Start(true)) GTEST_SKIP() << "moto_server not available";
  std::string ep = moto.endpoint();
  // Four set-up calls: a user, its key, an s3:* policy and the bucket.
  auto key = testproc::EnforcedKey(moto, "signed");
  ASSERT_TRUE(key.error.empty()) << key.error;
  const std::string ak = key.access_key, sk = key.secret_key;

  auto ctx = Context::Background();
  S3Config good{ep, "signed", ak, sk, "us-east-1", false};
  S3Tuning tune;
  tune.part_size = 5 << 20;
  tune.single_put_max = 6 << 20;
  tune.list_page = 1;
  auto b = *NewS3Tuned(good, tune);
  std::string body = "signed body";
  StringReader r(body);
  auto put = b->Put(ctx, "t/a/plain.txt", r, static_cast<int64_t>(body.size()), "text/plain");
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(GetAll(*b, "t/a/plain.txt"), body);
  EXPECT_EQ(GetAll(*b, "t/a/plain.txt", 2, 4), "gned");
  EXPECT_EQ(b->Stat(ctx, "t/a/plain.txt")->size, 11);
  std::string big = Random(11 << 20, 9);
  Unsized ur(big);
  auto mp = b->Put(ctx, "t/a/multi", ur, -1, "");
  ASSERT_TRUE(mp) << mp.error().message();
  EXPECT_TRUE(GetAll(*b, "t/a/multi") == big);
  // The enforcing server re-reads the query through an unescaping URL, so
  // its check only agrees with the canonical form for unreserved characters:
  // list under a prefix that needs no escaping.
  auto keys = b->List(ctx, "t");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"t/a/multi", "t/a/plain.txt"}));
  EXPECT_TRUE(IsNotFound(b->Get(ctx, "t/a/none").error()));

  // awscli, when present, reads what we wrote.
  if (!Which("aws").empty()) {
    std::string cmd = "AWS_ACCESS_KEY_ID=" + ak + " AWS_SECRET_ACCESS_KEY=" + sk +
                      " AWS_DEFAULT_REGION=us-east-1 aws --endpoint-url http://" + ep +
                      " s3 cp 's3://signed/t/a/plain.txt' - 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    pclose(f);
    EXPECT_EQ(out, body);
  }

  // A wrong secret is refused (403), and never taken for a missing object.
  S3Config bad = good;
  bad.secret_key = "not-the-secret";
  auto w = *NewS3(bad);
  auto g = w->Get(ctx, "t/a/plain.txt");
  ASSERT_FALSE(g);
  EXPECT_FALSE(IsNotFound(g.error()));
  EXPECT_EQ(g.error().status(), 403);
  EXPECT_EQ(g.error().message().rfind("storage: s3 get stat: ", 0), 0u) << g.error().message();
  StringReader r2("x");
  EXPECT_FALSE(w->Put(ctx, "t/a/x", r2, 1, ""));
  EXPECT_FALSE(w->List(ctx, "t/"));
  auto s = w->Stat(ctx, "t/a/plain.txt");
  ASSERT_FALSE(s);
  EXPECT_FALSE(IsNotFound(s.error()));
  ASSERT_TRUE(b->Delete(ctx, "t/a/multi"));
}

}  // namespace
}  // namespace vostrel::storage
