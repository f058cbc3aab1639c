// The tenant's file-store routes: share settings (their body bound and the
// CSRF check of cookie sessions), owner links, expired list, overview and
// analytics.
#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/store.h"
#include "store_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_files_store_files_test {

using namespace store_api_test;
using namespace vostrel;

// Every reply is compared as a whole body, read back as the viewer after a PUT, so a field that
// changed by side effect fails the test as well as the one that was sent.
TEST(StoreFiles, ShareSettingsReplaceAndAreBounded) {
  STORE_API(a);
  auto t = newTenant();
  std::string id = upload(t, "doc.pdf", "application/pdf", "%PDF-1.4");
  std::string path = "/v1/store/files/" + id + "/share";
  auto get = [&] { return call({"GET", path, t.viewer, "", {}}).body; };
  EXPECT_EQ(get(), "{\"hotlink_enabled\":false,\"grab_enabled\":true,\"has_password\":false}\n");
  auto put = [&](const std::string& body, const std::string& token) { return call({"PUT", path, token, body, {}}); };
  // A PUT replaces the settings instead of merging them: grab_enabled is left out here and drops
  // from true to false. A max_downloads of 0 is kept and shown, unlike an absent one, which the
  // reply omits.
  EXPECT_EQ(put(R"({"password":"s3cret","max_downloads":0})", t.member).status, 200);
  EXPECT_EQ(get(), "{\"hotlink_enabled\":false,\"grab_enabled\":false,\"has_password\":true,\"max_downloads\":0}\n");
  // The password is the exception to replacing: null keeps the stored one, while max_downloads,
  // left out here, is gone from the next reply.
  EXPECT_EQ(put(R"({"password":null,"grab_enabled":true})", t.member).status, 200);
  EXPECT_EQ(get(), "{\"hotlink_enabled\":false,\"grab_enabled\":true,\"has_password\":true}\n");
  // An empty string, unlike null, removes the password.
  EXPECT_EQ(put(R"({"password":""})", t.member).status, 200);
  EXPECT_EQ(get(), "{\"hotlink_enabled\":false,\"grab_enabled\":false,\"has_password\":false}\n");
  // The free plan allows no hotlinking, and nothing changes then.
  EXPECT_EQ(put(R"({"hotlink_enabled":true,"grab_enabled":true})", t.member).body,
            "{\"error\":\"hotlink not allowed by plan\"}\n");
  // The refused body also asked for grab_enabled, which is still false: one forbidden field stops
  // the whole change.
  EXPECT_EQ(get(), "{\"hotlink_enabled\":false,\"grab_enabled\":false,\"has_password\":false}\n");
  // A body past the bound is refused whole.
  std::string big = R"({"grab_enabled":true,"pad":")" + std::string(40 * 1024, 'x') + "\"}";
  // The padding alone is 40 * 1024 = 40960 bytes.
  EXPECT_EQ(put(big, t.member).body, "{\"error\":\"invalid body\"}\n");
  EXPECT_EQ(put("", t.member).status, 400);
  EXPECT_EQ(put("{}", t.viewer).body, "{\"error\":\"insufficient role\"}\n");
  auto other = newTenant();
  // Another tenant's file answers 404 to reads and changes alike, even for an owner, so the reply
  // does not tell whether the id exists.
  EXPECT_EQ(call({"GET", path, other.owner, "", {}}).status, 404);
  EXPECT_EQ(put("{}", other.owner).status, 404);
  // This tenant has no capabilities and does not own the file either, yet the error names the
  // store: the capability is checked before the file is looked up.
  EXPECT_EQ(call({"PUT", path, newTenant("{}").owner, "{}", {}}).body, "{\"error\":\"store_not_enabled\"}\n");

  // A cookie session needs the CSRF header for the change.
  std::string cookie = "vl_access=" + t.member + "; vl_csrf=abc123";
  // The empty token makes call() send no Authorization header, so the session rests on the cookie
  // alone. The vl_csrf cookie without its matching header is not enough.
  EXPECT_EQ(call({"PUT", path, "", "{}", {{"Cookie", cookie}, {"Content-Type", "application/json"}}}).status, 403);
  EXPECT_EQ(call({"PUT",
                  path,
                  "",
                  "{}",
                  {{"Cookie", cookie}, {"X-CSRF-Token", "abc123"}, {"Content-Type", "application/json"}}})
                .status,
            200);
}

TEST(StoreFiles, LinksExpiredOverviewAndAnalytics) {
  STORE_API(a);
  auto t = newTenant();
  std::string id = upload(t, "a.png", "image/png", "png!");
  std::string other = upload(t, "b.txt", "text/plain", "text");
  auto link = call({"GET", "/v1/store/files/" + id + "/download-url", t.viewer, "", {}});
  ASSERT_EQ(link.status, 200);
  EXPECT_EQ(link.str("url").rfind("/v1/store/dl/" + id + "?dt=", 0), 0u) << link.body;
  EXPECT_EQ(call({"GET", "/v1/store/files/" + id + "/download-url", newTenant().owner, "", {}}).status, 404);

  EXPECT_EQ(call({"GET", "/v1/store/expired", t.viewer, "", {}}).body, "{\"files\":[]}\n");
  // The expiry is written straight to the database, one minute in the past, so the file is expired
  // at once and the test need not wait.
  ASSERT_TRUE(
      a->db->Admin("UPDATE store_files SET expires_at = now() - interval '1 minute' WHERE asset_id = '" + other + "'"));
  auto exp = call({"GET", "/v1/store/expired", t.viewer, "", {}});
  ASSERT_EQ(exp.json.get("files")->items().size(), 1u) << exp.body;
  EXPECT_EQ(exp.json.get("files")->items()[0].get("id")->as_string(), other);
  EXPECT_TRUE(exp.json.get("files")->items()[0].get("expires_at"));

  auto ov = call({"GET", "/v1/store/overview", t.viewer, "", {}});
  ASSERT_EQ(ov.status, 200) << ov.body;
  EXPECT_EQ(ov.json.get("categories")->items().size(), 2u) << ov.body;
  // Both bodies are four bytes, and the file that has just expired still counts: 4 + 4 = 8.
  EXPECT_EQ(ov.json.get("total_bytes")->as_int().value_or(0), 8);

  // One counted download today.
  std::string tok = link.str("url").substr(link.str("url").find("dt=") + 3);
  // No address is forwarded, so the link was issued to the same loopback caller that now uses it.
  ASSERT_EQ(call({"GET", "/v1/store/dl/" + id + "?dt=" + tok, "", "", {}}).status, 200);
  auto an = call({"GET", "/v1/store/analytics?days=3", t.viewer, "", {}});
  ASSERT_EQ(an.status, 200) << an.body;
  EXPECT_EQ(an.json.get("downloads")->as_int().value_or(0), 1);
  const auto& daily = an.json.get("daily")->items();
  ASSERT_EQ(daily.size(), 3u);
  // Days run from oldest to newest, so with days=3 today is index 2.
  EXPECT_EQ(daily[2].get("downloads")->as_int().value_or(0), 1) << an.body;
  EXPECT_EQ(an.json.get("top_files")->items()[0].get("asset_id")->as_string(), id);
  auto one = call({"GET", "/v1/assets/" + id + "/store-analytics?days=999", t.viewer, "", {}});
  ASSERT_EQ(one.status, 200) << one.body;
  // 999 days are cut to 30, and days without downloads still get an entry.
  EXPECT_EQ(one.json.get("days")->as_int().value_or(0), 30);
  EXPECT_EQ(one.json.get("daily")->items().size(), 30u);
  EXPECT_EQ(call({"GET", "/v1/assets/" + id + "/store-analytics", newTenant().owner, "", {}}).body,
            "{\"error\":\"asset not found\"}\n");
  // An id that does not parse is a bad request, while a valid id of another tenant is not found.
  EXPECT_EQ(call({"GET", "/v1/assets/bad/store-analytics", t.viewer, "", {}}).status, 400);
}

}  // namespace e2e_files_store_files_test
