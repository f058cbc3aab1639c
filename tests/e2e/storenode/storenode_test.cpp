// vostrel-store end to end: a private CA, server and client certificates, a
// node on loopback, the agent and scoped clients, and raw requests for the
// wire details.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "mtls/mtls.h"
#include "readtoken/readtoken.h"
#include "storage/agent.h"
#include "storage/curlio.h"
#include "testproc/testproc.h"

namespace vostrel::e2e_storenode_storenode_test {
namespace {

namespace fs = std::filesystem;
using storage::ReadAll;
using storage::StringReader;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a node is started to read it.
void WriteFile(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The seed is fixed, so a given size yields the same bytes in each run, and a shorter result is a
// prefix of a longer one. The bytes aren't limited to text, so a body has to pass through
// unchanged as binary.
std::string Random(size_t n) {
  std::mt19937 g(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// Hands out at most 50000 bytes per read, whatever the caller asks for, so a large upload takes
// many short reads. Tests pass it with size -1, as a body whose length isn't known beforehand.
class Unsized : public storage::Reader {
 public:
  explicit Unsized(std::string d) : r_(std::move(d)) {}
  Result<size_t> Read(char* b, size_t n) override { return r_.Read(b, std::min<size_t>(n, 50000)); }

 private:
  StringReader r_;
};

// One vostrel-store process with its own ports, data folder and log. Nodes share the certificates
// and the read key that the suite writes into dir, so those files must exist before Start.
struct Node {
  testproc::Process proc;
  int port = 0, pub_port = 0;
  // The name must differ between nodes: it forms both the data folder ("main" gives main-data) and
  // the log file. True means that each requested listener accepts connections. Without
  // with_public, pub_port is 0 and no public listener is configured.
  bool Start(const std::string& dir, const std::string& name, bool writes, bool with_public) {
    port = testproc::FreePort();
    pub_port = with_public ? testproc::FreePort() : 0;
    // Lower-case "false" turns writes off, while "False" leaves them on, as the main node's health
    // answer shows. The case of this value therefore matters.
    std::map<std::string, std::string> env = {
        {"VOSTREL_STORE_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"VOSTREL_STORE_ROOT", dir + "/" + name + "-data"},
        {"VOSTREL_STORE_CERT", dir + "/server.pem"},
        {"VOSTREL_STORE_KEY", dir + "/server.key"},
        {"VOSTREL_STORE_CA", dir + "/ca.pem"},
        {"VOSTREL_STORE_ACCEPT_WRITES", writes ? "False" : "false"},
        {"VOSTREL_LOG_FORMAT", "text"},
    };
    if (with_public) {
      // The public listener checks tokens instead of client certificates, so it needs the public
      // half of the key that signs them.
      env["VOSTREL_STORE_PUBLIC_ADDR"] = "127.0.0.1:" + std::to_string(pub_port);
      env["VOSTREL_STORE_READ_PUB"] = dir + "/read.pub";
    }
    proc = testproc::Process::Start({testproc::BinPath("vostrel-store")}, env, dir + "/" + name + ".log");
    // Both ports are waited for, because a node that listens on one may not yet listen on the
    // other.
    return proc.WaitPort(port) && (!with_public || proc.WaitPort(pub_port));
  }
};

// Shares one authority, one client certificate, one token key pair and one running node among the
// tests. Objects stay on that node from test to test, so each test writes under its own keys to
// keep its listings predictable.
class StoreNode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so it needs a writable array, not a string
    // literal.
    char t[] = "/tmp/vostrel-node-XXXXXX";
    dir_ = mkdtemp(t);
    ca_ = *mtls::GenerateCA();
    auto srv = *mtls::IssueServerCert(ca_.cert, ca_.key, {"127.0.0.1", "localhost"});
    cli_ = *mtls::IssueClientCert(ca_.cert, ca_.key, "platform-client-test");
    WriteFile(dir_ + "/ca.pem", ca_.cert);
    WriteFile(dir_ + "/server.pem", srv.cert);
    WriteFile(dir_ + "/server.key", srv.key);
    WriteFile(dir_ + "/client.pem", cli_.cert);
    WriteFile(dir_ + "/client.key", cli_.key);
    keys_ = *readtoken::GenerateKeypair();
    // The key is written with blanks and a newline around it; the node has to strip them for the
    // token tests to pass.
    WriteFile(dir_ + "/read.pub", "  " + keys_.pub + "\n");
    node_ = new Node;
    ASSERT_TRUE(node_->Start(dir_, "main", true, true)) << node_->proc.Log();
  }
  static void TearDownTestSuite() {
    // The node stops before its folder is removed, and status 0 shows that a requested stop is a
    // clean exit.
    EXPECT_EQ(node_->proc.Stop(), 0);
    delete node_;
    fs::remove_all(dir_);
  }
  // The client certificate and key identify the caller to the node, and the CA text is what the
  // client checks the node against. Tests swap one of these parts to get a client that must fail.
  static storage::AgentConfig Agent(int port) {
    return storage::AgentConfig{"https://127.0.0.1:" + std::to_string(port), cli_.cert, cli_.key, ca_.cert};
  }
  static std::string PubURL() { return "https://127.0.0.1:" + std::to_string(node_->pub_port); }
  // A negative secs gives a token that has already expired: -10 puts its end ten seconds in the
  // past.
  static std::string Scope(const std::string& prefix, const std::string& ops, int secs = 600) {
    return *readtoken::MintScope(keys_.priv, prefix, ops, Now() + std::chrono::seconds(secs));
  }
  // One raw request with the client certificate (or none).
  static storage::CurlResponse* Raw(int port, const std::string& method, const std::string& target,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    bool with_cert = true) {
    // Works below the storage clients, so a test can choose the exact path, method and headers and
    // see the answer as it arrives. The server is checked against the suite's CA even when
    // with_cert is false.
    storage::CurlOptions o;
    o.use_ca = true;
    o.ca_pem = ca_.cert;
    o.tls13 = true;
    if (with_cert) {
      o.cert_pem = cli_.cert;
      o.key_pem = cli_.key;
    }
    // Clients and responses are kept until the program ends, so a returned pointer stays valid
    // after later calls, even when the vectors grow. clients is declared first and is therefore
    // destroyed last, after the responses opened through it.
    static std::vector<std::unique_ptr<storage::CurlClient>> clients;
    static std::vector<std::unique_ptr<storage::CurlResponse>> keep;
    clients.push_back(std::make_unique<storage::CurlClient>(o));
    storage::CurlRequest rq;
    rq.method = method;
    rq.url = "https://127.0.0.1:" + std::to_string(port) + target;
    rq.headers = std::move(headers);
    auto r = clients.back()->Open(Context::Background(), rq);
    // Getting no HTTP answer, as after a failed handshake, gives null and leaves the reason in
    // last_error_. An HTTP error status isn't a failure here: it arrives in the response.
    if (!r) {
      last_error_ = r.error().message();
      return nullptr;
    }
    keep.push_back(std::move(*r));
    return keep.back().get();
  }
  // Reads the body to its end, so call it once per response. A null response or a broken read
  // gives a marker text, and the comparison then fails with something legible instead of crashing.
  static std::string Body(storage::CurlResponse* r) { return r ? ReadAll(*r).value_or("<read error>") : "<no answer>"; }

  static inline std::string dir_;
  static inline mtls::PemPair ca_, cli_;
  static inline readtoken::Keypair keys_;
  static inline Node* node_ = nullptr;
  static inline std::string last_error_;
};

TEST_F(StoreNode, AgentClientRoundTrip) {
  auto ctx = Context::Background();
  auto b = *storage::NewAgent(Agent(node_->port));
  std::string text = "0123456789abcdefghijklmnopqrstuvwxyz";
  StringReader r(text);
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/hls/master.m3u8", r, static_cast<int64_t>(text.size()),
                     "application/vnd.apple.mpegurl"));
  // The leading and doubled slashes must collapse to the key that was written: /t//1/assets/a
  // becomes t/1/assets/a.
  auto g = b->Get(ctx, "/t//1/assets/a/hls/master.m3u8");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*ReadAll(**g), text);
  // A length of -1 reads to the end, and one that runs past the end is cut: offset 30 with length
  // 100 gives the last 6 of the 36 characters.
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {{0, -1, text}, {10, -1, text.substr(10)}, {10, 5, text.substr(10, 5)}, {30, 100, text.substr(30)}};
  for (auto& c : cases) {
    auto gr = b->GetRange(ctx, "t/1/assets/a/hls/master.m3u8", c.off, c.len);
    ASSERT_TRUE(gr) << gr.error().message();
    EXPECT_EQ(*ReadAll(**gr), c.want) << c.off << "," << c.len;
  }
  // A large body of unknown size streams through (chunked).
  std::string big = Random(6 << 20);
  // 6 MiB at no more than 50000 bytes a read takes at least 126 reads.
  Unsized ur(big);
  ASSERT_TRUE(b->Put(ctx, "t/1/assets/a/source.mp4", ur, -1, ""));
  auto bg = b->Get(ctx, "t/1/assets/a/source.mp4");
  ASSERT_TRUE(bg);
  EXPECT_TRUE(*ReadAll(**bg) == big);
  auto info = b->Stat(ctx, "t/1/assets/a/source.mp4");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 6 << 20);
  EXPECT_EQ(info->e_tag, "");
  EXPECT_GT(info->last_modified.time_since_epoch().count(), 0);
  // The prefix works without a final slash, and the keys are expected in sorted order, hls before
  // source.mp4.
  auto keys = b->List(ctx, "t/1/assets/a");
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{"t/1/assets/a/hls/master.m3u8", "t/1/assets/a/source.mp4"}));
  EXPECT_TRUE(b->List(ctx, "none/")->empty());
  // Missing objects, and deletes.
  auto miss = b->Get(ctx, "t/1/none");
  ASSERT_FALSE(miss);
  EXPECT_TRUE(storage::IsNotFound(miss.error()));
  // Even with an offset, a missing object is reported as not found and not as a bad range.
  EXPECT_TRUE(storage::IsNotFound(b->GetRange(ctx, "t/1/none", 100, 50).error()));
  EXPECT_TRUE(storage::IsNotFound(b->Stat(ctx, "t/1/none").error()));
  // Deleting a key that isn't there succeeds, so a delete can be repeated.
  EXPECT_TRUE(b->Delete(ctx, "t/1/none"));
  ASSERT_TRUE(b->Delete(ctx, "t/1/assets/a/source.mp4"));
  EXPECT_TRUE(storage::IsNotFound(b->Stat(ctx, "t/1/assets/a/source.mp4").error()));
  EXPECT_EQ(b->PresignGet(ctx, "k", std::chrono::seconds(60)).error().message(),
            "storage: agent backend does not support presigned URLs");
}

// An upload cut off mid-body leaves the object as it was.
TEST_F(StoreNode, InterruptedUploadKeepsTheOldObject) {
  // Gives 200000 bytes in pieces of up to 50000 and fails on the read after that, so the upload
  // breaks when part of the body has already been taken.
  class Breaks : public storage::Reader {
   public:
    Result<size_t> Read(char* b, size_t n) override {
      if (sent_ >= 200000) return Fail("source went away");
      size_t k = std::min<size_t>(n, 50000);
      std::memset(b, 'z', k);
      sent_ += k;
      return k;
    }
    size_t sent_ = 0;
  };
  auto ctx = Context::Background();
  auto b = *storage::NewAgent(Agent(node_->port));
  StringReader good("the good object");
  ASSERT_TRUE(b->Put(ctx, "t/6/obj", good, 15, ""));
  // The first round breaks off short of a declared 1 MiB, the second breaks off a body of unknown
  // length. The node must recognise both as incomplete.
  for (int64_t declared : {int64_t{1} << 20, int64_t{-1}}) {
    Breaks br;
    auto st = b->Put(ctx, "t/6/obj", br, declared, "");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("source went away"), std::string::npos) << st.error().message();
    // Gives the node time to notice the broken connection and react, so that the read below sees
    // the final state.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto g = b->Get(ctx, "t/6/obj");
    ASSERT_TRUE(g);
    EXPECT_EQ(*ReadAll(**g), "the good object");
  }
  // Just one key: the cut-off uploads left no partial file that a listing would show.
  EXPECT_EQ(*b->List(ctx, "t/6/"), std::vector<std::string>{"t/6/obj"});
}

TEST_F(StoreNode, ClientsWithoutTheRightCertificatesAreRefused) {
  auto ctx = Context::Background();
  // No client certificate (a certificate without its key presents none).
  auto cfg = Agent(node_->port);
  cfg.client_key.clear();
  auto b = *storage::NewAgent(cfg);
  auto s = b->Stat(ctx, "t/1/x");
  ASSERT_FALSE(s);
  // A refused connection mustn't look like a missing object, or callers would take an unreachable
  // node for one without the file.
  EXPECT_FALSE(storage::IsNotFound(s.error()));
  EXPECT_EQ(s.error().message().rfind("storage: agent stat t/1/x: ", 0), 0u) << s.error().message();
  // A client certificate from another authority.
  auto other = *mtls::GenerateCA();
  auto oc = *mtls::IssueClientCert(other.cert, other.key, "intruder");
  // This client still trusts the right CA, so the refusal comes from the node: the certificate
  // doesn't chain to its authority.
  auto b2 = *storage::NewAgent({cfg.url, oc.cert, oc.key, ca_.cert});
  EXPECT_FALSE(b2->List(ctx, ""));
  // The system trust store does not know the platform's authority.
  auto b3 = *storage::NewAgent({cfg.url, cli_.cert, cli_.key, ""});
  EXPECT_FALSE(b3->List(ctx, ""));
  // A CA text with no certificate trusts nothing.
  auto b4 = *storage::NewAgent({cfg.url, cli_.cert, cli_.key, "no certificates here"});
  EXPECT_FALSE(b4->List(ctx, ""));
  // A server certificate cannot act as a client certificate.
  auto srv = *mtls::IssueServerCert(ca_.cert, ca_.key, {"127.0.0.1"});
  // This certificate does chain to the right authority; only its purpose, server instead of
  // client, is wrong.
  auto b5 = *storage::NewAgent({cfg.url, srv.cert, srv.key, ca_.cert});
  EXPECT_FALSE(b5->List(ctx, ""));
}

TEST_F(StoreNode, WireDetails) {
  auto ctx = Context::Background();
  auto b = *storage::NewAgent(Agent(node_->port));
  StringReader r("hello world");
  ASSERT_TRUE(b->Put(ctx, "t/2/file.txt", r, 11, "text/plain"));
  // The first eight bytes are the PNG signature, which lets the node recognise the type further
  // down although the key has no extension. With "rest" the body is 12 bytes long.
  StringReader r2("\x89PNG\r\n\x1a\nrest");
  ASSERT_TRUE(b->Put(ctx, "t/2/noext", r2, 12, ""));
  // Dot-dot is refused in plain, percent-encoded and backslash form, in a list prefix and even on
  // an unknown route, while a...b is an ordinary name that just isn't found. The range rows work
  // on the 11 bytes of "hello world": bytes=6- gives "world", and bytes=50- starts past the end,
  // hence 416.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // "" skips the check
  } cases[] = {
      {"GET", "/obj/a/%2e%2e/b", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/obj/a%2F..%2Fb", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/obj/a\\..\\b", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/list?prefix=a/../b", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/list?prefix=%", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/nothing/../x", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/obj/t/2/a...b", {}, 404, "{\"error\":\"not found\"}\n"},
      {"PUT", "/obj/", {}, 400, "{\"error\":\"invalid key\"}\n"},
      {"GET", "/obj/t/2/file.txt", {{"Range", "bytes=0-0"}}, 206, "h"},
      {"GET", "/obj/t/2/file.txt", {{"Range", "bytes=6-"}}, 206, "world"},
      {"GET", "/obj/t/2/file.txt", {{"Range", "bytes=50-"}}, 416, ""},
      // A malformed Range or another unit is ignored, as RFC 9110 asks.
      {"GET", "/obj/t/2/file.txt", {{"Range", "bytes=x-1"}}, 200, "hello world"},
      {"GET", "/obj/t/2/file.txt", {{"Range", "items=0-1"}}, 200, "hello world"},
      {"GET", "/obj/t/2/file.txt", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, ""},
      {"GET", "/obj/t/2/file.txt", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412, ""},
      {"DELETE", "/obj/t/2/never", {}, 204, ""},
      // A folder in the key's place cannot be removed: a real failure, not "gone".
      {"DELETE", "/obj/t/2", {}, 500, "{\"error\":\"delete failed\"}\n"},
      {"GET", "/list?prefix=zzz", {}, 200, "{\"keys\":[]}\n"},
      {"GET", "/list?prefix=t/2/", {}, 200, "{\"keys\":[\"t/2/file.txt\",\"t/2/noext\"]}\n"},
      {"POST", "/obj/t/2/file.txt", {}, 405, ""},
  };
  for (auto& c : cases) {
    auto* resp = Raw(node_->port, c.method, c.target, c.headers);
    ASSERT_TRUE(resp) << c.target << ": " << last_error_;
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.target;
    std::string body = Body(resp);
    if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.target;
    }
  }
  // A 416 answer states the real size, 11, so a client can ask again with a range that fits.
  auto* range416 = Raw(node_->port, "GET", "/obj/t/2/file.txt", {{"Range", "bytes=50-"}});
  EXPECT_EQ(range416->Header("Content-Range"), "bytes */11");
  // GET takes the type from the extension or the content; HEAD reports only what the store keeps.
  auto* g = Raw(node_->port, "GET", "/obj/t/2/file.txt");
  EXPECT_EQ(g->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(g->Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(g->Header("Last-Modified").empty());
  auto* sniff = Raw(node_->port, "GET", "/obj/t/2/noext");
  EXPECT_EQ(sniff->Header("Content-Type"), "image/png");
  auto* h = Raw(node_->port, "HEAD", "/obj/t/2/file.txt");
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("X-Size"), "11");
  EXPECT_FALSE(h->HasHeader("Content-Type"));
  EXPECT_FALSE(h->HasHeader("ETag"));
  Time lm;
  EXPECT_TRUE(storage::ParseHTTPTime(h->Header("Last-Modified"), lm));
  EXPECT_EQ(Raw(node_->port, "HEAD", "/obj/t/2/none")->status, 404);
  // Several ranges come as multipart/byteranges.
  auto* mr = Raw(node_->port, "GET", "/obj/t/2/file.txt", {{"Range", "bytes=0-1,6-7"}});
  EXPECT_EQ(mr->status, 206);
  // The server picks the boundary, so only the start of the type is compared and the parts are
  // searched for one by one. Ranges 0-1 and 6-7 give "he" and "wo", each under its own heads.
  EXPECT_EQ(mr->Header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  std::string mb = Body(mr);
  EXPECT_NE(mb.find("Content-Range: bytes 0-1/11\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhe"),
            std::string::npos);
  EXPECT_NE(mb.find("Content-Range: bytes 6-7/11\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nwo"),
            std::string::npos);
  // Health.
  auto* hz = Raw(node_->port, "GET", "/healthz");
  std::string hb = Body(hz);
  EXPECT_EQ(hz->status, 200);
  // The free space changes from run to run, so the comparison stops just before its value.
  EXPECT_EQ(hb.rfind("{\"accept_writes\":true,\"disk_free\":", 0), 0u) << hb;
  EXPECT_NE(hb.find("\"ok\":true"), std::string::npos);
  EXPECT_NE(hb.find("\"version\":"), std::string::npos);
  // The public listener asks for no certificate, and knows only its own routes.
  auto* p = Raw(node_->pub_port, "GET", "/obj/t/2/file.txt", {}, false);
  ASSERT_TRUE(p) << last_error_;
  EXPECT_EQ(p->status, 404);
}

// A 1 MB header of ranges once made a 26.5 MB answer from a 1 MiB object
// (the same shape here at 64 KB, which already made a 1.4 MB answer): ranges
// are merged, too many of them get the object once, and no answer is larger
// than the object plus its part heads.
TEST_F(StoreNode, RangeFloodsAreBounded) {
  auto ctx = Context::Background();
  auto b = *storage::NewAgent(Agent(node_->port));
  const int64_t size = 1 << 20;
  std::string data = Random(size);
  StringReader r(data);
  ASSERT_TRUE(b->Put(ctx, "t/3/big.bin", r, size, ""));
  // Repeats spec until the header is about n characters long. "0-0" with 64000 makes 15999 ranges
  // in 64001 characters.
  auto rangeOf = [](const std::string& spec, int n) {
    std::string h = "bytes=";
    while (int64_t(h.size()) + int64_t(spec.size()) + 1 < n) h += spec + ",";
    return h + spec;
  };
  // Single bytes at 0, 10, 20 and so on up to 320. The gaps keep them from merging, so it is their
  // number that gets the whole object sent instead.
  std::string parts33 = "bytes=";
  for (int i = 0; i < 33; ++i) parts33 += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10);
  // The status tells the outcome: 206 when ranges are served, 200 when the object is sent whole.
  // Merging doesn't depend on order: 10-19, 20-29 and 0-9 become 0-29, which is 30 bytes in a
  // single body.
  struct Case {
    std::string name, range;
    int status;
    size_t parts;       // multipart parts expected (0: a single body)
    int64_t max_bytes;  // the answer's bound
  } cases[] = {
      {"64 KB of the same byte", rangeOf("0-0", 64'000), 200, 0, size},
      {"64 KB of whole-object ranges", rangeOf("0-", 64'000), 200, 0, size},
      {"overlaps merge into one", "bytes=0-99,50-149,100-199", 206, 0, 200},
      {"more bytes than the object", "bytes=0-,0-", 200, 0, size},
      {"adjacent ranges merge", "bytes=10-19,20-29,0-9", 206, 0, 30},
      {"distinct ranges stay parts", "bytes=0-9,100-109,1000-1009", 206, 3, 1000},
      {"33 parts are too many", parts33, 200, 0, size},
  };
  for (auto& c : cases) {
    auto* resp = Raw(node_->port, "GET", "/obj/t/3/big.bin", {{"Range", c.range}});
    ASSERT_TRUE(resp) << c.name << ": " << last_error_;
    EXPECT_EQ(resp->status, c.status) << c.name;
    std::string body = Body(resp);
    // Each part may add up to 200 bytes of boundary and heads. Three distinct ranges may thus take
    // 1000 + 3 * 200 = 1600 bytes, while a single body gets no allowance.
    EXPECT_LE(int64_t(body.size()), c.max_bytes + int64_t(c.parts) * 200) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(body, data) << c.name;
    }
    if (c.parts) {
      size_t n = 0;
      // Each part carries one Content-Range line, so counting those lines counts the parts.
      for (size_t at = body.find("Content-Range: "); at != std::string::npos; at = body.find("Content-Range: ", at + 1))
        ++n;
      EXPECT_EQ(n, c.parts) << c.name;
    }
  }
  auto* merged = Raw(node_->port, "GET", "/obj/t/3/big.bin", {{"Range", "bytes=0-99,50-149,100-199"}});
  EXPECT_EQ(merged->Header("Content-Range"), "bytes 0-199/1048576");
  EXPECT_EQ(Body(merged), data.substr(0, 200));
  // Floods one after another are each answered with the object once.
  std::string flood = rangeOf("0-0", 64'000);
  // Each request goes through a new client, and the size must be the object's every time.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Body(Raw(node_->port, "GET", "/obj/t/3/big.bin", {{"Range", flood}})).size(), data.size());
}

TEST_F(StoreNode, PublicReadTokens) {
  auto ctx = Context::Background();
  auto b = *storage::NewAgent(Agent(node_->port));
  StringReader r("public bytes");
  ASSERT_TRUE(b->Put(ctx, "t/3/assets/x/thumbs/poster.jpg", r, 12, ""));
  // A token is bound to one key and one expiry time, and -5 makes it five seconds too old. The key
  // must equal the path after /pub/ for the token to be accepted.
  auto tok = [](const std::string& key, int secs) {
    return *readtoken::Mint(keys_.priv, key, Now() + std::chrono::seconds(secs));
  };
  auto other = *readtoken::GenerateKeypair();
  // The refusals share one status and one body, so the answer doesn't tell which check failed.
  // Absence shows up as 404 only for a caller whose token is valid for that key.
  struct Case {
    std::string name, target;
    int status;
  } cases[] = {
      {"good", "/pub/t/3/assets/x/thumbs/poster.jpg?t=" + tok("t/3/assets/x/thumbs/poster.jpg", 60), 200},
      {"other key's token", "/pub/t/3/assets/x/thumbs/poster.jpg?t=" + tok("t/3/assets/x/thumbs/other.jpg", 60), 403},
      {"expired", "/pub/t/3/assets/x/thumbs/poster.jpg?t=" + tok("t/3/assets/x/thumbs/poster.jpg", -5), 403},
      {"wrong signer",
       "/pub/t/3/assets/x/thumbs/poster.jpg?t=" +
           *readtoken::Mint(other.priv, "t/3/assets/x/thumbs/poster.jpg", Now() + std::chrono::minutes(1)),
       403},
      {"no token", "/pub/t/3/assets/x/thumbs/poster.jpg", 403},
      {"missing object", "/pub/t/3/none?t=" + tok("t/3/none", 60), 404},
  };
  for (auto& c : cases) {
    auto* resp = Raw(node_->pub_port, "GET", c.target, {}, false);
    ASSERT_TRUE(resp) << last_error_;
    EXPECT_EQ(resp->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(Body(resp), "public bytes");
    } else if (c.status == 403) {
      EXPECT_EQ(Body(resp), "{\"error\":\"forbidden\"}\n");
    }
  }
  // The first case's token lasts 60 seconds and covers a ranged read as well: offset 7 of "public
  // bytes" starts "bytes".
  auto* rg = Raw(node_->pub_port, "GET", cases[0].target, {{"Range", "bytes=7-"}}, false);
  EXPECT_EQ(rg->status, 206);
  EXPECT_EQ(Body(rg), "bytes");
}

TEST_F(StoreNode, ScopedClientAndTokens) {
  auto ctx = Context::Background();
  std::string prefix = "t/4/assets/y/";
  // Scoped clients use the public port and present a token instead of a client certificate. This
  // one may read, write and delete below prefix.
  auto rwd = *storage::NewScopedClientCA(PubURL(), Scope(prefix, "rwd"), ca_.cert);
  std::string body = Random(3 << 20);
  Unsized u(body);
  ASSERT_TRUE(rwd->Put(ctx, prefix + "hls/seg_1.m4s", u, -1, "video/iso.segment"));
  StringReader s2("#EXTM3U\n");
  // Stray slashes collapse as they do for the agent client, so this is stored as
  // t/4/assets/y/hls/index.m3u8.
  ASSERT_TRUE(rwd->Put(ctx, "/" + prefix + "/hls//index.m3u8", s2, 8, ""));
  auto g = rwd->Get(ctx, prefix + "hls/seg_1.m4s");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(*ReadAll(**g) == body);
  auto gr = rwd->GetRange(ctx, prefix + "hls/seg_1.m4s", 100, 50);
  ASSERT_TRUE(gr);
  EXPECT_TRUE(*ReadAll(**gr) == body.substr(100, 50));
  auto st = rwd->Stat(ctx, prefix + "hls/index.m3u8");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 8);
  auto keys = rwd->List(ctx, prefix);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{prefix + "hls/index.m3u8", prefix + "hls/seg_1.m4s"}));
  EXPECT_TRUE(storage::IsNotFound(rwd->Get(ctx, prefix + "none").error()));
  EXPECT_TRUE(storage::IsNotFound(rwd->Stat(ctx, prefix + "none").error()));
  EXPECT_TRUE(rwd->Delete(ctx, prefix + "none"));
  EXPECT_EQ(rwd->PresignGet(ctx, "k", std::chrono::seconds(1)).error().message(),
            "storage: scoped backend does not support presigned URLs");

  // Refusals come back as the node's 403.
  auto ro = *storage::NewScopedClientCA(PubURL(), Scope(prefix, "r"), ca_.cert);
  StringReader x("x");
  auto put = ro->Put(ctx, prefix + "hls/evil", x, 1, "");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "storage: scoped put " + prefix + "hls/evil: status 403");
  EXPECT_EQ(ro->Delete(ctx, prefix + "hls/index.m3u8").error().message(),
            "storage: scoped delete " + prefix + "hls/index.m3u8: status 403");
  EXPECT_TRUE(ro->Stat(ctx, prefix + "hls/index.m3u8"));
  auto outside = ro->Get(ctx, "t/4/assets/z/file");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "storage: scoped get t/4/assets/z/file: status 403");
  // t/4/ is wider than the token's prefix, so listing it would show the keys of other assets.
  EXPECT_FALSE(ro->List(ctx, "t/4/"));
  auto expired = *storage::NewScopedClientCA(PubURL(), Scope(prefix, "rwd", -10), ca_.cert);
  EXPECT_EQ(expired->Stat(ctx, prefix + "hls/index.m3u8").error().message(),
            "storage: scoped stat " + prefix + "hls/index.m3u8: status 403");
  auto other = *readtoken::GenerateKeypair();
  // The prefix, rights and expiry are all fine here; only the signing key is one the node doesn't
  // know.
  auto forged = *storage::NewScopedClientCA(
      PubURL(), *readtoken::MintScope(other.priv, prefix, "rwd", Now() + std::chrono::minutes(5)), ca_.cert);
  EXPECT_FALSE(forged->List(ctx, prefix));
  auto empty = *storage::NewScopedClientCA(PubURL(), Scope("", "rwd"), ca_.cert);
  EXPECT_FALSE(empty->Stat(ctx, prefix + "hls/index.m3u8"));
  EXPECT_EQ(storage::NewScopedClient(PubURL(), "").error().message(), "storage: scoped client requires a token");
  // The system trust store does not know the node's authority.
  auto sys = *storage::NewScopedClient(PubURL(), Scope(prefix, "r"));
  auto sg = sys->Stat(ctx, prefix + "hls/index.m3u8");
  ASSERT_FALSE(sg);
  EXPECT_FALSE(storage::IsNotFound(sg.error()));

  // Token in the query, lower-case scheme, header wins over query; slist needs a prefix.
  std::string tok = Scope(prefix, "r");
  // A Bearer header decides alone, in either case of the word: a junk one gives 403 even beside a
  // good query token. Another scheme, such as Basic, is passed over and the query token counts. A
  // malformed key or an absent list prefix is a 400, and a prefix outside the scope is a 403.
  struct Case {
    std::string name, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"query token", "/s/" + prefix + "hls/index.m3u8?t=" + tok, {}, 200},
      {"lower-case bearer", "/s/" + prefix + "hls/index.m3u8", {{"Authorization", "bearer " + tok}}, 200},
      {"other scheme falls back to query",
       "/s/" + prefix + "hls/index.m3u8?t=" + tok,
       {{"Authorization", "Basic xyz"}},
       200},
      {"header wins", "/s/" + prefix + "hls/index.m3u8?t=" + tok, {{"Authorization", "Bearer junk"}}, 403},
      {"slist without prefix", "/slist", {{"Authorization", "Bearer " + tok}}, 400},
      {"slist outside", "/slist?prefix=t/4/", {{"Authorization", "Bearer " + tok}}, 403},
      {"traversal", "/s/" + prefix + "%2e%2e/z?t=" + tok, {}, 400},
  };
  for (auto& c : cases) {
    auto* resp = Raw(node_->pub_port, "GET", c.target, c.headers, false);
    ASSERT_TRUE(resp) << last_error_;
    EXPECT_EQ(resp->status, c.status) << c.name;
  }
  // Comes after the table because the cases there read this object.
  ASSERT_TRUE(rwd->Delete(ctx, prefix + "hls/index.m3u8"));
  EXPECT_TRUE(storage::IsNotFound(rwd->Stat(ctx, prefix + "hls/index.m3u8").error()));
}

// Needs a second node with its own data folder, since the shared one has to keep accepting writes.
// It ends with an orderly stop, which must give status 0 and a line in the log.
TEST_F(StoreNode, WritesOffRefusesAgentPutsButNotScopedOnes) {
  Node ro;
  ASSERT_TRUE(ro.Start(dir_, "readonly", false, true)) << ro.proc.Log();
  auto ctx = Context::Background();
  auto b = *storage::NewAgent(Agent(ro.port));
  StringReader r("x");
  auto put = b->Put(ctx, "t/5/a", r, 1, "");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "storage: agent put t/5/a: status 503");
  // The main node answers this request without a key with 400. Here it gets 503, so the write
  // switch is checked before the key.
  auto* empty = Raw(ro.port, "PUT", "/obj/", {});
  EXPECT_EQ(empty->status, 503);
  auto hz = Body(Raw(ro.port, "GET", "/healthz"));
  EXPECT_EQ(hz.rfind("{\"accept_writes\":false,", 0), 0u);
  auto sc =
      *storage::NewScopedClientCA("https://127.0.0.1:" + std::to_string(ro.pub_port), Scope("t/5/", "rwd"), ca_.cert);
  // The switch holds for the agent's port; a scoped token with "w" still writes.
  StringReader r2("y");
  ASSERT_TRUE(sc->Put(ctx, "t/5/a", r2, 1, ""));
  // Reading the object through the agent port shows that both listeners serve the same data
  // folder.
  EXPECT_EQ(*ReadAll(**b->Get(ctx, "t/5/a")), "y");
  EXPECT_EQ(ro.proc.Stop(), 0);
  EXPECT_NE(ro.proc.Log().find("vostrel-store shutting down"), std::string::npos);
}

// Either listener dying under its server ends the node with status 1.
TEST_F(StoreNode, ADeadListenerEndsTheProgramWithStatus1) {
  // Each round needs a new node, because the first one has ended by then. Losing one listener must
  // bring down the whole program although the other still works; otherwise a half-working node
  // would go on running.
  for (bool public_one : {false, true}) {
    Node n;
    ASSERT_TRUE(n.Start(dir_, public_one ? "dies-pub" : "dies", true, true)) << n.proc.Log();
    ASSERT_TRUE(testproc::ShutdownListener(n.proc.pid(), public_one ? n.pub_port : n.port));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(n.proc.Wait(), 1) << n.proc.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_NE(n.proc.Log().find("store server stopped"), std::string::npos) << n.proc.Log();
  }
}

TEST_F(StoreNode, StartUpRefusals) {
  // Each case spoils one aspect of an otherwise complete environment, and message is the text that
  // the log must contain. The mismatched key is the client's: valid in itself, but it doesn't
  // belong to server.pem.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"no root", {{"VOSTREL_STORE_ROOT", ""}}, "VOSTREL_STORE_ROOT is required"},
      {"no cert", {{"VOSTREL_STORE_CERT", ""}}, "VOSTREL_STORE_CERT, _KEY, and _CA are required (mTLS)"},
      {"public without key",
       {{"VOSTREL_STORE_PUBLIC_ADDR", "127.0.0.1:0"}, {"VOSTREL_STORE_READ_PUB", ""}},
       "VOSTREL_STORE_PUBLIC_ADDR set but VOSTREL_STORE_READ_PUB missing"},
      {"mismatched key", {{"VOSTREL_STORE_KEY", dir_ + "/client.key"}}, "load server keypair"},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> env = {
        {"VOSTREL_STORE_ADDR", "127.0.0.1:" + std::to_string(testproc::FreePort())},
        {"VOSTREL_STORE_ROOT", dir_ + "/refusal-data"},
        {"VOSTREL_STORE_CERT", dir_ + "/server.pem"},
        {"VOSTREL_STORE_KEY", dir_ + "/server.key"},
        {"VOSTREL_STORE_CA", dir_ + "/ca.pem"},
    };
    // The case's values overwrite the defaults, so this step has to follow them.
    for (auto& [k, v] : c.env) env[k] = v;
    auto p = testproc::Process::Start({testproc::BinPath("vostrel-store")}, env, dir_ + "/refusal.log");
    // The program has to give up by itself with status 1; a node that accepted the settings would
    // keep running and Wait wouldn't see it end.
    EXPECT_EQ(p.Wait(), 1) << c.name;
    EXPECT_NE(p.Log().find(c.message), std::string::npos) << c.name << ": " << p.Log();
  }
}

}  // namespace
}  // namespace vostrel::e2e_storenode_storenode_test
