#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "storage/backend.h"
#include "storagemigrate/storagemigrate.h"
#include "storethrottle/storethrottle.h"

namespace vostrel {
namespace {

using namespace std::chrono;

class Sink : public storethrottle::Writer {
 public:
  explicit Sink(size_t cap = SIZE_MAX) : cap_(cap) {}
  storethrottle::WriteResult Write(std::string_view p) override {
    size_t n = std::min(p.size(), cap_ - got);
    got += n;
    if (n < p.size()) return {n, Error("short write")};
    return {n, std::nullopt};
  }
  size_t got = 0;

 private:
  size_t cap_;
};

TEST(Throttle, RatesBelowOneLeaveTheWriter) {
  auto s = std::make_shared<Sink>();
  EXPECT_EQ(storethrottle::NewWriter(s, 0), s);
  EXPECT_EQ(storethrottle::NewWriter(s, -5), s);
  EXPECT_NE(storethrottle::NewWriter(s, 1), s);
}

TEST(Throttle, AverageRateOverTheTransfer) {
  const int64_t rate = 4 << 20;  // 4 MiB/s: 1 MiB takes 250 ms
  std::string mib(1 << 20, 'x');
  {
    auto w = storethrottle::NewWriter(std::make_shared<Sink>(), rate);
    std::this_thread::sleep_for(milliseconds(200));  // the clock starts at the first write
    auto t0 = steady_clock::now();
    auto r = w->Write(mib);
    auto el = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_EQ(r.n, mib.size());
    EXPECT_GE(el, 240);
    EXPECT_LE(el, 400);
  }
  {
    auto w = storethrottle::NewWriter(std::make_shared<Sink>(), rate);
    auto t0 = steady_clock::now();
    for (int i = 0; i < 16; ++i) w->Write(std::string_view(mib).substr(0, 65536));
    auto el = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_GE(el, 240);
    EXPECT_LE(el, 400);
  }
  {
    // A partial write counts only what the destination took.
    auto sink = std::make_shared<Sink>(1 << 18);
    auto w = storethrottle::NewWriter(sink, rate);
    auto t0 = steady_clock::now();
    auto r = w->Write(mib);
    auto el = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    EXPECT_EQ(r.n, size_t{1 << 18});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "short write");
    EXPECT_GE(el, 55);
    EXPECT_LE(el, 200);
  }
}

// An in-memory backend with switchable faults.
class MemBackend : public storage::Backend {
 public:
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> etags;
  std::string fail_put, fail_delete;
  int puts = 0;

  Status Delete(const Context&, std::string_view key) override {
    if (key == fail_delete) return Fail("delete refused " + std::string(key));
    objects.erase(std::string(key));
    return Ok();
  }
  Result<storage::ReaderPtr> Get(const Context&, std::string_view key) override {
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(storage::ErrNotFound());
    return storage::ReaderPtr(new storage::StringReader(it->second));
  }
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view key, int64_t, int64_t) override {
    return Get(c, key);
  }
  Result<std::vector<std::string>> List(const Context&, std::string_view prefix) override {
    std::vector<std::string> out;
    for (auto& [k, v] : objects)
      if (k.rfind(prefix, 0) == 0) out.push_back(k);
    return out;
  }
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override { return Fail("no"); }
  Status Put(const Context&, std::string_view key, storage::Reader& body, int64_t, std::string_view) override {
    if (key == fail_put) return Fail("disk full");
    ++puts;
    VOSTREL_ASSIGN(objects[std::string(key)], storage::ReadAll(body));
    return Ok();
  }
  Result<storage::ObjectInfo> Stat(const Context&, std::string_view key) override {
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return Fail(storage::ErrNotFound());
    storage::ObjectInfo i;
    i.key = std::string(key);
    i.size = static_cast<int64_t>(it->second.size());
    if (etags.count(i.key)) i.e_tag = etags[i.key];
    return i;
  }
};

TEST(PrefixCopy, CopySkipAndResume) {
  auto ctx = Context::Background();
  MemBackend src, dst;
  src.objects = {{"t/1/a", "aaa"}, {"t/1/b", "bbbb"}, {"t/1/c", "cc"}, {"t/2/z", "zz"}};
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto out =
      storagemigrate::CopyAssetPrefix(ctx, src, dst, "t/1/", [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.counts.copied, 3);
  EXPECT_EQ(out.counts.skipped, 0);
  EXPECT_EQ(out.counts.bytes, 9);
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  EXPECT_FALSE(dst.objects.count("t/2/z"));
  // A second run skips everything.
  seen.clear();
  out = storagemigrate::CopyAssetPrefix(ctx, src, dst, "t/1/", [&](int64_t d, int64_t t) { seen.emplace_back(d, t); });
  EXPECT_EQ(out.counts.copied, 0);
  EXPECT_EQ(out.counts.skipped, 3);
  EXPECT_EQ(out.counts.bytes, 0);
  EXPECT_EQ(seen.size(), 3u);
  // Same size, other content: copied again (not skipped on size alone).
  dst.objects["t/1/a"] = "xxx";
  dst.objects["t/1/b"] = "bb";
  out = storagemigrate::CopyAssetPrefix(ctx, src, dst, "t/1/");
  EXPECT_EQ(out.counts.copied, 2);
  EXPECT_EQ(dst.objects["t/1/a"], "aaa");
  EXPECT_EQ(dst.objects["t/1/b"], "bbbb");
  // Entity tags decide when both sides give them.
  src.etags["t/1/c"] = "e1";
  dst.etags["t/1/c"] = "e2";
  out = storagemigrate::CopyAssetPrefix(ctx, src, dst, "t/1/");
  EXPECT_EQ(out.counts.copied, 1);
  EXPECT_EQ(out.counts.skipped, 2);
  // An empty source copies nothing.
  out = storagemigrate::CopyAssetPrefix(ctx, src, dst, "t/9/");
  EXPECT_EQ(out.counts.copied + out.counts.skipped + out.counts.bytes, 0);
}

TEST(PrefixCopy, PutFailureStopsAtThatKey) {
  auto ctx = Context::Background();
  MemBackend src, dst;
  src.objects = {{"p/a", "1"}, {"p/b", "2"}, {"p/c", "3"}};
  dst.fail_put = "p/b";
  auto out = storagemigrate::CopyAssetPrefix(ctx, src, dst, "p/");
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "storagemigrate: put p/b: disk full");
  EXPECT_EQ(out.counts.copied, 1);
  EXPECT_FALSE(dst.objects.count("p/c"));
}

TEST(PrefixCopy, VerifyAndDelete) {
  auto ctx = Context::Background();
  MemBackend src, dst;
  for (int i = 0; i < 5; ++i) src.objects["k/" + std::to_string(i)] = std::string(i + 1, 'x');
  for (int i = 0; i < 4; ++i) dst.objects["k/" + std::to_string(i)] = std::string(i + 1, 'x');
  auto v = storagemigrate::VerifyCopied(ctx, src, dst, "k/");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "storagemigrate: verify count mismatch: src=5 dst=4");
  dst.objects["k/4"] = "short";
  dst.objects["k/9"] = "extra";
  v = storagemigrate::VerifyCopied(ctx, src, dst, "k/");
  EXPECT_TRUE(v);
  dst.objects["k/2"] = "y";
  v = storagemigrate::VerifyCopied(ctx, src, dst, "k/");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "storagemigrate: verify size mismatch k/2: src=3 dst=1");
  dst.objects.erase("k/2");
  v = storagemigrate::VerifyCopied(ctx, src, dst, "k/");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "storagemigrate: verify missing on dst: k/2");
  EXPECT_TRUE(storagemigrate::VerifyCopied(ctx, src, dst, "none/"));

  MemBackend b;
  b.objects = {{"d/1", "a"}, {"d/2", "b"}, {"d/3", "c"}};
  b.fail_delete = "d/2";
  auto d = storagemigrate::DeleteAssetPrefix(ctx, b, "d/");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "delete refused d/2");
  EXPECT_EQ(b.objects.size(), 1u);
  EXPECT_TRUE(b.objects.count("d/2"));
}

}  // namespace
}  // namespace vostrel
