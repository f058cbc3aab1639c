// Tenant accounts through the real API program: signup with the verification
// mail caught by an SMTP sink, verification, sign-in by cookie and bearer
// token, refresh, sign-out, password reset and plan quota refusals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "auth/auth.h"
#include "httpc/httpc.h"
#include "store_a/qa_support.h"
#include "support/testdb.h"
#include "testproc/platform.h"
#include "testproc/smtpsink.h"
#include "wire/base64.h"
#include "wire/json.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_accounts_test {

using namespace vostrel;

namespace {
const char* kJWT = "0123456789abcdef0123456789abcdef-accounts";

std::string tmpdir() {
  auto d = std::filesystem::temp_directory_path() / ("vostrel-accounts-e2e-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

struct Reply {
  int status = 0;
  std::string body;
  httpc::Headers headers;
  wire::Json json;
  std::string err() const {
    const wire::Json* e = json.get("error");
    return e && e->is_string() ? e->as_string() : std::string();
  }
  std::string str(std::string_view k) const {
    const wire::Json* e = json.get(k);
    return e && e->is_string() ? e->as_string() : std::string();
  }
  // The value of a Set-Cookie of that name ("" when absent or cleared).
  std::optional<std::string> cookie(const std::string& name) const {
    for (auto& v : headers.Values("Set-Cookie"))
      if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
    return std::nullopt;
  }
  std::string cookieLine(const std::string& name) const {
    for (auto& v : headers.Values("Set-Cookie"))
      if (v.rfind(name + "=", 0) == 0) return v;
    return "";
  }
};

class Api {
 public:
  Api(testsupport::TestDB* db, int smtp_port, std::map<std::string, std::string> extra = {}) {
    dir_ = tmpdir();
    // The API as testproc::Platform starts it, mailing through the sink, with
    // links on a fixed origin; the assertions read its JSON log.
    auto l = testproc::NewLayout(dir_);
    port_ = l.api_port;
    rtmp_port_ = l.rtmp_port;
    srt_port_ = l.srt_port;
    auto env = testproc::DevSettings(db, testproc::Program::kApi, l);
    for (auto& [k, v] : std::map<std::string, std::string>{
             {"VOSTREL_JWT_SECRET", kJWT},
             {"VOSTREL_APP_BASE_URL", "https://app.vostrel.test"},
             {"VOSTREL_SMTP_HOST", "127.0.0.1"},
             {"VOSTREL_SMTP_PORT", std::to_string(smtp_port)},
             {"VOSTREL_SMTP_FROM", "noreply@vostrel.test"},
             {"VOSTREL_LOG_FORMAT", "json"},
         })
      env[k] = v;
    for (auto& [k, v] : extra) env[k] = v;
    proc_ = testproc::Process::Start({testproc::BinPath("vostrel-api")}, env, dir_ + "/api.log",
                                     testproc::Inherit::kNoVostrel);
    up_ = proc_.WaitPort(port_);
  }
  bool up() const { return up_; }
  // The live ingest ports the platform's settings name.
  int rtmp_port() const { return rtmp_port_; }
  int srt_port() const { return srt_port_; }
  const std::string& client() const { return client_; }
  std::string log() const { return proc_.Log(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    httpc::Client c;
    httpc::Request r;
    r.method = method;
    r.url = base() + path;
    r.body = body;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    // Each test speaks from an address of its own, so per-address limits of
    // one test never reach the next (they share the Redis database).
    r.headers.Set("X-Forwarded-For", client_);
    for (auto& [k, v] : headers) r.headers.Set(k, v);
    auto resp = c.Do(Context::Background(), r);
    Reply out;
    if (!resp) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
      return out;
    }
    out.status = resp->status;
    out.body = resp->body;
    out.headers = resp->headers;
    if (auto j = wire::Parse(resp->body)) out.json = *j;
    return out;
  }

 private:
  std::string dir_;
  int rtmp_port_ = 0, srt_port_ = 0;
  std::string client_ = "203.0.113." + std::to_string(++instances_);
  static inline int instances_ = 0;
  int port_ = 0;
  testproc::Process proc_;
  bool up_ = false;
};

// The token of the link in a captured mail body.
std::string linkToken(const std::string& data, const std::string& path) {
  std::smatch m;
  std::regex re("https://app\\.vostrel\\.test" + path + "\\?token=([A-Za-z0-9_-]{43})");
  if (!std::regex_search(data, m, re)) return "";
  return m[1];
}

std::string unique(const std::string& p) { return p + Uuid::New().String().substr(0, 8); }

std::string signupBody(const std::string& email, const std::string& slug = "") {
  return wire::Json::Object({{"name", "Ann Example"},
                             {"slug", slug},
                             {"email", email},
                             {"password", "correct horse"},
                             {"whatsapp", "+44 (7700) 900-123"}})
      .Dump();
}

std::string loginBody(const std::string& email, const std::string& password, const std::string& code = "") {
  return wire::Json::Object({{"email", email}, {"password", password}, {"code", code}}).Dump();
}
}  // namespace

TEST(AccountsApi, SignupVerifySignInRefreshSignOut) {
  VOSTREL_TEST_DB(db);
  testproc::SmtpSink sink;
  Api api(db, sink.port());
  ASSERT_TRUE(api.up()) << api.log();

  auto cfg = api.call("GET", "/v1/public/config");
  EXPECT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.body,
            "{\"email_verification_required\":true,\"live_ingest\":{\"rtmp_port\":" + std::to_string(api.rtmp_port()) +
                ",\"srt_port\":" + std::to_string(api.srt_port()) + "},\"signup_enabled\":true}\n");

  std::string local = unique("ann.example");
  std::string email = local + "@example.com";
  auto su = api.call("POST", "/v1/auth/signup", signupBody(email));
  ASSERT_EQ(su.status, 201) << su.body;
  std::string slug = su.str("tenant_slug");
  EXPECT_TRUE(std::regex_match(slug, std::regex("ann-example-[0-9a-f]{6}"))) << slug;
  EXPECT_EQ(su.str("email"), email);

  // The same address in other letter case: 409.
  auto dup = api.call("POST", "/v1/auth/signup", signupBody(local + "@EXAMPLE.com"));
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.err(), "an account with that email already exists");

  ASSERT_TRUE(sink.WaitFor(1));
  auto mail = sink.Mails()[0];
  EXPECT_EQ(mail.rcpt[0], "<" + email + ">");
  EXPECT_NE(mail.data.find("Subject: Verify your Vostrel account\r\n"), std::string::npos);
  EXPECT_NE(mail.data.find("Welcome to Vostrel!\r\n\r\nVerify your email to activate your account:\r\n"),
            std::string::npos)
      << mail.data;
  std::string token = linkToken(mail.data, "/verify");
  ASSERT_FALSE(token.empty()) << mail.data;

  // The tenant got its default capabilities and the number as digits.
  auto st = db->Store();
  auto tenant = qa::must(st.queries.GetTenantBySlug(qa::bg(), slug));
  EXPECT_EQ(tenant.capabilities.data, "{\"store\": true, \"stream\": false}");
  EXPECT_EQ(qa::scalar<std::string>(st.queries.db(), "SELECT whatsapp FROM tenants WHERE id = $1", tenant.id),
            "447700900123");
  // Every mail leaves a communications-log row.
  EXPECT_EQ(qa::scalar<std::string>(
                st.queries.db(),
                "SELECT status || '/' || channel || '/' || provider FROM comms_log WHERE recipient = $1", email),
            "sent/email/127.0.0.1");
  // The row keeps which link went out, not the live token.
  std::string logged =
      qa::scalar<std::string>(st.queries.db(), "SELECT body FROM comms_log WHERE recipient = $1", email);
  EXPECT_NE(logged.find("https://app.vostrel.test/verify?token=****\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;

  // Unverified: refused before anything else.
  auto early = api.call("POST", "/v1/auth/login", loginBody(email, "correct horse"));
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(early.err(), "email_not_verified");

  EXPECT_EQ(api.call("GET", "/v1/auth/verify").err(), "missing token");
  auto ver = api.call("GET", "/v1/auth/verify?token=" + token);
  EXPECT_EQ(ver.status, 200);
  EXPECT_EQ(ver.body, "{\"status\":\"verified\"}\n");
  auto again = api.call("GET", "/v1/auth/verify?token=" + token);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.err(), "invalid or expired link");

  // Wrong password and unknown address read the same.
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "wrong horse")).err(), "invalid credentials");
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody("nobody-" + email, "x")).err(), "invalid credentials");
  EXPECT_EQ(api.call("POST", "/v1/auth/login", "").err(), "invalid body");

  // Sign in with capitals and spaces around the address; the tenant slug is ignored.
  auto in = api.call(
      "POST", "/v1/auth/login",
      wire::Json::Object(
          {{"tenant_slug", "someone-else"}, {"email", "  " + local + "@Example.COM "}, {"password", "correct horse"}})
          .Dump(),
      {{"User-Agent", "accounts-e2e/1"}});
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.str("token_type"), "Bearer");
  std::string access = in.str("access_token"), refresh = in.str("refresh_token");
  ASSERT_FALSE(access.empty());
  ASSERT_EQ(refresh.rfind("vr_", 0), 0u);
  EXPECT_EQ(in.cookie("vl_access"), access);
  EXPECT_EQ(in.cookie("vl_refresh"), refresh);
  ASSERT_TRUE(in.cookie("vl_csrf"));
  EXPECT_EQ(in.cookie("vl_csrf")->size(), 43u);
  EXPECT_NE(in.cookieLine("vl_access").find("HttpOnly"), std::string::npos);
  EXPECT_EQ(in.cookieLine("vl_csrf").find("HttpOnly"), std::string::npos);
  EXPECT_NE(in.cookieLine("vl_access").find("SameSite=Strict"), std::string::npos);

  // The login is audited with the request's address and agent.
  qa::InTenant(st, tenant.id, [&](store::Queries& q) {
    EXPECT_EQ(qa::scalar<std::string>(
                  q.db(), "SELECT action || '|' || ip || '|' || user_agent FROM audit_events WHERE tenant_id = $1",
                  tenant.id),
              "auth.login|" + api.client() + "|accounts-e2e/1");
  });

  // The access token works as a bearer token and as the cookie.
  auto claims = auth::JWTIssuer(kJWT, std::chrono::minutes(15)).Verify(access);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->tenant_id, tenant.id);
  EXPECT_EQ(claims->role, "owner");
  EXPECT_EQ(api.call("GET", "/v1/uploads/", "", {{"Authorization", "Bearer " + access}}).status == 401, false);
  EXPECT_NE(api.call("GET", "/v1/uploads/", "", {{"Cookie", "vl_access=" + access}}).status, 401);
  EXPECT_EQ(api.call("GET", "/v1/uploads/").status, 401);

  // Refresh from the cookie alone: everything is replaced.
  auto rf = api.call("POST", "/v1/auth/refresh", "", {{"Cookie", "vl_refresh=" + refresh}});
  ASSERT_EQ(rf.status, 200) << rf.body;
  std::string refresh2 = rf.str("refresh_token");
  EXPECT_NE(refresh2, refresh);
  EXPECT_EQ(rf.cookie("vl_refresh"), refresh2);
  EXPECT_EQ(rf.cookie("vl_access"), rf.str("access_token"));
  EXPECT_TRUE(rf.cookie("vl_csrf"));
  // The old token is spent.
  auto old = api.call("POST", "/v1/auth/refresh", wire::Json::Object({{"refresh_token", refresh}}).Dump());
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(old.err(), "invalid refresh token");
  EXPECT_EQ(api.call("POST", "/v1/auth/refresh", "").err(), "no refresh token");
  EXPECT_EQ(api.call("POST", "/v1/auth/refresh", "[1").err(), "invalid body");

  // Sign-out revokes the refresh token and clears the cookies.
  auto out = api.call("POST", "/v1/auth/logout", wire::Json::Object({{"refresh_token", refresh2}}).Dump());
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(out.cookie("vl_access"), "");
  EXPECT_NE(out.cookieLine("vl_refresh").find("Max-Age=0"), std::string::npos) << out.cookieLine("vl_refresh");
  EXPECT_EQ(api.call("POST", "/v1/auth/refresh", wire::Json::Object({{"refresh_token", refresh2}}).Dump()).status, 401);
  EXPECT_EQ(api.call("POST", "/v1/auth/logout").status, 204);

  // A suspended user: refused at sign-in, and a refresh revokes its token.
  auto in2 = api.call("POST", "/v1/auth/login", loginBody(email, "correct horse"));
  ASSERT_EQ(in2.status, 200);
  qa::InTenant(st, tenant.id, [&](store::Queries& q) {
    qa::sql(q.db(), "UPDATE users SET status = 'suspended' WHERE tenant_id = $1", tenant.id);
  });
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "correct horse")).err(), "account is not active");
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "wrong horse")).err(), "invalid credentials");
  auto susp =
      api.call("POST", "/v1/auth/refresh", wire::Json::Object({{"refresh_token", in2.str("refresh_token")}}).Dump());
  EXPECT_EQ(susp.status, 403);
  EXPECT_EQ(susp.err(), "account is not active");
  qa::InTenant(st, tenant.id, [&](store::Queries& q) {
    qa::sql(q.db(), "UPDATE users SET status = 'active' WHERE tenant_id = $1", tenant.id);
  });
  EXPECT_EQ(
      api.call("POST", "/v1/auth/refresh", wire::Json::Object({{"refresh_token", in2.str("refresh_token")}}).Dump())
          .err(),
      "invalid refresh token");
}

TEST(AccountsApi, TwoFactorAndRateLimits) {
  VOSTREL_TEST_DB(db);
  testproc::SmtpSink sink;
  Api api(db, sink.port());
  ASSERT_TRUE(api.up()) << api.log();
  auto st = db->Store();
  Uuid tenant = qa::NewTenant(st.queries, "tf");
  std::string email = unique("totp") + "@example.com";
  auto key = qa::must(auth::GenerateTOTP(email));
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    auto u = qa::must(q.CreateUser(qa::bg(), {.tenant_id = tenant,
                                              .email = email,
                                              .password_hash = qa::must(auth::HashPassword("pass-word-1")),
                                              .name = "T",
                                              .role = "member",
                                              .email_verified = false}));
    qa::must(
        q.SetUserTOTP(qa::bg(), {.id = u.id, .tenant_id = tenant, .totp_secret = key.secret, .totp_enabled = true}));
  });
  // Verification not required by the platform switch.
  qa::must(
      st.queries.SetSetting(qa::bg(), {.key = "platform.require_email_verification", .value = "{\"enabled\": false}"}));
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "pass-word-1")).err(), "totp_required");
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "pass-word-1", "   ")).err(), "totp_required");
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "pass-word-1", "000000")).err(), "invalid_totp");
  auto code = auth::TOTPCode(key.secret, std::time(nullptr) / 30);
  auto ok = api.call("POST", "/v1/auth/login", loginBody(email, "pass-word-1", " " + code + " "));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // That was the fourth attempt for this e-mail; the ninth is asked for a
  // solved challenge whatever the password.
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "bad")).status, 401) << i;
  // Same counter for the address in capitals with spaces.
  auto limited = api.call("POST", "/v1/auth/login", loginBody(" TOTP" + email.substr(4), "pass-word-1"));
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.err(), "challenge_required");
}

TEST(AccountsApi, PasswordReset) {
  VOSTREL_TEST_DB(db);
  testproc::SmtpSink sink;
  Api api(db, sink.port());
  ASSERT_TRUE(api.up()) << api.log();
  auto st = db->Store();
  Uuid tenant = qa::NewTenant(st.queries, "pw");
  std::string email = unique("reset") + "@example.com";
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    qa::must(q.CreateUser(qa::bg(), {.tenant_id = tenant,
                                     .email = email,
                                     .password_hash = qa::must(auth::HashPassword("old-password")),
                                     .name = "R",
                                     .role = "owner",
                                     .email_verified = true}));
  });
  auto forgot = [&](const std::string& e, std::vector<std::pair<std::string, std::string>> h = {}) {
    return api.call("POST", "/v1/auth/forgot-password", wire::Json::Object({{"email", e}}).Dump(), h);
  };
  // Unknown and malformed addresses answer the same and send nothing.
  EXPECT_EQ(forgot("nobody-" + email).body, "{\"status\":\"sent\"}\n");
  EXPECT_EQ(forgot("not-an-address").body, "{\"status\":\"sent\"}\n");
  // Capitals reach the stored address.
  auto sent = forgot("  RESET" + email.substr(5));
  EXPECT_EQ(sent.status, 200);
  ASSERT_TRUE(sink.WaitFor(1));
  auto mail = sink.Mails()[0];
  EXPECT_EQ(mail.rcpt[0], "<" + email + ">");
  EXPECT_NE(mail.data.find("Subject: Reset your Vostrel password\r\n"), std::string::npos);
  std::string token = linkToken(mail.data, "/reset-password");
  ASSERT_FALSE(token.empty()) << mail.data;
  EXPECT_EQ(sink.Mails().size(), 1u);

  // A session from before the reset.
  auto before = api.call("POST", "/v1/auth/login", loginBody(email, "old-password"));
  ASSERT_EQ(before.status, 200) << before.body;

  auto reset = [&](const std::string& tok, const std::string& pw) {
    return api.call("POST", "/v1/auth/reset-password", wire::Json::Object({{"token", tok}, {"password", pw}}).Dump());
  };
  EXPECT_EQ(reset("", "short").err(), "missing token");
  EXPECT_EQ(reset(token, "7-bytes").err(), "password must be at least 8 characters");
  // Change the first character to one it cannot already be.
  std::string forged = (token[0] == 'x' ? "y" : "x") + token.substr(1);
  EXPECT_EQ(reset(forged, "new-password").err(), "invalid or expired link");
  auto done = reset(token, "new-password");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, "{\"status\":\"reset\"}\n");
  EXPECT_EQ(reset(token, "other-password").err(), "invalid or expired link");

  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "old-password")).err(), "invalid credentials");
  EXPECT_EQ(api.call("POST", "/v1/auth/login", loginBody(email, "new-password")).status, 200);
  // The earlier session's refresh token ended with the reset.
  EXPECT_EQ(
      api.call("POST", "/v1/auth/refresh", wire::Json::Object({{"refresh_token", before.str("refresh_token")}}).Dump())
          .err(),
      "invalid refresh token");
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    EXPECT_EQ(qa::scalar<int64_t>(
                  q.db(), "SELECT count(*) FROM audit_events WHERE tenant_id = $1 AND action = 'auth.password_reset'",
                  tenant),
              1);
  });

  // Per address: five an hour, whatever client address sends them.
  for (int i = 2; i <= 5; ++i)
    EXPECT_EQ(forgot(email, {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}}).status, 200);
  auto lim = forgot(email, {{"X-Forwarded-For", "198.51.100.77"}});
  EXPECT_EQ(lim.status, 429);
  EXPECT_EQ(lim.err(), "too many requests, try again later");
  EXPECT_EQ(lim.headers.Get("Retry-After"), "3600");
}

TEST(AccountsApi, SignupSwitchAndLimits) {
  VOSTREL_TEST_DB(db);
  testproc::SmtpSink sink;
  Api api(db, sink.port());
  ASSERT_TRUE(api.up()) << api.log();
  auto st = db->Store();
  std::vector<std::pair<std::string, std::string>> from = {{"X-Forwarded-For", "192.0.2.10"}};
  // Closed by the platform switch although the flag is on.
  qa::must(st.queries.SetSetting(qa::bg(), {.key = "platform.public_signup", .value = "{\"enabled\": false}"}));
  auto closed = api.call("POST", "/v1/auth/signup", signupBody(unique("c") + "@example.com"), from);
  EXPECT_EQ(closed.status, 404);
  EXPECT_EQ(api.call("GET", "/v1/public/config").body.find("\"signup_enabled\":false") != std::string::npos, true);
  // A value that is not JSON falls back to the flag.
  qa::must(st.queries.SetSetting(qa::bg(), {.key = "platform.public_signup", .value = "not json"}));

  struct Case {
    std::string body, status_err;
  };
  std::string taken = unique("taken-");
  std::vector<Case> cases = {
      {wire::Json::Object({{"email", "x"}, {"password", "12345678"}, {"whatsapp", "447700900123"}}).Dump(),
       "400 a valid email is required"},
      {wire::Json::Object({{"email", "a@b.c"}, {"password", "1234567"}, {"whatsapp", "447700900123"}}).Dump(),
       "400 password must be at least 8 characters"},
      {wire::Json::Object({{"email", "a@b.c"}, {"password", "12345678"}, {"whatsapp", "0447700900"}}).Dump(),
       "400 WhatsApp number must be in international format with country code, e.g. 447700900123"},
      {wire::Json::Object({{"email", unique("s") + "@b.c"},
                           {"slug", "Bad Slug"},
                           {"password", "12345678"},
                           {"whatsapp", "4477009001"}})
           .Dump(),
       "400 slug must be lowercase a-z0-9- (2-40 chars)"},
      {signupBody(unique("t1") + "@example.com", taken), "201 "},
  };
  for (auto& c : cases) {
    auto r = api.call("POST", "/v1/auth/signup", c.body, from);
    EXPECT_EQ(std::to_string(r.status) + " " + r.err(), c.status_err) << c.body;
  }
  // The sixth attempt from the address within the hour is refused.
  auto sixth = api.call("POST", "/v1/auth/signup", signupBody(unique("t2") + "@example.com", taken), from);
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.headers.Get("Retry-After"), "3600");
  EXPECT_EQ(sixth.err(), "too many signups, try again later");
  // From another address the taken slug is reported.
  auto dup = api.call("POST", "/v1/auth/signup", signupBody(unique("t3") + "@example.com", taken),
                      {{"X-Forwarded-For", "192.0.2.11"}});
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.err(), "that workspace slug is taken");
}

// The plan service's refusal as the job route answers it.
TEST(AccountsApi, TranscodeQuotaRefusal) {
  VOSTREL_TEST_DB(db);
  testproc::SmtpSink sink;
  // The job route needs a packager (or an online worker) before it looks at quotas.
  Api api(db, sink.port(), {{"VOSTREL_PACKAGER_BIN", testproc::BinPath("packager")}});
  ASSERT_TRUE(api.up()) << api.log();
  auto st = db->Store();
  Uuid tenant = qa::NewTenant(st.queries, "quota");
  std::string email = unique("quota") + "@example.com";
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    qa::must(q.CreateUser(qa::bg(), {.tenant_id = tenant,
                                     .email = email,
                                     .password_hash = qa::must(auth::HashPassword("pass-word-1")),
                                     .name = "Q",
                                     .role = "owner",
                                     .email_verified = true}));
  });
  qa::must(
      st.queries.SetTenantCapabilities(qa::bg(), {.id = tenant, .capabilities = store::RawJSON{"{\"stream\":true}"}}));
  qa::must(st.queries.UpsertTenantPlan(
      qa::bg(), {.tenant_id = tenant, .plan = "tiny", .transcode_seconds = 60, .egress_bytes = 0, .storage_bytes = 0}));
  qa::InTenant(st, tenant, [&](store::Queries& q) {
    qa::must(q.InsertUsageRecord(qa::bg(),
                                 {.tenant_id = tenant, .metric = "transcode_seconds", .quantity = 60, .ref = "r"}));
  });
  auto in = api.call("POST", "/v1/auth/login", loginBody(email, "pass-word-1"));
  ASSERT_EQ(in.status, 200) << in.body;
  std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + in.str("access_token")}};
  std::string job = wire::Json::Object({{"asset_id", Uuid::New().String()}}).Dump();
  auto refused = api.call("POST", "/v1/jobs", job, bearer);
  EXPECT_EQ(refused.status, 402) << refused.body;
  EXPECT_EQ(refused.err(), "transcode quota exceeded for this billing period");
  // With the month's allowance raised, the quota no longer stands in the way
  // (the made-up asset then fails further on).
  qa::must(st.queries.UpsertTenantPlan(
      qa::bg(), {.tenant_id = tenant, .plan = "tiny", .transcode_seconds = 61, .egress_bytes = 0, .storage_bytes = 0}));
  auto passed = api.call("POST", "/v1/jobs", job, bearer);
  EXPECT_NE(passed.status, 402) << passed.body;
  EXPECT_NE(passed.status, 401);
}

}  // namespace e2e_accounts_test
