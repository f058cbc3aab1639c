/*
 * Checks how Mux picks a pattern for a request, what its wildcards capture, when it redirects or
 * answers 404 or 405, and which registrations it refuses. In the loopback tests Echo handlers
 * write the matched pattern into the body, so the answer alone shows which one served the request.
 * MountTable gives the matching table and the HEAD test the same set of patterns. Registration
 * rules need no server and are tested on a bare Mux.
 */
#include <gtest/gtest.h>

#include "http/fixture.h"
#include "http/mux.h"

using namespace vostrel;
using namespace vostrel::http;
using namespace vostrel::http::testing;

namespace {

// Every handler answers "<pattern>|name=value,..." so a case can see which
// pattern served it and what the wildcards took.
Handler Echo(std::vector<std::string> names) {
  // The lambda keeps its own copy of names, since the handler stays in the mux long after Echo has
  // returned.
  return [names](ResponseWriter& w, Request& r) {
    std::string out = r.Pattern() + "|";
    // For /v1/jobs/42 and the name "id" this gives "GET /v1/jobs/{id}|id=42"; with no names the
    // text ends at the bar.
    for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i] + "=" + r.PathValue(names[i]);
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(out);
  };
}

void MountTable(Mux& m, Runs runs = Runs::kWorker) {
  struct P {
    const char* pattern;
    std::vector<std::string> names;
  };
  // Some wildcards are registered ahead of the literals they overlap, such as jobs/{id} before
  // jobs/events, so a mux that took the first match would fail the table.
  const P table[] = {
      {"GET /healthz", {}},
      {"GET /v1/jobs/{id}", {"id"}},
      {"GET /v1/jobs/events", {}},
      {"POST /v1/auth/login", {}},
      {"GET /v1/platform/workers/local", {}},
      {"PUT /v1/platform/workers/{id}", {"id"}},
      {"DELETE /v1/platform/workers/{id}", {"id"}},
      {"/s/", {}},
      {"/v1/uploads/", {}},
      {"GET /obj/{key...}", {"key"}},
      {"PUT /obj/{key...}", {"key"}},
      {"GET /a/{x}/b", {"x"}},
      {"GET /a/lit/b", {}},
      {"GET /exact/{$}", {}},
      {"HEAD /onlyhead", {}},
      {"/any", {}},
      {"GET /any", {}},
  };
  // ASSERT needs a void function and returns only from this one, so the calling test goes on after
  // a failure here.
  for (const auto& p : table) ASSERT_TRUE(m.Handle(p.pattern, Echo(p.names), runs)) << p.pattern;
}

// Both ways: routed on a worker, and inline, where the server asks the mux
// first (RunsInline) and the mux then serves the match it made.
class RouterTable : public ::testing::TestWithParam<Runs> {};

TEST_P(RouterTable, MatchingTableOverLoopback) {
  Mux mux;
  MountTable(mux, GetParam());
  ServerOptions o;
  // The hook refers to mux, which is declared before the server and so outlives it. In the worker
  // run it stays unset.
  if (GetParam() == Runs::kInline) o.runs_inline = [&mux](const Request& r) { return mux.RunsInline(r); };
  TestServer ts(mux.AsHandler(), o);
  ASSERT_TRUE(ts.started);
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;    // exact body, or nullptr to skip
    const char* header;  // "Name: value" expected, or nullptr
  };
  // Allow joins the methods of every pattern that fits the path. For workers/local, the literal
  // gives GET and with it HEAD, and {id} adds PUT and DELETE. A literal with the wrong method does
  // not hide the wildcard either, so DELETE on workers/local is served with id=local. The path is
  // split before it is decoded: "a%2Fb" stays one segment and id becomes "a/b".
  const Case cases[] = {
      {"GET", "/healthz", 200, "GET /healthz|", nullptr},
      {"GET", "/%68ealthz", 200, "GET /healthz|", nullptr},
      // literal before wildcard, whatever the registration order
      {"GET", "/v1/jobs/events", 200, "GET /v1/jobs/events|", nullptr},
      {"GET", "/v1/jobs/42", 200, "GET /v1/jobs/{id}|id=42", nullptr},
      {"GET", "/v1/jobs/a%2Fb", 200, "GET /v1/jobs/{id}|id=a/b", nullptr},
      {"GET", "/v1/jobs/", 404, "404 page not found\n", nullptr},
      {"GET", "/v1/jobs/1/2", 404, nullptr, nullptr},
      {"GET", "/a/lit/b", 200, "GET /a/lit/b|", nullptr},
      {"GET", "/a/other/b", 200, "GET /a/{x}/b|x=other", nullptr},
      // 405 with Allow; GET contributes HEAD
      {"GET", "/v1/auth/login", 405, "Method Not Allowed\n", "Allow: POST"},
      {"POST", "/v1/platform/workers/local", 405, nullptr, "Allow: DELETE, GET, HEAD, PUT"},
      {"DELETE", "/v1/platform/workers/local", 200, "DELETE /v1/platform/workers/{id}|id=local", nullptr},
      {"GET", "/v1/platform/workers/local", 200, "GET /v1/platform/workers/local|", nullptr},
      {"GET", "/onlyhead", 405, nullptr, "Allow: HEAD"},
      // subtrees and their redirects, query kept
      {"GET", "/s/anything/deep", 200, "/s/|", nullptr},
      {"POST", "/s/", 200, "/s/|", nullptr},
      {"GET", "/s", 301, nullptr, "Location: /s/"},
      {"GET", "/s?x=1&y=2", 301, nullptr, "Location: /s/?x=1&y=2"},
      {"GET", "/v1/uploads", 301, nullptr, "Location: /v1/uploads/"},
      // unclean paths go to their clean form
      {"GET", "/v1//jobs/events", 301, nullptr, "Location: /v1/jobs/events"},
      {"GET", "/v1/jobs/./events", 301, nullptr, "Location: /v1/jobs/events"},
      {"GET", "/x/../healthz?q=1", 301, nullptr, "Location: /healthz?q=1"},
      // multi wildcards take the rest, decoded, possibly empty
      {"GET", "/obj/a/b/c.txt", 200, "GET /obj/{key...}|key=a/b/c.txt", nullptr},
      {"PUT", "/obj/a%20b", 200, "PUT /obj/{key...}|key=a b", nullptr},
      {"GET", "/obj/", 200, "GET /obj/{key...}|key=", nullptr},
      {"GET", "/obj", 301, nullptr, "Location: /obj/"},
      {"DELETE", "/obj/x", 405, nullptr, "Allow: GET, HEAD, PUT"},
      {"GET", "/exact/", 200, "GET /exact/{$}|", nullptr},
      {"GET", "/exact/more", 404, nullptr, nullptr},
      // method patterns before method-less ones
      {"GET", "/any", 200, "GET /any|", nullptr},
      {"PATCH", "/any", 200, "/any|", nullptr},
      {"GET", "/nope", 404, "404 page not found\n", "Content-Type: text/plain; charset=utf-8"},
  };
  Client c = Client::Connect(ts.port);
  ASSERT_TRUE(c.ok());
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.target);
    // Do returns the redirect itself and does not follow it, so the 301 rows can check Location.
    auto r = c.Do(k.method, k.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.body) {
      EXPECT_EQ(r->body, k.body);
    }
    if (k.header) {
      std::string h = k.header;
      // The split is at the first ": ", so a value may hold a colon itself. "Allow: POST" has it
      // at 5, which gives "Allow" and, two characters on, "POST".
      size_t colon = h.find(": ");
      EXPECT_EQ(r->headers.Get(h.substr(0, colon)), h.substr(colon + 2));
    }
  }
}

// The generator names the runs Worker and Inline in place of the default index.
INSTANTIATE_TEST_SUITE_P(Router, RouterTable, ::testing::Values(Runs::kWorker, Runs::kInline),
                         [](const auto& i) { return i.param == Runs::kInline ? "Inline" : "Worker"; });

// The table has no HEAD pattern for /healthz, so its GET pattern has to answer, with the length a
// GET would report.
TEST(Router, HeadIsAnsweredByGetWithoutBody) {
  Mux mux;
  MountTable(mux);
  TestServer ts(mux.AsHandler());
  Client c = Client::Connect(ts.port);
  auto g = c.Do("GET", "/healthz");
  auto h = c.Do("HEAD", "/healthz");
  ASSERT_TRUE(g && h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->headers.Get("Content-Length"), g->headers.Get("Content-Length"));
  // The connection is still in step: a HEAD answer carried no body bytes.
  auto again = c.Do("GET", "/healthz");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "GET /healthz|");
  // This path has only a HEAD pattern, so nothing is borrowed from GET here.
  auto only = c.Do("HEAD", "/onlyhead");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->status, 200);
}

TEST(Router, ConflictsAndMalformedPatternsAreRefused) {
  struct Case {
    std::vector<const char*> first;
    const char* second;
    bool ok;
  };
  // Two patterns may overlap only if one is narrower. "GET /{x}/b" and "GET /a/{y}" both take
  // /a/b, yet each also takes paths the other does not, so neither could be preferred. After "GET
  // /a/", the pattern "/a/b" is narrower in path but wider in method, and is refused for the same
  // reason.
  const Case cases[] = {
      {{"GET /a/{x}"}, "GET /a/{y}", false},      // same requests
      {{"GET /healthz"}, "GET /healthz", false},  // duplicate
      {{"GET /{x}/b"}, "GET /a/{y}", false},      // each more specific in one place
      {{"GET /a/"}, "/a/b", false},               // method one way, path the other
      {{"/a/"}, "GET /a/{x}", true},              // more specific in both
      {{"GET /x"}, "HEAD /x", true},              // HEAD is narrower than GET
      {{"GET /x"}, "POST /x", true},              // disjoint methods
      {{"GET /v1/jobs/{id}"}, "GET /v1/jobs/events", true},
      {{"/"}, "/s/", true},
      {{"GET /obj/{k...}"}, "GET /obj/{$}", true},
      {{"GET /obj/{k...}"}, "GET /obj/", false},  // both take every /obj/ path
      {{"GET /a/{x}"}, "GET /a/{$}", true},       // a wildcard never matches the empty segment
      {{}, "GET /a/{x", false},
      {{}, "GET /a/{x...}/b", false},
      {{}, "GET /a/x{y}", false},
      {{}, "GET /{1x}", false},
      {{}, "GET /a/{x}/{x}", false},
      {{}, "example.com/a", false},  // host patterns are not offered
      {{}, "GET /a/../b", false},    // could never match
      {{}, "GET //a", false},
      {{}, "GET", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.second);
    Mux m;
    auto noop = [](ResponseWriter&, Request&) {};
    // The earlier patterns have to be accepted, so that a refusal below can come only from the
    // second one.
    for (auto f : k.first) ASSERT_TRUE(m.Handle(f, noop)) << f;
    auto st = m.Handle(k.second, noop);
    EXPECT_EQ(st.has_value(), k.ok) << (st ? "" : st.error().message());
    // A refused pattern must leave nothing behind in the mux.
    if (!k.ok) {
      EXPECT_EQ(m.Patterns().size(), k.first.size());
    }
  }
}

TEST(Router, PatternsListedInRegistrationOrder) {
  Mux m;
  auto noop = [](ResponseWriter&, Request&) {};
  ASSERT_TRUE(m.Handle("POST /v1/auth/login", noop));
  ASSERT_TRUE(m.Handle("GET /healthz", noop));
  // The duplicate is refused in the middle of the sequence, and the list below must neither show
  // it twice nor lose its place.
  ASSERT_FALSE(m.Handle("GET /healthz", noop));
  ASSERT_TRUE(m.Handle("/", noop));
  EXPECT_EQ(m.Patterns(), (std::vector<std::string>{"POST /v1/auth/login", "GET /healthz", "/"}));
}

// A GET for the login path is not answered 405 here: "/" has no method and covers every path, so
// it is a real match, and 405 is left for paths where no pattern accepts the method.
TEST(Router, ConsoleAtRootTakesEveryUnmatchedRequest) {
  Mux m;
  ASSERT_TRUE(m.Handle("POST /v1/auth/login", Echo({})));
  ASSERT_TRUE(m.Handle("/", Echo({})));
  TestServer ts(m.AsHandler());
  Client c = Client::Connect(ts.port);
  // The first element names std::pair and so fixes the list's type for the bare braces after it.
  for (auto [method, target] : {std::pair{"GET", "/v1/auth/login"}, {"GET", "/v1/me"}, {"DELETE", "/whatever"}}) {
    auto r = c.Do(method, target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->body, "/|") << target;
  }
}

TEST(Router, FallbackAndJsonErrorsUnderPrefix) {
  Mux m;
  ASSERT_TRUE(m.Handle("POST /v1/auth/login", Echo({})));
  m.JsonErrorsUnder("/v1/");
  // Unlike a "/" pattern, the fallback does not count as a match. The login path with the wrong
  // method therefore still gets 405, and an unknown path under /v1/ gets the JSON 404; only paths
  // outside the prefix reach this handler.
  m.SetFallback([](ResponseWriter& w, Request&) { (void)w.Write("console"); });
  TestServer ts(m.AsHandler());
  Client c = Client::Connect(ts.port);
  auto nf = c.Do("GET", "/v1/nope");
  ASSERT_TRUE(nf);
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(nf->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(nf->body, "{\"error\":\"not found\"}\n");
  auto na = c.Do("GET", "/v1/auth/login");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->status, 405);
  EXPECT_EQ(na->headers.Get("Allow"), "POST");
  EXPECT_EQ(na->body, "{\"error\":\"method not allowed\"}\n");
  auto fb = c.Do("GET", "/dashboard/tenants");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->status, 200);
  EXPECT_EQ(fb->body, "console");
}

// ParseRequestTarget accepts "*", but it is not a path, so even the catch-all "/" must not serve
// it.
TEST(Router, AsteriskTargetIsRefused) {
  Mux m;
  ASSERT_TRUE(m.Handle("/", Echo({})));
  TestServer ts(m.AsHandler());
  Client c = Client::Connect(ts.port);
  auto r = c.Do("OPTIONS", "*");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

}  // namespace
