// The API server's chain, guards, cookies and console, driven in process.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "api/kit/params.h"
#include "api/server.h"
#include "base/embed.h"
#include "http/client.h"
#include "http/cookie.h"
#include "http/mux.h"
#include "http/response.h"
#include "settingcache/settingcache.h"

using namespace vostrel;
using namespace vostrel::api;

namespace vostrel::embed {
const Tree& test_console();
}

namespace {
const std::string kSecret(32, 'k');

// What a handler answered. A header that was not sent reads as "", which is how the tests below
// check for absence. The values come from sent_header, so they are there only once a response has
// been written; the cookie test reads Header() instead because it writes none.
struct Call {
  http::Recorder w;
  int status() { return w.code(); }
  std::string header(const char* h) { return w.sent_header.Get(h); }
};

// Builds a request, runs the handler on the calling thread and returns the recorded answer, so a
// test can look at the result as soon as this returns. The default peer is not a loopback address.
Call run(const Handler& h, const std::string& method, const std::string& target,
         std::vector<std::pair<std::string, std::string>> headers = {}, std::string remote = "10.1.2.3:5555") {
  Call c;
  http::Request::Init in;
  in.method = method;
  in.target = target;
  in.remote_addr = remote;
  in.header.Set("Host", "api.test");
  for (auto& [k, v] : headers) {
    // Host already has a default from above, so a case's own Host has to replace it; adding would
    // leave two values. Other names are added, so a case may repeat one.
    if (k == "Host") in.header.Set(k, v);
    else in.header.Add(k, v);
  }
  auto r = http::Request::FromInit(std::move(in));
  EXPECT_TRUE(r.has_value());
  h(c.w, *r);
  return c;
}

// The issuer may be null, which the route test uses to see what is registered without one. The
// server keeps using the pointer, so the issuer must outlive it.
Deps deps_with(auth::JWTIssuer* jwt) {
  Deps d;
  d.jwt = jwt;
  // With no edge address the content policy holds just its fixed sources, which the exact
  // comparison in the first test depends on.
  d.edge_base_url = "";
  d.console = &embed::test_console();
  return d;
}
}  // namespace

TEST(ServerChain, SecurityHeadersRequestIdAndRecovery) {
  auth::JWTIssuer jwt(kSecret, std::chrono::minutes(15));
  Server s("127.0.0.1:0", std::nullopt, deps_with(&jwt));
  auto c = run(s.Root(), "GET", "/healthz");
  EXPECT_EQ(c.status(), 200);
  EXPECT_EQ(c.w.body, "{\"status\":\"ok\"}\n");
  // A request that brings no ID is given one of 36 characters, the length of a UUID in text: 32
  // hex digits and 4 hyphens.
  EXPECT_EQ(c.header("X-Request-ID").size(), 36u);
  EXPECT_EQ(c.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.header("Referrer-Policy"), "strict-origin-when-cross-origin");
  EXPECT_EQ(c.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(c.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(
      c.header("Content-Security-Policy"),
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
      "media-src 'self' blob: https:; connect-src 'self' https:; font-src 'self' data:; object-src 'none'; "
      "base-uri 'self'; frame-ancestors 'none'");
  // Strict transport is announced only when the forwarded scheme says https. The plain request
  // gets no such header, and the upper-case HTTPS in the next check shows that the comparison
  // ignores case.
  EXPECT_EQ(c.header("Strict-Transport-Security"), "");
  EXPECT_EQ(run(s.Root(), "GET", "/healthz", {{"X-Forwarded-Proto", "HTTPS"}}).header("Strict-Transport-Security"),
            "max-age=63072000; includeSubDomains; preload");
  EXPECT_EQ(run(s.Root(), "GET", "/healthz", {{"X-Request-ID", "mine"}}).header("X-Request-ID"), "mine");
  // Pages below /watch/ may be framed by other sites: X-Frame-Options is left out and
  // frame-ancestors is open. Both must change together, since either one alone could still block
  // the frame. The bare /watch further down has no slug and keeps DENY.
  auto watch = run(s.Root(), "GET", "/watch/slug");
  EXPECT_EQ(watch.header("X-Frame-Options"), "");
  EXPECT_TRUE(watch.header("Content-Security-Policy").ends_with("frame-ancestors *"));
  EXPECT_EQ(watch.header("Permissions-Policy"),
            "encrypted-media=(self), autoplay=(self), fullscreen=(self), picture-in-picture=(self)");
  EXPECT_EQ(c.header("Permissions-Policy"), "");
  EXPECT_EQ(run(s.Root(), "GET", "/watch").header("X-Frame-Options"), "DENY");

  // A fault in a handler is one 500 with the headers still on it.
  auto boom = Chain([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); },
                    {RecoverMiddleware(logging::Logger()), SecurityHeadersMiddleware(""), RequestIdMiddleware});
  // Recovery is the outermost of the three, so the exception passes through the other two on its
  // way out. The headers and the ID they set before calling the handler are still on the writer
  // when the 500 is written.
  auto b = run(boom, "GET", "/x");
  EXPECT_EQ(b.status(), 500);
  EXPECT_EQ(b.w.body, "{\"error\":\"internal error\"}\n");
  EXPECT_EQ(b.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(b.header("X-Request-ID").size(), 36u);
}

TEST(ServerChain, EdgeSourceInThePolicy) {
  // Only a plain http edge needs a source of its own, since the policy already allows https: as a
  // whole. The address is trimmed and cut down to scheme, host and port, so /some/path is dropped;
  // text that is not a URL gives nothing.
  struct Case {
    const char *edge, *want;
  } cases[] = {{"", ""},
               {"https://edge.example.com", ""},
               {"http://edge.example.com:8081/some/path", "http://edge.example.com:8081"},
               {"  http://127.0.0.1:8081  ", "http://127.0.0.1:8081"},
               {"not a url", ""}};
  for (auto& c : cases) EXPECT_EQ(CspEdgeSource(c.edge), c.want) << c.edge;
  auto h = Chain([](ResponseWriter& w, Request&) { w.WriteHeader(204); },
                 {SecurityHeadersMiddleware("http://127.0.0.1:8081")});
  auto csp = run(h, "GET", "/").header("Content-Security-Policy");
  // The "; " at the end of the searched text pins the edge as the last source of its directive, so
  // it cannot have slipped into the next one.
  EXPECT_NE(csp.find("img-src 'self' data: blob: https: http://127.0.0.1:8081; "), std::string::npos) << csp;
  EXPECT_NE(csp.find("connect-src 'self' https: http://127.0.0.1:8081; "), std::string::npos) << csp;
}

TEST(Guards, TenantAuthRolesAndCSRF) {
  auth::JWTIssuer jwt(kSecret, std::chrono::minutes(15));
  Uuid tenant = Uuid::New(), user = Uuid::New();
  // The loaders below capture this string and maint_value by reference, and both caches keep
  // values for zero seconds. Assigning a new value is therefore enough for the next request to see
  // it, with no call to invalidate.
  std::string status = "active";
  settingcache::TenantCache ts([&](const Context&, const Uuid&) -> Result<std::string> { return status; },
                               std::chrono::seconds(0));
  std::string maint_value;
  settingcache::MaintenanceCache mc([&](const Context&) -> Result<std::string> { return maint_value; },
                                    std::chrono::seconds(0));
  Deps d = deps_with(&jwt);
  d.tenant_status = &ts;
  d.maintenance = &mc;
  Server s("127.0.0.1:0", std::nullopt, d);
  // Filled by the innermost handler, so it has a value only after the guards have let a request
  // through.
  std::optional<auth::Claims> seen;
  Handler ok = [&](ResponseWriter& w, Request& r) {
    seen = ClaimsFromContext(r.Context());
    w.WriteHeader(204);
  };
  // The user guard has to come first: it puts the claims into the request context, and the role
  // guard reads them from there. The CSRF guard comes last, for requests already known to have a
  // user and a sufficient role.
  Handler member = Chain(ok, {s.guards().User(), Guards::Role("member"), Guards::CSRF()});
  Handler owner = Chain(ok, {s.guards().User(), Guards::Role("owner")});
  // The tokens share one user and tenant and differ in role alone, so a different outcome between
  // two rows comes from the role or from how the token is carried.
  auto tok = [&](const char* role) { return *jwt.Issue(user, tenant, role); };
  auto bearer = [&](const std::string& t) {
    return std::pair<std::string, std::string>{"Authorization", "Bearer " + t};
  };

  // Each row gives a guard chain, the request and the exact answer. An Authorization header that
  // starts with "Bearer " decides the matter even when the token after it is empty, so the valid
  // cookie is not tried; "bearer" in lower case is not recognised and the cookie is used.
  struct Case {
    const char* name;
    Handler* h;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
    const char* body;
  } cases[] = {
      {"no credentials", &member, "GET", {}, 401, "{\"error\":\"missing credentials\"}\n"},
      {"empty bearer beats cookie",
       &member,
       "GET",
       {{"Authorization", "Bearer "}, {"Cookie", "vl_access=" + tok("owner")}},
       401,
       "{\"error\":\"missing credentials\"}\n"},
      {"lower-case scheme falls back to cookie",
       &member,
       "GET",
       {{"Authorization", "bearer x"}, {"Cookie", "vl_access=" + tok("owner")}},
       204,
       ""},
      {"api key shape never a token",
       &member,
       "GET",
       {bearer("vk_live_abc")},
       401,
       "{\"error\":\"invalid api key\"}\n"},
      {"bad token", &member, "GET", {bearer("garbage")}, 401, "{\"error\":\"invalid token\"}\n"},
      {"platform token refused",
       &member,
       "GET",
       {bearer(*jwt.IssuePlatform(user))},
       401,
       "{\"error\":\"invalid token\"}\n"},
      {"viewer on member route",
       &member,
       "POST",
       {bearer(tok("viewer")), {"X-CSRF-Token", "wrong"}},
       403,
       "{\"error\":\"insufficient role\"}\n"},
      {"member on owner route", &owner, "GET", {bearer(tok("member"))}, 403, "{\"error\":\"insufficient role\"}\n"},
      {"owner passes member route with bearer, no csrf", &member, "POST", {bearer(tok("owner"))}, 204, ""},
      {"cookie post without csrf cookie",
       &member,
       "POST",
       {{"Cookie", "vl_access=" + tok("member")}},
       403,
       "{\"error\":\"csrf cookie missing\"}\n"},
      {"cookie post without header",
       &member,
       "POST",
       {{"Cookie", "vl_access=" + tok("member") + "; vl_csrf=abc"}},
       403,
       "{\"error\":\"csrf token mismatch\"}\n"},
      {"cookie post with longer header",
       &member,
       "POST",
       {{"Cookie", "vl_access=" + tok("member") + "; vl_csrf=abc"}, {"X-CSRF-Token", "abcd"}},
       403,
       "{\"error\":\"csrf token mismatch\"}\n"},
      {"cookie post with matching header",
       &member,
       "POST",
       {{"Cookie", "vl_access=" + tok("member") + "; vl_csrf=abc"}, {"X-CSRF-Token", "abc"}},
       204,
       ""},
      {"head needs no csrf", &member, "HEAD", {{"Cookie", "vl_access=" + tok("member")}}, 204, ""},
  };
  // The CSRF rows show when the check applies: a POST that signs in by cookie must repeat the
  // vl_csrf value in X-CSRF-Token. A bearer POST passes without it, as a browser does not attach
  // that header by itself, and so does HEAD. The header "abcd" against the cookie "abc" makes sure
  // a matching prefix is not enough.
  for (auto& c : cases) {
    auto got = run(*c.h, c.method, "/v1/x", c.headers);
    EXPECT_EQ(got.status(), c.want) << c.name;
    EXPECT_EQ(got.w.body, c.body) << c.name;
  }
  // Rows above that passed have left claims here; without the reset the check below could succeed
  // on an old value.
  seen.reset();
  run(member, "GET", "/v1/x", {bearer(tok("member"))});
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->tenant_id, tenant);

  status = "suspended";
  // Maintenance is switched on together with the suspension to fix their order: the tenant's
  // status is judged first, so the answer is 403 and not 503. The message is empty on purpose,
  // which brings out the default text checked at the end.
  maint_value = R"({"enabled":true,"message":""})";
  auto sus = run(member, "GET", "/v1/x", {bearer(tok("owner"))});
  EXPECT_EQ(sus.status(), 403);
  EXPECT_EQ(sus.w.body, "{\"error\":\"tenant suspended\"}\n");
  // Maintenance is still on, so lifting the suspension uncovers the 503, even for an owner.
  status = "active";
  auto m = run(member, "GET", "/v1/x", {bearer(tok("owner"))});
  EXPECT_EQ(m.status(), 503);
  EXPECT_EQ(m.w.body, "{\"error\":\"maintenance\",\"message\":\"the platform is undergoing maintenance\"}\n");
}

// An inline route behind the user guard, through the real HTTP server: with
// the tenant's status and the maintenance switch kept, the request is
// answered on the I/O thread; what is not kept (a fresh cache, an API key)
// sends it to a worker once, and a refusal there is the same as inline.
TEST(Guards, InlineWhileTheAnswersAreKept) {
  auth::JWTIssuer jwt(kSecret, std::chrono::minutes(15));
  Uuid tenant = Uuid::New(), user = Uuid::New();
  // Atomic because the loader adds to it on a server thread while the test reads it from its own.
  std::atomic<int> status_reads{0};
  std::string status = "active";
  // Guards status, which the loader reads on a worker and the test changes while the server is
  // running.
  std::mutex mu;
  settingcache::TenantCache ts(
      [&](const Context&, const Uuid&) -> Result<std::string> {
        ++status_reads;
        std::lock_guard lk(mu);
        return status;
      },
      std::chrono::hours(1));
  // An empty setting counts as maintenance off. The first request still has to load it, after
  // which it is kept for the hour like the status.
  settingcache::MaintenanceCache mc([](const Context&) -> Result<std::string> { return std::string(); },
                                    std::chrono::hours(1));
  Deps d = deps_with(&jwt);
  d.tenant_status = &ts;
  d.maintenance = &mc;
  Server s("127.0.0.1:0", std::nullopt, d);
  // The server's inline check captures this mux by reference, so it is declared before the server
  // and destroyed after it.
  http::Mux mux;
  ASSERT_TRUE(mux.Handle("GET /v1/x", s.guards().UserHandler([](ResponseWriter& w, Request&) { w.WriteHeader(204); }),
                         http::Runs::kInline));
  http::ServerOptions o;
  // Asked for a request to learn whether its route was registered as inline. That is permission to
  // start on the I/O thread; the guard can still hand the request over when it needs a value that
  // is not kept.
  o.runs_inline = [&mux](const http::Request& r) { return mux.RunsInline(r); };
  http::Server srv(mux.AsHandler(), o);
  // Port 0 lets the system pick a free port, and Listen returns the one it picked for the client
  // to connect to.
  auto port = srv.Listen("127.0.0.1:0");
  ASSERT_TRUE(port);
  ASSERT_TRUE(srv.Start());
  auto c = http::testing::Client::Connect(*port);
  // Sends one request and returns its status with the number of handoffs it caused, or status 0 if
  // no answer came. The difference belongs to this request because the test sends one at a time
  // over a single connection.
  auto ask = [&](const std::string& auth) {
    auto before = srv.Served().handoffs;
    auto r = c.Do("GET", "/v1/x", "Authorization: " + auth + "\r\n");
    return std::pair<int, uint64_t>{r ? r->status : 0, srv.Served().handoffs - before};
  };
  std::string bearer = "Bearer " + *jwt.Issue(user, tenant, "owner");
  EXPECT_EQ(ask(bearer), (std::pair<int, uint64_t>{204, 1}));  // the status and switch are read on a worker
  EXPECT_EQ(ask(bearer), (std::pair<int, uint64_t>{204, 0}));
  EXPECT_EQ(ask(bearer), (std::pair<int, uint64_t>{204, 0}));
  // Three requests, one read: the status loaded for the first one served the two that were
  // answered inline.
  EXPECT_EQ(status_reads.load(), 1);
  // Refusals of the token itself need nothing read.
  EXPECT_EQ(ask("Bearer garbage"), (std::pair<int, uint64_t>{401, 0}));
  // This token is genuine but of the operator kind, and that can be told from the token itself, so
  // it is refused without a handoff.
  EXPECT_EQ(ask("Bearer " + *jwt.IssuePlatform(user)), (std::pair<int, uint64_t>{401, 0}));
  // API keys are checked on a worker.
  EXPECT_EQ(ask("Bearer vk_live_abc"), (std::pair<int, uint64_t>{401, 1}));
  // A suspension read after the status is forgotten refuses on the worker.
  {
    // The lock is released at the end of this block, before the next request. The loader takes the
    // same mutex on a worker, so holding it while waiting for the answer would leave both sides
    // stuck.
    std::lock_guard lk(mu);
    status = "suspended";
  }
  // The status is kept for an hour, so without this call the old "active" would go on being
  // answered and the next request would get 204.
  ts.Invalidate(tenant);
  EXPECT_EQ(ask(bearer), (std::pair<int, uint64_t>{403, 1}));
  EXPECT_EQ(ask(bearer), (std::pair<int, uint64_t>{403, 0}));  // kept, refused inline
  (void)srv.Shutdown(std::chrono::seconds(5));
}

TEST(Guards, PlatformGuard) {
  auth::JWTIssuer jwt(kSecret, std::chrono::minutes(15));
  Server s("127.0.0.1:0", std::nullopt, deps_with(&jwt));
  Uuid op = Uuid::New();
  std::optional<Uuid> seen;
  // Records the operator ID that the guard attached to the request; it stays empty for refused
  // requests.
  Handler h = s.guards().OperatorHandler([&](ResponseWriter& w, Request& r) {
    seen = PlatformAdminId(r);
    w.WriteHeader(204);
  });
  auto ptok = *jwt.IssuePlatform(op);
  // A valid owner token from the same issuer, so what gets it refused below is its kind and not a
  // bad signature. The highest tenant role gives no way into the operator routes.
  auto ttok = *jwt.Issue(Uuid::New(), Uuid::New(), "owner");
  EXPECT_EQ(run(h, "GET", "/v1/platform/x").w.body, "{\"error\":\"missing platform credentials\"}\n");
  EXPECT_EQ(run(h, "GET", "/v1/platform/x", {{"Authorization", "Bearer " + ttok}}).w.body,
            "{\"error\":\"invalid platform token\"}\n");
  // The cookie is held to the same rule as the header: a tenant token inside it is refused as
  // well.
  EXPECT_EQ(run(h, "GET", "/v1/platform/x", {{"Cookie", "vl_platform=" + ttok}}).status(), 401);
  // The header wins over a valid cookie.
  EXPECT_EQ(
      run(h, "GET", "/v1/platform/x", {{"Authorization", "Bearer bad"}, {"Cookie", "vl_platform=" + ptok}}).status(),
      401);
  // The lower-case scheme is passed over as in the tenant guard, so it is the cookie that signs
  // this request in.
  EXPECT_EQ(run(h, "GET", "/v1/platform/x", {{"Authorization", "bearer " + ptok}, {"Cookie", "vl_platform=" + ptok}})
                .status(),
            204);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, op);
}

TEST(Cookies, SetAndClear) {
  http::Recorder w;
  // The first field turns on Secure and SameSite=Strict, both of which are missing below where it
  // is false. The second is the cookie domain, and when it is empty the Domain attribute is left
  // out.
  CookieConfig c{true, ""};
  // Fifteen minutes become Max-Age=900 on the access cookie. The zero lifetime leaves Max-Age out
  // of the refresh cookie, which makes it last for the browser session, and the CSRF cookie has
  // none either.
  SetAuthCookies(w, c, "A", "R", "C", std::chrono::minutes(15), std::chrono::seconds(0));
  auto v = w.Header().Values("Set-Cookie");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "vl_access=A; Path=/; Max-Age=900; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(v[1], "vl_refresh=R; Path=/; HttpOnly; Secure; SameSite=Strict");
  // No HttpOnly here, unlike the two token cookies: the page's script has to read this value to
  // send it back in X-CSRF-Token.
  EXPECT_EQ(v[2], "vl_csrf=C; Path=/; Secure; SameSite=Strict");
  http::Recorder w2;
  // A browser drops a cookie only when name, domain and path match the stored one, so clearing
  // must use the same domain as setting did. The past Expires and Max-Age=0 both tell it to
  // delete.
  ClearAuthCookies(w2, CookieConfig{false, "example.com"});
  auto cl = w2.Header().Values("Set-Cookie");
  ASSERT_EQ(cl.size(), 3u);
  EXPECT_EQ(cl[0],
            "vl_access=; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; HttpOnly");
  EXPECT_EQ(cl[2], "vl_csrf=; Path=/; Domain=example.com; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0");
  http::Recorder w3;
  ClearPlatformCookie(w3, c);
  EXPECT_EQ(w3.Header().Values("Set-Cookie").size(), 2u);
  auto t = *NewCsrfToken();
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters once the padding is
  // left off, which is the length and the missing '=' checked here.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find('='), std::string::npos);
}

TEST(Helpers, ClientIPAndListParams) {
  auto req = [](const std::string& remote, const std::string& xff, const std::string& target = "/") {
    http::Request::Init in;
    in.method = "GET";
    in.target = target;
    in.remote_addr = remote;
    if (!xff.empty()) in.header.Set("X-Forwarded-For", xff);
    return *http::Request::FromInit(std::move(in));
  };
  EXPECT_EQ(kit::ClientIP(req("127.0.0.1:1234", "1.1.1.1, 2.2.2.2")), "2.2.2.2");
  EXPECT_EQ(kit::ClientIP(req("10.0.0.9:1234", "1.1.1.1, 2.2.2.2")), "10.0.0.9");
  EXPECT_EQ(kit::ClientIP(req("127.0.0.1:1234", "1.1.1.1,")), "");
  EXPECT_EQ(kit::ClientIP(req("[::1]:80", "9.9.9.9")), "9.9.9.9");
  // A peer address without a port is used as it stands.
  EXPECT_EQ(kit::ClientIP(req("10.0.0.9", "")), "10.0.0.9");
  // The limit is 50 when it is missing, zero or not a number, and at most 200. 3000000000 does not
  // fit an int32_t, whose largest value is 2147483647, so the cap has to be applied before the
  // value is narrowed. A negative offset becomes 0.
  struct Case {
    const char* q;
    int32_t limit, offset;
  } cases[] = {{"", 50, 0},
               {"?limit=0", 50, 0},
               {"?limit=500", 200, 0},
               {"?limit=3000000000", 200, 0},
               {"?limit=abc", 50, 0},
               {"?limit=20&offset=-5", 20, 0},
               {"?offset=40", 50, 40}};
  for (auto& c : cases) {
    auto [l, o] = kit::ListParams(req("1.1.1.1:1", "", std::string("/x") + c.q));
    EXPECT_EQ(l, c.limit) << c.q;
    EXPECT_EQ(o, c.offset) << c.q;
  }
  EXPECT_EQ(kit::AtoiDefault("", 7), 7);
  // The whole text has to be a number: "12a" gives the default and not 12.
  EXPECT_EQ(kit::AtoiDefault("12a", 7), 7);
  EXPECT_EQ(kit::AtoiDefault("-3", 7), -3);
  EXPECT_EQ(RoleRank("owner"), 3);
  // Role names are matched exactly, and an unknown one ranks 0, below the known roles.
  EXPECT_EQ(RoleRank("Owner"), 0);
}

TEST(Console, ServingRules) {
  auth::JWTIssuer jwt(kSecret, std::chrono::minutes(15));
  Server s("127.0.0.1:0", std::nullopt, deps_with(&jwt));
  // The Host header comes from the client and ends up inside an HTML attribute, so this one
  // carries a < and a quote. They must come out as &lt; and &#34;, or the value could end the
  // attribute early.
  auto home = run(s.Root(), "GET", "/", {{"Host", "a<b\"c"}});
  EXPECT_EQ(home.status(), 200);
  EXPECT_NE(home.w.body.find("<title>Vostrel - Fast file hosting, sharing and video</title>"), std::string::npos);
  EXPECT_NE(home.w.body.find("<link rel=\"canonical\" href=\"https://a&lt;b&#34;c/\" />"), std::string::npos)
      << home.w.body;
  // A forwarded scheme of http shows up in the canonical link; the home page above, sent without
  // that header, got https.
  auto pricing = run(s.Root(), "GET", "/pricing", {{"X-Forwarded-Proto", "http"}});
  EXPECT_NE(pricing.w.body.find("<title>Pricing - Vostrel</title>"), std::string::npos);
  EXPECT_NE(pricing.w.body.find("href=\"http://api.test/pricing\""), std::string::npos);
  // Paths that the page's own router handles get the home document with 200. The pricing title
  // belongs to the exact path only, so "/pricing/" with its slash falls back, and "/assets"
  // without one is not treated as an asset.
  for (const char* p : {"/app/settings", "/watch/some-slug", "/platform/tenants", "/pricing/", "/assets"}) {
    auto c = run(s.Root(), "GET", p);
    EXPECT_EQ(c.status(), 200) << p;
    EXPECT_NE(c.w.body.find("<title>Vostrel - Fast file hosting, sharing and video</title>"), std::string::npos) << p;
  }
  // The document preloads the calls its page makes at once, in the console's
  // own form of those requests (credentials sent); assets and the home page
  // preload nothing.
  const std::string me = "</v1/me>; rel=preload; as=fetch; crossorigin=use-credentials";
  const std::string notices =
      ", </v1/notifications>; rel=preload; as=fetch; crossorigin=use-credentials, </v1/notifications/inbox>; "
      "rel=preload; as=fetch; crossorigin=use-credentials";
  const std::string folders = ", </v1/folders>; rel=preload; as=fetch; crossorigin=use-credentials";
  // The prefixes match whole path segments, so "/application" is not taken for part of the app and
  // preloads the user alone. The folders are added just for the app's first page, with or without
  // the slash; "/app/my-files" goes without them.
  for (const auto& [p, link] :
       std::initializer_list<std::pair<const char*, std::string>>{{"/", ""},
                                                                  {"/pricing", me},
                                                                  {"/login", me},
                                                                  {"/watch/some-slug", me},
                                                                  {"/platform/tenants", ""},
                                                                  {"/platform", ""},
                                                                  {"/application", me},
                                                                  {"/app", me + notices + folders},
                                                                  {"/app/", me + notices + folders},
                                                                  {"/app/my-files", me + notices},
                                                                  {"/assets/app.css", ""},
                                                                  {"/assets/missing.js", ""}}) {
    EXPECT_EQ(run(s.Root(), "GET", p).header("Link"), link) << p;
  }
  auto miss = run(s.Root(), "GET", "/assets/missing.js");
  // A missing asset has to be a real 404. Falling back to the page would hand HTML to a browser
  // that asked for a script.
  EXPECT_EQ(miss.status(), 404);
  EXPECT_EQ(miss.w.body, "404 page not found\n");
  auto css = run(s.Root(), "GET", "/assets/app.css");
  EXPECT_EQ(css.status(), 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(run(s.Root(), "GET", "/index.html").status(), 301);
  // Hashed assets are kept for good, the page is checked again on each load.
  EXPECT_EQ(css.header("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(css.header("Vary"), "");  // no gzip copy beside it
  EXPECT_EQ(run(s.Root(), "GET", "/assets/app.css", {{"Accept-Encoding", "gzip"}}).header("Content-Encoding"), "");
  EXPECT_EQ(run(s.Root(), "GET", "/app/settings").header("Cache-Control"), "no-cache");
  EXPECT_EQ(home.header("Cache-Control"), "no-cache");
  // A file with a gzip copy goes out compressed to clients that take gzip.
  const std::string raw(*embed::test_console().Read("assets/app-Fx7Kq2mB.js"));
  // The expected bodies come from the tree itself, so the checks below compare against the stored
  // bytes and nothing is compressed while serving.
  const std::string gz(*embed::test_console().Read("assets/app-Fx7Kq2mB.js.gz"));
  struct Case {
    const char* accept;
    bool gzip;
  };
  // A quality of zero refuses gzip however it is written, and an entry that names gzip beats "*"
  // whichever comes first. Names ignore case but must match in full, so "gzipx" does not count.
  for (const Case& c : std::initializer_list<Case>{{"", false},
                                                   {"gzip, deflate, br", true},
                                                   {"GZip", true},
                                                   {"br;q=1.0, gzip;q=0.5", true},
                                                   {"gzip;q=0", false},
                                                   {"gzip; q=0.000", false},
                                                   {"*", true},
                                                   {"*;q=0.2, gzip;q=0", false},
                                                   {"gzip;q=0, *", false},
                                                   {"br, identity", false},
                                                   {"gzipx", false}}) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty accept means the header is not sent at all, which is not the same as sending it
    // empty.
    if (*c.accept) h.push_back({"Accept-Encoding", c.accept});
    auto js = run(s.Root(), "GET", "/assets/app-Fx7Kq2mB.js", h);
    EXPECT_EQ(js.status(), 200) << c.accept;
    EXPECT_EQ(js.header("Content-Type"), "text/javascript; charset=utf-8") << c.accept;
    // Vary goes out with the uncompressed answer as well; otherwise a shared cache could give one
    // client's copy to another that asked for a different encoding.
    EXPECT_EQ(js.header("Vary"), "Accept-Encoding") << c.accept;
    EXPECT_EQ(js.header("Content-Encoding"), c.gzip ? "gzip" : "") << c.accept;
    EXPECT_EQ(js.w.body, c.gzip ? gz : raw) << c.accept;
    // The length is that of the copy being sent, so it changes with the encoding.
    EXPECT_EQ(js.header("Content-Length"), std::to_string((c.gzip ? gz : raw).size())) << c.accept;
  }
  auto head = run(s.Root(), "HEAD", "/assets/app-Fx7Kq2mB.js", {{"Accept-Encoding", "gzip"}});
  // HEAD reports the length the matching GET would have, here that of the gzip copy, while the
  // body stays empty.
  EXPECT_EQ(head.header("Content-Length"), std::to_string(gz.size()));
  EXPECT_EQ(head.w.body, "");
  // API paths never fall back to the console.
  auto api = run(s.Root(), "GET", "/v1/does-not-exist");
  EXPECT_EQ(api.status(), 404);
  EXPECT_EQ(api.header("Content-Type"), "application/json");
  EXPECT_EQ(run(s.Root(), "POST", "/healthz").status(), 200);  // outside /v1/ the console answers any method

  // Crawler files, with the request host escaped where it lands in markup.
  auto sm = run(s.Root(), "GET", "/sitemap.xml", {{"Host", "x<y>&z"}});
  // All three markup characters in the host are escaped: x<y>&z becomes x&lt;y&gt;&amp;z. A raw
  // one would make the sitemap invalid XML.
  EXPECT_NE(sm.w.body.find("  <url><loc>https://x&lt;y&gt;&amp;z/pricing</loc><changefreq>weekly</changefreq></url>\n"),
            std::string::npos)
      << sm.w.body;
  auto rb = run(s.Root(), "GET", "/robots.txt", {{"X-Forwarded-Proto", "http"}});
  EXPECT_EQ(rb.w.body,
            "User-agent: *\nAllow: /\nDisallow: /app\nDisallow: /platform\nDisallow: /v1\nDisallow: /embed\n"
            "Sitemap: http://api.test/sitemap.xml\n");
}

#include <fstream>
#include <set>

TEST(Routes, EveryRegisteredPatternIsInTheRouteTable) {
  const char* src = std::getenv("VOSTREL_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "run under ctest (VOSTREL_SOURCE_DIR)";
  const std::string fixture = std::string(src) + "/tests/api/fixtures/routes.tsv";
  std::set<std::string> table;
  std::ifstream f(fixture);
  std::string line;
  while (std::getline(f, line)) {
    // Blank lines and comment lines are not rows and must not count towards the total.
    if (line.empty() || line[0] == '#') continue;
    table.insert(line.substr(0, line.find('\t')));
  }
  // The set counts distinct patterns, so a repeated row does not add to it. A fixture that cannot
  // be opened leaves the set empty and stops the test here. Adding or removing a route means
  // changing this number along with the table.
  ASSERT_EQ(table.size(), 268u);
  auth::JWTIssuer jwt(kSecret, std::chrono::minutes(15));
  Deps d = deps_with(&jwt);
  // The handler is never called; it is set so that a server with uploads configured is what gets
  // compared.
  d.tus = [](ResponseWriter&, Request&) {};
  Server s("127.0.0.1:0", std::nullopt, d);
  // The check runs one way: each registered pattern must be in the table, but a row that is not
  // registered passes, since these Deps leave many services unset. The two patterns skipped below
  // are not looked up.
  for (auto& p : s.Patterns()) {
    if (p == "GET /healthz" || p == "GET /version") continue;
    EXPECT_TRUE(table.count(p)) << "not in the route table: " << p;
  }
  // Without an issuer only the always-registered rows may be there.
  Server bare("127.0.0.1:0", std::nullopt, deps_with(nullptr));
  std::set<std::string> always;
  std::ifstream g(fixture);
  while (std::getline(g, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last column says when a row is registered, and the rows marked "always" are the ones
    // allowed without an issuer.
    if (line.substr(line.rfind('\t') + 1) == "always") always.insert(line.substr(0, line.find('\t')));
  }
  // This catches a route that needs a signed-in user but is registered even when there is no
  // issuer to check tokens with.
  for (auto& p : bare.Patterns()) {
    if (p == "GET /healthz" || p == "GET /version") continue;
    EXPECT_TRUE(always.count(p)) << "registered without an issuer: " << p;
  }
}
