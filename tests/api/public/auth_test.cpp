// The public account routes without services behind them (and, for what
// they answer before any service is used, with them), and the name and slug
// derivation of signup.
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <regex>

#include "api/public/signup.h"
#include "api/server.h"
#include "auth/refresh.h"
#include "http/response.h"
#include "store/store.h"

using namespace vostrel;
using namespace vostrel::api;

namespace {
// Sends one request straight to the root handler, with no socket, and returns the status and body
// the Recorder collected. The request is dereferenced right after the check, so the target must be
// one that parses.
std::pair<int, std::string> call(Server& s, const std::string& method, const std::string& target,
                                 const std::string& body = "") {
  auto r = http::Request::New(method, target, body);
  EXPECT_TRUE(r.has_value());
  http::Recorder w;
  s.Root()(w, *r);
  return {w.code(), w.body};
}
}  // namespace

TEST(AuthRoutes, AnswersWithoutServices) {
  Server s("127.0.0.1:0", std::nullopt, Deps{});
  // The sign-in routes exist with their services; these never reach them.
  auth::JWTIssuer jwt(std::string(32, 'k'), std::chrono::minutes(15));
  // The store sits on a null pointer, so a row for this server has to be answered before a refresh
  // token is read or written, as an empty login body or a wrong method is.
  auth::RefreshStore refresh(nullptr, std::chrono::hours(1));
  store::Store unused;
  Deps signin;
  signin.jwt = &jwt;
  signin.refresh = &refresh;
  signin.store = &unused;
  // Deps carries plain pointers to the locals above; they are declared first so that they outlive
  // this server.
  Server with_signin("127.0.0.1:0", std::nullopt, signin);
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // Ties each row to the server it is sent to, so one loop can cover both set-ups.
  struct ServerCase {
    Server* s;
    Case c;
  };
  std::vector<ServerCase> cases = {
      {&with_signin, {"POST", "/v1/auth/login", "", 400, "{\"error\":\"invalid body\"}\n"}},
      // Without their services the routes are not there.
      {&s, {"POST", "/v1/auth/login", "{}", 404, "{\"error\":\"not found\"}\n"}},
      {&s, {"POST", "/v1/auth/refresh", "{}", 404, "{\"error\":\"not found\"}\n"}},
      {&s, {"POST", "/v1/auth/logout", "", 404, "{\"error\":\"not found\"}\n"}},
      {&s, {"GET", "/v1/auth/verify?token=x", "", 404, "{\"error\":\"not found\"}\n"}},
      {&s, {"POST", "/v1/auth/forgot-password", "{}", 404, "{\"error\":\"not found\"}\n"}},
      {&s, {"POST", "/v1/auth/reset-password", "{}", 404, "{\"error\":\"not found\"}\n"}},
      {&s, {"POST", "/v1/auth/signup", "{}", 404, "404 page not found\n"}},
      // Without a store: verification required, signup from the flag (off).
      {&s,
       {"GET", "/v1/public/config", "", 200,
        "{\"email_verification_required\":true,\"live_ingest\":{\"rtmp_port\":null,\"srt_port\":null},"
        "\"signup_enabled\":false}\n"}},
      {&with_signin, {"GET", "/v1/auth/login", "", 405, ""}},
  };
  for (auto& [srv, c] : cases) {
    auto [status, body] = call(*srv, c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.target;
    // An empty answer means the body is not compared; the 405 row checks its status alone.
    if (!c.answer.empty()) {
      EXPECT_EQ(body, c.answer) << c.method << " " << c.target;
    }
  }
  // A body over 64 KiB does not decode.
  // The live ingest ports the console shows, as the live program listens.
  Deps d;
  d.public_signup = true;
  d.live_rtmp_port = 1935;
  d.live_srt_port = 9000;
  Server open("127.0.0.1:0", std::nullopt, d);
  EXPECT_EQ(call(open, "GET", "/v1/public/config").second,
            "{\"email_verification_required\":true,\"live_ingest\":{\"rtmp_port\":1935,\"srt_port\":9000},"
            "\"signup_enabled\":true}\n");
  // The JSON is well formed and comes to 10 + 70000 + 2 = 70012 bytes against the limit of 65536,
  // so its size is what gets it refused.
  std::string big = "{\"email\":\"" + std::string(70000, 'a') + "\"}";
  EXPECT_EQ(call(with_signin, "POST", "/v1/auth/login", big).second, "{\"error\":\"invalid body\"}\n");
}

TEST(AuthRoutes, NamesAndSlugsFromSignupDetails) {
  struct NameCase {
    std::string email, name;
  };
  // Dots and underscores become spaces while hyphens stay. A letter after a hyphen or an
  // apostrophe is raised too (O'Neil), but one after a digit is not (Ok2go). Without an @ the
  // whole text is used, and when nothing is left, as with "..", a fixed name stands in.
  for (auto& c : std::vector<NameCase>{{"jane.doe@example.com", "Jane Doe"},
                                       {"j@example.com", "J"},
                                       {"mary_ann.o'neil@x.io", "Mary Ann O'Neil"},
                                       {"ok2go@x", "Ok2go"},
                                       {"..@x.io", "My Workspace"},
                                       {"no-at-sign", "No-At-Sign"},
                                       {"élodie.été@x.fr", "Élodie Été"}})
    EXPECT_EQ(SignupGroup::DeriveNameFromEmail(c.email), c.name) << c.email;

  std::regex suffix("-[0-9a-f]{6}$");
  // The double space and the comma with its space each become one hyphen, and the final dot leaves
  // none behind, so the base is acme-video-inc before the six hex digits.
  auto brand = SignupGroup::DeriveSlugFromBrand("Acme  Video, Inc.");
  EXPECT_TRUE(std::regex_match(brand, std::regex("acme-video-inc-[0-9a-f]{6}"))) << brand;
  // A brand with fewer than two usable characters gives an empty slug, not a bare suffix.
  EXPECT_EQ(SignupGroup::DeriveSlugFromBrand("J"), "");
  EXPECT_EQ(SignupGroup::DeriveSlugFromBrand("--!!--"), "");
  auto longb = SignupGroup::DeriveSlugFromBrand(std::string(50, 'a'));
  // The base is cut to 30 characters, then come the hyphen and six digits: 30 + 1 + 6 = 37.
  EXPECT_EQ(longb.size(), 37u);
  EXPECT_EQ(longb.substr(0, 31), std::string(30, 'a') + "-");

  // The one-letter local part that a brand would be refused for gets the base "ws" here, so an
  // email still yields a slug.
  EXPECT_TRUE(std::regex_match(SignupGroup::DeriveSlugFromEmail("j@example.com"), std::regex("ws-[0-9a-f]{6}")));
  EXPECT_TRUE(
      std::regex_match(SignupGroup::DeriveSlugFromEmail("Jane.Doe@example.com"), std::regex("jane-doe-[0-9a-f]{6}")));
  EXPECT_NE(SignupGroup::DeriveSlugFromEmail("jd@x"), SignupGroup::DeriveSlugFromEmail("jd@x"));  // random suffix
}
