// The edge broker's asset and egress routes, driven in process against a
// real database with a registered edge node's token.
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "auth/auth.h"
#include "db/db.h"
#include "http/response.h"
#include "playgate/playgate.h"
#include "playtoken/playtoken.h"
#include "readtoken/readtoken.h"
#include "redis/redis.h"
#include "settingcache/settingcache.h"
#include "signup/signup.h"
#include "store_a/qa_support.h"
#include "support/inproc.h"
#include "usage/usage.h"
#include "wire/base64.h"

// Own namespace: the file shares a unity batch with other suites.
namespace api_brokers_edge_test {

using namespace vostrel;
using namespace vostrel::api;
using namespace vostrel::qa;
using json = nlohmann::json;

namespace {

using testsupport::Call;
using testsupport::StringBody;

// Playback tokens expire by the wall clock in these tests, since nothing here lets a test set the
// time.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A server with the real store, token checks and capability cache behind it, plus one registered
// edge node whose token the helpers send. The order of the members matters: srv is built from
// deps(), which takes the addresses of the others, so they have to be declared before it, and they
// are destroyed after it.
struct Broker {
  explicit Broker(testsupport::TestDB* db)
      : st(db->Store()),
        jwt(std::string(32, 'e'), std::chrono::minutes(15)),
        verifier(pubKey()),
        signer(privKey()),
        caps(
            [this](const Context& ctx, const Uuid& t) -> Result<std::string> {
              // Lets a test make the capability lookup fail. The cache is given a zero duration,
              // and the tests count on a changed capability or a flipped caps_fail showing in the
              // next request.
              if (caps_fail) return Fail("caps down");
              VOSTREL_ASSIGN(auto c, st.queries.GetTenantCapabilities(ctx, t));
              return c.data;
            },
            std::chrono::nanoseconds(0)),
        recorder(&st, std::nullopt),
        notices(must(redis::Connect(bg(), db->RedisURL())), logging::Logger()),
        srv("127.0.0.1:0", std::nullopt, deps()) {
    // The database gets the hash of the token, while the plain text stays in the fixture to be
    // sent as the bearer. The random label keeps nodes of different tests apart.
    token = "vek_" + signup::Token()->token;
    must(st.queries.CreateEdgeNode(bg(), "edge-" + Uuid::New().String().substr(0, 8), signup::HashToken(token)));
  }
  // One key pair per process, made on first use. The verifier and the signer are initialised by
  // separate calls, so both must get halves of the same pair or no token would verify.
  static const std::pair<std::string, std::string>& keys() {
    static const auto k = [] {
      if (sodium_init() < 0) std::abort();
      // The sizes are those of libsodium's signing keys: 32 bytes public, 64 bytes secret. The
      // verifier takes the public half raw, the signer takes the secret half as base64url text.
      unsigned char pk[32], sk[64];
      crypto_sign_keypair(pk, sk);
      return std::pair<std::string, std::string>{std::string(reinterpret_cast<char*>(pk), 32),
                                                 wire::EncodeURLRaw(std::string_view(reinterpret_cast<char*>(sk), 64))};
    }();
    return k;
  }
  static std::string pubKey() { return keys().first; }
  static std::string privKey() { return keys().second; }
  // Returns a new set of pointers on each call, so a test can clear one of them and build a second
  // server without disturbing srv.
  Deps deps() {
    Deps d;
    d.store = &st;
    d.jwt = &jwt;
    d.play_verifier = &verifier;
    d.capabilities = &caps;
    d.usage = &recorder;
    d.playback_notices = &notices;
    return d;
  }
  // Hands the request to the root handler without a socket. An empty bearer leaves the
  // Authorization header out altogether, which is how the tests reach the "missing edge token"
  // answer.
  Call post(const std::string& path, const std::string& body, const std::string& bearer) {
    Call c;
    http::Request::Init in;
    in.method = "POST";
    in.target = path;
    in.remote_addr = "10.9.8.7:4444";
    in.header.Set("Host", "api.test");
    if (!bearer.empty()) in.header.Set("Authorization", "Bearer " + bearer);
    in.header.Set("Content-Type", "application/json");
    in.content_length = static_cast<int64_t>(body.size());
    if (!body.empty()) in.body = std::make_shared<StringBody>(body);
    auto r = http::Request::FromInit(std::move(in));
    EXPECT_TRUE(r.has_value());
    srv.Root()(c.w, *r);
    return c;
  }
  Call resolve(const std::string& asset, const std::string& play) {
    return post("/v1/edge-broker/asset/" + asset + "/resolve", json{{"playback_token", play}}.dump(), token);
  }
  // Signs a token for the asset and tenant as given, without asking the database, so mismatched
  // pairs can be made as well. An empty ip leaves it unbound, and a negative ttl gives a token
  // that has already expired: -30 puts the expiry half a minute in the past.
  std::string play(const Uuid& asset, const Uuid& tenant, const std::string& ip = "", int64_t ttl = 600) {
    return signer.Sign(asset.String(), tenant.String(), ip, unixNow() + ttl);
  }

  store::Store st;
  auth::JWTIssuer jwt;
  playtoken::Verifier verifier;
  playtoken::Signer signer;
  // Declared before caps, whose loader reads it.
  bool caps_fail = false;
  settingcache::TenantCache caps;
  usage::Recorder recorder;
  playgate::Notifier notices;
  Server srv;
  std::string token;
};

// A storage node that can serve scoped reads (or not, without its public URL).
store::StorageNode addNode(const store::Store& st, const std::string& label, const std::string& kind,
                           const std::string& public_url, readtoken::Keypair* kp = nullptr) {
  // The public half goes into the node's row and the pair can be handed out through kp, so a test
  // can verify a grant as the node would.
  auto keys = must(readtoken::GenerateKeypair());
  if (kp) *kp = keys;
  store::CreateStorageNodeParams p;
  p.label = label;
  p.kind = kind;
  p.url = "https://" + label + ".internal";
  p.read_token_pub = keys.pub;
  p.read_token_key = keys.priv;
  auto n = must(st.queries.CreateStorageNode(bg(), p));
  // The public URL is set by a second statement, so the returned row, read before it, does not
  // show it.
  if (!public_url.empty()) must(st.queries.SetStorageNodePublicURL(bg(), {n.id, public_url}));
  return n;
}

// Adds an asset with a ready video, the state the resolve tests start from. Without a key row the
// asset exists but resolves to "asset key not found".
Uuid addAsset(const store::Store& st, const Uuid& tenant, bool with_key = true) {
  Uuid id;
  InTenant(st, tenant, [&](Queries& q) {
    id = must(q.CreateAsset(bg(), {.tenant_id = tenant, .name = "clip"})).id;
    must(q.CreateStreamVideo(bg(), {.asset_id = id, .tenant_id = tenant, .status = "ready", .source_key = "src"}));
    if (with_key)
      must(
          q.UpsertAssetKey(bg(), {id, tenant, "00112233445566778899aabbccddeeff", "0f0e0d0c0b0a09080706050403020100"}));
  });
  return id;
}

class EdgeBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::Shared();
    if (!db) GTEST_SKIP() << db.error().message();
    db_ = *db;
    // The database is shared, so nodes left by an earlier test would change which storage is
    // chosen. The references in assets are cleared before the rows they point to are deleted.
    ASSERT_TRUE(db_->Admin("UPDATE assets SET storage_node_id = NULL; DELETE FROM storage_nodes"));
    b_ = std::make_unique<Broker>(db_);
  }
  testsupport::TestDB* db_ = nullptr;
  std::unique_ptr<Broker> b_;
};

// The asset is recorded on n-own, while a-first and the parent node could serve scoped reads too.
// An answer that picked the first usable node, or fell back to the parent, would show the wrong
// storage_url.
TEST_F(EdgeBroker, ResolveAnswersWhatTheEdgeNeeds) {
  auto& st = b_->st;
  readtoken::Keypair kp;
  auto node = addNode(st, "n-own", "agent", "https://own.example", &kp);
  addNode(st, "a-first", "agent", "https://first.example");
  addNode(st, "__parent__", "agent", "https://api.example");
  Uuid ten = NewTenant(st.queries);
  Uuid asset = addAsset(st, ten);
  Uuid sub = Uuid::New(), track = Uuid::New(), pending = Uuid::New();
  InTenant(st, ten, [&](Queries& q) {
    must(q.SetAssetStorageNode(bg(), {.id = asset, .storage_node_id = node.id}));
    // The stored key has folders and a trailing slash; the answer is expected to carry just the
    // file name, "<id>.vtt".
    must(q.CreateSubtitle(bg(), {sub, ten, asset, "de", "Deutsch", "t/x/assets/y/subs/" + sub.String() + ".vtt/"}));
    must(q.CreateUploadedAudioTrack(bg(), {track, ten, asset, "fr", "Français", "src-a"}));
    must(q.SetUploadedAudioTrackStatus(bg(), {track, ten, "ready", ""}));
    // This track is not set to ready, so the expected list below holds the French one alone.
    must(q.CreateUploadedAudioTrack(bg(), {pending, ten, asset, "es", "Español", "src-b"}));
  });
  ASSERT_TRUE(db_->Admin("UPDATE stream_videos SET duration_secs = 12.5 WHERE asset_id = '" + asset.String() + "'"));
  ASSERT_TRUE(
      db_->Admin("UPDATE tenants SET embed_enabled = true, embed_domains = 'a.example, b.example' WHERE id = '" +
                 ten.String() + "'"));

  // A token bound to some viewer's address resolves from any edge.
  auto c = b_->resolve(asset.String(), b_->play(asset, ten, "198.51.100.7"));
  ASSERT_EQ(c.status(), 200) << c.w.body;
  auto j = c.body();
  // The key order is the wire's: checked on the text.
  EXPECT_EQ(c.w.body.find("{\"key_hex\":\"00112233445566778899aabbccddeeff\",\"iv_hex\":"), 0u) << c.w.body;
  // nlohmann's default object sorts its keys, so the parsed value cannot show the order in which
  // they were sent.
  EXPECT_LT(c.w.body.find("\"embed_domains\""), c.w.body.find("\"duration_secs\""));
  EXPECT_LT(c.w.body.find("\"audio_tracks\""), c.w.body.find("\"ip_bound\""));
  EXPECT_EQ(j["iv_hex"], "0f0e0d0c0b0a09080706050403020100");
  EXPECT_EQ(j["storage_url"], "https://own.example");
  EXPECT_EQ(j["embed_enabled"], true);
  EXPECT_EQ(j["embed_domains"], "a.example, b.example");
  EXPECT_EQ(j["duration_secs"], 12.5);
  // Comparing the whole array also proves that no further field, such as the full storage key, is
  // sent along.
  EXPECT_EQ(j["subtitles"],
            json::parse(R"([{"id":")" + sub.String() + R"(","lang":"de","label":"Deutsch","vtt_file":")" +
                        sub.String() + R"(.vtt"}])"));
  EXPECT_EQ(j["audio_tracks"], json::parse(R"([{"id":")" + track.String() + R"(","lang":"fr","label":"Français"}])"));
  EXPECT_EQ(j["ip_bound"], true);
  // The grant reads the asset's objects on its own node, nothing else.
  std::string grant = j["storage_token"];
  // The grant is checked with the node's own public key: a read under this prefix passes, while a
  // write to the same object and a read under another asset's prefix do not.
  std::string prefix = "t/" + ten.String() + "/assets/" + asset.String() + "/";
  EXPECT_TRUE(readtoken::VerifyScope(kp.pub, prefix + "hls/master.m3u8", "r", grant));
  EXPECT_FALSE(readtoken::VerifyScope(kp.pub, prefix + "hls/master.m3u8", "w", grant));
  EXPECT_FALSE(
      readtoken::VerifyScope(kp.pub, "t/" + ten.String() + "/assets/" + Uuid::New().String() + "/x", "r", grant));
  // Sets an upper bound on the grant's life: two hours plus 5 seconds from now, 7205 in all, it
  // must be refused. The 5 seconds allow for the time between signing and this check.
  EXPECT_FALSE(readtoken::VerifyScopeAt(kp.pub, prefix + "x", "r", grant, unixNow() + 2 * 3600 + 5));

  // IP-unbound playback reaches the answer; an unreadable capability keeps binding on.
  must(st.queries.SetTenantCapabilities(bg(), {ten, store::RawJSON{"{\"ip_unbound_playback\":true}"}}));
  EXPECT_EQ(b_->resolve(asset.String(), b_->play(asset, ten)).body()["ip_bound"], false);
  // The stored capability still says unbound here, so the true below comes from the failed lookup
  // and not from the row.
  b_->caps_fail = true;
  EXPECT_EQ(b_->resolve(asset.String(), b_->play(asset, ten)).body()["ip_bound"], true);
  b_->caps_fail = false;

  // Without extras the optional keys are left out.
  Uuid bare = addAsset(st, ten);
  // This asset has no node, subtitles, tracks or duration, so the same answer checks both the
  // omitted keys and the choice of storage.
  auto m = b_->resolve(bare.String(), b_->play(bare, ten));
  ASSERT_EQ(m.status(), 200) << m.w.body;
  auto mj = m.body();
  EXPECT_FALSE(mj.contains("duration_secs") || mj.contains("subtitles") || mj.contains("audio_tracks")) << m.w.body;
  // No node recorded: the objects are on this host's storage, the parent node.
  EXPECT_EQ(mj["storage_url"], "https://api.example");
}

// The table varies one part of a good request at a time and compares status and text, since
// several refusals share a status. The later steps use the good request itself and change what the
// server or the database holds.
TEST_F(EdgeBroker, ResolveRefusals) {
  auto& st = b_->st;
  // No parent node is added, so even the good request would end in a 503 for lack of storage. The
  // cases that expect a 404 for the key therefore also show that the key is looked up before the
  // storage.
  addNode(st, "a", "agent", "https://a.example");
  Uuid ten = NewTenant(st.queries);
  Uuid asset = addAsset(st, ten), keyless = addAsset(st, ten, false), other = addAsset(st, ten);
  std::string good = b_->play(asset, ten);
  std::string body = json{{"playback_token", good}}.dump();
  std::string path = "/v1/edge-broker/asset/" + asset.String() + "/resolve";
  struct Case {
    std::string name, path, body, bearer;
    int status;
    std::string error;
  };
  // A bearer without the edge prefix counts as missing, while an unknown one with the prefix
  // counts as invalid. The token for tenant "acme" is properly signed and fails on the id's form
  // alone. The one for another tenant names the right asset, but that tenant has no key for it,
  // hence a 404 and not a 403.
  std::vector<Case> cases = {
      {"no token", path, body, "", 401, "missing edge token"},
      {"worker token", path, body, "vwk_abc", 401, "missing edge token"},
      {"unknown edge token", path, body, "vek_nope", 401, "invalid edge token"},
      {"bad id", "/v1/edge-broker/asset/not-a-uuid/resolve", body, b_->token, 400, "invalid asset id"},
      {"bad body", path, "{\"playback_token\":7}", b_->token, 400, "invalid body"},
      {"oversized body", path, json{{"playback_token", std::string(17000, 'x')}}.dump(), b_->token, 400,
       "invalid body"},
      {"garbage token", path, json{{"playback_token", "abc.def"}}.dump(), b_->token, 403, "invalid playback token"},
      {"expired", path, json{{"playback_token", b_->play(asset, ten, "", -30)}}.dump(), b_->token, 403,
       "invalid playback token"},
      {"another asset's token", "/v1/edge-broker/asset/" + other.String() + "/resolve", body, b_->token, 403,
       "invalid playback token"},
      {"tenant not a uuid", path,
       json{{"playback_token", b_->signer.Sign(asset.String(), "acme", "", unixNow() + 60)}}.dump(), b_->token, 403,
       "invalid tenant"},
      {"another tenant's token", path, json{{"playback_token", b_->play(asset, NewTenant(st.queries, "o"))}}.dump(),
       b_->token, 404, "asset key not found"},
      {"no key", "/v1/edge-broker/asset/" + keyless.String() + "/resolve",
       json{{"playback_token", b_->play(keyless, ten)}}.dump(), b_->token, 404, "asset key not found"},
  };
  for (auto& c : cases) {
    auto r = b_->post(c.path, c.body, c.bearer);
    EXPECT_EQ(r.status(), c.status) << c.name << ": " << r.w.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }

  // A disabled edge node is refused by the guard.
  ASSERT_TRUE(db_->Admin("UPDATE edge_nodes SET status = 'disabled'"));
  EXPECT_EQ(b_->post(path, body, b_->token).error(), "invalid edge token");
  // Restored at once, because the requests below have to pass the guard to reach the storage
  // check.
  ASSERT_TRUE(db_->Admin("UPDATE edge_nodes SET status = 'active'"));

  // No grant without the parent's record, nor on the asset's own node
  // without a public URL, though another node could serve scoped reads.
  auto r = b_->post(path, body, b_->token);
  EXPECT_EQ(r.status(), 503) << r.w.body;
  EXPECT_EQ(r.error(), "storage unavailable");
  // The asset now has a node of its own, but one without a public URL.
  auto hidden = addNode(st, "no-public", "agent", "");
  InTenant(st, ten,
           [&](Queries& q) { must(q.SetAssetStorageNode(bg(), {.id = asset, .storage_node_id = hidden.id})); });
  r = b_->post(path, body, b_->token);
  EXPECT_EQ(r.status(), 503) << r.w.body;
  EXPECT_EQ(r.error(), "storage unavailable");

  // Without a verifier nothing resolves.
  Deps d = b_->deps();
  // The second server shares the other dependencies with the first, so the missing verifier is the
  // one difference between them.
  d.play_verifier = nullptr;
  Server bare("127.0.0.1:0", std::nullopt, d);
  // Built by hand because post() talks to the fixture's own server. The body still holds the good
  // token, so the 503 is not due to the request.
  http::Request::Init in;
  in.method = "POST";
  in.target = path;
  in.header.Set("Authorization", "Bearer " + b_->token);
  in.content_length = static_cast<int64_t>(body.size());
  in.body = std::make_shared<StringBody>(body);
  auto req = http::Request::FromInit(std::move(in));
  ASSERT_TRUE(req);
  http::Recorder w;
  bare.Root()(w, *req);
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(json::parse(w.body)["error"], "verifier unavailable");
}

// This route takes no playback token, so the tenant's ip_unbound_playback capability decides
// whether the edge may have the key. The first call runs without it, the later ones with it.
TEST_F(EdgeBroker, PublicResolveOnlyForUnboundTenants) {
  auto& st = b_->st;
  addNode(st, "__parent__", "agent", "https://a.example");
  Uuid ten = NewTenant(st.queries);
  Uuid asset = addAsset(st, ten), keyless = addAsset(st, ten, false);
  auto pub = [&](const std::string& id) {
    return b_->post("/v1/edge-broker/asset/" + id + "/public-resolve", "", b_->token);
  };

  auto bound = pub(asset.String());
  EXPECT_EQ(bound.status(), 403);
  EXPECT_EQ(bound.error(), "forbidden");
  must(st.queries.SetTenantCapabilities(bg(), {ten, store::RawJSON{"{\"ip_unbound_playback\":true}"}}));
  // With the capability on, an unknown asset and one without a key get the same answer as a bound
  // tenant, so the text does not tell the cases apart. A malformed id is reported as such.
  EXPECT_EQ(pub(Uuid::New().String()).error(), "forbidden");
  EXPECT_EQ(pub(keyless.String()).error(), "forbidden");
  EXPECT_EQ(pub("nope").error(), "invalid asset id");

  ASSERT_TRUE(db_->Admin("UPDATE tenants SET embed_enabled = false, embed_domains = 'x.example' WHERE id = '" +
                         ten.String() + "'"));
  auto c = pub(asset.String());
  ASSERT_EQ(c.status(), 200) << c.w.body;
  EXPECT_EQ(c.w.body.find("{\"ip_unbound\":true,\"tenant\":\"" + ten.String() + "\",\"key_hex\":"), 0u) << c.w.body;
  auto j = c.body();
  EXPECT_EQ(j["key_hex"], "00112233445566778899aabbccddeeff");
  EXPECT_EQ(j["storage_url"], "https://a.example");
  EXPECT_FALSE(j["storage_token"].get<std::string>().empty());
  EXPECT_EQ(j["embed_enabled"], false);
  EXPECT_EQ(j["embed_domains"], "x.example");
  // The token route sends an iv_hex for an asset with the same key row; this one is expected to
  // leave it out.
  EXPECT_FALSE(j.contains("iv_hex"));
}

// Two parts: first, which rows stop an asset from playing, seen through the three asset routes;
// then the state route, with the epoch and the maintenance setting. The tenant is made unbound at
// the start, so that a 403 from public-resolve is due to the change under test and not to the
// missing capability.
TEST_F(EdgeBroker, PlayableFollowsTheRowsAndStateTheNotices) {
  auto& st = b_->st;
  addNode(st, "__parent__", "agent", "https://a.example");
  Uuid ten = NewTenant(st.queries);
  Uuid asset = addAsset(st, ten);
  must(st.queries.SetTenantCapabilities(bg(), {ten, store::RawJSON{"{\"ip_unbound_playback\":true}"}}));
  const std::string id = asset.String(), t = ten.String();
  auto playable = [&](const std::string& a) {
    return b_->post("/v1/edge-broker/asset/" + a + "/playable", "", b_->token);
  };
  ASSERT_EQ(playable(id).status(), 200) << playable(id).w.body;
  EXPECT_EQ(playable(Uuid::New().String()).status(), 404);
  EXPECT_EQ(playable("nope").error(), "invalid asset id");
  EXPECT_EQ(b_->post("/v1/edge-broker/asset/" + id + "/playable", "", "").status(), 401);

  // Each change refuses the asset and its resolves (no key, no grant), and
  // its revert plays it again.
  Uuid takedown;
  struct Case {
    std::string name;
    std::function<void()> change, revert;
    std::string error;
  } cases[] = {
      {"disabled", [&] { ASSERT_TRUE(db_->Admin("UPDATE assets SET enabled = false WHERE id = '" + id + "'")); },
       [&] { ASSERT_TRUE(db_->Admin("UPDATE assets SET enabled = true WHERE id = '" + id + "'")); },
       "asset is disabled"},
      {"taken down",
       [&] {
         // The id is kept in a variable outside the table because the revert needs it to name the
         // takedown.
         takedown = must(st.queries.CreateDmcaTakedown(bg(), {ten, asset, "clip", "", "notice"})).id;
       },
       [&] { must(st.queries.RevertDmcaTakedown(bg(), takedown)); }, "asset is disabled"},
      {"suspended", [&] { ASSERT_TRUE(db_->Admin("UPDATE tenants SET status = 'suspended' WHERE id = '" + t + "'")); },
       [&] { ASSERT_TRUE(db_->Admin("UPDATE tenants SET status = 'active' WHERE id = '" + t + "'")); },
       "tenant suspended"},
  };
  // Each case is undone before the next begins. "disabled" and "taken down" expect the same error,
  // so a change left in place would let the second pass for the wrong reason.
  for (auto& c : cases) {
    c.change();
    auto p = playable(id);
    EXPECT_EQ(p.status(), 403) << c.name << ": " << p.w.body;
    EXPECT_EQ(p.error(), c.error) << c.name;
    auto r = b_->resolve(id, b_->play(asset, ten));
    EXPECT_EQ(r.status(), 403) << c.name << ": " << r.w.body;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(b_->post("/v1/edge-broker/asset/" + id + "/public-resolve", "", b_->token).status(), 403) << c.name;
    c.revert();
    EXPECT_EQ(playable(id).status(), 200) << c.name;
    EXPECT_EQ(b_->resolve(id, b_->play(asset, ten)).status(), 200) << c.name;
  }

  // The state: the epoch each notice raises, and maintenance as stored now.
  // A second edge asks, so that the calls above and these stay inside one
  // node's burst of the per-node rate limit however fast they run.
  const std::string other = "vek_" + signup::Token()->token;
  // The first node has sent 18 calls with its token by now: 3 before the table and 5 in each of
  // its 3 cases. The 3 state calls below would make 21, over its burst of 20.
  must(st.queries.CreateEdgeNode(bg(), "edge-" + Uuid::New().String().substr(0, 8), signup::HashToken(other)));
  auto state = [&] {
    auto c = b_->post("/v1/edge-broker/state", "", other);
    EXPECT_EQ(c.status(), 200) << c.w.body;
    return c.body();
  };
  // The epoch's starting value is not fixed, so the test compares with this reading: two notices
  // must raise it by exactly 2.
  auto before = state();
  EXPECT_EQ(before["maintenance"], json::parse(R"({"enabled":false,"message":""})"));
  b_->notices.Changed("test");
  b_->notices.Changed("test");
  EXPECT_EQ(state()["epoch"].get<int64_t>(), before["epoch"].get<int64_t>() + 2);
  // No notice is sent for this change, so the next state answer has to come from the stored
  // setting.
  must(st.queries.SetSetting(bg(), {"platform.maintenance", R"({"enabled":true,"message":"soon"})"}));
  EXPECT_EQ(state()["maintenance"], json::parse(R"({"enabled":true,"message":"soon"})"));
  // The setting is platform-wide and the database is shared: left on, maintenance would show up in
  // other tests.
  must(st.queries.SetSetting(bg(), {"platform.maintenance", R"({"enabled":false,"message":""})"}));
  EXPECT_EQ(b_->post("/v1/edge-broker/state", "", "").status(), 401);
}

// The edge reports who used what, but the charge must follow the asset's owner as the database
// knows it. The test sends one mixed batch and then reads the usage rows directly.
TEST_F(EdgeBroker, EgressIsChargedToTheAssetsTenant) {
  auto& st = b_->st;
  Uuid ten = NewTenant(st.queries), other = NewTenant(st.queries, "o");
  Uuid asset = addAsset(st, ten), second = addAsset(st, ten);
  auto item = [](const std::string& tenant, const std::string& asset, json bytes) {
    return json{{"tenant_id", tenant}, {"asset_id", asset}, {"bytes", bytes}};
  };
  // Of these seven items two may leave a row. The limit is 2^36, or 68719476736 bytes: that amount
  // is recorded and one byte more is dropped. Zero, a negative amount, a malformed id and an
  // unknown asset are dropped as well, and none of them turns the batch into an error.
  json items = json::array({
      item(other.String(), asset.String(), 1000),             // charged to ten, not other
      item(ten.String(), second.String(), int64_t{1} << 36),  // the largest accepted
      item(ten.String(), second.String(), (int64_t{1} << 36) + 1), item(ten.String(), asset.String(), 0),
      item(ten.String(), asset.String(), -5), item(ten.String(), "not-a-uuid", 10),
      item(ten.String(), Uuid::New().String(), 10),  // no such asset
  });
  auto c = b_->post("/v1/edge-broker/egress", json{{"items", items}}.dump(), b_->token);
  ASSERT_EQ(c.status(), 200) << c.w.body;
  EXPECT_EQ(c.w.body, "{\"status\":\"ok\"}\n");

  // Read over the administrative connection, with both tenants in the query, so a row charged to
  // the wrong one would appear in the result. Sorting by quantity fixes the order: 1000 first,
  // then 68719476736.
  auto admin = must(db::Connect(bg(), db_->AdminURL()));
  auto rows = sql(*admin,
                  "SELECT tenant_id::text || ' ' || ref || ' ' || quantity::text FROM usage_records WHERE metric = "
                  "'egress_bytes' AND tenant_id IN ($1, $2) ORDER BY quantity",
                  ten, other);
  std::vector<std::string> got;
  while (rows.Next()) {
    std::string s;
    must(store::DecodeColumn(rows, 0, s));
    got.push_back(s);
  }
  EXPECT_EQ(got, (std::vector<std::string>{ten.String() + " " + asset.String() + " 1000",
                                           ten.String() + " " + second.String() + " 68719476736"}));

  struct Case {
    std::string body;
    int status;
  };
  // A wrong type is treated differently from a wrong amount: bytes given as a string or a fraction
  // refuses the whole body with 400, whereas the out-of-range integers above were skipped with
  // 200. An empty list is a valid report.
  for (auto& bad : std::vector<Case>{{"{\"items\":[{\"asset_id\":\"x\",\"bytes\":\"10\"}]}", 400},
                                     {"{\"items\":[{\"asset_id\":\"x\",\"bytes\":1.5}]}", 400},
                                     {"not json", 400},
                                     {"{\"items\":[]}", 200}}) {
    auto r = b_->post("/v1/edge-broker/egress", bad.body, b_->token);
    EXPECT_EQ(r.status(), bad.status) << bad.body << ": " << r.w.body;
  }
  // The item is valid and the padding is what makes the body too large: it is 262144 characters,
  // 256 KiB, before the rest is added.
  std::string huge =
      json{{"items", json::array({item(ten.String(), asset.String(), 1)})}, {"pad", std::string(262144, 'x')}}.dump();
  EXPECT_EQ(b_->post("/v1/edge-broker/egress", huge, b_->token).error(), "invalid body");
  EXPECT_EQ(b_->post("/v1/edge-broker/egress", "{\"items\":[]}", "").error(), "missing edge token");
}

}  // namespace

// The store resolve is asked once per visitor's download: each visitor's
// address has a budget of its own, and the edge's traffic as a whole none to
// run out of (nor does it spend the node's budget for its other calls).
TEST_F(EdgeBroker, StoreResolveIsLimitedPerVisitorNotPerEdge) {
  // The id matches no item, so a 404 means that the request got past the limiter and reached the
  // lookup. That makes 404 the sign of "passed" in both loops.
  const std::string missing = Uuid::New().String();
  auto ask = [&](const std::string& ip) {
    return b_->post("/v1/edge-broker/store/" + missing + "/resolve", json{{"dt", "x"}, {"client_ip", ip}}.dump(),
                    b_->token);
  };
  // Three times the node's burst of 20, each visitor once: none is refused.
  for (int i = 0; i < 60; ++i) {
    // Sixty distinct addresses, .0 to .59, all sent with the same edge token. A limit counted per
    // edge would refuse some of them.
    auto c = ask("198.51.100." + std::to_string(i));
    ASSERT_EQ(c.status(), 404) << i << ": " << c.w.body;
  }
  // One visitor alone meets its limit: a burst of 30, then 10 a second (the
  // calls go on until the first refusal, allowing for the refills they took).
  int passed = 0, refused = 0;
  std::string err, retry;
  // Taken before the first call, so the measured time covers every refill the loop may have used.
  auto began = std::chrono::steady_clock::now();
  // The cap of 500 ends the loop if no refusal comes; refused then stays 0 and the check for 429
  // fails.
  for (int i = 0; i < 500 && refused == 0; ++i) {
    auto c = ask("203.0.113.9");
    if (c.status() == 404) {
      ++passed;
    } else {
      // Holds the status of the refusal, not a count; being nonzero, it also ends the loop.
      refused = c.status();
      err = c.error();
      retry = c.w.sent_header.Get("Retry-After");
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(refused, 429);
  EXPECT_EQ(err, "rate limit exceeded");
  EXPECT_EQ(retry, "1");
  EXPECT_GE(passed, 30);
  // Ten a second is one call per 100 ms, added to the burst of 30, and the 1 allows for a refill
  // in progress. If the loop took 250 ms, at most 30 + 1 + 2 = 33 calls may have passed.
  EXPECT_LE(passed, 30 + 1 + took.count() / 100) << took.count() << " ms";
  // Nobody else is held back, and the node's own calls still pass.
  EXPECT_EQ(ask("203.0.113.10").status(), 404);
  // The playback token is junk, so the call is refused in any case. What counts is that it is not
  // a 429, after far more store calls than the node's burst would allow.
  EXPECT_NE(b_->resolve(Uuid::New().String(), "x").status(), 429);
}

}  // namespace api_brokers_edge_test
