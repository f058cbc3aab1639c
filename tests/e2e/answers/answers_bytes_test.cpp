// Two builds of the API on one database answer every GET of the table with
// the same status, content type and bytes; a body answered to a POST keeps
// its keys and their order (its values differ: each program makes its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "auth/auth.h"
#include "auth/codec.h"
#include "e2e/apimisc/api_support.h"
#include "support/timing.h"
#include "testproc/apiproc.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_answers_answers_bytes_test {

using namespace vostrel;

std::unique_ptr<testproc::ApiProc> Start(testsupport::TestDB* db, const std::string& bin, const std::string& name) {
  std::string saved = std::getenv("VOSTREL_TEST_BIN") ? std::getenv("VOSTREL_TEST_BIN") : "./bin";
  setenv("VOSTREL_TEST_BIN", bin.c_str(), 1);
  auto dir = std::filesystem::temp_directory_path() / ("vostrel-answers-" + name + "-" + std::to_string(getpid()));
  auto p = std::make_unique<testproc::ApiProc>(
      db, dir.string(),
      std::map<std::string, std::string>{{"VOSTREL_EDGE_BASE_URL", "http://edge.vostrel.test:8081/"},
                                         {"VOSTREL_APP_BASE_URL", apitest::kAppBase},
                                         // One pair of ingest ports for both: the public config names them.
                                         {"VOSTREL_LIVE_RTMP_ADDR", "127.0.0.1:1935"},
                                         {"VOSTREL_LIVE_SRT_ADDR", "127.0.0.1:8890"},
                                         // An update check that fails at once, and alike, on each.
                                         {"VOSTREL_RELEASE_BASE", "http://127.0.0.1:9/releases"}});
  setenv("VOSTREL_TEST_BIN", saved.c_str(), 1);
  return p;
}

// The keys of every object, in order, and the kind of every value: what a
// POST answer must keep when its values cannot be the same.
std::string Shape(const wire::Json& j) {
  switch (j.type()) {
    case wire::Json::Type::kObject: {
      std::string s = "{";
      for (const auto& m : j.members()) s += m.key + ":" + Shape(m.value) + ",";
      return s + "}";
    }
    case wire::Json::Type::kArray: {
      std::string s = "[";
      for (const auto& e : j.items()) s += Shape(e) + ",";
      return s + "]";
    }
    case wire::Json::Type::kString:
      return "s";
    case wire::Json::Type::kBool:
      return "b";
    case wire::Json::Type::kNull:
      return "null";
    default:
      return "n";
  }
}

struct Both {
  testproc::ApiProc* base;
  testproc::ApiProc* now;
  testproc::Reply Get(testproc::ApiProc* p, const std::string& path, const std::string& token) const {
    return p->call("GET", path, "", {{"Authorization", "Bearer " + token}});
  }
  void SameGet(const std::string& path, const std::string& token, int want = 200) const {
    auto a = Get(base, path, token), b = Get(now, path, token);
    EXPECT_EQ(a.status, want) << path << ": " << a.body;
    EXPECT_EQ(a.status, b.status) << path;
    EXPECT_EQ(a.headers.Get("Content-Type"), b.headers.Get("Content-Type")) << path;
    EXPECT_EQ(a.body, b.body) << path;
    EXPECT_FALSE(a.body.empty()) << path;
  }
  // SameGet for rows a background pass may rewrite (the storage-node health
  // poll): the bytes are compared only when `state` read the same before and
  // after both calls, trying again otherwise (a cached answer cannot be asked
  // again: tries 1).
  void SameGetStill(const std::string& path, const std::string& token, const std::function<std::string()>& state,
                    int tries = 3) const {
    for (int i = 0; i < tries; ++i) {
      std::string before = state();
      auto a = Get(base, path, token), b = Get(now, path, token);
      if (state() != before) continue;
      EXPECT_EQ(a.status, 200) << path << ": " << a.body;
      EXPECT_EQ(a.status, b.status) << path;
      EXPECT_EQ(a.body, b.body) << path;
      EXPECT_FALSE(a.body.empty()) << path;
      return;
    }
  }
  // The same call on each program; the answers must have one shape.
  testproc::Reply SamePost(const std::string& method, const std::string& path, const std::string& token,
                           const std::function<std::string()>& body, int want = 0) const {
    HeaderList h{{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    auto a = base->call(method, path, body(), h), b = now->call(method, path, body(), h);
    if (want) {
      EXPECT_EQ(a.status, want) << method << " " << path << ": " << a.body;
    }
    EXPECT_EQ(a.status, b.status) << method << " " << path << ": " << a.body << " | " << b.body;
    EXPECT_EQ(Shape(a.json), Shape(b.json)) << method << " " << path << ": " << a.body << " | " << b.body;
    return b;
  }
  using HeaderList = testproc::HeaderList;
};

TEST(AnswersBytes, BaselineAndThisBuildAnswerAlike) {
  const char* base_bin = std::getenv("VOSTREL_ANSWERS_BASE_BIN");
  if (!base_bin || !*base_bin) GTEST_SKIP() << "VOSTREL_ANSWERS_BASE_BIN names no baseline build";
  VOSTREL_TEST_DB(db);
  std::string now_bin = std::getenv("VOSTREL_TEST_BIN") ? std::getenv("VOSTREL_TEST_BIN") : "./bin";
  auto base = Start(db, base_bin, "base");
  auto now = Start(db, now_bin, "now");
  ASSERT_TRUE(base->up()) << base->log();
  ASSERT_TRUE(now->up()) << now->log();
  Both both{base.get(), now.get()};
  apitest::Fixture fx(db);
  Uuid t = fx.Tenant("Answers Co");
  // Every capability the routes below need, before either program caches the tenant's.
  fx.Admin(
      "UPDATE tenants SET capabilities = capabilities || '{\"webhooks\": true, \"live\": true, \"custom_domain\": "
      "true}' WHERE id = '" +
      t.String() + "'");
  auto owner = fx.User(t, "owner");
  Uuid op_id;
  std::string op = fx.Operator(op_id);
  int n = 0;
  auto unique = [&] { return std::to_string(getpid()) + "-" + std::to_string(++n); };

  // Public routes.
  both.SameGet("/v1/public/config", "");
  both.SameGet("/v1/public/plans", "");
  both.SameGet("/v1/auth/verify?token=nope", "", 400);
  both.SamePost("POST", "/v1/auth/forgot-password", "", [&] { return R"({"email":"nobody@example.com"})"; });
  both.SamePost("POST", "/v1/auth/signup", "", [&] {
    return R"({"name":"A )" + unique() + R"(","email":"a)" + unique() + R"(@example.com","password":"long enough pw"})";
  });

  // Encoding profiles, the tenant's and the operator's.
  both.SameGet("/v1/encoding-profiles", owner.token);
  both.SameGet("/v1/platform/profiles", op);

  // Usage, over days and between two times.
  fx.Admin("INSERT INTO usage_records (tenant_id, metric, quantity) VALUES ('" + t.String() +
           "', 'egress_bytes', 1234), ('" + t.String() + "', 'transcode_seconds', 56)");
  both.SameGet("/v1/usage", owner.token);
  both.SameGet("/v1/usage?days=7", owner.token);
  both.SameGet("/v1/usage?from=2020-01-01T00:00:00Z&to=2040-01-01T00:00:00Z", owner.token);

  // A ready video with plays of its own (beacons), and its analytics.
  Uuid video = Uuid::New();
  fx.Admin("INSERT INTO assets (id, tenant_id, name, size_bytes) VALUES ('" + video.String() + "', '" + t.String() +
           "', 'Clip <1>', 4096); INSERT INTO stream_videos (asset_id, tenant_id, status, source_key, duration_secs, "
           "width, height, video_codec) VALUES ('" +
           video.String() + "', '" + t.String() + "', 'ready', 'src/clip.mp4', 61.5, 1280, 720, 'h264')");
  for (int i = 0; i < 3; ++i) {
    auto beacon = now->call("POST", "/v1/data/beacon",
                            R"({"asset_id":")" + video.String() + R"(","session_id":")" + Uuid::New().String() +
                                R"(","position":)" + std::to_string(10 + 20 * i) + R"(.25,"watched":)" +
                                std::to_string(7 + 19 * i) + R"(.3,"rebuffers":)" + std::to_string(i) +
                                R"(,"startup_ms":)" + std::to_string(300 + i) + R"(,"error":"")" + "}",
                            {{"Authorization", "Bearer " + owner.token}, {"Content-Type", "application/json"}});
    EXPECT_EQ(beacon.status, 204);
  }
  both.SameGet("/v1/assets/" + video.String() + "/analytics", owner.token);
  both.SameGet("/v1/assets/" + video.String() + "/analytics?days=3", owner.token);

  // What's new, published and all.
  fx.Admin(
      "INSERT INTO changelogs (version, title, body, published) VALUES ('1.2', 'Faster <uploads>', "
      "'Line one\nline & two', true), ('1.3', 'Draft', '', false)");
  both.SameGet("/v1/changelogs", owner.token);
  both.SameGet("/v1/platform/changelogs", op);
  both.SamePost("POST", "/v1/platform/changelogs", op,
                [&] { return R"({"version":"9.)" + unique() + R"(","title":"T","body":"B","published":false})"; });

  // Embedding: the default, then a list (the same PUT on each).
  both.SameGet("/v1/account/embed", owner.token);
  both.SamePost("PUT", "/v1/account/embed", owner.token,
                [] { return R"({"embed_enabled":true,"embed_domains":"Example.com\n*.b.example <x>"})"; });
  both.SameGet("/v1/account/embed", owner.token);

  // The About page: an active and a hidden section.
  fx.Admin(
      "INSERT INTO about_sections (position, slug, title, body, active) VALUES (1, 'who', 'Who <we> are', "
      "'We & you', true), (2, 'hidden', 'Hidden', 'x', false)");
  both.SameGet("/v1/about", owner.token);
  both.SameGet("/v1/platform/about-sections", op);

  // The video's subtitles.
  for (const char* v : {"('en', 'English <CC>', 'k/en.vtt')", "('cs', 'Čeština', 'k/cs.vtt')"})
    fx.Admin("INSERT INTO subtitles (id, tenant_id, asset_id, lang, label, storage_key) SELECT gen_random_uuid(), '" +
             t.String() + "', '" + video.String() + "', l, n, k FROM (VALUES " + v + ") AS s(l, n, k)");
  both.SameGet("/v1/assets/" + video.String() + "/subtitles", owner.token);

  // The account, its takedowns and its keys (one made through each program).
  both.SameGet("/v1/account", owner.token);
  both.SamePost("PATCH", "/v1/account", owner.token, [] { return R"({"name":"Answers & Co"})"; });
  both.SamePost("POST", "/v1/api-keys", owner.token, [] { return R"({"name":"ci","env":"test"})"; });
  fx.Admin(
      "INSERT INTO dmca_takedowns (tenant_id, asset_id, asset_name, complainant, reason, status, reverted_at) "
      "VALUES ('" +
      t.String() + "', '" + video.String() + "', 'Clip <1>', 'a@b.c', 'claim <x>', 'active', NULL), ('" + t.String() +
      "', '" + video.String() + "', 'Clip <1>', 'a@b.c', 'old', 'reverted', now())");
  both.SameGet("/v1/account/takedowns", owner.token);
  both.SameGet("/v1/api-keys", owner.token);

  // Webhooks with an event and its delivery; the audit log holds the calls above.
  both.SamePost("POST", "/v1/webhooks", owner.token,
                [] { return R"({"url":"https://93.184.215.14/hook","events":["asset.ready"]})"; });
  Uuid hook, event = Uuid::New();
  auto made = fx.Store().WithTenantTx(Context::Background(), t, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto h, q.CreateWebhook(Context::Background(),
                                           {t, "https://hooks.example/a?b=<c>", "s", {"asset.ready"}, true}));
    hook = h.id;
    return Ok();
  });
  ASSERT_TRUE(made.has_value()) << made.error().message();
  fx.Admin("INSERT INTO events (id, tenant_id, type, payload) VALUES ('" + event.String() + "', '" + t.String() +
           "', 'asset.ready', '{\"b\": 1, \"a\": \"<x>\"}'); INSERT INTO webhook_deliveries (tenant_id, "
           "webhook_id, event_id, event_type, payload, next_retry_at) VALUES ('" +
           t.String() + "', '" + hook.String() + "', '" + event.String() + "', 'asset.ready', '{}', now())");
  both.SameGet("/v1/webhooks", owner.token);
  both.SameGet("/v1/events", owner.token);
  both.SameGet("/v1/webhooks/deliveries", owner.token);
  both.SameGet("/v1/audit", owner.token);

  // The signed-in user and two-factor settings.
  both.SameGet("/v1/me", owner.token);
  both.SameGet("/v1/me/totp", owner.token);
  both.SamePost("POST", "/v1/me/totp/enroll", owner.token, [] { return "{}"; });
  both.SamePost("POST", "/v1/me/totp/disable", owner.token, [] { return R"({"code":"000000"})"; });

  // The team: an invitation through each program, a role change, the list.
  both.SamePost("POST", "/v1/team", owner.token,
                [&] { return R"({"email":"m)" + unique() + R"(@example.com","name":"M <1>","role":"member"})"; });
  auto viewer = fx.User(t, "viewer");
  both.SamePost("PATCH", "/v1/team/" + viewer.user.String() + "/role", owner.token,
                [] { return R"({"role":"member"})"; });
  both.SamePost("POST", "/v1/team/" + viewer.user.String() + "/status", owner.token,
                [] { return R"({"status":"active"})"; });
  both.SameGet("/v1/team", owner.token);

  // Stream keys: one made through each program, changed, one on a profile, the list.
  std::string key =
      both.SamePost("POST", "/v1/stream-keys", owner.token, [] { return R"({"name":"Studio <A>","record":true})"; })
          .str("id");
  ASSERT_FALSE(key.empty());
  both.SamePost("PATCH", "/v1/stream-keys/" + key, owner.token, [] { return R"({"record":false})"; });
  both.SamePost("PATCH", "/v1/stream-keys/" + key, owner.token, [] { return R"({"profile_id":""})"; });
  fx.Admin(
      "UPDATE stream_keys SET profile_id = (SELECT id FROM encoding_profiles WHERE tenant_id IS NULL LIMIT 1), "
      "last_used_at = now() WHERE id = '" +
      key + "'");
  both.SameGet("/v1/stream-keys", owner.token);

  // Support: a message each way, the unread count, the threads and one thread.
  both.SamePost("POST", "/v1/support/messages", owner.token, [] { return R"({"body":"Help <me> & you"})"; });
  both.SamePost("POST", "/v1/platform/support/" + t.String(), op, [] { return R"({"body":"On it"})"; });
  both.SameGet("/v1/support/unread", owner.token);
  both.SameGet("/v1/support/messages", owner.token);
  both.SameGet("/v1/platform/support", op);
  both.SameGet("/v1/platform/support/" + t.String(), op);

  // Notices: one for everyone with a window, one for tenants, one dismissed.
  fx.Admin(
      "INSERT INTO notifications (severity, audience, title, body, active, starts_at, ends_at) VALUES "
      "('info', 'all', 'Hello <all>', 'b', true, now() - interval '1 day', now() + interval '1 day'), "
      "('warn', 'tenants', 'Tenants', 'b & c', true, NULL, NULL)");
  both.SameGet("/v1/public/notifications", "");
  both.SameGet("/v1/notifications", owner.token);
  std::string notice = fx.Scalar("SELECT id FROM notifications WHERE title = 'Tenants'");
  ASSERT_FALSE(notice.empty());
  both.SamePost("POST", "/v1/notifications/" + notice + "/dismiss", owner.token, [] { return "{}"; });
  both.SameGet("/v1/notifications/inbox", owner.token);
  both.SameGet("/v1/platform/notifications", op);

  // A custom domain: none, one by CNAME, then by nameservers; the operator's list.
  both.SameGet("/v1/account/domain", owner.token);
  both.SamePost(
      "POST", "/v1/account/domain", owner.token,
      [&] { return R"({"domain":"video-)" + unique() + R"(.example.com","method":"cname"})"; }, 200);
  both.SameGet("/v1/account/domain", owner.token);
  both.SamePost(
      "POST", "/v1/account/domain", owner.token,
      [&] { return R"({"domain":"ns-)" + unique() + R"(.example.com","method":"nameservers"})"; }, 200);
  both.SameGet("/v1/account/domain", owner.token);
  both.SameGet("/v1/platform/domains", op);

  // The video's uploaded audio tracks and its renditions shared as files.
  fx.Admin(
      "INSERT INTO uploaded_audio_tracks (id, tenant_id, asset_id, lang, label, source_key, status, error) "
      "VALUES (gen_random_uuid(), '" +
      t.String() + "', '" + video.String() +
      "', 'de', 'Deutsch <2.0>', 'k/a.m4a', 'failed', 'bad \"codec\"'); INSERT INTO assets (tenant_id, name, "
      "slug, asset_type, parent_asset_id) VALUES ('" +
      t.String() + "', 'Clip <1> \u2014 720p', 'sl-" + unique() + "', 'store', '" + video.String() + "')");
  both.SameGet("/v1/assets/" + video.String() + "/audio-tracks", owner.token);
  both.SameGet("/v1/assets/" + video.String() + "/renditions/shared", owner.token);
  EXPECT_NE(both.Get(now.get(), "/v1/assets/" + video.String() + "/renditions/shared", owner.token).body.find("720p"),
            std::string::npos);

  // The library, whole and filtered (the video, its shared file, a stored file).
  Uuid file = Uuid::New();
  fx.Admin("INSERT INTO assets (id, tenant_id, name, asset_type, size_bytes) VALUES ('" + file.String() + "', '" +
           t.String() +
           "', 'notes.txt', 'store', 12); INSERT INTO store_files (asset_id, tenant_id, content_type, "
           "original_filename) VALUES ('" +
           file.String() + "', '" + t.String() + "', 'text/plain', 'notes.txt')");
  both.SameGet("/v1/library", owner.token);
  both.SameGet("/v1/library?type=store", owner.token);
  both.SameGet("/v1/library?type=stream&active=0", owner.token);

  // The operator's session: a sign-in through each program, two-factor off.
  auto hash = auth::HashPassword("operator pw <1>");
  ASSERT_TRUE(hash.has_value());
  fx.Admin("INSERT INTO platform_admins (email, name, password_hash) VALUES ('ops-" + unique() +
           "@example.com', 'Ops <&>', '" + *hash + "')");
  std::string ops_email = fx.Scalar("SELECT email FROM platform_admins WHERE name = 'Ops <&>'");
  both.SamePost(
      "POST", "/v1/platform/auth/login", "",
      [&] { return R"({"email":")" + ops_email + R"(","password":"operator pw <1>"})"; }, 200);
  both.SameGet("/v1/platform/me/totp", op);
  both.SamePost(
      "POST", "/v1/platform/me/totp/disable", op, [] { return R"({"code":"000000"})"; }, 200);
  both.SamePost(
      "POST", "/v1/platform/me/totp/enroll", op, [] { return "{}"; }, 200);

  // The audit logs: the tenant's calls above, a row of no tenant or actor,
  // the operators' own actions; a purge of nothing.
  fx.Admin(
      "INSERT INTO audit_events (tenant_id, actor_id, action, target, metadata, ip) VALUES (NULL, NULL, "
      "'system.sweep', 'all <x>', '{\"b\": 1, \"a\": \"<&>\"}', '10.0.0.1')");
  both.SameGet("/v1/platform/audit", op);
  both.SameGet("/v1/platform/audit?tenant=" + t.String(), op);
  both.SameGet("/v1/platform/audit/own", op);
  both.SamePost(
      "DELETE", "/v1/platform/audit?older_than_days=3650", op, [] { return ""; }, 200);

  // The switches: their defaults, then each set (the same PUT on each program).
  for (const char* path :
       {"/v1/platform/maintenance", "/v1/platform/public-signup", "/v1/platform/require-email-verification",
        "/v1/platform/workers/local", "/v1/platform/edges/local", "/v1/platform/storage/parent-writes",
        "/v1/platform/store/settings"})
    both.SameGet(path, op);
  both.SamePost(
      "PUT", "/v1/platform/maintenance", op, [] { return R"({"enabled":false,"message":"Back <soon> & \"then\""})"; },
      200);
  both.SamePost(
      "PUT", "/v1/platform/public-signup", op, [] { return R"({"enabled":false})"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/workers/local", op, [] { return R"({"enabled":false})"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/store/settings", op, [] { return R"({"abuse_ratio":5,"pow_difficulty":20})"; }, 200);
  for (const char* path : {"/v1/platform/maintenance", "/v1/platform/public-signup", "/v1/platform/workers/local",
                           "/v1/platform/store/settings"})
    both.SameGet(path, op);

  // Storage nodes: a checked agent node and an unchecked S3 one, a node
  // registered of each kind through each program, changes, the list.
  auto nodes_state = [&] {
    return fx.Scalar("SELECT count(*) || ' ' || coalesce(max(updated_at)::text, '') FROM storage_nodes");
  };
  fx.Admin(
      "INSERT INTO storage_nodes (label, kind, url, healthy, disk_total, disk_used, disk_free, last_health_at, "
      "serve_mode, public_url, read_token_pub, role) VALUES ('disk <1>', 'agent', 'https://node-1.invalid:9443', "
      "true, 1000, 400, 600, now(), 'token', 'https://files.example/<x>', 'pub-key', 'store'), ('s3 & co', 's3', '', "
      "false, 0, 0, 0, NULL, 'proxy', '', '', 'combo')");
  both.SameGetStill("/v1/platform/storage/nodes", op, nodes_state);
  std::string disk = fx.Scalar("SELECT id FROM storage_nodes WHERE label = 'disk <1>'");
  both.SamePost(
      "POST", "/v1/platform/storage/nodes", op,
      [&] { return R"({"label":"agent-)" + unique() + R"(","kind":"agent","host":"agent.invalid","role":"stream"})"; },
      201);
  both.SamePost(
      "POST", "/v1/platform/storage/nodes", op,
      [&] { return R"({"label":"bucket-)" + unique() + R"(","kind":"s3","s3_bucket":"b","s3_region":"eu"})"; }, 201);
  both.SamePost(
      "POST", "/v1/platform/storage/nodes/" + disk + "/accept-writes", op, [] { return R"({"accept":false})"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/storage/nodes/" + disk + "/role", op, [] { return R"({"role":"combo"})"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/storage/nodes/" + disk + "/serve-mode", op,
      [] { return R"({"serve_mode":"cdn","cdn_url":"https://cdn.example"})"; }, 200);
  both.SameGet("/v1/platform/storage/strategy", op);
  both.SamePost(
      "PUT", "/v1/platform/storage/strategy", op, [] { return R"({"strategy":"round_robin"})"; }, 200);
  both.SameGet("/v1/platform/storage/strategy", op);
  both.SameGetStill("/v1/platform/storage/nodes", op, nodes_state);

  // Worker and edge nodes: one of each that called in, one that did not, a
  // registration through each program, a status change, the lists.
  fx.Admin(
      "INSERT INTO worker_nodes (label, token_hash, hostname, os, version, encoder, gpu, last_seen_at, last_seen_ip, "
      "jobs_done, jobs_failed) VALUES ('gpu <1>', 'h-" +
      unique() + "', 'w1.example', 'linux', '1.2.3', 'nvenc', true, now(), '10.0.0.7', 12, 3), ('cold', 'h-" +
      unique() +
      "', '', '', '', '', false, NULL, '', 0, 0); INSERT INTO edge_nodes (label, token_hash, hostname, version, "
      "public_url, region, last_seen_at, last_seen_ip) VALUES ('edge & <eu>', 'e-" +
      unique() + "', 'e1.example', '1.2.3', 'https://e1.example', 'eu', now(), '10.0.0.8'), ('cold edge', 'e-" +
      unique() + "', '', '', '', '', NULL, '')");
  both.SamePost(
      "POST", "/v1/platform/workers", op, [&] { return R"({"label":"w-)" + unique() + R"("})"; }, 201);
  both.SamePost(
      "POST", "/v1/platform/edges", op, [&] { return R"({"label":"e-)" + unique() + R"("})"; }, 201);
  std::string worker = fx.Scalar("SELECT id FROM worker_nodes WHERE label = 'cold'");
  std::string edge = fx.Scalar("SELECT id FROM edge_nodes WHERE label = 'cold edge'");
  both.SamePost(
      "POST", "/v1/platform/workers/" + worker + "/status", op, [] { return R"({"status":"disabled"})"; }, 200);
  both.SamePost(
      "POST", "/v1/platform/edges/" + edge + "/status", op, [] { return R"({"status":"disabled"})"; }, 200);
  both.SameGet("/v1/platform/workers", op);
  both.SameGet("/v1/platform/edges", op);
  // Each program made its own playback key: the same shape only.
  both.SamePost(
      "GET", "/v1/platform/playback-pubkey", op, [] { return ""; }, 200);

  // The system: capacity over the nodes and egress above (each program's
  // first, uncached answer), the version and updates; the host's figures are
  // sampled live, so its shape only.
  both.SameGetStill("/v1/platform/system/capacity", op, nodes_state, 1);
  both.SameGet("/v1/platform/system/version", op);
  both.SameGet("/v1/platform/system/update", op);
  both.SameGet("/v1/platform/system/update/status", op);
  both.SamePost(
      "GET", "/v1/platform/system/host", op, [] { return ""; }, 200);

  // Users of every tenant: one seen long ago with two sign-ins, one never
  // seen; the list, filtered, one user each; the operator's actions.
  fx.Admin(
      "UPDATE users SET last_seen_at = now() - interval '2 days', last_seen_ip = '10.0.0.9', last_seen_ua = "
      "'Mozilla <5.0> & co' WHERE id = '" +
      owner.user.String() + "'; INSERT INTO audit_events (tenant_id, actor_id, action, ip, user_agent) VALUES ('" +
      t.String() + "', '" + owner.user.String() + "', 'auth.login', '10.0.0.9', 'UA <1>'), ('" + t.String() + "', '" +
      owner.user.String() + "', 'auth.login', '', '')");
  both.SameGet("/v1/platform/users", op);
  both.SameGet("/v1/platform/users?role=viewer&status=active", op);
  both.SameGet("/v1/platform/users?email=nobody-at-all", op);
  both.SameGet("/v1/platform/users/" + owner.user.String(), op);
  both.SameGet("/v1/platform/users/" + viewer.user.String(), op);
  both.SamePost(
      "POST", "/v1/platform/users/" + viewer.user.String() + "/action", op, [] { return R"({"action":"verify"})"; },
      200);
  both.SamePost(
      "POST", "/v1/platform/users/" + viewer.user.String() + "/reset-totp", op, [] { return "{}"; }, 200);
  both.SamePost(
      "POST", "/v1/platform/users/" + viewer.user.String() + "/login-as", op, [] { return "{}"; }, 200);
  both.SamePost("POST", "/v1/platform/users/" + viewer.user.String() + "/resend-verification", op, [] { return "{}"; });

  // Tenants: the list, one with its users before and after a custom plan, a
  // tenant provisioned through each program (with a catalogue plan and
  // without), a status change.
  both.SameGet("/v1/platform/tenants", op);
  both.SameGet("/v1/platform/tenants/" + t.String(), op);
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/plan", op,
      [] { return R"({"plan":"custom","transcode_seconds":7200,"egress_bytes":0,"storage_bytes":123456789})"; }, 200);
  both.SameGet("/v1/platform/tenants/" + t.String(), op);
  std::string catalogue = fx.Scalar("SELECT name FROM plan_catalog ORDER BY sort_order LIMIT 1");
  both.SamePost(
      "POST", "/v1/platform/tenants", op,
      [&] {
        std::string u = unique();
        return R"({"name":"Prov <)" + u + R"(>","slug":"prov-)" + u + R"(","owner_email":"prov-)" + u +
               R"(@example.com","plan":")" + catalogue + R"("})";
      },
      201);
  both.SamePost(
      "POST", "/v1/platform/tenants", op,
      [&] {
        std::string u = unique();
        return R"({"name":"Bare","slug":"bare-)" + u + R"(","owner_email":"bare-)" + u + R"(@example.com"})";
      },
      201);
  both.SamePost(
      "POST", "/v1/platform/tenants/" + t.String() + "/status", op, [] { return R"({"status":"active"})"; }, 200);
  both.SameGet("/v1/platform/tenants", op);

  // A tenant's controls: its capabilities (with a stored flag of no known
  // name and one that is not a switch), set whole and in bulk; its codecs,
  // profiles and default profile.
  fx.Admin("UPDATE tenants SET capabilities = capabilities || '{\"zz_old\": true, \"aa_note\": \"x\"}' WHERE id = '" +
           t.String() + "'");
  both.SameGet("/v1/platform/tenants/" + t.String() + "/capabilities", op);
  both.SamePost(
      "POST", "/v1/platform/tenants/bulk-capability", op,
      [&] { return R"({"flag":"store","enabled":true,"tenant_ids":[")" + t.String() + R"(","not-an-id"]})"; }, 200);
  both.SameGet("/v1/platform/tenants/" + t.String() + "/capabilities", op);
  both.SameGet("/v1/platform/tenants/" + t.String() + "/allowed-codecs", op);
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/allowed-codecs", op,
      [] { return R"({"codecs":["h264","av1"]})"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/allowed-codecs", op, [] { return "{}"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/allowed-codecs", op,
      [] { return R"({"codecs":["av1","h264"]})"; }, 200);
  both.SameGet("/v1/platform/tenants/" + t.String() + "/allowed-codecs", op);
  both.SameGet("/v1/platform/tenants/" + t.String() + "/allowed-profiles", op);
  std::string system_profile = fx.Scalar("SELECT id FROM encoding_profiles WHERE tenant_id IS NULL LIMIT 1");
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/allowed-profiles", op,
      [&] { return R"({"profile_ids":[")" + system_profile + R"("]})"; }, 200);
  both.SameGet("/v1/platform/tenants/" + t.String() + "/allowed-profiles", op);
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/default-profile", op,
      [&] { return R"({"profile_id":")" + system_profile + R"("})"; }, 200);
  both.SamePost(
      "PUT", "/v1/platform/tenants/" + t.String() + "/capabilities", op,
      [] { return R"({"live":true,"webhooks":true,"custom_domain":true,"store":true,"unknown":true})"; }, 200);
  both.SameGet("/v1/platform/tenants/" + t.String() + "/capabilities", op);

  // The plan catalogue: a plan made through each program, the tenant moved
  // onto it (one id unreadable), its store limits, then a refused delete.
  std::string plan = "pb-" + std::to_string(getpid());
  both.SamePost("POST", "/v1/platform/plans", op, [&] {
    return R"({"name":")" + plan + R"(","label":"Plan <B> & co","transcode_seconds":60,"price_cents":900,)" +
           R"("sort_order":3,"public":true,"kind":"combo"})";
  });
  both.SamePost("PUT", "/v1/platform/plans/" + plan + "/store-limits", op, [] {
    return R"({"over_cap_mode":"throttle","throttle_bytes_per_sec":1000,"store_expiry_days":7,)"
           R"("hotlink_allowed":true,"max_file_size":123456,"grab_allowed":false})";
  });
  both.SamePost("POST", "/v1/platform/tenants/bulk-plan", op,
                [&] { return R"({"tenant_ids":[")" + t.String() + R"(","nope"],"to_plan":")" + plan + R"("})"; });
  both.SamePost(
      "DELETE", "/v1/platform/plans/" + plan, op, [] { return ""; }, 409);
  both.SameGet("/v1/platform/plans", op);

  // Messages the platform sent, one of them failed.
  fx.Admin(
      "INSERT INTO comms_log (channel, recipient, subject, body, purpose, status, error, provider) VALUES "
      "('email', 'a@b.example', 'Hi <you>', 'Body & more', 'verify', 'sent', '', 'smtp'), "
      "('whatsapp', '+420123', '', 'x', 'manual', 'failed', 'bad \"number\"', 'whatskonnect')");
  both.SameGet("/v1/platform/comms", op);
  both.SameGet("/v1/platform/comms?channel=whatsapp&limit=1", op);

  // Users of every tenant, one seen lately, and one of them alone.
  fx.Admin("UPDATE users SET last_seen_at = now(), last_seen_ip = '192.0.2.1', last_seen_ua = 'UA <1>' WHERE id = '" +
           owner.user.String() + "'");
  both.SameGet("/v1/platform/users", op);
  both.SameGet("/v1/platform/users/" + owner.user.String(), op);
  both.SameGet("/v1/platform/tenants/" + t.String(), op);

  // The dashboard and reports over the rows above (each program keeps its own
  // cache, so both read the database), once the plays are rolled up: a
  // roll-up between the two reads would change the second answer.
  auto rolled_by = std::chrono::steady_clock::now() + testsupport::Scaled(std::chrono::seconds(20));
  while (fx.Scalar("SELECT count(*) FROM playback_rollup_pending") != "0" &&
         std::chrono::steady_clock::now() < rolled_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(fx.Scalar("SELECT count(*) FROM playback_rollup_pending"), "0");
  for (const char* path :
       {"/v1/platform/dashboard/overview", "/v1/platform/dashboard/overview?days=7", "/v1/platform/reports/content",
        "/v1/platform/reports/tenants?days=400", "/v1/platform/reports/plays"})
    both.SameGet(path, op);

  // Takedowns: one made through each program (on an asset of its own), the
  // list with the tenant's earlier ones, and visitors' reports with and
  // without a known tenant.
  std::vector<Uuid> taken{Uuid::New(), Uuid::New()};
  for (const auto& a : taken)
    fx.Admin("INSERT INTO assets (id, tenant_id, name) VALUES ('" + a.String() + "', '" + t.String() + "', 'Taken <" +
             a.String().substr(0, 4) + ">')");
  std::size_t next_taken = 0;
  both.SamePost(
      "POST", "/v1/platform/dmca", op,
      [&] {
        return R"({"tenant_id":")" + t.String() + R"(","asset_id":")" + taken[next_taken++ % 2].String() +
               R"(","complainant":"c@d.example","reason":"claim & <proof>"})";
      },
      201);
  fx.Admin("INSERT INTO dmca_reports (asset_id, tenant_id, asset_name, reporter, reason) VALUES ('" + video.String() +
           "', '" + t.String() + "', 'Clip <1>', 'r@e.example', 'mine \"x\"'), ('" + Uuid::New().String() +
           "', NULL, 'Gone', '', 'why')");
  both.SameGet("/v1/platform/dmca", op);
  both.SameGet("/v1/platform/dmca?limit=2&offset=1", op);
  both.SameGet("/v1/platform/dmca/reports", op);

  // Storage migrations: a node holding a file of 4 kB and a healthy target
  // with room for less, so that the start is refused; two finished moves.
  Uuid from_node = Uuid::New(), to_node;
  // The target's read-token key is sealed at rest: made through the store.
  auto target = fx.Store().queries.CreateStorageNode(
      Context::Background(),
      {"to-" + unique(), "agent", "http://to.example", "", "", "", "", "", "", "", "", "p", "k", ""});
  ASSERT_TRUE(target.has_value()) << target.error().message();
  to_node = target->id;
  fx.Admin("INSERT INTO storage_nodes (id, label, url) VALUES ('" + from_node.String() + "', 'from-" + unique() +
           "', 'http://from.example'); UPDATE storage_nodes SET healthy = true, disk_total = 10000, disk_free = "
           "1000, public_url = 'http://to.example' WHERE id = '" +
           to_node.String() + "'; UPDATE assets SET storage_node_id = '" + from_node.String() +
           "', size_bytes = 4096 WHERE id = '" + taken[0].String() +
           "'; INSERT INTO storage_migrations (asset_id, tenant_id, src_node_id, dst_node_id, "
           "status, total_bytes, files_total, files_done, error) VALUES ('" +
           taken[0].String() + "', '" + t.String() + "', '" + from_node.String() + "', '" + to_node.String() +
           "', 'done', 4096, 3, 3, ''), ('" + taken[1].String() + "', '" + t.String() + "', '" + from_node.String() +
           "', '" + to_node.String() + "', 'failed', 10, 2, 1, 'copy <failed> & \"why\"')");
  both.SameGet("/v1/platform/storage/migrate/preview?dst_node=" + to_node.String() + "&node_id=" + from_node.String(),
               op);
  both.SameGet("/v1/platform/storage/migrate/preview?dst_node=" + to_node.String() + "&asset_id=" + taken[0].String(),
               op);
  both.SamePost(
      "POST", "/v1/platform/storage/migrate", op,
      [&] { return R"({"node_id":")" + from_node.String() + R"(","dst_node":")" + to_node.String() + R"("})"; }, 400);
  both.SameGet("/v1/platform/storage/migrations", op);

  // Billing: the settings as unset, then as the same PUTs on each program
  // left them; payment requests and invoices in two currencies.
  for (const char* path : {"/v1/platform/billing/prices", "/v1/platform/payments/gateways",
                           "/v1/platform/billing/manual", "/v1/platform/billing/plan-meta", "/v1/platform/patreon"})
    both.SameGet(path, op);
  both.SamePost("PUT", "/v1/platform/billing/prices", op,
                [&] { return R"({"prices":{"EUR":{")" + plan + R"(":800},"JPY":{")" + plan + R"(":1200}}})"; });
  both.SamePost("PUT", "/v1/platform/payments/gateways", op,
                [] { return R"([{"name":"stripe","enabled":true,"order":2},{"name":"nope","enabled":true}])"; });
  both.SamePost("PUT", "/v1/platform/billing/manual", op, [] {
    return R"({"enabled":true,"instructions":"Pay <here> & wait","methods":[{"id":"bank","label":"Bank \u00e9",)"
           R"("account":" CZ12 "},{"id":"cash","label":"Cash"}]})";
  });
  both.SamePost("PUT", "/v1/platform/billing/plan-meta", op,
                [&] { return R"({")" + plan + R"(":{"label":"Pro <x>","description":"All & more"}})"; });
  both.SamePost("PUT", "/v1/platform/patreon", op, [&] {
    return R"({"client_id":" cid ","client_secret":"s","redirect_uri":"https://p.example/cb?a=<b>",)"
           R"("tier_map":{"123":")" +
           plan + R"(","default":"free"}})";
  });
  for (const char* path : {"/v1/platform/billing/prices", "/v1/platform/payments/gateways",
                           "/v1/platform/billing/manual", "/v1/platform/billing/plan-meta", "/v1/platform/patreon"})
    both.SameGet(path, op);
  fx.Admin(
      "INSERT INTO payment_requests (tenant_id, requested_plan, method, sender_number, txn_id, amount, currency) "
      "VALUES ('" +
      t.String() + "', '" + plan + "', 'bank', '+420 <1>', 'TX \"9\"', 900, 'EUR')");
  fx.Admin("INSERT INTO invoices (tenant_id, plan, amount_cents, currency, gateway, status, paid_at) VALUES ('" +
           t.String() + "', '" + plan + "', 900, 'EUR', 'manual', 'paid', now()), ('" + t.String() + "', '" + plan +
           "', 1200, 'JPY', 'stripe', 'pending', NULL), ('" + t.String() + "', '" + plan +
           "', 500, 'EUR', 'manual', 'paid', now() - interval '40 days')");
  both.SameGet("/v1/platform/payments/requests", op);
  both.SameGet("/v1/platform/billing/overview", op);
  both.SameGet("/v1/platform/billing/overview?months=1", op);
  both.SameGet("/v1/platform/billing/invoices", op);
  both.SameGet("/v1/platform/billing/invoices?limit=1&offset=1", op);

  // The edge broker, as a registered edge calls it. Its answers hold no
  // minted token but for the grants of a resolve, which keep their shape.
  std::string edge_key = "vek_answers-" + unique();
  auto edge_node =
      fx.Store().queries.CreateEdgeNode(Context::Background(), "edge-" + unique(), auth::detail::SHA256Hex(edge_key));
  ASSERT_TRUE(edge_node.has_value()) << edge_node.error().message();
  Uuid played = Uuid::New();
  fx.Admin("INSERT INTO assets (id, tenant_id, name, size_bytes) VALUES ('" + played.String() + "', '" + t.String() +
           "', 'Played', 10); INSERT INTO stream_videos (asset_id, tenant_id, status, source_key) VALUES ('" +
           played.String() + "', '" + t.String() +
           "', 'ready', 'src/p.mp4'); INSERT INTO asset_keys (asset_id, tenant_id, key_hex, iv_hex) VALUES ('" +
           played.String() + "', '" + t.String() +
           "', '00112233445566778899aabbccddeeff', 'ffeeddccbbaa99887766554433221100')");
  auto same_bytes = [&](const std::string& path, const std::string& body) {
    testproc::HeaderList h{{"Authorization", "Bearer " + edge_key}, {"Content-Type", "application/json"}};
    auto a = base->call("POST", path, body, h), b = now->call("POST", path, body, h);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    EXPECT_EQ(a.status, b.status) << path;
    EXPECT_EQ(a.body, b.body) << path;
  };
  same_bytes("/v1/edge-broker/state", "{}");
  same_bytes("/v1/edge-broker/asset/" + played.String() + "/playable", "{}");
  same_bytes("/v1/edge-broker/egress",
             R"({"items":[{"tenant_id":")" + t.String() + R"(","asset_id":")" + played.String() + R"(","bytes":10}]})");
  same_bytes("/v1/edge-broker/store/egress", R"({"items":[]})");
  fx.Admin("UPDATE tenants SET capabilities = capabilities || '{\"ip_unbound_playback\": true}' WHERE id = '" +
           t.String() + "'");
  both.SamePost(
      "POST", "/v1/edge-broker/asset/" + played.String() + "/public-resolve", edge_key, [] { return "{}"; }, 200);
}

// The media groups on a tenant of their own: videos and stored files,
// folders, imports, playback, live streams, jobs and the Patreon link.
TEST(AnswersBytes, MediaGroupsAnswerAlike) {
  const char* base_bin = std::getenv("VOSTREL_ANSWERS_BASE_BIN");
  if (!base_bin || !*base_bin) GTEST_SKIP() << "VOSTREL_ANSWERS_BASE_BIN names no baseline build";
  VOSTREL_TEST_DB(db);
  std::string now_bin = std::getenv("VOSTREL_TEST_BIN") ? std::getenv("VOSTREL_TEST_BIN") : "./bin";
  auto base = Start(db, base_bin, "base");
  auto now = Start(db, now_bin, "now");
  ASSERT_TRUE(base->up()) << base->log();
  ASSERT_TRUE(now->up()) << now->log();
  Both both{base.get(), now.get()};
  apitest::Fixture fx(db);
  Uuid t = fx.Tenant("Media Co");
  fx.Admin("UPDATE tenants SET capabilities = capabilities || '{\"live\": true}' WHERE id = '" + t.String() + "'");
  auto owner = fx.User(t, "owner");
  const std::string ts = t.String();

  // Folders: a root one and one below it, made through the API.
  both.SameGet("/v1/folders", owner.token);
  std::string root = both.SamePost(
                             "POST", "/v1/folders", owner.token, [] { return R"({"name":"Root <1>"})"; }, 201)
                         .str("id");
  ASSERT_FALSE(root.empty());
  both.SamePost(
      "POST", "/v1/folders", owner.token, [&] { return R"({"name":"Child","parent_id":")" + root + R"("})"; }, 201);
  both.SamePost("PATCH", "/v1/folders/" + root, owner.token, [] { return R"({"name":"Root & 2"})"; });
  both.SameGet("/v1/folders", owner.token);

  // A ready video with outputs, audio streams and a folder; a failed one with
  // nothing probed; a stored file with its sharing settings.
  Uuid ready = Uuid::New(), failed = Uuid::New(), file = Uuid::New();
  fx.Admin("INSERT INTO assets (id, tenant_id, name, size_bytes, folder_id, slug) VALUES ('" + ready.String() + "', '" +
           ts + "', 'Ready <1>', 4096, '" + root + "', 'ready-" + ts.substr(0, 8) + "'), ('" + failed.String() +
           "', '" + ts + "', 'Broken', NULL, NULL, 'broken-" + ts.substr(0, 8) +
           "'); INSERT INTO stream_videos (asset_id, tenant_id, status, source_key, duration_secs, width, height, "
           "video_codec, audio_codec, poster_key) VALUES ('" +
           ready.String() + "', '" + ts + "', 'ready', 'src/ready.mp4', 12.125, 1920, 1080, 'h264', 'aac', 'p/x.jpg')");
  fx.Admin("INSERT INTO stream_videos (asset_id, tenant_id, status, source_key, error) VALUES ('" + failed.String() +
           "', '" + ts + "', 'failed', '', 'probe said \"no\" <x>')");
  fx.Admin("INSERT INTO rendition_outputs (asset_id, tenant_id, name, height, bytes, codec) VALUES ('" +
           ready.String() + "', '" + ts + "', '1080p', 1080, 1000, 'h264'), ('" + ready.String() + "', '" + ts +
           "', '720p', 720, 500, 'av1'); INSERT INTO asset_audio_tracks (tenant_id, asset_id, stream_index, language, "
           "title, codec, channels) VALUES ('" +
           ts + "', '" + ready.String() + "', 1, 'en', 'Main <mix>', 'aac', 2)");
  fx.Admin("INSERT INTO assets (id, tenant_id, name, asset_type, size_bytes, slug) VALUES ('" + file.String() + "', '" +
           ts + "', 'notes.txt', 'store', 12, 'notes-" + ts.substr(0, 8) +
           "'); INSERT INTO store_files (asset_id, tenant_id, content_type, original_filename, download_count, "
           "hotlink_enabled, max_downloads, expires_at) VALUES ('" +
           file.String() + "', '" + ts + "', 'text/plain', 'notes.txt', 3, false, 10, now() + interval '1 day')");
  both.SameGet("/v1/assets", owner.token);
  both.SameGet("/v1/assets/" + ready.String(), owner.token);
  both.SameGet("/v1/assets/" + failed.String(), owner.token);
  both.SameGet("/v1/assets/" + file.String(), owner.token);
  both.SamePost("PATCH", "/v1/assets/" + failed.String(), owner.token, [] { return R"({"name":"Broken <2>"})"; });
  both.SamePost("POST", "/v1/assets/" + failed.String() + "/slug", owner.token, [] { return R"({"slug":"b-1"})"; });
  both.SamePost("POST", "/v1/assets/" + failed.String() + "/enabled", owner.token,
                [] { return R"({"enabled":false})"; });
  both.SamePost("POST", "/v1/assets/" + failed.String() + "/folder", owner.token, [] { return R"({"folder_id":""})"; });
  both.SamePost(
      "POST", "/v1/assets/" + ready.String() + "/playback", owner.token, [] { return "{}"; }, 200);
  // Imports whose links are refused before any fetch.
  both.SamePost(
      "POST", "/v1/assets/pull-bulk", owner.token, [] { return R"({"urls":["ftp://a.example/x", " "]})"; }, 202);

  // Live streams, one ended; jobs of the ready video.
  Uuid key = Uuid::New();
  fx.Admin("INSERT INTO stream_keys (id, tenant_id, name, key_hash, key_prefix) VALUES ('" + key.String() + "', '" +
           ts + "', 'k', 'h-" + key.String() + "', 'p')");
  fx.Admin("INSERT INTO live_streams (tenant_id, stream_key_id, status, ended_at) VALUES ('" + ts + "', '" +
           key.String() + "', 'ended', now()), ('" + ts + "', '" + key.String() + "', 'live', NULL)");
  both.SameGet("/v1/live", owner.token);
  fx.Admin("INSERT INTO jobs (tenant_id, asset_id, status, progress, error) VALUES ('" + ts + "', '" + ready.String() +
           "', 'failed', 40, 'bad <frame>'), ('" + ts + "', '" + ready.String() + "', 'completed', 100, '')");
  both.SameGet("/v1/jobs", owner.token);
  both.SameGet("/v1/jobs/" + fx.Scalar("SELECT id FROM jobs WHERE status = 'failed' AND tenant_id = '" + ts + "'"),
               owner.token);
  both.SameGet("/v1/presets", owner.token);

  // Patreon: not linked, then linked and synced.
  both.SameGet("/v1/patreon/status", owner.token);
  fx.Admin("INSERT INTO patreon_links (tenant_id, tier_title, patron_status, last_synced_at) VALUES ('" + ts +
           "', 'Gold <tier>', 'active_patron', now())");
  both.SameGet("/v1/patreon/status", owner.token);
}

// Billing, the file store and sign-in on a tenant of their own.
TEST(AnswersBytes, BillingStoreAndSignInAnswerAlike) {
  const char* base_bin = std::getenv("VOSTREL_ANSWERS_BASE_BIN");
  if (!base_bin || !*base_bin) GTEST_SKIP() << "VOSTREL_ANSWERS_BASE_BIN names no baseline build";
  VOSTREL_TEST_DB(db);
  apitest::Fixture fx(db);
  // The settings before either program caches them: manual payments with a method.
  fx.Admin(
      "INSERT INTO platform_settings (key, value) VALUES ('billing.manual', '{\"enabled\":true,\"instructions\":"
      "\"Pay <here>\",\"methods\":[{\"id\":\"bank\",\"label\":\"Bank & co\",\"account\":\"\"}]}') ON CONFLICT (key) "
      "DO UPDATE SET value = excluded.value");
  std::string now_bin = std::getenv("VOSTREL_TEST_BIN") ? std::getenv("VOSTREL_TEST_BIN") : "./bin";
  auto base = Start(db, base_bin, "base");
  auto now = Start(db, now_bin, "now");
  ASSERT_TRUE(base->up()) << base->log();
  ASSERT_TRUE(now->up()) << now->log();
  Both both{base.get(), now.get()};
  Uuid t = fx.Tenant("Billing Co");
  auto owner = fx.User(t, "owner");
  const std::string ts = t.String();

  // Billing: the plan and usage, what may be bought, and none of the records yet.
  for (const char* path : {"/v1/billing", "/v1/billing/gateways", "/v1/billing/currencies",
                           "/v1/billing/currencies?plan=pro", "/v1/billing/plans", "/v1/billing/manual",
                           "/v1/billing/invoices", "/v1/billing/subscription", "/v1/billing/payments"})
    both.SameGet(path, owner.token);
  fx.Admin("INSERT INTO invoices (tenant_id, plan, amount_cents, currency, gateway, status, paid_at) VALUES ('" + ts +
           "', 'pro', 1900, 'USD', 'stripe', 'paid', now()), ('" + ts +
           "', 'pro', 1700, 'EUR', 'stripe', 'pending', NULL); INSERT INTO subscriptions (tenant_id, plan, gateway, "
           "status, current_period_end) VALUES ('" +
           ts +
           "', 'pro', 'stripe', 'active', NULL); INSERT INTO payment_requests (tenant_id, requested_plan, "
           "method, amount, currency, txn_id) VALUES ('" +
           ts + "', 'pro', 'bank', 1900, 'USD', 'tx <1>')");
  for (const char* path : {"/v1/billing/invoices", "/v1/billing/subscription", "/v1/billing/payments"})
    both.SameGet(path, owner.token);
  both.SamePost("POST", "/v1/billing/plan", owner.token, [] { return R"({"plan":"free"})"; });
  both.SamePost("POST", "/v1/billing/payments", owner.token,
                [&] { return R"({"plan":"pro","method":"bank","txn_id":"t-)" + Uuid::New().String() + R"("})"; });

  // The file store: two files, one capped and expired, with downloads.
  Uuid file = Uuid::New(), old = Uuid::New();
  fx.Admin("INSERT INTO assets (id, tenant_id, name, asset_type, size_bytes) VALUES ('" + file.String() + "', '" + ts +
           "', 'photo <1>.png', 'store', 2048), ('" + old.String() + "', '" + ts +
           "', 'old.pdf', 'store', NULL); INSERT INTO store_files (asset_id, tenant_id, content_type, "
           "original_filename, max_downloads, password_hash) VALUES ('" +
           file.String() + "', '" + ts + "', 'image/png', 'photo.png', NULL, ''), ('" + old.String() + "', '" + ts +
           "', 'application/pdf', 'old.pdf', 5, 'x')");
  fx.Admin("UPDATE store_files SET expires_at = now() - interval '1 day' WHERE asset_id = '" + old.String() + "'");
  fx.Admin("INSERT INTO store_download_events (tenant_id, asset_id, country, device, bytes) VALUES ('" + ts + "', '" +
           file.String() + "', 'CZ', 'desktop', 100), ('" + ts + "', '" + file.String() + "', '', 'mobile', 50)");
  both.SameGet("/v1/store/overview", owner.token);
  both.SameGet("/v1/store/expired", owner.token);
  both.SameGet("/v1/store/analytics", owner.token);
  both.SameGet("/v1/store/analytics?days=3", owner.token);
  both.SameGet("/v1/assets/" + file.String() + "/store-analytics", owner.token);
  both.SameGet("/v1/store/files/" + file.String() + "/share", owner.token);
  both.SameGet("/v1/store/files/" + old.String() + "/share", owner.token);
  both.SamePost("PUT", "/v1/store/files/" + file.String() + "/share", owner.token,
                [] { return R"({"hotlink_enabled":true})"; });
  both.SamePost("GET", "/v1/store/files/" + file.String() + "/download-url", owner.token, [] { return ""; });
  both.SamePost("GET", "/v1/store/f/" + file.String() + "/challenge", "", [] { return ""; });

  // Sign-in: a login and a refresh through each program.
  auto hash = auth::HashPassword("long enough pw");
  ASSERT_TRUE(hash.has_value());
  fx.Admin("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + owner.user.String() + "'");
  std::string shapes[2];
  int k = 0;
  for (auto* p : {base.get(), now.get()}) {
    testproc::HeaderList h{{"Content-Type", "application/json"}};
    auto in = p->call("POST", "/v1/auth/login", R"({"email":")" + owner.email + R"(","password":"long enough pw"})", h);
    ASSERT_EQ(in.status, 200) << in.body;
    auto again = p->call("POST", "/v1/auth/refresh", R"({"refresh_token":")" + in.str("refresh_token") + R"("})", h);
    ASSERT_EQ(again.status, 200) << again.body;
    shapes[k++] = Shape(in.json) + " " + Shape(again.json);
  }
  EXPECT_EQ(shapes[0], shapes[1]);
}

}  // namespace e2e_answers_answers_bytes_test
