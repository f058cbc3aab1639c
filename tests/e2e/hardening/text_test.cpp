// Hostile text in bodies: NUL characters, bytes that are not UTF-8, lone
// surrogates and over-long names are refused with 400 on every route.
#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_hardening_text_test {

using namespace accounts_test;
using namespace vostrel;

TEST(BodyText, NulBrokenUTF8AndOverlongNamesAre400) {
  ACCOUNTS_API(a);
  auto t = newTenant(R"({"stream":true})");
  Uuid asset;
  ASSERT_TRUE(a->st.WithTenantTx(Context::Background(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.CreateAsset(Context::Background(), {t.id, "Clip"}));
    asset = row.id;
    return q.CreateStreamVideo(Context::Background(), {asset, t.id, "ready", "t/x/source.mp4"});
  }));
  std::string folder = post("/v1/folders", t.owner.token, R"({"name":"F"})").str("id");
  ASSERT_FALSE(folder.empty());
  const std::string A = "/v1/assets/" + asset.String();
  const std::string nul = R"("a\u0000b")", bad = "\"a\xff\"", lone = R"("\ud800")";
  const std::string long_name = "\"" + std::string(256, 'n') + "\"";

  struct Case {
    const char* method;
    std::string path, body, error;  // error "": any message
  } cases[] = {
      {"PATCH", A, R"({"name":)" + nul + "}", "invalid body"},
      {"PATCH", A, R"({"name":)" + bad + "}", "invalid body"},
      {"PATCH", A, R"({"name":)" + lone + "}", "invalid body"},
      {"PATCH", A, R"({"name":)" + long_name + "}", "name too long (at most 255 bytes)"},
      {"POST", A + "/slug", R"({"slug":")" + std::string(65, 's') + "\"}", "slug too long (at most 64 characters)"},
      {"POST", A + "/slug", R"({"slug":)" + nul + "}", "invalid body"},
      {"POST", "/v1/folders", R"({"name":)" + nul + "}", "invalid body"},
      {"PATCH", "/v1/folders/" + folder, R"({"name":")" + std::string(81, 'f') + "\"}", "name required (1-80 chars)"},
      {"PATCH", "/v1/account", R"({"name":)" + nul + "}", "invalid body"},
      {"PATCH", "/v1/account", R"({"name":)" + long_name + "}", "name too long (at most 255 bytes)"},
      {"POST", "/v1/api-keys", R"({"name":)" + long_name + "}", "name too long (at most 255 bytes)"},
      {"POST", "/v1/team", R"({"email":"x@example.test","role":"member","name":)" + nul + "}", "invalid body"},
      {"POST", "/v1/team", R"({"email":"x@example.test","role":"member","name":)" + long_name + "}",
       "name and email must be at most 255 bytes"},
      {"POST", "/v1/support/messages", R"({"body":)" + nul + "}", ""},
  };
  for (const auto& c : cases) {
    auto r = call({c.method, c.path, t.owner.token, c.body, {}});
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body.substr(0, 60) << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.str("error"), c.error) << c.path;
    }
  }
  // Nothing was stored.
  auto got = get(A, t.owner.token);
  EXPECT_EQ(got.str("name"), "Clip") << got.body;
  EXPECT_EQ(get("/v1/account", t.owner.token).str("name"), "Tenant " + t.slug);

  // Unknown notices: dismissing answers 404, not 500.
  auto d = post("/v1/notifications/" + Uuid::New().String() + "/dismiss", t.owner.token);
  EXPECT_EQ(d.status, 404) << d.body;
}

// Hostile text outside bodies, and principals a route was not made for, once
// got 500s: a NUL in a stored file's name ("create failed"), the two-factor
// state asked with an API key ("lookup failed"). Each is a 4xx that stores nothing.
TEST(BodyText, NulFileNamesAndKeyPrincipalsOnUserRoutesAre4xx) {
  ACCOUNTS_API(a);
  auto t = newTenant(R"({"store":true})");
  std::string boundary = "b0undary";
  auto part = [&](const std::string& filename) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" + boundary + "--\r\n";
  };
  struct Case {
    std::string path, body, type;
  } cases[] = {
      {"/v1/store/files?filename=a%00b.txt", "hello", "text/plain"},
      {"/v1/store/files?filename=%FF.txt", "hello", "text/plain"},
      {"/v1/store/files", part(std::string("a\0b.txt", 7)), "multipart/form-data; boundary=" + boundary},
      {"/v1/store/files", part("\xff.txt"), "multipart/form-data; boundary=" + boundary},
  };
  for (const auto& c : cases) {
    auto r = call({"POST", c.path, t.owner.token, c.body, {{"Content-Type", c.type}}});
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    // The multipart reader may refuse the part itself.
    EXPECT_TRUE(r.str("error") == "invalid filename" || r.str("error") == "invalid multipart body") << r.body;
  }
  // A plain name still stores.
  EXPECT_EQ(call({"POST", "/v1/store/files?filename=ok.txt", t.owner.token, "hello", {{"Content-Type", "text/plain"}}})
                .status,
            200);

  auto key = post("/v1/api-keys", t.owner.token, R"({"name":"k"})").str("key");
  ASSERT_FALSE(key.empty());
  auto totp = get("/v1/me/totp", key);
  EXPECT_EQ(totp.status, 404) << totp.body;
  EXPECT_EQ(totp.str("error"), "user not found");
}

}  // namespace e2e_hardening_text_test
