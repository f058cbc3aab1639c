// The broker edge's segment cache: whole reads kept per scope within their
// bounds and keep, ranges served from what is kept, and objects past the
// bound passed through whole and not kept.
#include "edge/objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

namespace edge_objects_test {

using namespace vostrel;
using namespace vostrel::edge;

namespace {

// A remote store: counts its reads, and its readers know no size.
class Remote : public storage::Backend {
 public:
  std::map<std::string, std::string, std::less<>> objects;
  int gets = 0, ranges = 0;

  class Stream : public storage::Reader {
   public:
    explicit Stream(std::string s) : s_(std::move(s)) {}
    Result<size_t> Read(char* buf, size_t n) override {
      size_t k = std::min({n, s_.size() - pos_, size_t{1000}});
      std::copy_n(s_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }

   private:
    std::string s_;
    size_t pos_ = 0;
  };

  Result<storage::ReaderPtr> Get(const Context&, std::string_view key) override {
    ++gets;
    auto it = objects.find(key);
    if (it == objects.end()) return Fail(storage::ErrNotFound());
    return std::make_unique<Stream>(it->second);
  }
  Result<storage::ReaderPtr> GetRange(const Context&, std::string_view key, int64_t off, int64_t len) override {
    ++ranges;
    auto it = objects.find(key);
    if (it == objects.end()) return Fail(storage::ErrNotFound());
    return std::make_unique<Stream>(it->second.substr(off, len < 0 ? std::string::npos : len));
  }
  Status Delete(const Context&, std::string_view key) override {
    objects.erase(std::string(key));
    return Ok();
  }
  Result<std::vector<std::string>> List(const Context&, std::string_view) override { return {}; }
  Result<std::string> PresignGet(const Context&, std::string_view, std::chrono::seconds) override { return Fail("no"); }
  Status Put(const Context&, std::string_view key, storage::Reader& body, int64_t, std::string_view) override {
    VOSTREL_ASSIGN(objects[std::string(key)], storage::ReadAll(body));
    return Ok();
  }
  Result<storage::ObjectInfo> Stat(const Context&, std::string_view key) override {
    auto it = objects.find(key);
    if (it == objects.end()) return Fail(storage::ErrNotFound());
    storage::ObjectInfo info;
    info.key = std::string(key);
    info.size = static_cast<int64_t>(it->second.size());
    return info;
  }
};

struct Clock {
  std::atomic<int64_t> ms{1000};
  ObjectCache::Clock fn() {
    return [this] { return std::chrono::steady_clock::time_point() + std::chrono::milliseconds(ms.load()); };
  }
};

std::string Read(storage::Backend& be, std::string_view key) {
  auto rd = be.Get(Context::Background(), key);
  if (!rd) return "error: " + rd.error().message();
  auto s = storage::ReadAll(**rd);
  (void)(*rd)->Close();
  return s ? *s : "error: " + s.error().message();
}

}  // namespace

TEST(ObjectCache, WholeReadsAreKeptPerScopeWithinTheirBoundsAndKeep) {
  auto remote = std::make_shared<Remote>();
  remote->objects["a.m4s"] = std::string(3000, 'a');
  remote->objects["b.m4s"] = std::string(3000, 'b');
  remote->objects["big.m4s"] = std::string(5001, 'g');
  Clock clock;
  auto cache = std::make_shared<ObjectCache>(std::chrono::seconds(10), 8000, 5000, clock.fn());
  auto be = CachedReads(remote, cache, "scope-1");
  auto ctx = Context::Background();

  EXPECT_EQ(Read(*be, "a.m4s"), std::string(3000, 'a'));
  remote->objects["a.m4s"] = std::string(3000, 'A');  // replaced behind the cache
  EXPECT_EQ(Read(*be, "a.m4s"), std::string(3000, 'a')) << "kept";
  EXPECT_EQ(remote->gets, 1);
  EXPECT_TRUE(be->AnswersLocally("a.m4s"));

  // A range of a kept object comes from it, clipped to its end.
  auto part = be->GetRange(ctx, "a.m4s", 2990, 100);
  ASSERT_TRUE(part);
  EXPECT_EQ((*part)->Size(), 10);
  EXPECT_EQ(storage::ReadAll(**part).value_or(""), std::string(10, 'a'));
  EXPECT_EQ(remote->ranges, 0);

  // Another scope (storage or token) reads for itself.
  auto other = CachedReads(remote, cache, "scope-2");
  EXPECT_EQ(Read(*other, "a.m4s"), std::string(3000, 'A'));
  EXPECT_EQ(remote->gets, 2);

  // Past the bound in bytes the least recently read goes first.
  EXPECT_EQ(Read(*be, "a.m4s"), std::string(3000, 'a'));
  EXPECT_EQ(Read(*be, "b.m4s"), std::string(3000, 'b'));
  EXPECT_LE(cache->bytes(), 8000u);
  EXPECT_FALSE(other->AnswersLocally("a.m4s")) << "scope-2's copy was the oldest";
  EXPECT_TRUE(be->AnswersLocally("a.m4s"));

  // An object past the object bound goes through whole and is not kept.
  EXPECT_EQ(Read(*be, "big.m4s"), std::string(5001, 'g'));
  EXPECT_EQ(Read(*be, "big.m4s"), std::string(5001, 'g'));
  EXPECT_FALSE(be->AnswersLocally("big.m4s"));

  // A missing object is an error, and nothing is kept for it.
  EXPECT_NE(Read(*be, "none.m4s").find("error"), std::string::npos);
  EXPECT_FALSE(be->AnswersLocally("none.m4s"));

  // After the keep the object is read again.
  int before = remote->gets;
  clock.ms += 10000;
  EXPECT_EQ(Read(*be, "a.m4s"), std::string(3000, 'A'));
  EXPECT_EQ(remote->gets, before + 1);

  // A write or delete through the cache drops what it kept.
  storage::StringReader body("new");
  ASSERT_TRUE(be->Put(ctx, "a.m4s", body, 3, ""));
  EXPECT_EQ(Read(*be, "a.m4s"), "new");
  ASSERT_TRUE(be->Delete(ctx, "a.m4s"));
  EXPECT_NE(Read(*be, "a.m4s").find("error"), std::string::npos);
}

TEST(ObjectCache, OffMeansTheBackendItself) {
  auto remote = std::make_shared<Remote>();
  storage::BackendPtr be = remote;
  EXPECT_EQ(CachedReads(be, std::make_shared<ObjectCache>(std::chrono::seconds(0), 1 << 20, 1 << 20), "s"), be);
  EXPECT_EQ(CachedReads(be, std::make_shared<ObjectCache>(std::chrono::seconds(5), 0, 1 << 20), "s"), be);
  EXPECT_EQ(CachedReads(be, nullptr, "s"), be);
}

}  // namespace edge_objects_test
