// Operator sign-in through the real API program: password and two-factor
// checks, rate limits, the session cookies, sign-out and the platform guard.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "auth/auth.h"
#include "testproc/apiproc.h"

using namespace vostrel;
using testproc::OperatorSession;
using testproc::Reply;

namespace {
std::string tmpdir(const std::string& name) {
  return (std::filesystem::temp_directory_path() /
          ("vostrel-platform-session-" + std::to_string(getpid()) + "-" + name))
      .string();
}

std::string loginBody(const std::string& email, const std::string& password, const std::string& code = "") {
  return wire::Json::Object({{"email", email}, {"password", password}, {"code", code}}).Dump();
}

std::string codeBody(const std::string& code) { return wire::Json::Object({{"code", code}}).Dump(); }

std::string nowCode(const std::string& secret, int step_offset = 0) {
  return auth::TOTPCode(secret, std::time(nullptr) / 30 + step_offset);
}

// A valid code that is not the current one's neighbour: far in the past.
std::string staleCode(const std::string& secret) { return auth::TOTPCode(secret, std::time(nullptr) / 30 - 100); }

int64_t count(const testsupport::TestDB* db, const std::string& sql) {
  auto rows = db->Pool()->Query(Context::Background(), sql);
  if (!rows || !rows->Next()) return -1;
  return std::stoll(std::string(rows->Text(0)));
}
}  // namespace

class OperatorE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto db = testsupport::Shared();
    if (!db) GTEST_SKIP() << db.error().message();
    db_ = *db;
    api_ = new testproc::ApiProc(db_, tmpdir("api"), {{"VOSTREL_ACCESS_TOKEN_TTL", "15m"}});
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
  }
  void SetUp() override {
    if (!api_) GTEST_SKIP();
    ASSERT_TRUE(api_->up()) << api_->log();
  }
  static inline testsupport::TestDB* db_ = nullptr;
  static inline testproc::ApiProc* api_ = nullptr;
};

TEST_F(OperatorE2E, SignInChecksPasswordStatusAndSetsSessionCookies) {
  std::string email = testproc::UniqueEmail(), pw = "correct horse battery";
  std::string out;
  ASSERT_TRUE(testproc::CreateOperator(db_, email, pw, &out)) << out;

  // Wrong password, unknown e-mail (other letter case) and a bad body.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {loginBody(email, "wrong"), 401, "invalid credentials"},
      {loginBody("X" + email, pw), 401, "invalid credentials"},
      {loginBody(std::string(1, static_cast<char>(std::toupper(email[0]))) + email.substr(1), pw), 401,
       "invalid credentials"},
      {"{not json", 400, "invalid body"},
      {"{\"email\":\"" + std::string(70 * 1024, 'a') + "\"}", 400, "invalid body"},
  };
  for (auto& c : cases) {
    auto r = api_->call("POST", "/v1/platform/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " " << r.body;
    EXPECT_EQ(r.err(), c.err);
    EXPECT_FALSE(r.cookie("vl_platform")) << "a failed login sets no cookie";
  }

  // Without the cookie a platform route answers 401.
  auto guarded = api_->call("GET", "/v1/platform/me/totp");
  EXPECT_EQ(guarded.status, 401);
  EXPECT_EQ(guarded.err(), "missing platform credentials");
  EXPECT_EQ(api_->call("GET", "/v1/platform/me/totp", "", {{"Cookie", "vl_platform=forged"}}).status, 401);

  auto s = OperatorSession::SignIn(*api_, email, pw, "ignored when two-factor is off");
  ASSERT_TRUE(s.ok()) << s.login.body;
  EXPECT_EQ(s.login.str("email"), email);
  EXPECT_EQ(s.login.str("name"), "Test Operator");
  std::string session = s.login.cookieLine("vl_platform"), csrf = s.login.cookieLine("vl_csrf");
  EXPECT_NE(session.find("HttpOnly"), std::string::npos) << session;
  EXPECT_NE(session.find("Max-Age=900"), std::string::npos) << session;
  EXPECT_EQ(csrf.find("HttpOnly"), std::string::npos) << csrf;
  EXPECT_NE(csrf.find("Max-Age=900"), std::string::npos) << csrf;
  EXPECT_EQ(s.csrf().size(), 43u);

  auto st = s.call("GET", "/v1/platform/me/totp");
  EXPECT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(st.body, "{\"enabled\":false}\n");
  // The bearer form of the same token passes the guard too.
  EXPECT_EQ(api_->call("GET", "/v1/platform/me/totp", "", {{"Authorization", "Bearer " + s.token()}}).status, 200);

  EXPECT_EQ(count(db_,
                  "SELECT count(*) FROM platform_audit_events e JOIN platform_admins a ON a.id = e.admin_id "
                  "WHERE a.email = '" +
                      email + "' AND e.action = 'platform.login' AND e.target = a.id::text"),
            1);

  // Spaces around the e-mail are not part of it (the limits count it trimmed too).
  auto padded = OperatorSession::SignIn(*api_, "  " + email + " ", pw, "");
  EXPECT_TRUE(padded.ok()) << padded.login.body;

  // A suspended operator gets the same answer as a wrong password.
  ASSERT_TRUE(db_->Admin("UPDATE platform_admins SET status = 'suspended' WHERE email = '" + email + "'"));
  auto susp = api_->call("POST", "/v1/platform/auth/login", loginBody(email, pw));
  EXPECT_EQ(susp.status, 401);
  EXPECT_EQ(susp.err(), "invalid credentials");
}

TEST_F(OperatorE2E, TwoFactorEnrolConfirmSignInAndDisable) {
  std::string email = testproc::UniqueEmail("totp"), pw = "two factor please";
  ASSERT_TRUE(testproc::CreateOperator(db_, email, pw));
  auto s = OperatorSession::SignIn(*api_, email, pw);
  ASSERT_TRUE(s.ok()) << s.login.body;

  // Changes need the CSRF header.
  auto nocsrf = api_->call("POST", "/v1/platform/me/totp/enroll", "", {{"Cookie", "vl_platform=" + s.token()}});
  EXPECT_EQ(nocsrf.status, 403) << nocsrf.body;

  EXPECT_EQ(s.call("POST", "/v1/platform/me/totp/confirm", codeBody("123456")).err(),
            "no pending enrollment; start enroll first");
  auto first = s.call("POST", "/v1/platform/me/totp/enroll");
  EXPECT_EQ(first.headers.Get("Cache-Control"), "no-store");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_NE(first.str("uri").find("otpauth://totp/"), std::string::npos);
  auto second = s.call("POST", "/v1/platform/me/totp/enroll");
  ASSERT_EQ(second.status, 200);
  std::string secret = second.str("secret");
  ASSERT_NE(secret, first.str("secret"));

  // Disabling while pending keeps the pending secret.
  EXPECT_EQ(s.call("POST", "/v1/platform/me/totp/disable", codeBody("")).body, "{\"status\":\"disabled\"}\n");
  // Only the second secret confirms.
  auto wrong = s.call("POST", "/v1/platform/me/totp/confirm", codeBody(nowCode(first.str("secret"))));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.err(), "invalid_totp");
  // Each code is taken once: the steps used below only go forward.
  auto ok = s.call("POST", "/v1/platform/me/totp/confirm", codeBody(" " + nowCode(secret, -1) + " "));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"status\":\"enabled\"}\n");
  EXPECT_EQ(s.call("GET", "/v1/platform/me/totp").body, "{\"enabled\":true}\n");
  EXPECT_EQ(s.call("POST", "/v1/platform/me/totp/enroll").status, 409);

  // Sign-in now wants the code.
  struct Case {
    std::string code;
    int status;
    std::string err;
  } cases[] = {
      {"", 401, "totp_required"},
      {"   ", 401, "totp_required"},
      {staleCode(secret), 401, "invalid_totp"},
      {"abcdef", 401, "invalid_totp"},
  };
  for (auto& c : cases) {
    auto r = api_->call("POST", "/v1/platform/auth/login", loginBody(email, pw, c.code));
    EXPECT_EQ(r.status, c.status) << "code '" << c.code << "': " << r.body;
    EXPECT_EQ(r.err(), c.err);
    EXPECT_FALSE(r.cookie("vl_platform"));
  }
  std::string code = nowCode(secret);
  auto with_code = OperatorSession::SignIn(*api_, email, pw, code);
  EXPECT_TRUE(with_code.ok()) << with_code.login.body;
  EXPECT_EQ(with_code.login.headers.Get("Cache-Control"), "no-store");
  // A code once accepted was accepted again within its step: a replay, or a
  // code of an earlier step, is refused now.
  for (const auto& again : {code, nowCode(secret, -1)}) {
    auto replay = api_->call("POST", "/v1/platform/auth/login", loginBody(email, pw, again));
    EXPECT_EQ(replay.status, 401) << replay.body;
    EXPECT_EQ(replay.err(), "invalid_totp");
    EXPECT_EQ(s.call("POST", "/v1/platform/me/totp/disable", codeBody(again)).err(), "invalid_totp");
  }

  // Disabling needs a valid code, then clears the secret.
  EXPECT_EQ(s.call("POST", "/v1/platform/me/totp/disable", codeBody(staleCode(secret))).err(), "invalid_totp");
  EXPECT_EQ(s.call("POST", "/v1/platform/me/totp/disable", codeBody(nowCode(secret, 1))).body,
            "{\"status\":\"disabled\"}\n");
  // From the device that signed in: the attempts above used up the budget
  // of devices the account never signed in from.
  auto device = with_code.login.cookie("vl_platform_device");
  ASSERT_TRUE(device);
  auto without_code = api_->call("POST", "/v1/platform/auth/login", loginBody(email, pw),
                                 {{"Cookie", "vl_platform_device=" + *device}});
  EXPECT_EQ(without_code.status, 200) << without_code.body;
  EXPECT_EQ(count(db_, "SELECT count(*) FROM platform_admins WHERE email = '" + email +
                           "' AND totp_secret = '' AND NOT totp_enabled"),
            1);
  EXPECT_EQ(count(db_,
                  "SELECT count(*) FROM platform_audit_events e JOIN platform_admins a ON a.id = e.admin_id "
                  "WHERE a.email = '" +
                      email +
                      "' AND e.action IN ('platform.totp_enabled', "
                      "'platform.totp_disabled') AND e.target = a.id::text"),
            2);
}

TEST_F(OperatorE2E, SignInIsRateLimitedPerAddressAndPerEmail) {
  // Per e-mail: the 9th attempt in a window from devices the account never
  // signed in from, in any letter case, is asked for a solved challenge,
  // from any address (its own devices are limited apart, and challenges are
  // solved: tests/e2e/hardening).
  std::string email = testproc::UniqueEmail("rl");
  std::string attacker = "192.0.2." + std::to_string(1 + getpid() % 200);
  for (int i = 1; i <= 9; ++i) {
    std::string sent = (i % 2 ? "  " : "") + (i % 3 ? email : std::string("RL") + email.substr(2));
    auto r = api_->call("POST", "/v1/platform/auth/login", loginBody(sent, "x"), {{"X-Forwarded-For", attacker}});
    if (i < 9) {
      EXPECT_EQ(r.status, 401) << i << " " << r.body;
    } else {
      EXPECT_EQ(r.status, 429) << r.body;
      EXPECT_EQ(r.err(), "challenge_required");
    }
  }
  auto elsewhere = api_->call("POST", "/v1/platform/auth/login", loginBody(email, "x"),
                              {{"X-Forwarded-For", "192.0.2." + std::to_string(201 + getpid() % 50)}});
  EXPECT_EQ(elsewhere.status, 429) << elsewhere.body;
  EXPECT_EQ(elsewhere.err(), "challenge_required");
  // Per address: the 21st attempt, whatever the e-mail, and no challenge lifts it.
  std::string ip = "198.18." + std::to_string(getpid() % 250) + ".7";
  for (int i = 1; i <= 21; ++i) {
    auto r = api_->call("POST", "/v1/platform/auth/login", loginBody(testproc::UniqueEmail("ip"), "x"),
                        {{"X-Forwarded-For", ip}});
    EXPECT_EQ(r.status, i < 21 ? 401 : 429) << i << " " << r.body;
    if (i == 21) {
      EXPECT_EQ(r.err(), "too many attempts, try again later");
      EXPECT_EQ(r.headers.Get("Retry-After"), "60");
    }
  }
}

TEST_F(OperatorE2E, LogoutExpiresBothCookiesWithoutASession) {
  auto r = api_->call("POST", "/v1/platform/auth/logout");
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  std::string session = r.cookieLine("vl_platform"), csrf = r.cookieLine("vl_csrf");
  EXPECT_EQ(session.rfind("vl_platform=;", 0), 0u) << session;
  EXPECT_NE(session.find("Max-Age=0"), std::string::npos) << session;
  EXPECT_NE(session.find("Expires=Thu, 01 Jan 1970 00:00:00 GMT"), std::string::npos) << session;
  EXPECT_NE(session.find("HttpOnly"), std::string::npos);
  EXPECT_EQ(csrf.rfind("vl_csrf=;", 0), 0u) << csrf;
  EXPECT_EQ(csrf.find("HttpOnly"), std::string::npos);
}
