// Operator routes for worker and edge nodes, and the bearer-token guards
// that put a node into broker requests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api/guards.h"
#include "api/kit/reply.h"
#include "api/server.h"
#include "auth/auth.h"
#include "http/response.h"
#include "store/queries.h"
#include "store/store.h"
#include "support/inproc.h"
#include "support/testdb.h"

// Own namespace: the file shares a unity batch with other suites.
namespace api_platform_nodes_test {

using namespace vostrel;
using namespace vostrel::api;
using json = nlohmann::json;

namespace {
const std::string kSecret(32, 'n');

using testsupport::Call;
using testsupport::StringBody;

Call run(const Handler& h, const std::string& method, const std::string& target, const std::string& body = "",
         std::vector<std::pair<std::string, std::string>> headers = {}) {
  Call c;
  http::Request::Init in;
  in.method = method;
  in.target = target;
  in.remote_addr = "10.9.8.7:4444";
  in.header.Set("Host", "api.test");
  in.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) in.body = std::make_shared<StringBody>(body);
  for (auto& [k, v] : headers) in.header.Add(k, v);
  auto r = http::Request::FromInit(std::move(in));
  EXPECT_TRUE(r.has_value());
  h(c.w, *r);
  return c;
}

struct Registry {
  explicit Registry(testsupport::TestDB* db)
      : st(db->Store()), jwt(kSecret, std::chrono::minutes(15)), srv("127.0.0.1:0", std::nullopt, deps()) {
    op = *jwt.IssuePlatform(*db->AddOperator());
  }
  Deps deps() {
    Deps d;
    d.store = &st;
    d.jwt = &jwt;
    d.playback_pub_key = "pub-key-text";
    d.public_apiurl = "https://api.nodes.test";
    d.release_base = "http://127.0.0.1:8082";
    return d;
  }
  Call opCall(const std::string& method, const std::string& path, const std::string& body = "") {
    return run(srv.Root(), method, path, body, {{"Authorization", "Bearer " + op}});
  }
  // Registers a node of the twin ("workers" or "edges"); returns id and token.
  std::pair<std::string, std::string> add(const std::string& twin, const std::string& label) {
    auto c = opCall("POST", "/v1/platform/" + twin, json{{"label", label}}.dump());
    EXPECT_EQ(c.status(), 201) << c.w.body;
    auto b = c.body();
    return {b.value("id", ""), b.value("token", "")};
  }
  store::Store st;
  auth::JWTIssuer jwt;
  Server srv;
  std::string op;
};

// A broker route stand-in: answers with the node the guard found.
Handler echoWorker() {
  return [](ResponseWriter& w, Request& r) {
    auto* n = Guards::WorkerNodeOf(r);
    kit::WriteRawJSON(w, 200, json{{"id", n ? n->id.String() : ""}, {"label", n ? n->label : ""}}.dump());
  };
}
Handler echoEdge() {
  return [](ResponseWriter& w, Request& r) {
    auto* n = Guards::EdgeNodeOf(r);
    kit::WriteRawJSON(w, 200, json{{"id", n ? n->id.String() : ""}}.dump());
  };
}
}  // namespace

TEST(NodeRegistry, RegisterListSwitchAndDelete) {
  VOSTREL_TEST_DB(db);
  ASSERT_TRUE(db->Admin("DELETE FROM worker_nodes; DELETE FROM edge_nodes"));
  Registry reg(db);

  // Empty lists are arrays.
  EXPECT_EQ(reg.opCall("GET", "/v1/platform/workers").w.body, "{\"workers\":[]}\n");
  EXPECT_EQ(reg.opCall("GET", "/v1/platform/edges").w.body, "{\"edges\":[]}\n");

  auto c = reg.opCall("POST", "/v1/platform/workers", R"({"label":"  render-1 \t"})");
  ASSERT_EQ(c.status(), 201) << c.w.body;
  auto b = c.body();
  EXPECT_EQ(b["label"], "render-1");
  std::string token = b["token"];
  EXPECT_EQ(token.size(), 47u);
  EXPECT_TRUE(token.starts_with("vwk_"));
  EXPECT_EQ(b["instructions"],
            "Run the generated installer on the worker host. The broker token is baked in and shown only once; "
            "storage access is granted per job.");
  // What the installers are built from: the URL nodes reach and the release host.
  EXPECT_EQ(b["broker_url"], "https://api.nodes.test");
  EXPECT_EQ(b["release_base"], "http://127.0.0.1:8082");
  auto e = reg.opCall("POST", "/v1/platform/edges", R"({"label":"edge-a"})");
  ASSERT_EQ(e.status(), 201);
  EXPECT_EQ(e.body()["broker_url"], "https://api.nodes.test");
  EXPECT_EQ(e.body()["release_base"], "http://127.0.0.1:8082");
  EXPECT_TRUE(e.body()["token"].get<std::string>().starts_with("vek_"));
  EXPECT_EQ(e.body()["instructions"],
            "Run the generated installer on the edge host. The edge token is baked in and shown only once.");

  // Listing: no token hash, never seen so no last_seen_at, keys of the twin.
  auto list = reg.opCall("GET", "/v1/platform/workers");
  ASSERT_EQ(list.status(), 200);
  auto w0 = list.body()["workers"][0];
  EXPECT_EQ(w0["id"], b["id"]);
  EXPECT_EQ(w0["status"], "active");
  EXPECT_FALSE(w0.contains("token_hash"));
  EXPECT_FALSE(w0.contains("last_seen_at"));
  EXPECT_FALSE(w0.contains("updated_at"));
  EXPECT_EQ(w0["gpu"], false);
  EXPECT_EQ(w0["jobs_done"], 0);
  auto e0 = reg.opCall("GET", "/v1/platform/edges").body()["edges"][0];
  EXPECT_TRUE(e0.contains("public_url") && e0.contains("region"));
  EXPECT_FALSE(e0.contains("gpu") || e0.contains("os") || e0.contains("jobs_done"));

  // Bad input of each route.
  struct Bad {
    std::string method, path, body;
    int status;
    std::string error;
  };
  std::string id = b["id"];
  std::string label81(81, 'x');
  for (auto& t : std::vector<Bad>{
           {"POST", "/v1/platform/workers", "not json", 400, "invalid body"},
           {"POST", "/v1/platform/workers", R"({"label":"   "})", 400, "label required (1-80 chars)"},
           {"POST", "/v1/platform/edges", json{{"label", label81}}.dump(), 400, "label required (1-80 chars)"},
           {"POST", "/v1/platform/workers", R"({"label":"__parent__"})", 400, "label \"__parent__\" is reserved"},
           {"POST", "/v1/platform/edges", R"({"label":" __parent__ "})", 400, "label \"__parent__\" is reserved"},
           {"POST", "/v1/platform/workers", json{{"label", std::string(17000, 'a')}}.dump(), 400, "invalid body"},
           {"POST", "/v1/platform/workers/nope/status", R"({"status":"active"})", 400, "invalid id"},
           {"POST", "/v1/platform/workers/" + id + "/status", R"({"status":"Active"})", 400,
            "status must be active or disabled"},
           {"POST", "/v1/platform/edges/" + id + "/status", "[", 400, "invalid body"},
           {"DELETE", "/v1/platform/edges/xyz", "", 400, "invalid id"},
       }) {
    auto r = reg.opCall(t.method, t.path, t.body);
    EXPECT_EQ(r.status(), t.status) << t.method << " " << t.path << " " << t.body.substr(0, 40);
    EXPECT_EQ(r.error(), t.error) << t.path;
  }
  EXPECT_EQ(run(reg.srv.Root(), "GET", "/v1/platform/workers").status(), 401);  // operators only

  // Unknown ids match nothing: 404.
  std::string ghost = Uuid::New().String();
  EXPECT_EQ(reg.opCall("POST", "/v1/platform/workers/" + ghost + "/status", R"({"status":"disabled"})").w.body,
            "{\"error\":\"worker not found\"}\n");
  EXPECT_EQ(reg.opCall("DELETE", "/v1/platform/edges/" + ghost).w.body, "{\"error\":\"edge not found\"}\n");

  // Status round trip, then deletion ends the token for good.
  Handler guarded = reg.srv.guards().Worker()(echoWorker());
  auto call = [&] { return run(guarded, "POST", "/v1/broker/claim", "", {{"Authorization", "Bearer " + token}}); };
  EXPECT_EQ(call().status(), 200);
  EXPECT_EQ(reg.opCall("POST", "/v1/platform/workers/" + id + "/status", R"({"status":"disabled"})").status(), 200);
  EXPECT_EQ(call().error(), "invalid worker token");
  EXPECT_EQ(reg.opCall("POST", "/v1/platform/workers/" + id + "/status", R"({"status":"active"})").status(), 200);
  EXPECT_EQ(call().status(), 200);
  EXPECT_EQ(reg.opCall("DELETE", "/v1/platform/workers/" + id).w.body, "{\"status\":\"deleted\"}\n");
  auto gone = call();
  EXPECT_EQ(gone.status(), 401);
  EXPECT_EQ(gone.error(), "invalid worker token");

  EXPECT_EQ(reg.opCall("GET", "/v1/platform/playback-pubkey").w.body, "{\"public_key\":\"pub-key-text\"}\n");
}

TEST(NodeRegistry, GuardsReadTheTokenRecordContactAndLimitRate) {
  VOSTREL_TEST_DB(db);
  Registry reg(db);
  auto [wid, wtok] = reg.add("workers", "w1");
  auto [eid, etok] = reg.add("edges", "e1");
  Handler wg = reg.srv.guards().Worker()(echoWorker());
  Handler eg = reg.srv.guards().Edge()(echoEdge());

  // Token forms: the scheme in any case passes; anything else is "missing".
  struct Case {
    std::string header;
    bool edge;
    int status;
    std::string error;
  };
  for (auto& t : std::vector<Case>{
           {"bearer " + wtok, false, 200, ""},
           {"Bearer   " + wtok + "  ", false, 200, ""},
           {"Bearer ", false, 401, "missing worker token"},
           {"Bearer", false, 401, "missing worker token"},
           {"Basic " + wtok, false, 401, "missing worker token"},
           {"", false, 401, "missing worker token"},
           {"Bearer " + wtok, true, 401, "missing edge token"},
           {"Bearer " + etok, false, 401, "missing worker token"},
           {"Bearer vwk_" + std::string(43, 'A'), false, 401, "invalid worker token"},
           {"Bearer " + etok, true, 200, ""},
           {"Bearer vek_unknown", true, 401, "invalid edge token"},
       }) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!t.header.empty()) h.push_back({"Authorization", t.header});
    auto c = run(t.edge ? eg : wg, "POST", "/v1/broker/x", "", h);
    EXPECT_EQ(c.status(), t.status) << t.header;
    EXPECT_EQ(c.error(), t.error) << t.header;
    if (t.status == 200) {
      EXPECT_EQ(c.body()["id"], t.edge ? eid : wid);
    }
  }

  auto q = reg.st.queries;
  auto node = [&, &wid = wid] {
    auto rows = q.ListWorkerNodes(Context::Background());
    for (auto& n : *rows)
      if (n.id.String() == wid) return n;
    return store::WorkerNode{};
  };
  // The first call above recorded contact (without identity headers); later
  // calls within 30 s leave the row alone, so these headers are not stored.
  auto first = node();
  ASSERT_TRUE(first.last_seen_at.has_value());
  EXPECT_EQ(first.last_seen_ip, "10.9.8.7");
  run(wg, "POST", "/v1/broker/x", "", {{"Authorization", "Bearer " + wtok}, {"X-Worker-Hostname", "later"}});
  EXPECT_EQ(node().last_seen_at, first.last_seen_at);
  EXPECT_EQ(node().hostname, "");

  // A fresh server (fresh gate) records identity headers: empty values keep
  // the stored text, and only "1" means GPU.
  {
    Server s2("127.0.0.1:0", std::nullopt, reg.deps());
    auto g2 = s2.guards().Worker()(echoWorker());
    run(g2, "POST", "/x", "",
        {{"Authorization", "Bearer " + wtok},
         {"X-Worker-Hostname", "gpu-box"},
         {"X-Worker-OS", "linux"},
         {"X-Worker-Version", "1.2.3"},
         {"X-Worker-Encoder", "nvenc"},
         {"X-Worker-GPU", "1"}});
    auto n = node();
    EXPECT_EQ(n.hostname, "gpu-box");
    EXPECT_EQ(n.encoder, "nvenc");
    EXPECT_TRUE(n.gpu);
  }
  {
    Server s3("127.0.0.1:0", std::nullopt, reg.deps());
    run(s3.guards().Worker()(echoWorker()), "POST", "/x", "",
        {{"Authorization", "Bearer " + wtok}, {"X-Worker-Hostname", ""}, {"X-Worker-GPU", "true"}});
    auto n = node();
    EXPECT_EQ(n.hostname, "gpu-box");
    EXPECT_EQ(n.os, "linux");
    EXPECT_FALSE(n.gpu);
  }
  // An edge's identity, under the names its broker client sends, is what the
  // Edges page lists (and the balancer configs take the public URL from).
  {
    Server s5("127.0.0.1:0", std::nullopt, reg.deps());
    run(s5.guards().Edge()(echoEdge()), "POST", "/x", "",
        {{"Authorization", "Bearer " + etok},
         {"X-Edge-Hostname", "edge-box"},
         {"X-Edge-Version", "1.2.3"},
         {"X-Edge-Public-URL", "https://edge-1.nodes.test"}});
    json listed;
    const json all = reg.opCall("GET", "/v1/platform/edges").body();
    for (const auto& e : all["edges"])
      if (e["id"] == eid) listed = e;
    EXPECT_EQ(listed["hostname"], "edge-box");
    EXPECT_EQ(listed["version"], "1.2.3");
    EXPECT_EQ(listed["public_url"], "https://edge-1.nodes.test");
  }

  // Rate: a fresh server lets 20 calls through at once, refuses the 21st
  // with Retry-After, and lets one more pass a little later. Each call reads
  // the database: on a loaded machine the burst can outlast a refill (one
  // call per 200 ms), so the calls go on until the first refusal and the
  // count allows for the refills of the time they took.
  Server s4("127.0.0.1:0", std::nullopt, reg.deps());
  auto g4 = s4.guards().Edge()(echoEdge());
  int passed = 0;
  int refused = 0;
  std::string err, retry;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 200 && refused == 0; ++i) {
    auto c = run(g4, "POST", "/x", "", {{"Authorization", "Bearer " + etok}});
    if (c.status() == 200) {
      ++passed;
    } else {
      refused = c.status();
      err = c.error();
      retry = c.w.sent_header.Get("Retry-After");
    }
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (took < std::chrono::milliseconds(200)) {
    EXPECT_EQ(passed, 20);
  } else {
    EXPECT_GE(passed, 20);
    EXPECT_LE(passed, 20 + 1 + took.count() / 200) << took.count() << " ms";
  }
  EXPECT_EQ(refused, 429);
  EXPECT_EQ(err, "rate limit exceeded");
  EXPECT_EQ(retry, "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(run(g4, "POST", "/x", "", {{"Authorization", "Bearer " + etok}}).status(), 200);
}

}  // namespace api_platform_nodes_test
