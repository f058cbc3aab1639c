// System encoding profiles through the real server: the checks of a profile,
// codecs, defaults of per_title, and what a tenant's own profile gets here.
#include "e2e/operator/platform_fixture.h"
#include "store/store.h"

using namespace vostrel;
using platformtest::Count;
using platformtest::One;
using platformtest::PlatformAPI;
using wire::Json;

namespace {
// The defaults form a rung the server accepts, so a case overrides just the value it wants
// refused.
Json rung(int height, const std::string& vb = "1400k", const std::string& name = "r") {
  return Json::Object(
      {{"name", name}, {"height", static_cast<int64_t>(height)}, {"video_bitrate", vb}, {"audio_bitrate", "128k"}});
}
// Returns the serialized request body. It carries no per_title, which the update step further down
// relies on.
std::string ladder(std::vector<Json> rungs, const std::string& name = "Ladder") {
  return Json::Object({{"name", name}, {"kind", "ladder"}, {"renditions", Json::Array(std::move(rungs))}}).Dump();
}
}  // namespace

class Profiles : public PlatformAPI {
 protected:
  static void SetUpTestSuite() { StartAPI(); }
};

// After the table, one system profile is followed through its life: created as passthrough, turned
// into a ladder, made a tenant's default, then deleted. The later steps reuse its id, so their
// order matters.
TEST_F(Profiles, CreateChecksEveryRuleAndStoresTrimmed) {
  // Sixteen is the largest ladder accepted and seventeen the first refused. The rungs are
  // identical copies, so the 201 for sixteen also shows that repeated names and heights are
  // allowed.
  std::vector<Json> sixteen(16, rung(720)), seventeen(17, rung(720));
  // The rung is named hd because the expected error quotes the rendition's name. With vp9 alone it
  // is refused; mixed adds h264 and passes, so one allowed codec in the list is enough.
  Json av1only = rung(720, "1400k", "hd");
  av1only.set("codecs", Json::Array({"vp9"}));
  Json mixed = rung(720, "1400k", "hd");
  mixed.set("codecs", Json::Array({"vp9", "h264"}));
  // Limits are tried from both sides: heights 143 and 4321 fail while 144 and 4320 pass. An empty
  // err marks a case that should succeed, and its message is not compared.
  struct Case {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {ladder(seventeen), 400, "ladder needs 1-16 renditions"},
      {ladder({}), 400, "ladder needs 1-16 renditions"},
      {ladder({rung(143)}), 400, "rendition height out of range (144-4320)"},
      {ladder({rung(4321)}), 400, "rendition height out of range (144-4320)"},
      {ladder({rung(720, "1400")}), 400, "bitrate must look like 1400k"},
      {ladder({rung(720, "1.4k")}), 400, "bitrate must look like 1400k"},
      {ladder({rung(720, "1400K")}), 400, "bitrate must look like 1400k"},
      {ladder({rung(720)}, ""), 400, "name required (1-80 chars)"},
      {ladder({rung(720)}, std::string(81, 'n')), 400, "name required (1-80 chars)"},
      {R"({"name":"x","kind":"other"})", 400, "kind must be ladder or passthrough"},
      {ladder({av1only}), 400, "codecs: \"hd\" has no codec allowed for this tenant"},
      {"{bad", 400, "invalid body"},
      {ladder(sixteen), 201, ""},
      {ladder({rung(144), rung(4320)}), 201, ""},
      {ladder({mixed}), 201, ""},
  };
  for (const auto& c : cases) {
    auto r = op_->call("POST", "/v1/platform/profiles", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 120) << " " << r.body;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err(), c.err) << c.body.substr(0, 120);
    }
  }
  // Neither renditions nor per_title is sent, so the answer shows what the server fills in: an
  // empty array rather than null, and per_title true.
  auto pass = op_->call("POST", "/v1/platform/profiles", R"({"name":"  Keep  ","kind":"passthrough"})");
  ASSERT_EQ(pass.status, 201) << pass.body;
  EXPECT_EQ(pass.str("name"), "Keep");
  EXPECT_EQ(pass.json.get("renditions")->Dump(), "[]");
  EXPECT_TRUE(pass.json.get("per_title")->as_bool());
  EXPECT_TRUE(pass.json.get("is_system")->as_bool());
  std::string id = pass.str("id");
  EXPECT_EQ(Audited("platform.profile.create", id), 1);

  // Update keeps per_title when absent and replaces the rest.
  ASSERT_TRUE(db_->Admin("UPDATE encoding_profiles SET per_title = false WHERE id = '" + id + "'"));
  // The column was set to false through SQL because true is the default on create. An update that
  // applied that default again would answer true here.
  auto up = op_->call("PATCH", "/v1/platform/profiles/" + id, ladder({rung(480)}, "Now a ladder"));
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.str("kind"), "ladder");
  EXPECT_FALSE(up.json.get("per_title")->as_bool());

  // A tenant's own profile is not a system profile here.
  auto t = testproc::NewTenant(db_);
  std::string own = Uuid::New().String();
  // SET LOCAL lasts only until the transaction ends, so the tenant setting and the insert have to
  // share one BEGIN and COMMIT.
  ASSERT_TRUE(db_->Admin("BEGIN; SET LOCAL app.current_tenant = '" + t->id.String() +
                         "'; "
                         "INSERT INTO encoding_profiles (id, tenant_id, name, kind) VALUES ('" +
                         own + "', '" + t->id.String() + "', 'own', 'passthrough'); COMMIT"));
  // The body is a valid ladder, so the refusal comes from the lookup and not from the checks on
  // the body.
  EXPECT_EQ(op_->call("PATCH", "/v1/platform/profiles/" + own, ladder({rung(480)})).err(), "profile not found");
  // Deleting it here matches no system profile: 404, and the tenant keeps it.
  EXPECT_EQ(op_->call("DELETE", "/v1/platform/profiles/" + own).body, "{\"error\":\"profile not found\"}\n");
  // Counts the rows with the tenant's own profile id, read inside a transaction for that tenant.
  // Exactly one must remain after the refused delete.
  size_t kept = 0;
  ASSERT_TRUE(db_->Store().WithTenantTx(Context::Background(), t->id, [&](store::Queries& q) -> Status {
    VOSTREL_ASSIGN(auto rows, q.ListEncodingProfiles(Context::Background(), t->id));
    for (const auto& p : rows) kept += p.id.String() == own;
    return Ok();
  }));
  EXPECT_EQ(kept, 1u);

  // Deleting a tenant's default system profile leaves the tenant without one.
  ASSERT_TRUE(db_->Admin("UPDATE tenants SET default_profile_id = '" + id + "' WHERE id = '" + t->id.String() + "'"));
  EXPECT_EQ(op_->call("DELETE", "/v1/platform/profiles/" + id).status, 200);
  // Counting the tenant row together with the NULL default proves two things: the reference was
  // cleared, and the tenant itself was not deleted along with the profile.
  EXPECT_EQ(
      Count(db_, "SELECT count(*) FROM tenants WHERE id = '" + t->id.String() + "' AND default_profile_id IS NULL"), 1);
  auto list = op_->call("GET", "/v1/platform/profiles");
  ASSERT_EQ(list.status, 200);
  for (const auto& p : list.json.get("profiles")->items()) EXPECT_NE(p.get("id")->as_string(), id);
}
