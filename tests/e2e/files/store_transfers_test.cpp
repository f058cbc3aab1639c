// Upload and grab: the plan's limits, and a grab of another tenant's file
// passing the same gates as a download.
#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/store.h"
#include "store_support.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_files_store_transfers_test {

using namespace store_api_test;
using namespace vostrel;

// One tenant on a plan capped at 100 bytes makes the uploads, apart from the viewer and the tenant
// without the store, so each refusal differs from the accepted 3-byte upload in the one thing it
// tests.
TEST(StoreTransfers, UploadDefaultsAndPlanLimits) {
  STORE_API(a);
  auto t = newTenant(R"({"store":true})", newPlan("max_file_size = 100"));
  // The fields follow Req: method, path, token, body, headers. The query has no filename, which is
  // why the name comes back as "file".
  auto raw = call({"POST", "/v1/store/files", t.member, "abc", {{"Content-Type", "text/plain; charset=utf-8"}}});
  ASSERT_EQ(raw.status, 200) << raw.body;
  EXPECT_EQ(raw.str("name"), "file");
  EXPECT_EQ(raw.json.get("size_bytes")->as_int().value_or(0), 3);
  // The content type is checked on the stored row, where the charset parameter must survive.
  auto f = a->st.queries.GetStoreFile(Context::Background(), Uuid::Parse(raw.str("asset_id")).value());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->content_type, "text/plain; charset=utf-8");
  // 150 bytes against the plan's 100. The whole body is compared, so the newline after the JSON
  // counts too.
  EXPECT_EQ(
      call({"POST", "/v1/store/files?filename=big", t.member, std::string(150, 'x'), {{"Content-Type", "x/y"}}}).body,
      "{\"error\":\"file exceeds plan max_file_size\"}\n");
  EXPECT_EQ(call({"POST", "/v1/store/files", t.viewer, "abc", {{"Content-Type", "text/plain"}}}).status, 403);
  // The explicit "{}" replaces newTenant's default capabilities, which would switch the store on.
  EXPECT_EQ(call({"POST", "/v1/store/files", newTenant("{}").member, "abc", {{"Content-Type", "text/plain"}}}).body,
            "{\"error\":\"store_not_enabled\"}\n");
  EXPECT_EQ(call({"POST", "/v1/store/files?folder_id=nope", t.member, "abc", {{"Content-Type", "text/plain"}}}).body,
            "{\"error\":\"invalid folder\"}\n");
  // A multipart form: the file part's own name and type.
  std::string form =
      "--BB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dir/n.txt\"\r\nContent-Type: "
      "text/csv\r\n\r\na,b\r\n--BB--\r\n";
  // The boundary must match the "--BB" delimiters in the form. The CRLF before the closing
  // delimiter belongs to the delimiter, so the content is "a,b", 3 bytes.
  auto mp = call({"POST", "/v1/store/files", t.member, form, {{"Content-Type", "multipart/form-data; boundary=BB"}}});
  ASSERT_EQ(mp.status, 200) << mp.body;
  EXPECT_EQ(mp.str("name"), "n.txt");
  EXPECT_EQ(mp.json.get("size_bytes")->as_int().value_or(0), 3);
  // The opening delimiter is right, but the part has neither a header block nor a closing
  // delimiter.
  EXPECT_EQ(call({"POST",
                  "/v1/store/files",
                  t.member,
                  "--BB\r\nbroken",
                  {{"Content-Type", "multipart/form-data; boundary=BB"}}})
                .body,
            "{\"error\":\"invalid multipart body\"}\n");
}

// All steps share one file row, and each set() undoes the block before it, so the order of the
// steps matters.
TEST(StoreTransfers, GrabAppliesTheDownloadGatesToOtherTenantsFiles) {
  STORE_API(a);
  std::string plan = newPlan("grab_allowed = true");
  auto owner = newTenant(R"({"store":true})", plan);
  auto taker = newTenant(R"({"store":true})", plan);
  std::string id = upload(owner, "shared.txt", "text/plain", "shared bytes");
  auto ctx = Context::Background();
  // Reads the row anew on each call, so it sees what the last grab did.
  auto count = [&] { return a->st.queries.GetStoreFile(ctx, Uuid::Parse(id).value())->download_count; };
  auto grab = [&](const Tenant& t, const std::string& body = "") {
    return call({"POST", "/v1/store/files/" + id + "/grab", t.member, body, {}});
  };
  // The owner's own copy passes no download gate and counts nothing.
  auto mine = grab(owner);
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_NE(mine.str("asset_id"), id);
  EXPECT_EQ(count(), 0);

  // Writes the row directly as the administrative role. A failed ASSERT here leaves only the
  // lambda, not the test.
  auto set = [&](const std::string& sql) {
    ASSERT_TRUE(a->db->Admin("UPDATE store_files SET " + sql + " WHERE asset_id = '" + id + "'"));
  };
  auto r =
      call({"PUT", "/v1/store/files/" + id + "/share", owner.member, R"({"grab_enabled":true,"password":"pw"})", {}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(grab(taker).body, "{\"error\":\"password required\"}\n");
  EXPECT_EQ(grab(taker, R"({"password":"no"})").status, 401);
  auto copy = grab(taker, R"({"password":"pw"})");
  ASSERT_EQ(copy.status, 200) << copy.body;
  // Exactly 1: neither the owner's grab nor the two refused for their password added to it.
  EXPECT_EQ(count(), 1) << "a grab is counted like a download";
  auto made = a->st.queries.GetStoreFile(ctx, Uuid::Parse(copy.str("asset_id")).value());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->tenant_id, taker.id);
  // The source has a password by now, so an empty hash shows that its settings were not carried
  // over.
  EXPECT_EQ(made->password_hash, "") << "the copy starts with default settings";

  set("max_downloads = 1");
  // The count is already 1, so a limit of 1 is used up. The right password is sent so that it
  // cannot be the reason for the refusal.
  EXPECT_EQ(grab(taker, R"({"password":"pw"})").body, "{\"error\":\"download limit reached\"}\n");
  set("max_downloads = NULL, expires_at = now() - interval '1 minute'");
  EXPECT_EQ(grab(taker, R"({"password":"pw"})").body, "{\"error\":\"expired\"}\n");
  set("expires_at = NULL, grab_enabled = false");
  EXPECT_EQ(grab(taker, R"({"password":"pw"})").body, "{\"error\":\"grab not allowed\"}\n");
  set("grab_enabled = true");
  // The file is grabbable again but still has its password, and none is sent: were the password
  // checked first, the answer would be "password required".
  EXPECT_EQ(grab(newTenant(R"({"store":true})", newPlan("grab_allowed = false"))).body,
            "{\"error\":\"grab not allowed by plan\"}\n")
      << "the plan is asked before any password";
}

}  // namespace e2e_files_store_transfers_test
