#include "storage/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "storage/backend.h"
#include "storage/factory.h"

namespace vostrel::storage {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/vostrel-local-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// A body that fails after handing out some bytes (a cut-off upload).
class FailingReader : public Reader {
 public:
  explicit FailingReader(std::string first) : first_(std::move(first)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return Fail("connection reset by peer");
    sent_ = true;
    size_t k = std::min(n, first_.size());
    std::memcpy(buf, first_.data(), k);
    return k;
  }

 private:
  std::string first_;
  bool sent_ = false;
};

Status PutText(Backend& b, std::string_view key, std::string text) {
  StringReader r(text);
  return b.Put(Context::Background(), key, r, static_cast<int64_t>(text.size()), "text/plain");
}

std::string GetText(Backend& b, std::string_view key, int64_t off = 0, int64_t len = -1) {
  auto r = b.GetRange(Context::Background(), key, off, len);
  if (!r) return "<" + r.error().message() + ">";
  auto s = ReadAll(**r);
  (void)(*r)->Close();  // a read body has nothing left to report
  return s ? *s : "<" + s.error().message() + ">";
}

TEST(LocalBackend, RootIsMadeAbsoluteAndCreated) {
  TempDir d;
  std::string old = fs::current_path();
  fs::current_path(d.path);
  auto b = NewLocal("./var/storage/x/..//");
  fs::current_path(old);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(fs::is_directory(d.path + "/var/storage"));
  auto p = LocalResolve(d.path + "/var/storage", "a");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, d.path + "/var/storage/a");
}

TEST(LocalBackend, PutGetRangesAndReplace) {
  TempDir d;
  auto b = *NewLocal(d.path);
  auto ctx = Context::Background();
  ASSERT_TRUE(PutText(*b, "a/b/c.txt", "0123456789ab"));
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b"));
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {{0, -1, "0123456789ab"},
               {5, -1, "56789ab"},
               {5, 10, "56789ab"},
               {5, 3, "567"},
               {0, 1, "0"},
               {12, -1, ""},
               {40, 5, ""}};
  for (auto& c : cases) EXPECT_EQ(GetText(*b, "a/b/c.txt", c.off, c.len), c.want) << c.off << "," << c.len;
  // Same object through other spellings.
  EXPECT_EQ(GetText(*b, "a/./b//c.txt"), "0123456789ab");
  EXPECT_EQ(GetText(*b, "a/x/../b/c.txt"), "0123456789ab");
  // A shorter replacement leaves no tail of the old content.
  ASSERT_TRUE(PutText(*b, "a/b/c.txt", "xyz"));
  EXPECT_EQ(GetText(*b, "a/b/c.txt"), "xyz");
  auto info = b->Stat(ctx, "a/b/c.txt");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->key, "a/b/c.txt");
  EXPECT_EQ(info->size, 3);
  EXPECT_EQ(info->content_type, "");
  EXPECT_EQ(info->e_tag, "");
  EXPECT_GT(info->last_modified.time_since_epoch().count(), 0);
  // A whole-object reader can seek (the node answers ranges from it).
  auto r = b->Get(ctx, "a/b/c.txt");
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->CanSeek());
  EXPECT_EQ((*r)->Size(), 3);
}

TEST(LocalBackend, MissingObjects) {
  TempDir d;
  auto b = *NewLocal(d.path);
  auto ctx = Context::Background();
  auto g = b->Get(ctx, "nope");
  ASSERT_FALSE(g);
  EXPECT_TRUE(IsNotFound(g.error()));
  EXPECT_EQ(g.error().message(), "storage: object not found");
  auto gr = b->GetRange(ctx, "no/such/key", 3, 4);
  ASSERT_FALSE(gr);
  EXPECT_TRUE(IsNotFound(gr.error()));
  auto s = b->Stat(ctx, "nope");
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsNotFound(s.error()));
  EXPECT_TRUE(b->Delete(ctx, "nope"));
  EXPECT_TRUE(b->Delete(ctx, "a/b/nope"));
}

TEST(LocalBackend, KeysCannotEscapeTheRoot) {
  TempDir d;
  auto b = *NewLocal(d.path + "/root");
  auto ctx = Context::Background();
  for (std::string key : std::vector<std::string>{"../secret", "a/../../b", "../root2/x", std::string("a\0b", 3)}) {
    auto st = PutText(*b, key, "x");
    ASSERT_FALSE(st) << key;
    EXPECT_EQ(st.error().message().rfind("storage: key escapes root: \"", 0), 0u) << st.error().message();
    EXPECT_FALSE(b->Get(ctx, key));
    EXPECT_FALSE(b->Stat(ctx, key));
    EXPECT_FALSE(b->Delete(ctx, key));
  }
  EXPECT_FALSE(fs::exists(d.path + "/secret"));
  EXPECT_FALSE(fs::exists(d.path + "/root2"));
  auto e = LocalResolve(d.path, "../secret");
  EXPECT_EQ(e.error().message(), "storage: key escapes root: \"../secret\"");
}

TEST(LocalBackend, FailedUploadKeepsThePreviousObject) {
  TempDir d;
  auto b = *NewLocal(d.path);
  auto ctx = Context::Background();
  ASSERT_TRUE(PutText(*b, "t/x/file", "good content"));
  FailingReader bad("partial");
  auto st = b->Put(ctx, "t/x/file", bad, -1, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "storage: write: connection reset by peer");
  EXPECT_EQ(GetText(*b, "t/x/file"), "good content");
  // A body shorter than its declared length is refused too.
  StringReader shortr("abc");
  auto st2 = b->Put(ctx, "t/x/file", shortr, 10, "");
  ASSERT_FALSE(st2);
  EXPECT_EQ(GetText(*b, "t/x/file"), "good content");
  // No temporary file is left behind or listed.
  auto keys = b->List(ctx, "");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, std::vector<std::string>{"t/x/file"});
  size_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(d.path)) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
}

TEST(LocalBackend, FileModeFollowsTheUmask) {
  TempDir d;
  auto b = *NewLocal(d.path);
  ASSERT_TRUE(PutText(*b, "m", "x"));
  mode_t um = umask(022);
  umask(um);
  struct stat st;
  ASSERT_EQ(stat((d.path + "/m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~um);
}

TEST(LocalBackend, ListIsAPlainPrefixInWalkOrder) {
  TempDir d;
  auto b = *NewLocal(d.path);
  auto ctx = Context::Background();
  for (auto k : {"t/abc/x", "t/abcd/y", "t/ab", "t/x/a.txt", "t/x/a/b", "z"}) ASSERT_TRUE(PutText(*b, k, "1"));
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"t/abc", {"t/abc/x", "t/abcd/y"}},
      {"t/x/", {"t/x/a/b", "t/x/a.txt"}},
      {"", {"t/ab", "t/abc/x", "t/abcd/y", "t/x/a/b", "t/x/a.txt", "z"}},
      {"t/x/a", {"t/x/a/b", "t/x/a.txt"}},
      {"t/x/a/", {"t/x/a/b"}},
      {"nothing", {}},
  };
  for (auto& c : cases) {
    auto keys = b->List(ctx, c.prefix);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, c.want) << c.prefix;
  }
}

TEST(LocalBackend, ListObjectsGivesEachSizeInListOrder) {
  TempDir d;
  auto b = *NewLocal(d.path);
  auto ctx = Context::Background();
  ASSERT_TRUE(PutText(*b, "t/x/a/b", std::string(70000, 'b')));
  ASSERT_TRUE(PutText(*b, "t/x/a.txt", "abc"));
  ASSERT_TRUE(PutText(*b, "t/y", "elsewhere"));
  auto objects = b->ListObjects(ctx, "t/x/");
  ASSERT_TRUE(objects) << objects.error().message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& o : *objects) got.emplace_back(o.key, o.size);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"t/x/a/b", 70000}, {"t/x/a.txt", 3}}));
}

TEST(LocalBackend, PresignIsRefused) {
  TempDir d;
  auto b = *NewLocal(d.path);
  auto u = b->PresignGet(Context::Background(), "k", std::chrono::seconds(60));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "storage: local backend does not support presigned URLs");
}

TEST(Factory, KindsAndErrors) {
  TempDir d;
  BackendConfig c;
  c.local_root = d.path;
  EXPECT_TRUE(New(c));
  c.backend = "local";
  EXPECT_TRUE(New(c));
  for (std::string bad : {"Local", "S3", "ftp"}) {
    c.backend = bad;
    auto b = New(c);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "storage: unknown backend \"" + bad + "\" (want local|s3|agent)");
  }
  c.backend = "s3";
  auto s = New(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "storage: s3 endpoint and bucket are required");
  c.s3.endpoint = "http://host/path";
  c.s3.bucket = "b";
  s = New(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("storage: s3 client: ", 0), 0u);
  c.backend = "agent";
  c.agent.url = "::not a url";
  auto a = New(c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message().rfind("storage: agent node url: ", 0), 0u);
  c.agent.url = "https://127.0.0.1:9443";
  c.agent.client_cert = "junk";
  c.agent.client_key = "junk";
  a = New(c);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message().rfind("storage: agent client keypair: ", 0), 0u);
}

TEST(AgentConfig, FromFiles) {
  TempDir d;
  std::ofstream(d.path + "/c.pem") << "CERT";
  std::ofstream(d.path + "/k.pem") << "KEY";
  auto c = AgentConfigFromFiles("https://n:9443", d.path + "/c.pem", d.path + "/k.pem", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->url, "https://n:9443");
  EXPECT_EQ(c->client_cert, "CERT");
  EXPECT_EQ(c->client_key, "KEY");
  EXPECT_EQ(c->ca_cert, "");
  auto bad = AgentConfigFromFiles("u", "", "", d.path + "/missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("storage: agent CA cert: ", 0), 0u);
}

TEST(ObjectURL, KeysAreCleanedAndEscaped) {
  auto base = *ParseBaseURL("https://node:9443");
  EXPECT_EQ(ObjectURL(base, "obj", "t/a/assets/b/source.mp4"), "https://node:9443/obj/t/a/assets/b/source.mp4");
  EXPECT_EQ(ObjectURL(base, "obj", "/t//a/"), "https://node:9443/obj/t/a");
  EXPECT_EQ(ObjectURL(base, "s", "t/a b/%x"), "https://node:9443/s/t/a%20b/%25x");
  EXPECT_EQ(ObjectURL(base, "s", "a/../../b/./c"), "https://node:9443/s/b/c");
  auto sub = *ParseBaseURL("https://h/api/");
  EXPECT_EQ(ObjectURL(sub, "s", "k"), "https://h/api/s/k");
}

TEST(HTTPTime, FixedFormOnly) {
  Time t;
  ASSERT_TRUE(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 GMT", t));
  EXPECT_EQ(FormatHTTPTime(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_FALSE(ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT", t));
  EXPECT_FALSE(ParseHTTPTime("Sun, 06 Nov 1994 08:49:37 UTC", t));
  EXPECT_FALSE(ParseHTTPTime("", t));
}

}  // namespace
}  // namespace vostrel::storage
