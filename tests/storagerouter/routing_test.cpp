// Per-key routing against the database and a real storage node: which
// backend each key reaches, the 30 s answer cache and the per-node backends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fixture.h"
#include "storage/router.h"
#include "storagerouter/storagerouter.h"

namespace vostrel {
namespace {
using namespace routingtest;
using storage::StringReader;

// A key counts as found when it starts with "t", a UUID, "assets" or "live", and a second UUID;
// what follows is optional. The comparison is case-sensitive, so "T/..." is a miss, and so is a
// kind such as "files" even when both ids are well formed.
TEST(StorageKeys, AssetAndTenantIDs) {
  const std::string t = "6f1c1f0e-8a3b-4b7e-9d2a-0c1b2a3d4e5f", a = "0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70";
  struct Case {
    std::string key;
    bool found;
    std::string kind;
  } cases[] = {
      {"t/" + t + "/assets/" + a + "/hls/x.ts", true, "assets"},
      {"t/" + t + "/live/" + a + "/hls", true, "live"},
      {"t/" + t + "/assets/" + a, true, "assets"},
      {"tmp/x", false, ""},
      {"t/" + t + "/assets", false, ""},
      {"t/" + t + "/files/" + a + "/x", false, ""},
      {"t/" + t + "/assets/not-a-uuid/x", false, ""},
      {"T/" + t + "/assets/" + a + "/x", false, ""},
      {"/t/" + t + "/assets/" + a + "/x", false, ""},  // split on "/" as it is: the first segment is empty
  };
  for (auto& c : cases) {
    auto r = storage::AssetIDFromKey(c.key);
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.kind, c.kind) << c.key;
    // On a miss the id must equal a default-constructed Uuid, so a caller that reads it gets no
    // half-parsed value.
    EXPECT_EQ(r.id.String(), c.found ? a : Uuid{}.String()) << c.key;
  }
  // The tenant parser needs less than the asset parser: two segments are enough, with or without a
  // trailing slash, but the second must still be a valid UUID.
  EXPECT_EQ(storage::TenantIDFromKey("t/" + t)->String(), t);
  EXPECT_EQ(storage::TenantIDFromKey("t/" + t + "/")->String(), t);
  EXPECT_FALSE(storage::TenantIDFromKey("x/" + t + "/assets"));
  EXPECT_FALSE(storage::TenantIDFromKey("t/nope/assets"));
  EXPECT_FALSE(storage::TenantIDFromKey("t"));
}

// A backend that records which keys reached it.
class Recorder : public storage::Backend {
 public:
  // Holds keys in call order with duplicates kept, so its size is the number of calls. Tests that
  // reuse one recorder clear it between checks.
  std::vector<std::string> seen;
  Status Delete(const Context&, std::string_view k) override { return note(k); }
  Result<storage::ReaderPtr> Get(const Context&, std::string_view k) override {
    (void)note(k);
    return storage::ReaderPtr(std::make_unique<StringReader>("fallback"));
  }
  // Ignores the range and goes through Get, so a ranged read is recorded once.
  Result<storage::ReaderPtr> GetRange(const Context& c, std::string_view k, int64_t, int64_t) override {
    return Get(c, k);
  }
  // Records the prefix and answers with one fixed name, by which a test can tell that the listing
  // came from here and not from the node.
  Result<std::vector<std::string>> List(const Context&, std::string_view p) override {
    (void)note(p);
    return std::vector<std::string>{"fallback"};
  }
  Result<std::string> PresignGet(const Context&, std::string_view k, std::chrono::seconds) override {
    (void)note(k);
    return std::string("https://fallback/") + std::string(k);
  }
  // The body is left unread: a key in seen proves that the call arrived, not that any data was
  // kept.
  Status Put(const Context&, std::string_view k, storage::Reader&, int64_t, std::string_view) override {
    return note(k);
  }
  Result<storage::ObjectInfo> Stat(const Context&, std::string_view k) override {
    (void)note(k);
    return Fail(storage::ErrNotFound());
  }

 private:
  // Returns Ok so that Put and Delete can hand its result straight back; the other methods drop it
  // because they return a different type.
  Status note(std::string_view k) {
    seen.emplace_back(k);
    return Ok();
  }
};

class Routing : public ::testing::Test {
 protected:
  // One node process serves the whole suite. The certificates come first because the node is
  // started with them, and Node() later stores the client half of the same set in the database.
  static void SetUpTestSuite() {
    certs_ = MakeCerts();
    node_ = new StoreNode;
    ASSERT_TRUE(node_->Start(certs_, "n1")) << node_->proc.Log();
  }
  static void TearDownTestSuite() {
    // The process is stopped before its object is deleted, and the certificate directory goes
    // last, once the node started with it has ended.
    node_->proc.Stop();
    delete node_;
    std::filesystem::remove_all(certs_.dir);
  }

  // Both macros return from SetUp, so *r is not reached on an error. A kSkip error marks the test
  // as skipped, any other as failed, and in either case googletest does not run the test body.
  void SetUp() override {
    auto r = testsupport::Shared();
    if (!r) {
      if (r.error().is(testsupport::kSkip)) GTEST_SKIP() << r.error().message();
      FAIL() << r.error().message();
    }
    db_ = *r;
    st_ = db_->Store();
  }

  // The id is part of the slug, so repeated calls against the shared database give distinct slugs.
  Uuid Tenant() {
    auto id = Uuid::New();
    EXPECT_TRUE(db_->Admin("INSERT INTO tenants (id, name, slug) VALUES ('" + id.String() + "', 'r', 'r-" +
                           id.String() + "')"));
    return id;
  }
  // Without a node the column is set to an unquoted SQL NULL, which is the "no node" case that
  // routing must send to the primary.
  Uuid Asset(const Uuid& tenant, std::optional<Uuid> node) {
    auto id = Uuid::New();
    EXPECT_TRUE(db_->Admin("INSERT INTO assets (id, tenant_id, storage_node_id) VALUES ('" + id.String() + "', '" +
                           tenant.String() + "', " + (node ? "'" + node->String() + "'" : "NULL") + ")"));
    return id;
  }
  // The stream key row goes in first because the live stream row refers to it, and its id doubles
  // as a distinct key_hash. SET LOCAL ends with the transaction, so the tenant setting does not
  // carry over to later statements on the same connection.
  Uuid Live(const Uuid& tenant, std::optional<Uuid> node) {
    auto key = Uuid::New(), id = Uuid::New();
    // Both tables force row-level security, also on their owner.
    auto st = db_->Admin("BEGIN; SET LOCAL app.current_tenant = '" + tenant.String() +
                         "'; INSERT INTO stream_keys (id, tenant_id, key_hash) VALUES ('" + key.String() + "', '" +
                         tenant.String() + "', '" + key.String() +
                         "'); INSERT INTO live_streams (id, tenant_id, stream_key_id, storage_node_id) VALUES ('" +
                         id.String() + "', '" + tenant.String() + "', '" + key.String() + "', " +
                         (node ? "'" + node->String() + "'" : "NULL") + "); COMMIT");
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }
  // Label, URL and key pair are stored as given. The insert is expected to accept a malformed URL
  // or a mismatched key, since the tests need such faults to surface when a backend is built from
  // the row.
  Uuid Node(const std::string& label, const std::string& url, bool good_cert = true) {
    store::CreateStorageNodeParams p;
    p.label = label;
    p.kind = "agent";
    p.url = url;
    p.client_cert = certs_.client.cert;
    p.client_key = good_cert ? certs_.client.key : certs_.ca.key;  // the CA's key does not pair with the cert
    p.ca_cert = certs_.ca.cert;
    auto n = st_.queries.CreateStorageNode(Context::Background(), p);
    EXPECT_TRUE(n) << n.error().message();
    return n->id;
  }
  // Whether the storage node holds the key.
  bool OnNode(const std::string& key) {
    // Talks to the node through an agent client of its own, bypassing the router under test. Any
    // failed Stat yields false, not just a missing object.
    auto be = *storage::NewAgent({node_->URL(), certs_.client.cert, certs_.client.key, certs_.ca.cert});
    return be->Stat(Context::Background(), key).has_value();
  }

  static inline Certs certs_;
  static inline StoreNode* node_ = nullptr;
  testsupport::TestDB* db_ = nullptr;
  store::Store st_;
};

// Key(t, "assets", id, "hls/x.ts") gives "t/<t>/assets/<id>/hls/x.ts", the shape that
// AssetIDFromKey accepts.
std::string Key(const Uuid& t, const char* kind, const Uuid& id, const std::string& rest) {
  return "t/" + t.String() + "/" + kind + "/" + id.String() + "/" + rest;
}

// The first half writes each key through a fresh router and checks that exactly one side received
// it. The second half reads back the object that the first case left on the node, so that case and
// its body text must stay in step with the checks below the loop.
TEST_F(Routing, KeysGoToTheNodeOfTheirAssetOrStream) {
  auto ctx = Context::Background();
  auto primary = std::make_shared<Recorder>();
  auto routed = storagerouter::New(&st_, primary);
  auto t = Tenant(), other = Tenant();
  auto node = Node("node-a", node_->URL());
  // These three nodes share a working URL and differ in label alone, so the label must decide the
  // route. An exact "__parent__" means the primary; one underscore fewer or another letter case is
  // an ordinary node.
  auto parent = Node("__parent__", node_->URL());
  auto near_parent = Node("__parent_", node_->URL());
  auto upper_parent = Node("__PARENT__", node_->URL());
  auto on_node = Asset(t, node), no_node = Asset(t, std::nullopt), on_parent = Asset(t, parent);
  auto on_near = Asset(t, near_parent), on_upper = Asset(t, upper_parent);
  auto live = Live(t, node), live_without = Live(t, std::nullopt);
  // A live stream's key is looked up in live_streams: an asset id under "live" finds nothing.
  struct Case {
    std::string key;
    bool to_node;
  } cases[] = {
      {Key(t, "assets", on_node, "hls/x.ts"), true},
      {Key(t, "assets", no_node, "hls/x.ts"), false},
      {Key(t, "assets", on_parent, "source.mp4"), false},
      {Key(t, "assets", on_near, "source.mp4"), true},
      {Key(t, "assets", on_upper, "source.mp4"), true},
      {Key(t, "live", live, "hls/seg1.ts"), true},
      {Key(t, "live", live_without, "hls/seg1.ts"), false},
      {Key(t, "live", on_node, "hls/seg1.ts"), false},
      // Row-level security: another tenant's segment does not find the asset.
      {Key(other, "assets", on_node, "hls/y.ts"), false},
      {"tmp/x", false},
  };
  for (auto& c : cases) {
    primary->seen.clear();
    // The body names its own key, so its content and length can be worked out again after the
    // loop.
    StringReader body("data of " + c.key);
    // Answers are kept per id, whatever the tenant or kind: a router of its own per case.
    auto fresh = storagerouter::New(&st_, primary);
    ASSERT_TRUE(fresh.backend->Put(ctx, c.key, body, -1, "video/mp2t")) << c.key;
    // Both checks are needed: a write that reached the two sides, or neither, would pass one of
    // them.
    EXPECT_EQ(OnNode(c.key), c.to_node) << c.key;
    EXPECT_EQ(primary->seen.size(), c.to_node ? 0u : 1u) << c.key;
  }
  // Reads, ranges, stat, listing and deletion route by the same rule.
  auto k = Key(t, "assets", on_node, "hls/x.ts");
  // Offset 5, length 3: in "data of t/..." bytes 0 to 4 are "data ", so bytes 5 to 7 are "of ".
  auto g = routed.backend->GetRange(ctx, k, 5, 3);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(*storage::ReadAll(**g), "of ");
  EXPECT_EQ(routed.backend->Stat(ctx, k)->size, static_cast<int64_t>(("data of " + k).size()));
  // A prefix that includes the asset id is routed like a key. The node returns full keys, not
  // names relative to the prefix.
  auto listed = routed.backend->List(ctx, "t/" + t.String() + "/assets/" + on_node.String() + "/");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{k});
  primary->seen.clear();
  // With only a tenant in the prefix there is no asset to look up, so the primary alone answers
  // and objects held on nodes do not appear in the listing.
  EXPECT_EQ(*routed.backend->List(ctx, "t/" + t.String() + "/"), std::vector<std::string>{"fallback"});
  // The agent backend has no presigned URLs; its error comes back unchanged.
  auto ps = routed.backend->PresignGet(ctx, k, std::chrono::seconds(60));
  ASSERT_FALSE(ps);
  EXPECT_EQ(ps.error().message(), "storage: agent backend does not support presigned URLs");
  ASSERT_TRUE(routed.backend->Delete(ctx, k));
  EXPECT_FALSE(OnNode(k));
  EXPECT_TRUE(storage::IsNotFound(routed.backend->Stat(ctx, k).error()));
}

TEST_F(Routing, AnswersAreKeptThirtySecondsAndNodeBackendsForever) {
  auto ctx = Context::Background();
  auto primary = std::make_shared<Recorder>();
  Time now = Now();
  // The router reads its clock through a lambda that captures now by reference, so the test ages
  // cached answers by changing that variable instead of sleeping.
  storagerouter::Router r(&st_, primary, std::chrono::seconds(30), [&now] { return now; });
  auto t = Tenant();
  auto node = Node("node-b", node_->URL());
  auto a = Asset(t, std::nullopt), b = Asset(t, node), c = Asset(t, node);
  auto key = Key(t, "assets", a, "hls/x.ts");
  // A successful result holding a null pointer means "no node for this key", which is distinct
  // from a failed lookup.
  EXPECT_EQ(*r.resolve(ctx, key), nullptr);  // none, and that answer is kept too
  ASSERT_TRUE(
      db_->Admin("UPDATE assets SET storage_node_id = '" + node.String() + "' WHERE id = '" + a.String() + "'"));
  // At 29 s the old null answer still stands although the row has changed. At exactly 30 s the
  // answer has expired and the database is asked again.
  now += std::chrono::seconds(29);
  EXPECT_EQ(*r.resolve(ctx, key), nullptr);
  now += std::chrono::seconds(1);
  auto be_a = *r.resolve(ctx, key);
  ASSERT_NE(be_a, nullptr);
  // Every asset of one node shares its one backend.
  EXPECT_EQ(*r.resolve(ctx, Key(t, "assets", b, "x")), be_a);
  EXPECT_EQ(*r.resolve(ctx, Key(t, "assets", c, "x")), be_a);
  // A node's changed URL is not noticed: its backend is never rebuilt.
  ASSERT_TRUE(db_->Admin("UPDATE storage_nodes SET url = 'https://127.0.0.1:1' WHERE id = '" + node.String() + "'"));
  // After 60 s the asset's answer has expired and is looked up afresh, but the node id it yields
  // still leads to the backend object built earlier.
  now += std::chrono::seconds(60);
  EXPECT_EQ(*r.resolve(ctx, key), be_a);
  EXPECT_EQ(*r.NodeBackend(ctx, node), be_a);
}

TEST_F(Routing, TheParentNodeIsThePrimaryBackend) {
  auto ctx = Context::Background();
  auto primary = std::make_shared<Recorder>();
  storagerouter::Router r(&st_, primary);
  // The parent's URL points at the API, which serves no node object API:
  // its objects must come from the primary, never over the node protocol.
  auto parent = Node("__parent__", "https://127.0.0.1:1");
  auto remote = Node("remote-a", node_->URL());
  auto look_alike = Node("__parent_", node_->URL());
  // Compares pointers: the parent must yield the very same primary object, not an equivalent
  // backend.
  EXPECT_EQ(*r.BackendOrPrimary(ctx, parent), primary);
  auto be = r.BackendOrPrimary(ctx, remote);
  ASSERT_TRUE(be);
  EXPECT_NE(*be, primary);
  EXPECT_EQ(*be, *r.NodeBackend(ctx, remote));
  EXPECT_NE(*r.BackendOrPrimary(ctx, look_alike), primary);
  // An unknown node id is returned as an error here. Key routing differs: it falls back to the
  // primary when a node's backend cannot be built.
  EXPECT_TRUE(r.BackendOrPrimary(ctx, Uuid::New()).error().is(db::kNoRows));
  EXPECT_EQ(r.primary(), primary);
}

// Writes must succeed on the primary both when a node row cannot be turned into a backend and when
// the database cannot be reached. BackendForNode, called directly, reports the cause instead of
// hiding it.
TEST_F(Routing, BrokenNodeSettingsAndDatabaseFailuresGoToTheFallback) {
  auto ctx = Context::Background();
  auto primary = std::make_shared<Recorder>();
  auto routed = storagerouter::New(&st_, primary);
  auto t = Tenant();
  auto bad_pair = Node("bad-pair", node_->URL(), false);
  auto bad_url = Node("bad-url", "not a url");
  for (auto n : {bad_pair, bad_url}) {
    auto k = Key(t, "assets", Asset(t, n), "x");
    StringReader body("x");
    ASSERT_TRUE(routed.backend->Put(ctx, k, body, 1, ""));
    EXPECT_EQ(primary->seen, std::vector<std::string>{k});
    primary->seen.clear();
  }
  auto err = storagerouter::BackendForNode(ctx, st_, bad_pair);
  ASSERT_FALSE(err);
  // rfind with position 0 is a starts-with test, so the wording after the prefix is left open.
  EXPECT_EQ(err.error().message().rfind("storage: agent client keypair: ", 0), 0u) << err.error().message();
  EXPECT_TRUE(storagerouter::BackendForNode(ctx, st_, Uuid::New()).error().is(db::kNoRows));
  // A router whose database is gone still answers: everything goes to the fallback.
  auto pool = db::Pool::Open("postgres://vostrel_app@127.0.0.1:1/vostrel?connect_timeout=2");
  ASSERT_TRUE(pool);
  auto gone = store::New(*pool);
  auto routed_gone = storagerouter::New(&gone, primary);
  // The asset row is inserted through the working database; only the lookups of routed_gone go
  // through the dead pool.
  auto k = Key(t, "assets", Asset(t, Uuid(bad_pair)), "y");
  StringReader body("y");
  ASSERT_TRUE(routed_gone.backend->Put(ctx, k, body, 1, ""));
  EXPECT_EQ(primary->seen, std::vector<std::string>{k});
}

// The first bytes a client sends to a loopback listener.
class FirstBytes {
 public:
  FirstBytes() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname then
    // reads it back into a.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Listening starts before the thread does, so a client that connects ahead of accept waits in
    // the backlog instead of being refused.
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[8];
      ssize_t n = read(c, buf, sizeof buf);
      if (n > 0) got_.assign(buf, static_cast<size_t>(n));
      close(c);
    });
  }
  ~FirstBytes() {
    // On Linux, shutdown wakes a thread still blocked in accept, so the join below can finish when
    // no client ever came. The join is skipped if Take has already done it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (th_.joinable()) th_.join();
  }
  int port() const { return port_; }
  // Blocks until a client has connected and been read. Call it once: a second join on the same
  // thread throws.
  std::string Take() {
    th_.join();
    return got_;
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread th_;
  std::string got_;
};

TEST_F(Routing, S3NodesAreReachedOverTLS) {
  auto ctx = Context::Background();
  FirstBytes srv;
  store::CreateStorageNodeParams p;
  p.label = "s3-node";
  p.kind = "s3";
  // The endpoint is host and port without a scheme, so the choice of TLS is left to the code that
  // builds the backend, and that choice is what this test checks.
  p.s3_endpoint = "127.0.0.1:" + std::to_string(srv.port());
  p.s3_bucket = "media";
  p.s3_region = "us-east-1";
  p.s3_access_key = "AK";
  p.s3_secret_key = "SK";
  auto n = st_.queries.CreateStorageNode(ctx, p);
  ASSERT_TRUE(n) << n.error().message();
  auto be = storagerouter::BackendForNode(ctx, st_, n->id);
  ASSERT_TRUE(be) << be.error().message();
  // The listener never completes a handshake, so the deadline limits how long Stat may go on
  // trying. Stat must fail; it is called to make the client send its first bytes.
  auto [c, cancel] = ctx.WithTimeout(std::chrono::seconds(5));
  EXPECT_FALSE((*be)->Stat(c, "t/x/assets/y/source.mp4"));
  auto first = srv.Take();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0], '\x16');  // a TLS handshake record, not "HEAD /"
}

// Servers answer on their I/O thread only when a key's route is already
// known and leads to this machine's disk.
TEST_F(Routing, KnownRoutesTellWhetherAKeyIsReadLocally) {
  auto ctx = Context::Background();
  // The process id keeps concurrent runs on one machine out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("routing-local-" + std::to_string(::getpid()));
  auto local = *storage::NewLocal(dir.string());
  auto routed = storagerouter::New(&st_, local);
  auto t = Tenant();
  auto node = Node("node-c", node_->URL());
  auto kh = Key(t, "assets", Asset(t, std::nullopt), "hls/1.m4s"), kt = Key(t, "assets", Asset(t, node), "hls/1.m4s");
  // Neither known nor AnswersLocally looks up an asset's route; both report what an earlier
  // resolve left behind. That is why kh gives false here and AnswersLocally gives true for it
  // after the resolve calls.
  EXPECT_FALSE(routed.router->known(kh));
  EXPECT_FALSE(routed.backend->AnswersLocally(kh));  // not asked yet
  (void)routed.router->resolve(ctx, kh);
  (void)routed.router->resolve(ctx, kt);
  EXPECT_TRUE(routed.backend->AnswersLocally(kh));
  EXPECT_FALSE(routed.backend->AnswersLocally(kt));      // on the node
  EXPECT_TRUE(routed.backend->AnswersLocally("tmp/x"));  // no asset: the primary, without a lookup

  // Known with a second to spare, so that the read that follows asks nothing either.
  Time now = Now();
  storagerouter::Router r(&st_, local, std::chrono::seconds(30), [&now] { return now; });
  (void)r.resolve(ctx, kh);
  now += std::chrono::seconds(28);
  EXPECT_TRUE(r.known(kh));
  // The age is now 29 s and one second to spare makes 30, the point of expiry, so the route no
  // longer counts as known. resolve itself would still serve the kept answer at this age.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(r.known(kh));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vostrel
