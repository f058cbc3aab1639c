// Every tenant write route with an id in its path, tried with another
// tenant's id and with an unknown one: 404, nothing changed, no audit row.
#include <gtest/gtest.h>

#include "store/queries.h"
#include "store/store.h"
#include "support/accounts_api.h"

// Own namespace: the file shares a unity batch with other suites.
namespace e2e_hardening_foreign_ids_test {

using namespace accounts_test;
using namespace vostrel;

namespace {

// Asks for at most 200 rows, so comparing two counts shows an added row just while the tenant has
// fewer than that, as a new tenant does. An answer without an "audit" list counts as 0.
size_t auditRows(const Tenant& t) {
  auto r = get("/v1/audit?limit=200", t.owner.token);
  EXPECT_EQ(r.status, 200) << r.body;
  const auto* rows = r.json.get("audit");
  return rows ? rows->items().size() : 0;
}

// Ids are kept as text, ready to be spliced into a path. The field any is a random id that no row
// has; the lists test uses it, while the write test makes a new unknown id for each case.
struct Theirs {
  std::string asset, folder, key, member, any;
};

// The asset is written straight through the store, so no upload or transcode is needed; the folder
// and key are made through the API with the owner's token.
Theirs resourcesOf(Api* a, const Tenant& t) {
  Theirs out;
  out.any = Uuid::New().String();
  (void)a->st.WithTenantTx(Context::Background(), t.id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto row, q.CreateAsset(Context::Background(), {t.id, "Clip"}));
    out.asset = row.id.String();
    return q.CreateStreamVideo(Context::Background(), {row.id, t.id, "ready", "t/x/source.mp4"});
  });
  out.folder = post("/v1/folders", t.owner.token, R"({"name":"Theirs"})").str("id");
  out.key = post("/v1/api-keys", t.owner.token, R"({"name":"theirs"})").str("id");
  out.member = addUser(t, "member").id.String();
  // An empty asset, folder or key id would read as "only the unknown one" in the write test's
  // table and quietly drop the foreign half of those cases.
  EXPECT_FALSE(out.asset.empty() || out.folder.empty() || out.key.empty());
  return out;
}

}  // namespace

TEST(ForeignIDs, WriteRoutesAnswer404AndWriteNoAuditRow) {
  ACCOUNTS_API(a);
  // Both tenants get the capabilities because a route can refuse a missing one with 403, which
  // would hide what it does with the id.
  const char* caps = R"({"stream":true,"live":true,"webhooks":true,"rendition_downloads":true})";
  auto mine = newTenant(caps), theirs = newTenant(caps);
  auto th = resourcesOf(a, theirs);
  // Counted after resourcesOf, so rows its own API calls may add belong to the baseline.
  size_t their_audit = auditRows(theirs);

  struct Case {
    const char* method;
    std::string path;  // "{id}" is replaced by each id tried
    std::string body;
    std::string their_id;  // another tenant's real id; empty: only the unknown one
  };
  // The bodies are well formed, so that a 400 for the body does not stand in for the answer about
  // the id.
  const std::vector<Case> cases = {
      {"DELETE", "/v1/api-keys/{id}", "", th.key},
      {"PATCH", "/v1/team/{id}/role", R"({"role":"viewer"})", th.member},
      {"POST", "/v1/team/{id}/status", R"({"status":"suspended"})", th.member},
      {"DELETE", "/v1/webhooks/{id}", "", ""},
      {"POST", "/v1/notifications/{id}/dismiss", "", ""},
      {"POST", "/v1/notifications/{id}/restore", "", ""},
      {"DELETE", "/v1/assets/{id}", "", th.asset},
      {"PATCH", "/v1/assets/{id}", R"({"name":"Mine now"})", th.asset},
      {"POST", "/v1/assets/{id}/enabled", R"({"enabled":false})", th.asset},
      {"POST", "/v1/assets/{id}/slug", R"({"slug":"taken-over"})", th.asset},
      {"POST", "/v1/assets/{id}/folder", R"({"folder_id":null})", th.asset},
      {"DELETE", "/v1/assets/{id}/source", "", th.asset},
      {"PATCH", "/v1/folders/{id}", R"({"name":"Mine now"})", th.folder},
      {"DELETE", "/v1/folders/{id}", "", th.folder},
      {"POST", "/v1/assets/{id}/playback", "", th.asset},
      {"POST", "/v1/assets/{id}/renditions/720p/share", "", th.asset},
      {"DELETE", "/v1/assets/{id}/renditions/720p/share", "", th.asset},
      {"DELETE", "/v1/subtitles/{id}", "", ""},
      {"DELETE", "/v1/assets/{id}/audio-tracks/" + Uuid::New().String(), "", th.asset},
      {"POST", "/v1/jobs/{id}/cancel", "", ""},
      {"POST", "/v1/jobs/{id}/retry", "", ""},
      {"DELETE", "/v1/jobs/{id}", "", ""},
      {"DELETE", "/v1/stream-keys/{id}", "", ""},
      {"PATCH", "/v1/stream-keys/{id}", R"({"record":true})", ""},
      {"POST", "/v1/live/{id}/playback", "", ""},
  };
  size_t my_audit = auditRows(mine);
  for (const auto& c : cases) {
    // A case with a their_id makes two calls, the unknown id first; the others make one.
    std::vector<std::string> ids = {Uuid::New().String()};
    if (!c.their_id.empty()) ids.push_back(c.their_id);
    for (const auto& id : ids) {
      std::string path = c.path;
      // Works on a copy, since the template serves both ids. 4 is the length of "{id}"; a path
      // without it would make replace throw.
      path.replace(path.find("{id}"), 4, id);
      auto r = call({c.method, path, mine.owner.token, c.body, {}});
      EXPECT_EQ(r.status, 404) << c.method << " " << path << (id == c.their_id ? " (theirs)" : " (unknown)") << ": "
                               << r.body;
    }
  }
  EXPECT_EQ(auditRows(mine), my_audit) << "audit rows written for changes that did not happen";
  EXPECT_EQ(auditRows(theirs), their_audit);
  // Their things are as they were.
  auto team = get("/v1/team", theirs.owner.token);
  // The cases tried to suspend a member of this team, so one "active" missing here means that the
  // change went through.
  for (const auto& u : team.json.get("team")->items()) EXPECT_EQ(u.get("status")->as_string(), "active");
  // Kept as one expression: the temporary response must outlive the pointers into its JSON.
  EXPECT_EQ(get("/v1/api-keys", theirs.owner.token).json.get("api_keys")->items()[0].get("revoked")->as_bool(), false);
}

// The lists of an asset once answered 200 with an empty list for another
// tenant's asset (and an unknown one): 404, as the asset itself does; the
// owner still gets the list.
TEST(ForeignIDs, ListsOfAnotherTenantsAssetAnswer404) {
  ACCOUNTS_API(a);
  const char* caps = R"({"stream":true,"rendition_downloads":true})";
  auto mine = newTenant(caps), theirs = newTenant(caps);
  auto th = resourcesOf(a, theirs);
  for (const char* list : {"subtitles", "audio-tracks", "renditions/shared"}) {
    for (const auto& id : {th.asset, th.any}) {
      auto r = get("/v1/assets/" + id + "/" + list, mine.owner.token);
      EXPECT_EQ(r.status, 404) << list << " " << (id == th.asset ? "(theirs)" : "(unknown)") << ": " << r.body;
      // The same text for a foreign and an unknown id, so the answer does not tell that the asset
      // exists.
      EXPECT_EQ(r.str("error"), "asset not found") << list;
    }
    // The owner's 200 on the same path shows that the 404s above come from the tenant and not from
    // a misspelt route.
    auto own = get("/v1/assets/" + th.asset + "/" + list, theirs.owner.token);
    EXPECT_EQ(own.status, 200) << list << ": " << own.body;
  }
}

}  // namespace e2e_hardening_foreign_ids_test
